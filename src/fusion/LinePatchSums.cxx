#include "LinePatchSums.h"

#include <algorithm>

namespace grenvo
{

LinePatchSums::LinePatchSums(size_t nRows, size_t lineLength, size_t searchRadius)
  : m_Rows(nRows)
  , m_Width(lineLength + 2 * searchRadius)
  , m_BlocksPerRow((m_Width + BlockLength - 1) / BlockLength)
  , m_Sum(m_Rows * m_Width + BlockLength)
  , m_Ssq(m_Rows * m_Width + BlockLength)
  , m_FormedFor(m_Rows * m_BlocksPerRow, 0)
{
}

void
LinePatchSums::StartLine()
{
  if (++m_Line == 0)
  {
    std::fill(m_FormedFor.begin(), m_FormedFor.end(), 0);
    m_Line = 1;
  }
}

void
LinePatchSums::FormBlock(size_t row, size_t block, const float * rowBase, const int * offPatch, size_t nPatch)
{
  // A short last block is moved back to end at the row's end where the row is
  // long enough; the entries it forms again get the same values.
  size_t start = block * BlockLength;
  size_t length = std::min(BlockLength, m_Width - start);
  if (length < BlockLength && m_Width >= BlockLength)
  {
    start = m_Width - BlockLength;
    length = BlockLength;
  }
  PatchSums(rowBase + start,
            offPatch,
            nPatch,
            length,
            m_Sum.data() + row * m_Width + start,
            m_Ssq.data() + row * m_Width + start);
}

} // namespace grenvo
