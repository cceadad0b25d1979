#include "VoteAccumulators.h"

namespace grenvo
{

SlidingLabelVotes::SlidingLabelVotes(size_t nLabels,
                                     size_t lineVoxels,
                                     size_t sliceVoxels,
                                     size_t nSlices,
                                     size_t windowSlices,
                                     size_t parts)
  : m_LineVoxels(std::max<size_t>(1, lineVoxels))
  , m_SliceVoxels(sliceVoxels)
  , m_NumberOfSlices(nSlices)
  , m_WindowSlices(HeldSlices(windowSlices, nSlices))
  , m_Parts(std::max<size_t>(1, parts))
  , m_Opened(m_Parts, 0)
  , m_Decided(m_Parts, 0)
  , m_Votes(nLabels, std::vector<float>(m_WindowSlices * sliceVoxels, 0.0f))
{
}

template <typename TVisit>
void
SlidingLabelVotes::ForEachLine(size_t slice, size_t part, TVisit visit) const
{
  const size_t rowsPerSlice = m_SliceVoxels / m_LineVoxels;
  const size_t base = (slice % m_WindowSlices) * m_SliceVoxels;
  for (size_t row = part; row < rowsPerSlice; row += m_Parts)
  {
    visit(base + row * m_LineVoxels);
  }
}

void
SlidingLabelVotes::OpenUpTo(size_t end, size_t part)
{
  end = std::min(end, m_NumberOfSlices);
  for (; m_Opened[part] < end; ++m_Opened[part])
  {
    ForEachLine(m_Opened[part],
                part,
                [this](size_t first)
                {
                  for (std::vector<float> & votes : m_Votes)
                  {
                    std::fill_n(votes.data() + first, m_LineVoxels, 0.0f);
                  }
                });
  }
}

void
SlidingLabelVotes::DecideUpTo(size_t                     end,
                              size_t                     part,
                              const std::vector<float> & labels,
                              float *                    output,
                              float *                    margins)
{
  end = std::min(end, m_Opened[part]);
  for (; m_Decided[part] < end; ++m_Decided[part])
  {
    const size_t slice = m_Decided[part];
    ForEachLine(slice,
                part,
                [this, slice, &labels, output, margins](size_t first)
                {
                  const size_t at = slice * m_SliceVoxels + first % m_SliceVoxels;
                  float *      out = output + at;
                  for (size_t s = 0; s < m_LineVoxels; ++s)
                  {
                    const auto voteAt = [this, first, s](size_t l) { return m_Votes[l][first + s]; };
                    out[s] = margins ? WinningLabel(labels, voteAt, margins[at + s]) : WinningLabel(labels, voteAt);
                  }
                });
  }
}

} // namespace grenvo
