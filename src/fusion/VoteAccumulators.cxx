/*
 * Keeps every label's votes for a few slices at a time in a ring, and turns finished slices into
 * output labels. Each part advances through the slices with its own opened and decided counters
 * and touches only its own rows, so different parts can be worked on at once. For one part the
 * order is open, vote, decide; a slice must be decided before a later one that shares its storage
 * is opened.
 */
#include "VoteAccumulators.h"

#include <utility>

namespace grenvo
{

SlidingLabelVotes::SlidingLabelVotes(size_t              nLabels,
                                     size_t              lineVoxels,
                                     size_t              sliceVoxels,
                                     size_t              nSlices,
                                     size_t              windowSlices,
                                     size_t              parts,
                                     size_t              bands,
                                     std::vector<Extent> extents)
  : m_LineVoxels(std::max<size_t>(1, lineVoxels))
  , m_SliceVoxels(sliceVoxels)
  , m_NumberOfSlices(nSlices)
  , m_WindowSlices(HeldSlices(windowSlices, nSlices))
  , m_Parts(std::max<size_t>(1, parts))
  , m_Bands(std::max<size_t>(1, bands))
  , m_Opened(m_Parts, 0)
  , m_Decided(m_Parts, 0)
  , m_Extents(std::move(extents))
{
  // Without given extents, every label covers all rows and the full width of a slice.
  if (m_Extents.empty())
  {
    m_Extents.assign(nLabels, Extent{ 0, sliceVoxels / m_LineVoxels, 0, m_LineVoxels });
  }
  for (size_t l = 0; l < nLabels; ++l)
  {
    // Each label gets room for whole slices even if its extent is small, so one Position index
    // fits every label. The floats start unset; OpenUpTo zeroes them.
    m_Votes.emplace_back(new float[m_WindowSlices * sliceVoxels]);
  }
}

template <typename TVisit>
void
SlidingLabelVotes::ForEachLine(size_t slice, size_t part, TVisit visit) const
{
  const size_t rowsPerSlice = m_SliceVoxels / m_LineVoxels;
  // Slices share storage modulo the window: with 5 held slices, slice 7 uses the same place as
  // slice 2.
  const size_t base = (slice % m_WindowSlices) * m_SliceVoxels;
  for (size_t row = 0; row < rowsPerSlice; ++row)
  {
    if (PartOfRow(row, rowsPerSlice, m_Bands, m_Parts) == part)
    {
      visit(base + row * m_LineVoxels, row);
    }
  }
}

void
SlidingLabelVotes::OpenUpTo(size_t end, size_t part)
{
  end = std::min(end, m_NumberOfSlices);
  // The counter persists between calls, so a slice is zeroed once and a repeated or smaller end
  // does nothing. Zeroing wipes the slice held there before.
  for (; m_Opened[part] < end; ++m_Opened[part])
  {
    ForEachLine(m_Opened[part],
                part,
                [this](size_t first, size_t row)
                {
                  for (size_t l = 0; l < m_Votes.size(); ++l)
                  {
                    const Extent & extent = m_Extents[l];
                    if (row >= extent.firstRow && row < extent.endRow)
                    {
                      std::fill_n(m_Votes[l].get() + first + extent.firstX, extent.endX - extent.firstX, 0.0f);
                    }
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
  // A slice this part has not opened holds unset or older votes, so deciding stops at the opened
  // count.
  end = std::min(end, m_Opened[part]);
  // Each label's voxels of the current row, empty where the row lies outside its extent: its votes there are 0.
  std::vector<size_t> firstX(m_Votes.size());
  std::vector<size_t> endX(m_Votes.size());
  for (; m_Decided[part] < end; ++m_Decided[part])
  {
    const size_t slice = m_Decided[part];
    ForEachLine(slice,
                part,
                [&, slice](size_t first, size_t row)
                {
                  for (size_t l = 0; l < m_Votes.size(); ++l)
                  {
                    const Extent & extent = m_Extents[l];
                    const bool     inside = row >= extent.firstRow && row < extent.endRow;
                    firstX[l] = inside ? extent.firstX : 0;
                    endX[l] = inside ? extent.endX : 0;
                  }
                  // Swaps the ring position for the region position. With 100-voxel slices, 5
                  // held, row 3 of 10-voxel lines in slice 7 has first = 230 and at = 730.
                  const size_t at = slice * m_SliceVoxels + first % m_SliceVoxels;
                  float *      out = output + at;
                  for (size_t s = 0; s < m_LineVoxels; ++s)
                  {
                    // The range test comes before the read, because storage outside a label's
                    // extent is not zeroed.
                    const auto voteAt = [&, first, s](size_t l)
                    { return s >= firstX[l] && s < endX[l] ? m_Votes[l][first + s] : 0.0f; };
                    out[s] = margins ? WinningLabel(labels, voteAt, margins[at + s]) : WinningLabel(labels, voteAt);
                  }
                });
  }
}

} // namespace grenvo
