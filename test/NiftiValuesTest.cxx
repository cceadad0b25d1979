/*
 * Tests the count of not-a-number and infinite values in NIfTI files, and the reading of integer
 * files that carry a scale. Each test makes a small image whose voxel values follow from their
 * index, writes it to a scratch directory and works on the file from there. The expected counts
 * and pixels can therefore be worked out by hand. Damaged, missing and shortened files must be
 * reported as failures.
 */
#include "ImageFiles.h"
#include "NiftiValues.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{

// Nothing refers to this object by name; it is here for its constructor, which runs before the
// tests write or read an image.
const grenvo_test::ToolImageFormats imageFormats;

// 0 nowhere but at the voxels the test marks, so that the reader's zeros can be told from the data's.
template <typename TImage>
typename TImage::Pointer
MarkedImage(double notANumberAt, double infiniteAt)
{
  // 7 x 5 x 3 voxels, 105 in all. The lambda below turns an index into its place in the file, so
  // {4, 1, 0} becomes 4 + 7 * 1 = 11.
  const itk::ImageRegion<3> region(itk::Size<3>{ { 7, 5, 3 } });
  return grenvo_test::MakeImageOf<TImage>(region,
                                          [&](const itk::Index<3> & i)
                                          {
                                            const double v = static_cast<double>(i[0] + 7 * (i[1] + 5 * i[2]));
                                            // Tested before the infinite case, so a multiple of
                                            // both numbers, such as 0, counts as not a number.
                                            if (std::fmod(v, notANumberAt) == 0.0)
                                            {
                                              return std::numeric_limits<double>::quiet_NaN();
                                            }
                                            if (std::fmod(v, infiniteAt) == 0.0)
                                            {
                                              // The sign follows the row, so both infinities
                                              // occur: voxel 11 is in row 1 and negative, voxel 33
                                              // in row 4 and positive.
                                              return (i[1] % 2 == 0 ? 1.0 : -1.0) *
                                                     std::numeric_limits<double>::infinity();
                                            }
                                            return v + 0.5;
                                          });
}

TEST(NiftiValues, CountsWhatTheReaderTurnsIntoZero)
{
  grenvo_test::ScratchDirectory scratch;
  // Of the 105 voxels (values 0 to 104), the 11 multiples of 10 are not a number and the 9 other multiples of 11
  // are infinite.
  const auto image = MarkedImage<itk::Image<float, 3>>(10, 11);
  const auto doubles = MarkedImage<itk::Image<double, 3>>(10, 11);
  for (const std::string name : { "f.nii", "f.nii.gz", "pair.hdr", "d.nii.gz" })
  {
    SCOPED_TRACE(name);
    const auto file = scratch.Path() / name;
    // The first letter of the name picks the pixel type: "d" writes doubles, the other names write
    // floats.
    if (name[0] == 'd')
    {
      grenvo_test::WriteImage(doubles.GetPointer(), file);
    }
    else
    {
      grenvo_test::WriteImage(image.GetPointer(), file);
    }
    grenvo::NonFiniteCount count;
    ASSERT_TRUE(grenvo::CountNonFiniteNiftiValues(file.string(), count));
    EXPECT_EQ(count.notANumber, 11);
    EXPECT_EQ(count.infinite, 9);
    // What the count is for: the toolkit's reader has none of them left.
    const auto read = grenvo_test::ReadImage<3>(file);
    size_t     nonFinite = 0;
    for (size_t v = 0; v < read->GetBufferedRegion().GetNumberOfPixels(); ++v)
    {
      // Adds 1 for a value that is not a number and for either infinity.
      nonFinite += !std::isfinite(read->GetBufferPointer()[v]);
    }
    EXPECT_EQ(nonFinite, 0u);
  }
}

// A count of zero with a true return means the file was looked at or has nothing to count; false
// is kept for files that cannot be read. The .nrrd file holds the same marked voxels as the first
// test, yet counts none because it is not NIfTI.
TEST(NiftiValues, OtherTypesAndFormatsCountNoneAndBadFilesFail)
{
  grenvo_test::ScratchDirectory scratch;
  const auto                    shorts = grenvo_test::MakeImageOf<itk::Image<short, 3>>(
    itk::ImageRegion<3>(itk::Size<3>{ { 4, 4, 4 } }), [](const itk::Index<3> & i) { return i[0] - i[2]; });
  grenvo_test::WriteImage(shorts.GetPointer(), scratch.Path() / "s.nii.gz");
  grenvo_test::WriteImage(MarkedImage<itk::Image<float, 3>>(10, 11).GetPointer(), scratch.Path() / "f.nrrd");
  grenvo::NonFiniteCount count;
  for (const char * name : { "s.nii.gz", "f.nrrd" })
  {
    EXPECT_TRUE(grenvo::CountNonFiniteNiftiValues((scratch.Path() / name).string(), count)) << name;
    EXPECT_EQ(count.notANumber + count.infinite, 0) << name;
  }
  // The name promises NIfTI, but the 18 bytes are far fewer than the 348 of a NIfTI-1 header.
  grenvo_test::WriteBytes(scratch.Path() / "junk.nii", "not a NIfTI header");
  EXPECT_FALSE(grenvo::CountNonFiniteNiftiValues((scratch.Path() / "junk.nii").string(), count));
  EXPECT_FALSE(grenvo::CountNonFiniteNiftiValues((scratch.Path() / "missing.nii.gz").string(), count));
}

} // namespace

namespace
{

// An integer file with a scale reads as float; its data is still as long as its integers.
TEST(NiftiValues, ScaledIntegerFileReadsInFull)
{
  grenvo_test::ScratchDirectory scratch;
  // 60 voxels of two bytes make 120 bytes of data. Taken for floats, those would be only 30
  // voxels.
  const auto                    shorts = grenvo_test::MakeImageOf<itk::Image<short, 3>>(
    itk::ImageRegion<3>(itk::Size<3>{ { 5, 4, 3 } }), [](const itk::Index<3> & i) { return i[0] + 10 * i[2]; });
  const auto file = scratch.Path() / "scaled.nii";
  grenvo_test::WriteImage(shorts.GetPointer(), file);
  std::string header = grenvo_test::ReadBytes(file);
  const float slope = 2.0f;
  const float intercept = 1.0f;
  // Bytes 112 and 116 of a NIfTI-1 header hold the slope and the intercept as 4-byte floats. They
  // are patched in the finished file, so the stored integers stay as they were.
  std::memcpy(&header[112], &slope, 4);
  std::memcpy(&header[116], &intercept, 4);
  grenvo_test::WriteBytes(file, header);

  std::string error;
  const auto  read = grenvo::ReadImageFile<itk::Image<float, 3>>(file.string(), error);
  ASSERT_TRUE(read) << error;
  // The stored integer is 4 + 10 * 2 = 24, which the scale turns into 49. This is voxel 44 of 60,
  // beyond the 30 that a float-sized reading would reach.
  EXPECT_EQ(read->GetPixel({ { 4, 0, 2 } }), 2.0f * 24 + 1.0f);
  // A stored 0 shows the intercept alone.
  EXPECT_EQ(read->GetPixel({ { 0, 3, 0 } }), 1.0f);

  // Cut short by one integer, it is refused.
  grenvo_test::WriteBytes(file, header.substr(0, header.size() - 2));
  const auto cut = grenvo::ReadImageFile<itk::Image<float, 3>>(file.string(), error);
  EXPECT_FALSE(cut);
  EXPECT_NE(error.find("cut short"), std::string::npos) << error;
}

} // namespace
