#ifndef LinePatchSums_h
#define LinePatchSums_h

#include "SearchKernel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace grenvo
{

/** The patch sums and sums of squares that the search windows of a group of
 * lines of voxels (along axis 0) visit in one atlas, per candidate row: the
 * caller numbers the rows of candidate centres that the group's windows
 * cover. Neighbouring voxels of a line see the same candidate centres shifted
 * by one, and neighbouring lines the same rows, so each centre's sums are
 * formed once per group instead of once per voxel; they are formed by
 * PatchSums, in blocks of eight neighbouring centres, when first asked for,
 * so only the blocks that fused voxels need are formed (and read from the
 * atlas: they lie within the windows of the lines' voxels).
 *
 * Entry j of a row is the centre j - searchRadius along axis 0 from the
 * lines' first voxel; the voxel at position t of a line reads entries t to
 * t + 2 * searchRadius. */
class LinePatchSums
{
public:
  static constexpr size_t BlockLength = 8;

  LinePatchSums(size_t nRows, size_t lineLength, size_t searchRadius);

  /** Forgets every sum: the next voxels belong to another group of lines,
   * or the group is searched in another atlas. */
  void
  StartLine();

  /** Makes entries first to first + count - 1 of `row` ready; `rowBase` is
   * the atlas buffer position of the row's entry 0. Called for every search
   * row of every voxel: only the blocks not yet formed leave the header. */
  void
  Prepare(size_t row, size_t first, size_t count, const float * rowBase, const int * offPatch, size_t nPatch)
  {
    for (size_t b = first / BlockLength; b * BlockLength < first + count; ++b)
    {
      uint32_t & formed = m_FormedFor[row * m_BlocksPerRow + b];
      if (formed != m_Line)
      {
        formed = m_Line;
        FormBlock(row, b, rowBase, offPatch, nPatch);
      }
    }
  }

  /** Copies `count` entries from `from` to `to` in blocks of BlockLength:
   * up to BlockLength - 1 floats past either end are read or written. Rows
   * of this class may be read so; `to` needs the room. */
  static void
  CopyRow(const float * from, size_t count, float * to)
  {
    for (size_t c = 0; c < count; c += BlockLength)
    {
      std::memcpy(to + c, from + c, BlockLength * sizeof(float));
    }
  }

  const float *
  Sums(size_t row) const
  {
    return m_Sum.data() + row * m_Width;
  }

  const float *
  Squares(size_t row) const
  {
    return m_Ssq.data() + row * m_Width;
  }

private:
  void
  FormBlock(size_t row, size_t block, const float * rowBase, const int * offPatch, size_t nPatch);

  size_t                m_Rows;
  size_t                m_Width;
  size_t                m_BlocksPerRow;
  std::vector<float>    m_Sum;
  std::vector<float>    m_Ssq;
  std::vector<uint32_t> m_FormedFor; // the line for which each block was formed
  uint32_t              m_Line = 0;
};

/** The blocks of shared sums last made ready in every row of a line: a voxel whose window needs no other block finds
 * its sums ready. */
class ReadySumBlocks
{
public:
  /** True when the window of `rowLength` candidates from column `first` needs blocks that are not ready; they then
   * count as ready, for the caller prepares them. */
  bool
  NeedPreparing(size_t first, size_t rowLength)
  {
    const size_t firstBlock = first / LinePatchSums::BlockLength;
    const size_t lastBlock = (first + rowLength - 1) / LinePatchSums::BlockLength;
    if (firstBlock >= m_First && lastBlock <= m_Last)
    {
      return false;
    }
    m_First = firstBlock;
    m_Last = lastBlock;
    return true;
  }

private:
  size_t m_First = 1;
  size_t m_Last = 0;
};

} // namespace grenvo

#endif
