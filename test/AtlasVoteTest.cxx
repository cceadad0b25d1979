#include "VoteAccumulators.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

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

} // namespace
