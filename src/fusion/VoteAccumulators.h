#ifndef VoteAccumulators_h
#define VoteAccumulators_h

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace grenvo
{

/** One atlas's vote at a voxel: its weight, and the label-buffer position of
 * its best match, the centre of the label patch it votes. A block of voxels
 * holds one for every atlas at every voxel, so the atlas and the position
 * share 64 bits: 16 bytes a vote instead of 24. Their limits lie far beyond
 * what a run can hold in memory: a fusion of MaxAtlases atlases keeps a
 * matrix of (MaxAtlases + 1)^2 doubles on every thread, and a label image of
 * MaxSegCentre voxels takes 4 TB as floats. */
class AtlasVote
{
public:
  static constexpr unsigned int  AtlasBits = 24;
  static constexpr std::size_t   MaxAtlases = std::size_t{ 1 } << AtlasBits;
  static constexpr std::uint64_t MaxSegCentre = (std::uint64_t{ 1 } << (64 - AtlasBits)) - 1;

  // Left unset, so that the block results' storage is not written twice.
  AtlasVote() = default;
  AtlasVote(unsigned int atlas, double atlasWeight, std::ptrdiff_t segCentre)
    : weight(atlasWeight)
    , m_AtlasAndCentre(static_cast<std::uint64_t>(segCentre) << AtlasBits | atlas)
  {
  }

  unsigned int
  Atlas() const
  {
    return static_cast<unsigned int>(m_AtlasAndCentre & (MaxAtlases - 1));
  }

  std::ptrdiff_t
  SegCentre() const
  {
    return static_cast<std::ptrdiff_t>(m_AtlasAndCentre >> AtlasBits);
  }

  double weight;

private:
  std::uint64_t m_AtlasAndCentre;
};

/** The label with the largest accumulated vote at one voxel: labels are
 * visited in ascending order and only a strictly greater vote wins, so a tie
 * goes to the smaller label and a voxel without a positive vote gets 0. */
template <typename TVoteAt>
float
WinningLabel(const std::vector<float> & labels, TVoteAt voteAt)
{
  double wmax = 0.0;
  float  winner = 0.0f;
  for (size_t l = 0; l < labels.size(); ++l)
  {
    const double posterior = voteAt(l);
    if (posterior > wmax)
    {
      wmax = posterior;
      winner = labels[l];
    }
  }
  return winner;
}

/** WinningLabel, and how clearly it wins in `margin`: the largest vote less
 * the second largest, as a share of all the voxel's votes, from 0 (a tie) to
 * 1 (every vote for one label); 1 where no label has a positive vote. */
template <typename TVoteAt>
float
WinningLabel(const std::vector<float> & labels, TVoteAt voteAt, float & margin)
{
  double wmax = 0.0;
  double second = 0.0;
  double total = 0.0;
  float  winner = 0.0f;
  for (size_t l = 0; l < labels.size(); ++l)
  {
    const double posterior = voteAt(l);
    total += posterior;
    if (posterior > wmax)
    {
      second = wmax;
      wmax = posterior;
      winner = labels[l];
    }
    else if (posterior > second)
    {
      second = posterior;
    }
  }
  margin = total > 0.0 ? static_cast<float>((wmax - second) / total) : 1.0f;
  return winner;
}

/** Votes of every label over a sliding window of slices of the output region
 * (slices along its last axis). Voxels are processed slice by slice, and a
 * voxel receives votes only from voxels at most `reach` slices away, so once
 * the votes of the slices up to z + reach are in, slice z is final: it is
 * decided and its storage reused. Memory is independent of the region's
 * length along the last axis.
 *
 * The rows (lines along axis 0) of every slice are cut into `bands` bands of
 * neighbouring rows, as equal as they come, and the bands dealt to `parts`
 * parts in turn (PartOfRow), the same in every slice, so that a part always
 * owns the same storage whichever slice it holds; each part is opened, voted
 * and decided on its own, so that several threads can vote at once, each into
 * the rows of its part.
 *
 * A label's votes arrive only within its extent of a slice: its storage is
 * opened, voted and decided only there, and only there does it take memory;
 * elsewhere its votes are 0. */
class SlidingLabelVotes
{
public:
  /** The rows [firstRow, endRow) of a slice, and in each row the voxels [firstX, endX). */
  struct Extent
  {
    size_t firstRow = 0;
    size_t endRow = 0;
    size_t firstX = 0;
    size_t endX = 0;

    size_t
    Voxels() const
    {
      return (endRow - firstRow) * (endX - firstX);
    }
  };

  /** `extents` holds one extent per label; empty: every label's the whole slice. */
  SlidingLabelVotes(size_t              nLabels,
                    size_t              lineVoxels,
                    size_t              sliceVoxels,
                    size_t              nSlices,
                    size_t              windowSlices,
                    size_t              parts,
                    size_t              bands,
                    std::vector<Extent> extents = {});

  /** The slices that the window holds for a window of `windowSlices` over `nSlices` slices. */
  static size_t
  HeldSlices(size_t windowSlices, size_t nSlices)
  {
    return std::max<size_t>(1, std::min(windowSlices, nSlices));
  }

  /** The bytes of the accumulators of a window as the constructor makes it that are ever written: each label's
   * extent of every slice held. */
  static double
  StorageBytes(const std::vector<Extent> & extents, size_t nSlices, size_t windowSlices)
  {
    double voxels = 0.0;
    for (const Extent & extent : extents)
    {
      voxels += static_cast<double>(extent.Voxels());
    }
    return voxels * static_cast<double>(HeldSlices(windowSlices, nSlices)) * sizeof(float);
  }

  /** Where the accumulators of `voxel` (a linear index into the region)
   * lie in every label's storage; its slice must be open and not yet
   * decided. */
  size_t
  Position(size_t voxel) const
  {
    const size_t slice = voxel / m_SliceVoxels;
    return (slice % m_WindowSlices) * m_SliceVoxels + voxel % m_SliceVoxels;
  }

  /** The part that holds row `row` of `rowsPerSlice` rows cut into `bands` bands (at least 1, at most the rows) and
   * dealt to `parts` parts: with as many bands as rows, row r goes to part r mod parts. */
  static size_t
  PartOfRow(size_t row, size_t rowsPerSlice, size_t bands, size_t parts)
  {
    return (row * bands / std::max<size_t>(1, rowsPerSlice)) % std::max<size_t>(1, parts);
  }

  /** The part whose rows hold `voxel`, a linear index into the region. */
  static size_t
  PartOfVoxel(size_t voxel, size_t lineVoxels, size_t sliceVoxels, size_t bands, size_t parts)
  {
    return PartOfRow((voxel % sliceVoxels) / lineVoxels, sliceVoxels / lineVoxels, bands, parts);
  }

  /** The storage of `label`'s accumulators, indexed by Position (within its extent). */
  float *
  Votes(size_t label)
  {
    return m_Votes[label].get();
  }

  /** Makes the lines of `part` in the slices below `end` ready for votes. */
  void
  OpenUpTo(size_t end, size_t part);

  /** Decides the voxels of the lines of `part` in the slices below `end`
   * into `output` (the region's buffer); they take no further votes. With
   * `margins` (a buffer like `output`), each voxel's margin goes there too. */
  void
  DecideUpTo(size_t end, size_t part, const std::vector<float> & labels, float * output, float * margins = nullptr);

private:
  // Calls `visit` with the storage position of the first voxel of each row of
  // `part` in `slice`, and the row.
  template <typename TVisit>
  void
  ForEachLine(size_t slice, size_t part, TVisit visit) const;

  size_t              m_LineVoxels;
  size_t              m_SliceVoxels;
  size_t              m_NumberOfSlices;
  size_t              m_WindowSlices;
  size_t              m_Parts;
  size_t              m_Bands;
  std::vector<size_t> m_Opened;
  std::vector<size_t> m_Decided;
  std::vector<Extent> m_Extents;
  // Left uninitialised: only the extents are ever written or read, so only their pages take memory.
  std::vector<std::unique_ptr<float[]>> m_Votes;
};

} // namespace grenvo

#endif
