#include "VoteAccumulators.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using grenvo::AtlasVote;

TEST(AtlasVote, KeepsAtlasWeightAndPositionUpToTheirLimits)
{
  struct Case
  {
    unsigned int   atlas;
    double         weight;
    std::ptrdiff_t segCentre;
  };
  const std::ptrdiff_t largestCentre = static_cast<std::ptrdiff_t>(AtlasVote::MaxSegCentre);
  const unsigned int   lastAtlas = static_cast<unsigned int>(AtlasVote::MaxAtlases - 1);
  const Case           cases[] = {
              { 0, 0.0, 0 },
              { 1, 0.25, 1 },
              { 29, 1.0 / 3.0, 1234567 },
              { lastAtlas, 0.001000001, 0 },
              { 0, 1e-300, largestCentre },
              { lastAtlas, 0.999999999999, largestCentre },
              { 65536, 0.5, (std::ptrdiff_t{ 1 } << 32) + 5 },
  };
  for (const Case & c : cases)
  {
    const AtlasVote vote(c.atlas, c.weight, c.segCentre);
    EXPECT_EQ(vote.Atlas(), c.atlas);
    EXPECT_EQ(vote.weight, c.weight);
    EXPECT_EQ(vote.SegCentre(), c.segCentre);
  }
  EXPECT_EQ(sizeof(AtlasVote), 16u);
}

// The rows of a slice go to the parts in bands of neighbouring rows, as equal as they come, band b to part
// b mod parts; with a band for every row, row r goes to part r mod parts.
TEST(SlidingLabelVotes, TheRowsOfASliceGoToThePartsInBands)
{
  struct Case
  {
    size_t rows;
    size_t bands;
    size_t parts;
  };
  const Case cases[] = { { 86, 16, 8 }, { 18, 8, 8 }, { 24, 4, 2 }, { 10, 10, 3 }, { 7, 1, 1 }, { 1, 1, 8 } };
  for (const Case & c : cases)
  {
    // The runs of neighbouring rows of one part.
    std::vector<size_t> partOfRun;
    std::vector<size_t> runRows;
    for (size_t row = 0; row < c.rows; ++row)
    {
      const size_t part = grenvo::SlidingLabelVotes::PartOfRow(row, c.rows, c.bands, c.parts);
      ASSERT_LT(part, c.parts);
      if (c.bands == c.rows)
      {
        EXPECT_EQ(part, row % c.parts);
      }
      if (partOfRun.empty() || partOfRun.back() != part)
      {
        partOfRun.push_back(part);
        runRows.push_back(0);
      }
      ++runRows.back();
    }
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.bands) + " bands");
    EXPECT_EQ(partOfRun.size(), c.parts > 1 ? c.bands : 1u);
    for (size_t run = 0; run < partOfRun.size(); ++run)
    {
      EXPECT_EQ(partOfRun[run], run % c.parts);
    }
    if (c.parts > 1)
    {
      const auto [fewest, most] = std::minmax_element(runRows.begin(), runRows.end());
      EXPECT_LE(*most - *fewest, 1u);
    }
  }
}

} // namespace
