/*
 * Checks that NaN and infinite values in NIfTI files are counted, and that the project's reader
 * gives the same floats and geometry as the toolkit's. The images are computed from the voxel
 * index, so the expected counts and values can be worked out by hand. They are written to a
 * scratch directory, in some tests changed byte by byte on disk, and read back. The counts are
 * checked against the file and not the image read from it, because no such value is left in that
 * image.
 */
#include "ImageFiles.h"
#include "NiftiReader.h"
#include "NiftiValues.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{

const grenvo_test::ToolImageFormats imageFormats;

// 0 nowhere but at the voxels the test marks, so that the reader's zeros can be told from the data's.
template <typename TImage>
typename TImage::Pointer
MarkedImage(double notANumberAt, double infiniteAt)
{
  const itk::ImageRegion<3> region(itk::Size<3>{ { 7, 5, 3 } });
  return grenvo_test::MakeImageOf<TImage>(region,
                                          [&](const itk::Index<3> & i)
                                          {
                                            // The running number of the voxel, with the first
                                            // index fastest: index (4, 1, 0) is 4 + 7 = 11. Where
                                            // the marks go depends on this number alone.
                                            const double v = static_cast<double>(i[0] + 7 * (i[1] + 5 * i[2]));
                                            if (std::fmod(v, notANumberAt) == 0.0)
                                            {
                                              return std::numeric_limits<double>::quiet_NaN();
                                            }
                                            // Tested second, so a voxel that is a multiple of both
                                            // steps is NaN and not infinite. Voxel 0 is such a
                                            // multiple, which leaves 9 infinities for a step of 11
                                            // instead of 10.
                                            if (std::fmod(v, infiniteAt) == 0.0)
                                            {
                                              // The row decides the sign, so that both infinities
                                              // occur: voxel 11 lies in row 1 and gets minus
                                              // infinity, voxel 33 lies in row 4 and gets plus
                                              // infinity.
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
    // Only the name that begins with d gets the double image; the others, the header and data pair
    // included, hold floats.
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
      nonFinite += !std::isfinite(read->GetBufferPointer()[v]);
    }
    EXPECT_EQ(nonFinite, 0u);
  }
}

TEST(NiftiValues, OtherTypesAndFormatsCountNoneAndBadFilesFail)
{
  grenvo_test::ScratchDirectory scratch;
  const auto                    shorts = grenvo_test::MakeImageOf<itk::Image<short, 3>>(
    itk::ImageRegion<3>(itk::Size<3>{ { 4, 4, 4 } }), [](const itk::Index<3> & i) { return i[0] - i[2]; });
  grenvo_test::WriteImage(shorts.GetPointer(), scratch.Path() / "s.nii.gz");
  // This file holds 20 NaN and infinite voxels, yet the count must succeed with 0, since the
  // format is not NIfTI.
  grenvo_test::WriteImage(MarkedImage<itk::Image<float, 3>>(10, 11).GetPointer(), scratch.Path() / "f.nrrd");
  grenvo::NonFiniteCount count;
  for (const char * name : { "s.nii.gz", "f.nrrd" })
  {
    EXPECT_TRUE(grenvo::CountNonFiniteNiftiValues((scratch.Path() / name).string(), count)) << name;
    EXPECT_EQ(count.notANumber + count.infinite, 0) << name;
  }
  // A file named as NIfTI but without a header must report failure, and so must one that does not
  // exist: a count of 0 would wrongly say that the data is finite.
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
  const auto                    shorts = grenvo_test::MakeImageOf<itk::Image<short, 3>>(
    itk::ImageRegion<3>(itk::Size<3>{ { 5, 4, 3 } }), [](const itk::Index<3> & i) { return i[0] + 10 * i[2]; });
  const auto file = scratch.Path() / "scaled.nii";
  grenvo_test::WriteImage(shorts.GetPointer(), file);
  std::string header = grenvo_test::ReadBytes(file);
  const float slope = 2.0f;
  const float intercept = 1.0f;
  // Writes the scale straight into the header: in NIfTI-1 the slope is the float at byte 112 and
  // the intercept the float at byte 116. Voxel (4, 0, 2) is stored as 4 + 10 * 2 = 24 and so must
  // read as 2 * 24 + 1 = 49.
  std::memcpy(&header[112], &slope, 4);
  std::memcpy(&header[116], &intercept, 4);
  grenvo_test::WriteBytes(file, header);

  std::string error;
  const auto  read = grenvo::ReadImageFile<itk::Image<float, 3>>(file.string(), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->GetPixel({ { 4, 0, 2 } }), 2.0f * 24 + 1.0f);
  EXPECT_EQ(read->GetPixel({ { 0, 3, 0 } }), 1.0f);

  // Cut short by one integer, it is refused.
  grenvo_test::WriteBytes(file, header.substr(0, header.size() - 2));
  // The two bytes removed are one short. The whole file has 60 * 2 = 120 bytes of data, so a
  // length check that took the values for four-byte floats would expect 240 and refuse the uncut
  // file as well.
  const auto cut = grenvo::ReadImageFile<itk::Image<float, 3>>(file.string(), error);
  EXPECT_FALSE(cut);
  EXPECT_NE(error.find("cut short"), std::string::npos) << error;
}

} // namespace

namespace
{

// A NIfTI-1 file in the other byte order: every header field and every value of the data swapped.
std::string
OtherByteOrder(std::string bytes, size_t valueBytes)
{
  // (offset, field bytes, count) of the header's numeric fields.
  const size_t fields[][3] = { { 0, 4, 1 },   { 32, 4, 1 },  { 36, 2, 1 },  { 40, 2, 8 },  { 56, 4, 3 },
                               { 68, 2, 3 },  { 74, 2, 1 },  { 76, 4, 11 }, { 120, 2, 1 }, { 124, 4, 4 },
                               { 140, 4, 2 }, { 252, 2, 2 }, { 256, 4, 18 } };
  // `bytes` is a copy of the caller's string, so each field can be reversed in place.
  auto         swap = [&bytes](size_t at, size_t length) { std::reverse(&bytes[at], &bytes[at] + length); };
  for (const auto & field : fields)
  {
    // The entry { 40, 2, 8 } reverses the eight two-byte numbers at 40, 42 and so on up to 54.
    // Each number is reversed by itself; reversing the whole run would also change their order.
    for (size_t k = 0; k < field[2]; ++k)
    {
      swap(field[0] + k * field[1], field[1]);
    }
  }
  // The data of a single-file NIfTI-1 image starts at byte 352 when no extension follows the
  // header. The condition stops before an incomplete value at the end, so that no swap runs past
  // the string.
  for (size_t at = 352; at + valueBytes <= bytes.size(); at += valueBytes)
  {
    swap(at, valueBytes);
  }
  return bytes;
}

// Integer pixel types must come with `marked` false, since NaN and infinity have no integer value.
template <typename TPixel>
void
WriteTypedImage(const std::filesystem::path & file, bool marked)
{
  using Image = itk::Image<TPixel, 3>;
  const itk::ImageRegion<3>   region(itk::Size<3>{ { 7, 5, 3 } });
  typename Image::SpacingType spacing;
  spacing[0] = 0.7;
  spacing[1] = 1.3;
  spacing[2] = 2.1;
  // Only the unmarked image takes the spacing above; origin and direction are set on both kinds
  // below.
  typename Image::Pointer image =
    marked ? MarkedImage<Image>(10, 11)
           : grenvo_test::MakeImageOf<Image>(
               region,
               [](const itk::Index<3> & i) { return static_cast<double>(i[0] * 9 - i[1] * 4 + i[2] * 31); },
               spacing);
  typename Image::PointType origin;
  origin[0] = -12.25;
  origin[1] = 3.5;
  origin[2] = 100.125;
  image->SetOrigin(origin);
  typename Image::DirectionType direction;
  // The result is a rotation: its rows are at right angles and of length 1, as 0.36 + 0.64 = 1. It
  // is oblique and not symmetric, so a transposed matrix or a wrong sign in the reader would show.
  direction.Fill(0.0);
  direction[0][1] = 1.0;
  direction[1][0] = -0.6;
  direction[1][2] = 0.8;
  direction[2][0] = 0.8;
  direction[2][2] = 0.6;
  image->SetDirection(direction);
  grenvo_test::WriteImage(image.GetPointer(), file);
}

// The reader of plain NIfTI files gives what the toolkit's reader gives, bit for bit, geometry and values; files
// that it does not take are left to the toolkit, which gives the same.
TEST(NiftiValues, PlainFilesReadOnceAsTheToolkitReadsThem)
{
  grenvo_test::ScratchDirectory scratch;
  // Each row pairs a writer with the size of its pixel type, which the byte swap needs. The swap
  // edits the file's bytes directly, so the swapped rows have uncompressed names. The 20
  // non-finite values are the 11 NaN and 9 infinities of MarkedImage(10, 11).
  struct Case
  {
    const char * name;
    void (*write)(const std::filesystem::path &, bool);
    size_t valueBytes;
    bool   marked;
    bool   swapped;
    bool   plain; // read by the project's reader
    int    nonFinite;
  };
  const Case cases[] = {
    { "f.nii.gz", WriteTypedImage<float>, 4, true, false, true, 20 },
    { "f.nii", WriteTypedImage<float>, 4, true, false, true, 20 },
    { "finite.nii.gz", WriteTypedImage<float>, 4, false, false, true, 0 },
    { "fswapped.nii", WriteTypedImage<float>, 4, true, true, true, 20 },
    { "u8.nii.gz", WriteTypedImage<unsigned char>, 1, false, false, true, 0 },
    { "s8.nii.gz", WriteTypedImage<signed char>, 1, false, false, true, 0 },
    { "s16.nii.gz", WriteTypedImage<short>, 2, false, false, true, 0 },
    { "s16swapped.nii", WriteTypedImage<short>, 2, false, true, true, 0 },
    { "u16.nii", WriteTypedImage<unsigned short>, 2, false, false, true, 0 },
    { "s32.nii.gz", WriteTypedImage<int>, 4, false, false, true, 0 },
    { "u32swapped.nii", WriteTypedImage<unsigned int>, 4, false, true, true, 0 },
    { "d.nii.gz", WriteTypedImage<double>, 8, true, false, false, 20 },
    { "pair.hdr", WriteTypedImage<float>, 4, true, false, false, 20 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto file = scratch.Path() / c.name;
    c.write(file, c.marked);
    if (c.swapped)
    {
      grenvo_test::WriteBytes(file, OtherByteOrder(grenvo_test::ReadBytes(file), c.valueBytes));
    }
    using Image = itk::Image<float, 3>;
    const auto theToolkits = grenvo_test::ReadImage<Image>(file);
    auto io = itk::ImageIOFactory::CreateImageIO(file.string().c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    ASSERT_TRUE(io);
    io->SetFileName(file.string());
    io->ReadImageInformation();
    // A null result says that this reader does not take the file, as for doubles and the two-file
    // pair. Otherwise the array belongs to the caller and has to be released with delete[], which
    // does nothing for null. 105 is the number of voxels, 7 * 5 * 3.
    float * direct = grenvo::detail::ReadNiftiFloats(file.string(), io->GetComponentType(), 105);
    EXPECT_EQ(direct != nullptr, c.plain);
    delete[] direct;

    std::string error;
    const auto  read = grenvo::ReadImageFile<Image>(file.string(), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->GetLargestPossibleRegion(), theToolkits->GetLargestPossibleRegion());
    // Comparing bytes is stricter than ==, which takes -0 and 0 as equal.
    EXPECT_EQ(std::memcmp(&read->GetSpacing(), &theToolkits->GetSpacing(), sizeof(Image::SpacingType)), 0);
    EXPECT_EQ(std::memcmp(&read->GetOrigin(), &theToolkits->GetOrigin(), sizeof(Image::PointType)), 0);
    EXPECT_EQ(std::memcmp(&read->GetDirection(), &theToolkits->GetDirection(), sizeof(Image::DirectionType)), 0);
    EXPECT_EQ(std::memcmp(read->GetBufferPointer(), theToolkits->GetBufferPointer(), 105 * sizeof(float)), 0);
    // The count made while the file was read is the count of the file's data.
    grenvo::NonFiniteCount count;
    ASSERT_TRUE(grenvo::CountNonFiniteNiftiValues(file.string(), count));
    EXPECT_EQ(count.notANumber + count.infinite, c.nonFinite);
  }
}

// A count kept from a read holds only for the file that was read: a file written anew under the same name is
// counted afresh.
TEST(NiftiValues, CountOfAFileReadIsNotTakenForAFileWrittenSince)
{
  grenvo_test::ScratchDirectory scratch;
  const auto                    file = scratch.Path() / "f.nii.gz";
  grenvo_test::WriteImage(MarkedImage<itk::Image<float, 3>>(10, 11).GetPointer(), file);
  std::string error;
  ASSERT_TRUE((grenvo::ReadImageFile<itk::Image<float, 3>>(file.string(), error))) << error;
  // The new file has the same name, grid and pixel type, but NaN at the 21 multiples of 5. The
  // only multiple of 1000 among the voxels is 0, which is already NaN, so no infinity remains. A
  // count kept from the first file would give 11 and 9.
  grenvo_test::WriteImage(MarkedImage<itk::Image<float, 3>>(5, 1000).GetPointer(), file);
  grenvo::NonFiniteCount count;
  ASSERT_TRUE(grenvo::CountNonFiniteNiftiValues(file.string(), count));
  EXPECT_EQ(count.notANumber, 21);
  EXPECT_EQ(count.infinite, 0);
}

} // namespace
