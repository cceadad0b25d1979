#include "LabelIndex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

// The position of `value` by a plain scan: the first label equal to it.
size_t
ScannedPosition(const std::vector<float> & labels, float value)
{
  for (size_t l = 0; l < labels.size(); ++l)
  {
    if (labels[l] == value)
    {
      return l;
    }
  }
  return labels.size();
}

} // namespace

// Whole numbers in and beyond the table's reach, fractions, negative and huge labels, -0, NaN, infinities and
// values next to the labels: every lookup is where a plain scan finds the value.
TEST(LabelIndex, FindsEveryValueWhereAScanFindsIt)
{
  const float              infinity = std::numeric_limits<float>::infinity();
  const std::vector<float> labelSets[] = {
    { 1.0f, 2.0f },
    { 0.0f, 1.0f, 2.0f, 3.0f, 255.0f, 256.0f, 70000.0f },
    { -3.0f, 0.5f, 1.0f, 2.5f, 1e9f, 3.4e38f },
    {},
  };
  std::vector<float> probes = { 0.0f,
                                -0.0f,
                                1.0f,
                                2.0f,
                                3.0f,
                                4.0f,
                                0.5f,
                                2.5f,
                                -3.0f,
                                255.0f,
                                256.0f,
                                257.0f,
                                70000.0f,
                                1e9f,
                                3.4e38f,
                                infinity,
                                -infinity,
                                std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::denorm_min(),
                                -1.0f };
  for (const float p : std::vector<float>(probes))
  {
    probes.push_back(std::nextafter(p, infinity));
    probes.push_back(std::nextafter(p, -infinity));
  }
  for (const std::vector<float> & labels : labelSets)
  {
    const grenvo::LabelIndex index(labels);
    ASSERT_EQ(labels.size(), index.Size());
    for (const float value : probes)
    {
      EXPECT_EQ(ScannedPosition(labels, value), index(value)) << "value " << value;
    }
  }
}
