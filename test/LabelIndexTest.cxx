#include "LabelCodes.h"
#include "LabelIndex.h"

#include "SameBits.h"
#include "SyntheticImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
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

// ===============================================================================================================
// Label images held as byte codes

namespace
{

// A 3-D label image of 9 x 7 x 5 voxels, with a start, spacing and origin of its own, that holds every one of `values`
// (at most 306): its first line values[0] throughout, then the values in no order.
itk::Image<float, 3>::Pointer
LabelsOf(const std::vector<float> & values)
{
  const itk::ImageRegion<3> region({ { 2, -1, 4 } }, { { 9, 7, 5 } });
  size_t                    v = 0;
  auto                      image = grenvo_test::MakeImage<3>(
    region,
    [&](const itk::Index<3> &)
    {
      const size_t at = v++;
      return values[at < 9 ? 0 : (at - 9) * 11 % 306 % values.size()];
    },
    itk::Vector<double, 3>(0.5));
  image->SetOrigin(itk::Point<double, 3>(3.0));
  return image;
}

} // namespace

// Every image whose values bytes can say comes back the same bits, on its grid, with its values ascending once each:
// whole numbers, fractions, negative and huge values, infinities, exactly 256 values.
TEST(LabelCodes, DecodeGivesBackTheSameBitsAndTheValuesAscend)
{
  const float        infinity = std::numeric_limits<float>::infinity();
  std::vector<float> many;
  for (int k = 0; k < 256; ++k)
  {
    many.push_back(static_cast<float>((k * 37) % 256) - 100.5f);
  }
  const std::vector<float> valueSets[] = {
    { 0.0f },
    { 3.0f, 0.0f, 1.0f, 2.0f },
    { 255.0f, -3.0f, 0.5f, 1e9f, 3.4e38f, -infinity, infinity, 7.25f },
    many,
  };
  for (const std::vector<float> & values : valueSets)
  {
    SCOPED_TRACE(std::to_string(values.size()) + " values");
    const auto             image = LabelsOf(values);
    grenvo::CodedLabels<3> coded;
    ASSERT_TRUE(grenvo::EncodeLabels<3>(image, coded));
    std::vector<float> ascending = values;
    std::sort(ascending.begin(), ascending.end());
    EXPECT_EQ(coded.values, ascending);
    EXPECT_EQ(coded.codes->GetBufferedRegion(), image->GetBufferedRegion());
    const auto decoded = grenvo::DecodeLabels<3>(coded);
    EXPECT_TRUE(grenvo_test::SameBits(grenvo_test::Voxels(decoded), grenvo_test::Voxels(image)));
    EXPECT_EQ(decoded->GetBufferedRegion(), image->GetBufferedRegion());
    EXPECT_EQ(decoded->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
    EXPECT_EQ(decoded->GetSpacing(), image->GetSpacing());
    EXPECT_EQ(decoded->GetOrigin(), image->GetOrigin());
  }
}

// What bytes cannot say is left as it is: 257 values, a not-a-number value, -0 (beside 0 or alone).
TEST(LabelCodes, RefusesWhatBytesCannotSay)
{
  std::vector<float> tooMany;
  for (int k = 0; k < 257; ++k)
  {
    tooMany.push_back(static_cast<float>(k));
  }
  const std::vector<float> valueSets[] = {
    tooMany,
    { 1.0f, std::numeric_limits<float>::quiet_NaN() },
    { 0.0f, 2.0f, -0.0f },
    { -0.0f },
  };
  for (const std::vector<float> & values : valueSets)
  {
    SCOPED_TRACE(std::to_string(values.size()) + " values");
    grenvo::CodedLabels<3> coded;
    EXPECT_FALSE(grenvo::EncodeLabels<3>(LabelsOf(values), coded));
    EXPECT_FALSE(coded.codes);
    EXPECT_TRUE(coded.values.empty());
  }
}

// The boxes of the codes are the boxes of the label image they stand for, over the whole image and over a part.
TEST(LabelCodes, BoxesAreThoseOfTheLabelImage)
{
  const auto             image = LabelsOf({ 4.0f, 0.0f, -2.5f, 4.0f, 9.0f, 0.0f, 0.0f });
  grenvo::CodedLabels<3> coded;
  ASSERT_TRUE(grenvo::EncodeLabels<3>(image, coded));
  const itk::ImageRegion<3> part({ { 4, 0, 5 } }, { { 3, 4, 2 } });
  for (const itk::ImageRegion<3> & region : { image->GetBufferedRegion(), part })
  {
    std::map<float, itk::ImageRegion<3>> fromFloats;
    ASSERT_TRUE(grenvo::AddLabelBoxes(image.GetPointer(), region, fromFloats));
    std::map<float, itk::ImageRegion<3>> fromCodes;
    grenvo::AddCodedLabelBoxes(coded.codes.GetPointer(), coded.values, region, fromCodes);
    EXPECT_EQ(fromCodes, fromFloats);
  }
}
