#ifndef VoteAccumulators_h
#define VoteAccumulators_h

#include <algorithm>
#include <cstddef>
#include <vector>

namespace grenvo
{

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

/** Votes of every label over a sliding window of slices of the output region
 * (slices along its last axis). Voxels are processed slice by slice, and a
 * voxel receives votes only from voxels at most `reach` slices away, so once
 * the votes of the slices up to z + reach are in, slice z is final: it is
 * decided and its storage reused. Memory is independent of the region's
 * length along the last axis. */
class SlidingLabelVotes
{
public:
  SlidingLabelVotes(size_t nLabels, size_t sliceVoxels, size_t nSlices, size_t windowSlices)
    : m_SliceVoxels(sliceVoxels)
    , m_NumberOfSlices(nSlices)
    , m_WindowSlices(std::max<size_t>(1, std::min(windowSlices, nSlices)))
    , m_Votes(nLabels, std::vector<float>(m_WindowSlices * sliceVoxels, 0.0f))
  {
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

  /** The storage of `label`'s accumulators, indexed by Position. */
  float *
  Votes(size_t label)
  {
    return m_Votes[label].data();
  }

  /** Makes the slices below `end` ready for votes (all 0). */
  void
  OpenUpTo(size_t end)
  {
    end = std::min(end, m_NumberOfSlices);
    for (; m_Opened < end; ++m_Opened)
    {
      const size_t first = (m_Opened % m_WindowSlices) * m_SliceVoxels;
      for (std::vector<float> & votes : m_Votes)
      {
        std::fill_n(votes.data() + first, m_SliceVoxels, 0.0f);
      }
    }
  }

  /** Decides every voxel of the slices below `end` into `output` (the
   * region's buffer); those slices take no further votes. */
  void
  DecideUpTo(size_t end, const std::vector<float> & labels, float * output)
  {
    end = std::min(end, m_Opened);
    for (; m_Decided < end; ++m_Decided)
    {
      const size_t first = (m_Decided % m_WindowSlices) * m_SliceVoxels;
      float *      out = output + m_Decided * m_SliceVoxels;
      for (size_t s = 0; s < m_SliceVoxels; ++s)
      {
        out[s] = WinningLabel(labels, [this, first, s](size_t l) { return m_Votes[l][first + s]; });
      }
    }
  }

private:
  size_t                          m_SliceVoxels;
  size_t                          m_NumberOfSlices;
  size_t                          m_WindowSlices;
  size_t                          m_Opened = 0;
  size_t                          m_Decided = 0;
  std::vector<std::vector<float>> m_Votes;
};

} // namespace grenvo

#endif
