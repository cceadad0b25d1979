// Reading damaged and hostile files: each is refused with one line that says what is wrong, or read whole; none
// crashes or hangs the reading process. The files are made here from small images the toolkit writes, then damaged
// one field at a time.

#include "FileClaims.h"
#include "ImageFiles.h"
#include "LabelCodes.h"
#include "NiftiReader.h"
#include "ReadImages.h"
#include "SameBits.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"

#include "itkObjectFactoryBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

namespace
{

// Constructed with the static objects, so it already exists when gtest starts the first test and
// stays until the program ends.
const grenvo_test::ToolImageFormats imageFormats;

using ImageType = itk::Image<float, 2>;

// Twelve columns by ten rows of floats, each holding its column modulo 4. The size is
// load-bearing: 12 x 10 x 4 = 480 bytes is the voxel data size that several refusal messages below
// must quote, and header edits look for the text "12 10".
ImageType::Pointer
SmallImage()
{
  const itk::ImageRegion<2> region(itk::Size<2>{ { 12, 10 } });
  return grenvo_test::MakeImageOf<ImageType>(region,
                                             [](const itk::Index<2> & i) { return static_cast<double>(i[0] % 4); });
}

// The file `name` written by the toolkit, its bytes then changed by `damage`.
std::string
DamagedFile(const grenvo_test::ScratchDirectory &      scratch,
            const std::string &                        name,
            const std::function<void(std::string &)> & damage)
{
  const std::string file = scratch / name;
  // These three formats get an image of unsigned char with the same grid and values, so their
  // voxel data is 120 bytes rather than 480. The BMP case depends on that: 120 announced, 110 left
  // after 10 bytes are cut.
  if (grenvo::EndsWith(name, ".png") || grenvo::EndsWith(name, ".bmp") || grenvo::EndsWith(name, ".jpg"))
  {
    using ByteImage = itk::Image<unsigned char, 2>;
    const itk::ImageRegion<2> region(itk::Size<2>{ { 12, 10 } });
    grenvo_test::WriteImage<ByteImage>(grenvo_test::MakeImageOf<ByteImage>(
                                         region, [](const itk::Index<2> & i) { return static_cast<double>(i[0] % 4); }),
                                       file);
  }
  else
  {
    grenvo_test::WriteImage(SmallImage().GetPointer(), file);
  }
  // The damage works on a complete file in memory and the result overwrites the original under the
  // same name, so the extension still leads to the same format's reader.
  std::string bytes = grenvo_test::ReadBytes(file);
  damage(bytes);
  grenvo_test::WriteBytes(file, bytes);
  return file;
}

void
Replace(std::string & bytes, const std::string & from, const std::string & to)
{
  // Changes the first occurrence only. If the text is missing, ASSERT_NE records a failure and
  // returns from this function alone: the bytes stay as they were and the caller carries on, so a
  // header the toolkit words differently shows up as a failed edit. ASSERT_NE also requires the
  // function to return void.
  const size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  bytes.replace(at, from.size(), to);
}

// One row of the damage table. DamagedFile turns name and damage into a file on disk; the test
// then looks for reason within the error text.
struct DamageCase
{
  const char *                       what;
  // The extension picks the format the toolkit writes and, in DamagedFile, the pixel type; the
  // names differ so that the cases don't overwrite each other in the shared folder.
  const char *                       name;
  std::function<void(std::string &)> damage;
  const char *                       reason; // what the one-line refusal must say
};

TEST(Reading, RefusesDamagedFilesWithOneLineThatSaysWhy)
{
  grenvo_test::ScratchDirectory scratch;
  // Some numbers in the table: 4294967297 is 2^32 + 1, which would wrap to a plausible 1 in 32
  // bits; 1e400 exceeds the largest double, about 1.8e308; the cut MetaImage header ends in
  // "ElementT"; GIPL keeps 480 - 3 = 477 bytes. Four 0xFF bytes are -1 as a 32-bit integer. In the
  // PNG, byte 29 is the first of the header chunk's checksum: 8 signature, 4 length, 4 type and 13
  // data bytes precede it.
  const std::vector<DamageCase> cases = {
    { "NRRD sizes far beyond the data",
      "big.nrrd",
      [](std::string & b)
      {
        // Both edits go together, so that the header stays consistent and only its size is wrong:
        // three sizes for three dimensions. 1200 x 1200 x 1200 x 4 bytes = 6912000000, which no
        // longer fits in 32 bits, while the data is still the 480 bytes written.
        Replace(b, "dimension: 2", "dimension: 3");
        Replace(b, "sizes: 12 10", "sizes: 1200 1200 1200");
      },
      "its header announces 6912000000 bytes of voxel data, the file holds only 480" },
    { "NRRD ascii over binary data",
      "ascii.nrrd",
      [](std::string & b) { Replace(b, "encoding: raw", "encoding: ascii"); },
      "voxel values, the file holds only" },
    { "MetaImage NDims = -1",
      "dims.mha",
      [](std::string & b) { Replace(b, "NDims = 2", "NDims = -1"); },
      "its header's NDims or ElementNumberOfChannels is not a sensible count" },
    { "MetaImage with 2^32 + 1 channels",
      "channels.mha",
      [](std::string & b) { Replace(b, "ElementType", "ElementNumberOfChannels = 4294967297\nElementType"); },
      "its header's NDims or ElementNumberOfChannels is not a sensible count" },
    { "MetaImage header cut mid-line",
      "cut.mha",
      [](std::string & b) { b.resize(b.find("ElementType") + 8); },
      "its header ends before it names its voxel data (ElementDataFile)" },
    { "VTK spacing of 1e400",
      "spacing.vtk",
      [](std::string & b) { Replace(b, "SPACING 1.0000000000000000e+00", "SPACING 1e400"); },
      "its header's SPACING or ORIGIN is not finite" },
    { "VTK voxel data cut short",
      "cut.vtk",
      [](std::string & b) { b.resize(b.size() - 40); },
      "its header announces 480 bytes of voxel data, the file holds only" },
    { "GIPL voxel data cut short",
      "cut.gipl",
      [](std::string & b) { b.resize(b.size() - 3); },
      "its header announces 480 bytes of voxel data, the file holds only 477" },
    { "MRC with an extended header of -1 bytes",
      "symbols.mrc",
      [](std::string & b) { std::memset(&b[92], 0xFF, 4); },
      "its header's extended header length is negative" },
    { "PNG with a bad checksum in its header",
      "crc.png",
      [](std::string & b) { b[29] = static_cast<char>(b[29] ^ 0xFF); },
      "its format's reader crashed on it" },
    { "BMP rows cut short",
      "cut.bmp",
      [](std::string & b) { b.resize(b.size() - 10); },
      "its header announces 120 bytes of voxel data, the file holds only 110" },
    { "JPEG cut short",
      "cut.jpg",
      [](std::string & b) { b.resize(b.size() - 10); },
      "its compressed data is cut short (it has no end-of-image marker)" },
    { "NIfTI orientation with a subnormal number beside a large one (the toolkit's reader never returned)",
      "subnormal.nii",
      [](std::string & b)
      {
        // A non-zero sform code at byte 254 makes the matrix rows at bytes 280, 296 and 312 count
        // as the orientation. Bytes 284 and 316 are the second entries of the first and third
        // rows, so the large and the tiny number share a column. 3.58e-39 lies below the smallest
        // normal float, about 1.18e-38, but isn't 0.
        const int16_t sform = 1;
        const float   large = -1e10f;
        const float   subnormal = 3.58e-39f;
        std::memcpy(&b[254], &sform, 2);
        std::memcpy(&b[284], &large, 4);
        std::memcpy(&b[316], &subnormal, 4);
      },
      "its header's voxel spacing or orientation holds a number too small for single precision" },
    { "TIFF whose directory points at itself",
      "loop.tif",
      [](std::string & b)
      {
        // Bytes 4 to 7 of a TIFF hold the offset of its first directory. The numbers are copied
        // without swapping, so this expects a file in the machine's own byte order.
        uint32_t first = 0;
        std::memcpy(&first, &b[4], 4);
        uint16_t entries = 0;
        std::memcpy(&entries, &b[first], 2);
        // A directory is a 2-byte entry count, 12 bytes per entry, then the offset of the next
        // directory, 0 at the end of the chain. With 10 entries that offset lies at first + 122;
        // writing first there makes the directory its own successor.
        std::memcpy(&b[first + 2 + 12 * entries], &first, 4);
      },
      "its chain of image directories loops" },
  };
  for (const DamageCase & c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string file = DamagedFile(scratch, c.name, c.damage);
    std::string       error;
    // The checks are EXPECT, not ASSERT, so one case that goes wrong doesn't hide the results of
    // those after it.
    EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(file, error));
    // A search rather than an equality, since some reasons in the table are only the fixed part of
    // a message, such as "the file holds only" without the count that follows.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(Reading, StimulateDimOfWordsAndHdf5OfAnotherShapeAreRefused)
{
  grenvo_test::ScratchDirectory scratch;
  std::string                   error;
  // The first size is still a number and the second is a word, so a parser that stops at the first
  // good value would miss the damage.
  const std::string             spr =
    DamagedFile(scratch, "words.spr", [](std::string & b) { Replace(b, "dim: 12 10", "dim: 16 abc"); });
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(spr, error));
  EXPECT_EQ(error, "its header's dim is not a list of 2 sizes");
  // The HDF5 file's declared size (two 64-bit counts) no longer matches its voxel data's shape.
  const std::string h5 = DamagedFile(scratch,
                                     "shape.h5",
                                     [](std::string & b)
                                     {
                                       const uint64_t sizes[2] = { 12, 10 };
                                       const uint64_t claimed[2] = { 12, 11 };
                                       // The two counts are found by their 16 raw bytes in the
                                       // machine's byte order, and the first match is changed. The
                                       // claim becomes 12 x 11 = 132 voxels over data shaped for
                                       // 120. The ASSERT_NE after the search leaves only the
                                       // lambda, before a failed search could be used as an index.
                                       const size_t at = b.find(std::string(reinterpret_cast<const char *>(sizes), 16));
                                       ASSERT_NE(at, std::string::npos);
                                       std::memcpy(&b[at], claimed, 16);
                                     });
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(h5, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// The order named in the title matters: opening a FIFO for reading blocks until something opens it
// for writing, so a reader that opened first and checked later would hang this test instead of
// failing it.
TEST(Reading, RefusesFilesThatAreNoRegularFilesBeforeOpeningThem)
{
  grenvo_test::ScratchDirectory scratch;
  const std::string             fifo = scratch / "pipe.nii";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(fifo, error));
  EXPECT_EQ(error, "it is not a regular file (a FIFO, socket or device)");
  // This device delivers zeros without end, so reading it to its end would never finish.
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>("/dev/zero", error));
  EXPECT_EQ(error, "it is not a regular file (a FIFO, socket or device)");
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(scratch.Path().string(), error));
  EXPECT_EQ(error, "it is a folder");
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(scratch / "missing.png", error));
  EXPECT_EQ(error, "it does not exist");
  // A two-file format's data file too.
  const std::string header = scratch / "pair.nhdr";
  // The .nhdr header keeps its voxels in a separate pair.raw. That file must be removed first,
  // because mkfifo fails on a path that exists. The header itself remains a regular file, so the
  // refusal has to come from checking the data file, and its message has to name that file.
  grenvo_test::WriteImage(SmallImage().GetPointer(), header);
  std::remove((scratch / "pair.raw").c_str());
  ASSERT_EQ(mkfifo((scratch / "pair.raw").c_str(), 0600), 0);
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(header, error));
  EXPECT_NE(error.find("pair.raw' is not a regular file"), std::string::npos) << error;
}

TEST(Reading, CompressedMetaImageCutShortIsRefused)
{
  grenvo_test::ScratchDirectory scratch;
  const std::string             file = scratch / "packed.mha";
  // The writer is set up by hand here to switch compression on, which is what this case is about.
  auto                          writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetInput(SmallImage());
  writer->SetFileName(file);
  writer->UseCompressionOn();
  writer->Update();
  std::string error;
  // Reading the whole file first shows that the compressed form is accepted, so the refusal
  // further down can only come from the 10 bytes cut off its end.
  EXPECT_TRUE(grenvo::ReadImageFile<ImageType>(file, error)) << error;
  std::string bytes = grenvo_test::ReadBytes(file);
  bytes.resize(bytes.size() - 10);
  grenvo_test::WriteBytes(file, bytes);
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(file, error));
  EXPECT_EQ(error, "its compressed voxel data is cut short or damaged");
}

TEST(Reading, WholeFilesOfEveryPathAreReadAsTheToolkitReadsThem)
{
  grenvo_test::ScratchDirectory scratch;
  const ImageType::Pointer      image = SmallImage();
  // One file per extension, all from the same image, so that a failure points at the format's path
  // and not at the content.
  for (const char * name : { "a.nii", "a.nrrd", "a.mha", "a.vtk", "a.gipl", "a.mrc", "a.tif", "a.h5", "a.spr" })
  {
    SCOPED_TRACE(name);
    grenvo_test::WriteImage(image.GetPointer(), scratch.Path() / name);
    std::string              error;
    const ImageType::Pointer read = grenvo::ReadImageFile<ImageType>(scratch / name, error);
    // ASSERT, because the lines below dereference the image.
    ASSERT_TRUE(read) << error;
    // The reference is the toolkit's own reading of the same file, not the image that was written,
    // so whatever a format changes in storing it counts the same on both sides.
    const ImageType::Pointer expected = grenvo_test::ReadImage<2>(scratch.Path() / name);
    EXPECT_EQ(read->GetBufferedRegion(), expected->GetBufferedRegion());
    EXPECT_EQ(read->GetSpacing(), expected->GetSpacing());
    EXPECT_EQ(read->GetOrigin(), expected->GetOrigin());
    EXPECT_EQ(read->GetDirection(), expected->GetDirection());
    // Compared as raw bytes, 120 floats or 480 bytes, so even a difference that == on floats would
    // overlook, such as 0 against -0, fails.
    EXPECT_EQ(std::memcmp(read->GetBufferPointer(),
                          expected->GetBufferPointer(),
                          expected->GetBufferedRegion().GetNumberOfPixels() * sizeof(float)),
              0);
  }
}

// A NIfTI header the same byte for byte as one read before is not read by the toolkit again: each file still gets its
// own voxels and its own refusal, and a header that differs in its geometry its own geometry.
TEST(Reading, NiftiFilesWithTheSameHeaderEachGetTheirOwnVoxelsAndRefusal)
{
  grenvo_test::ScratchDirectory scratch;
  const itk::ImageRegion<2>     region(itk::Size<2>{ { 12, 10 } });
  // The value is offset + column modulo 4 + 3 x row: at column 5, row 2 with offset 50 it is 50 +
  // 1 + 6 = 57. Offset 0 gives 0 to 30 and offset 50 gives 50 to 80, so voxels taken from the
  // wrong file can't go unnoticed.
  auto                          imageOf = [&region](double offset, double originX)
  {
    ImageType::Pointer image = grenvo_test::MakeImageOf<ImageType>(
      region, [offset](const itk::Index<2> & i) { return offset + i[0] % 4 + 3 * i[1]; });
    ImageType::PointType origin = image->GetOrigin();
    origin[0] = originX;
    image->SetOrigin(origin);
    return image;
  };
  grenvo_test::WriteImage(imageOf(0.0, 0.0).GetPointer(), scratch.Path() / "first.nii.gz");
  grenvo_test::WriteImage(imageOf(50.0, 0.0).GetPointer(), scratch.Path() / "same.nii.gz");
  grenvo_test::WriteImage(imageOf(50.0, 0.0).GetPointer(), scratch.Path() / "short.nii");
  grenvo_test::WriteImage(imageOf(50.0, 0.0).GetPointer(), scratch.Path() / "plain.nii");
  grenvo_test::WriteImage(imageOf(50.0, 7.5).GetPointer(), scratch.Path() / "moved.nii.gz");
  std::string shortBytes = grenvo_test::ReadBytes(scratch / "short.nii");
  // Eight bytes are the last two floats; the header in front is untouched, which keeps its key
  // equal to that of plain.nii.
  shortBytes.resize(shortBytes.size() - 8);
  grenvo_test::WriteBytes(scratch / "short.nii", shortBytes);
  // The premise of the test is checked before it is used. Without this line two empty keys would
  // compare equal and the next assertion would prove nothing.
  ASSERT_FALSE(grenvo::detail::NiftiHeaderKey(scratch / "first.nii.gz").empty());
  ASSERT_EQ(grenvo::detail::NiftiHeaderKey(scratch / "first.nii.gz"),
            grenvo::detail::NiftiHeaderKey(scratch / "same.nii.gz"));
  ASSERT_EQ(grenvo::detail::NiftiHeaderKey(scratch / "plain.nii"),
            grenvo::detail::NiftiHeaderKey(scratch / "short.nii"));
  // The origin is part of the header, so moving it to 7.5 must give another key; otherwise this
  // file could be handed the geometry of first.nii.gz.
  ASSERT_NE(grenvo::detail::NiftiHeaderKey(scratch / "first.nii.gz"),
            grenvo::detail::NiftiHeaderKey(scratch / "moved.nii.gz"));

  // The order matters: same.nii.gz follows a file with its header, and short.nii comes after
  // plain.nii, so its refusal must hold even though a whole file with that header was just
  // accepted. moved.nii.gz comes last, after the headers it must not be confused with.
  for (const char * name : { "first.nii.gz", "same.nii.gz", "plain.nii", "short.nii", "moved.nii.gz" })
  {
    SCOPED_TRACE(name);
    std::string              error;
    const ImageType::Pointer read = grenvo::ReadImageFile<ImageType>(scratch / name, error);
    if (std::string(name) == "short.nii")
    {
      EXPECT_FALSE(read);
      EXPECT_EQ(error, "its voxel data is cut short");
      continue;
    }
    ASSERT_TRUE(read) << error;
    const ImageType::Pointer expected = grenvo_test::ReadImage<2>(scratch.Path() / name);
    EXPECT_EQ(read->GetBufferedRegion(), expected->GetBufferedRegion());
    EXPECT_EQ(read->GetOrigin(), expected->GetOrigin());
    EXPECT_EQ(read->GetSpacing(), expected->GetSpacing());
    EXPECT_EQ(read->GetDirection(), expected->GetDirection());
    EXPECT_EQ(std::memcmp(read->GetBufferPointer(),
                          expected->GetBufferPointer(),
                          expected->GetBufferedRegion().GetNumberOfPixels() * sizeof(float)),
              0);
  }
}

// Files are read the largest first; where the images are large enough for the readers' memory to matter (over 8 MB
// as floats), the files marked first go first, each group the largest first.
TEST(Reading, TheLargestFilesAreReadFirstAndTheMarkedOnesBeforeThemWhereTheImagesAreLarge)
{
  grenvo_test::ScratchDirectory scratch;
  // Marks files 1 and 3, which are the largest and the second smallest, so putting the marked ones
  // first gives another order than size alone.
  const std::vector<bool>       first = { false, true, false, true, false };
  // The two heights lie on either side of the 8 MB limit: the largest image of height 10 takes
  // 1040 x 10 x 4 = 41600 bytes, while the smallest of height 2200 takes 1004 x 2200 x 4 =
  // 8835200.
  for (const itk::SizeValueType height : { itk::SizeValueType{ 10 }, itk::SizeValueType{ 2200 } })
  {
    auto imageOf = [height](itk::SizeValueType width)
    {
      const itk::ImageRegion<2> region(itk::Size<2>{ { width, height } });
      return grenvo_test::MakeImageOf<ImageType>(region, [](const itk::Index<2> & i) { return i[0] * 7.25 + i[1]; });
    };
    // All widths differ, so there are no ties and each expected order is the only right one.
    const std::vector<itk::SizeValueType> widths = { 1004, 1040, 1020, 1012, 1030 };
    std::vector<std::string>              names;
    for (size_t k = 0; k < widths.size(); ++k)
    {
      // The height is part of the name because both rounds write into the same folder.
      names.push_back(scratch / ("image" + std::to_string(k) + "-" + std::to_string(height) + ".nii"));
      grenvo_test::WriteImage(imageOf(widths[k]).GetPointer(), names.back());
      // The size must count the voxels as floats and nothing else, without the header; these are
      // the numbers the order rests on.
      EXPECT_EQ(grenvo::detail::NiftiFloatBytes(names.back()), widths[k] * height * sizeof(float));
    }
    std::vector<size_t> order;
    // Stands in for a real reader: it opens nothing and only notes the index it was given. It
    // appends to the vector without a lock, so the calls must come one at a time.
    auto                read = [&order](size_t k, std::mutex *, std::string &)
    {
      order.push_back(k);
      return true;
    };
    const std::vector<std::string> errors = grenvo::detail::ReadEachFile(names, 1, read, first);
    // By width: 1040, 1030, 1020, 1012, 1004 are files 1, 4, 2, 3, 0. With the marks, 1 and 3 come
    // first in their own size order, then 4, 2, 0.
    const std::vector<size_t>      bySize = { 1, 4, 2, 3, 0 };
    const std::vector<size_t>      markedFirst = { 1, 3, 4, 2, 0 };
    EXPECT_EQ(order, height > 10 ? markedFirst : bySize) << height;
    EXPECT_EQ(errors, std::vector<std::string>(names.size()));
    // The same vector records the second call, so the first call's indexes have to go.
    order.clear();
    // Without marks the order is by size at both heights.
    grenvo::detail::ReadEachFile(names, 1, read);
    EXPECT_EQ(order, bySize);
  }
  // A file that isn't there counts as 0 bytes instead of failing, so asking for its size needs no
  // check beforehand.
  EXPECT_EQ(grenvo::detail::NiftiFloatBytes(scratch / "missing.nii"), 0u);
}

// A written plain NIfTI file of floats is checked where it lies: it holds an image only with that grid and exactly
// those values; any other file is left to the read-back.
TEST(Reading, APlainFloatFileHoldsAnImageOnlyWithItsGridAndItsValues)
{
  grenvo_test::ScratchDirectory scratch;
  const itk::ImageRegion<2>     region(itk::Size<2>{ { 300, 270 } });
  const ImageType::Pointer      image =
    grenvo_test::MakeImageOf<ImageType>(region, [](const itk::Index<2> & i) { return i[0] * 0.5 - i[1]; });
  const std::string written = scratch / "written.nii";
  grenvo_test::WriteImage(image.GetPointer(), written);
  std::string bytes;
  {
    std::ifstream in(written, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // 300 x 270 x 4 = 324000 bytes of voxels. They end the file, so their start is found by counting
  // back from the end.
  const size_t valueBytes = 300 * 270 * sizeof(float);
  // 352 is the smallest voxel offset in a single-file NIfTI: a 348-byte header and 4 bytes that
  // announce extensions. The check also keeps the subtraction below from wrapping around.
  ASSERT_GE(bytes.size(), valueBytes + 352);
  const size_t offset = bytes.size() - valueBytes;
  // Works on a copy, so the cases don't pile up each other's changes.
  auto         changed = [&bytes](size_t at, char value)
  {
    std::string copy = bytes;
    copy[at] = value;
    return copy;
  };
  struct Case
  {
    const char *        what;
    std::string         name;
    std::string         content; // empty: written by the toolkit
    // The grid handed to the check, which in two cases deliberately differs from the one in the
    // file's header.
    std::vector<size_t> size;
    bool                holds;
  };
  // Changes at the first and the last value show that the comparison covers both ends. 270 x 300
  // has the same 324000 bytes as 300 x 270, so only the header can tell them apart, and a third
  // axis of length 1 must count as another grid although it adds no voxels. The compressed file
  // holds the right values and still gets false, because its bytes can't be compared in place.
  const std::vector<Case> cases = {
    { "as written", "a.nii", bytes, { 300, 270 }, true },
    { "the last value's last byte changed",
      "b.nii",
      changed(bytes.size() - 1, static_cast<char>(bytes.back() ^ 1)),
      { 300, 270 },
      false },
    { "the first value changed",
      "c.nii",
      changed(offset, static_cast<char>(bytes[offset] ^ 0x40)),
      { 300, 270 },
      false },
    { "cut short by one byte", "d.nii", bytes.substr(0, bytes.size() - 1), { 300, 270 }, false },
    { "the same values on another grid", "e.nii", bytes, { 270, 300 }, false },
    { "the same values in three axes", "f.nii", bytes, { 300, 270, 1 }, false },
    { "compressed", "g.nii.gz", "", { 300, 270 }, false },
  };
  for (const Case & c : cases)
  {
    const std::string name = scratch / c.name;
    if (c.content.empty())
    {
      grenvo_test::WriteImage(image.GetPointer(), name);
    }
    else
    {
      // The temporary stream is closed at the end of this statement, so the file is complete on
      // disk before it is checked.
      std::ofstream(name, std::ios::binary) << c.content;
    }
    EXPECT_EQ(grenvo::detail::NiftiFileHoldsFloats(name, image->GetBufferPointer(), c.size), c.holds) << c.what;
  }
  EXPECT_FALSE(grenvo::detail::NiftiFileHoldsFloats(scratch / "missing.nii", image->GetBufferPointer(), { 300, 270 }));
}

// The toolkit asks the formats in a fixed order for a file's reader; the formats loaded only when first asked keep
// their places in it, and a search makes the image IO objects of the formats' own libraries.
TEST(Reading, TheFormatsAreAskedInTheirFixedOrder)
{
  std::vector<std::string> classes;
  for (const itk::LightObject::Pointer & object : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase"))
  {
    classes.push_back(object->GetNameOfClass());
  }
  // The whole list is compared, so a missing, added, doubled or moved format fails. The order has
  // an effect: the toolkit takes the first object that says it can read a file, so a move can
  // change which reader gets a file that two of them accept.
  const std::vector<std::string> expected = { "NiftiImageIO",  "NrrdImageIO", "GiplImageIO", "HDF5ImageIO",
                                              "JPEGImageIO",   "GDCMImageIO", "BMPImageIO",  "LSMImageIO",
                                              "PNGImageIO",    "TIFFImageIO", "VTKImageIO",  "StimulateImageIO",
                                              "BioRadImageIO", "MetaImageIO", "MRCImageIO" };
  EXPECT_EQ(classes, expected);
}

TEST(Reading, ACancelledReadInAChildProcessStops)
{
  grenvo_test::ScratchDirectory scratch;
  grenvo_test::WriteImage(SmallImage().GetPointer(), scratch.Path() / "a.vtk");
  // Set before the read begins, so the outcome doesn't depend on timing. The file itself is
  // undamaged, which leaves the cancellation as the only reason to refuse it.
  const std::atomic<bool> cancel{ true };
  std::string             error;
  EXPECT_FALSE(grenvo::ReadImageFile<ImageType>(scratch / "a.vtk", error, nullptr, &cancel));
  EXPECT_EQ(error, "reading it was cancelled");
}

TEST(Reading, GeometryThatCannotBePlacedInSpaceIsNamed)
{
  const double   nan = std::numeric_limits<double>::quiet_NaN();
  const double   one[2] = { 1, 1 };
  const double   zero[2] = { 0, 0 };
  const double   identity[4] = { 1, 0, 0, 1 };
  const uint64_t size[2] = { 10, 10 };
  struct Case
  {
    double       spacing[2];
    double       origin[2];
    const char * reason;
  };
  // The empty reason of the first row means that nothing is wrong. 4.7e-310 is positive as a
  // double but becomes 0 as a float, and 1e300 is finite as a double but beyond any float. 3e38 is
  // still below the largest float, about 3.4e38, so the limit must lie somewhat lower than what a
  // float can just hold.
  const Case cases[] = {
    { { 1, 1 }, { 0, 0 }, "" },
    { { 1, nan }, { 0, 0 }, "its voxel spacing or origin is not finite" },
    { { 1, 1 }, { HUGE_VAL, 0 }, "its voxel spacing or origin is not finite" },
    { { 0, 1 }, { 0, 0 }, "its voxel spacing is 0, negative or too small for single precision" },
    { { 1, 4.7e-310 }, { 0, 0 }, "its voxel spacing is 0, negative or too small for single precision" },
    { { 1, 1 }, { 3e38, 0 }, "its origin or spacing places it beyond the coordinates that single precision holds" },
    { { 1e300, 1 }, { 0, 0 }, "its origin or spacing places it beyond the coordinates that single precision holds" },
  };
  for (const Case & c : cases)
  {
    // to_string prints six decimals, so the spacing 4.7e-310 appears as 0.000000 in a failure's
    // trace.
    SCOPED_TRACE(std::to_string(c.spacing[0]) + " " + std::to_string(c.spacing[1]) + " " + std::to_string(c.origin[0]));
    EXPECT_EQ(grenvo::detail::GeometryProblem(c.spacing, c.origin, identity, size, 2), c.reason);
  }
  // Spacing and origin are good here, so the direction is the only thing left to object to. The
  // NaN sits off the diagonal, where a look at the diagonal alone would miss it.
  const double notFinite[4] = { 1, 0, nan, 1 };
  EXPECT_EQ(grenvo::detail::GeometryProblem(one, zero, notFinite, size, 2), "its direction cosines are not finite");
}

TEST(Reading, ToolkitDescriptionsLoseTheirInternals)
{
  // The prefix with the class name and the object's address goes and the sentence after it stays
  // word for word; the address would differ from run to run.
  EXPECT_EQ(grenvo::detail::ToolkitReason("ITK ERROR: VTKImageIO(0x55f5c5cd09a0): Premature EOF in reading a line"),
            "Premature EOF in reading a line");
  EXPECT_EQ(
    grenvo::detail::ToolkitReason(
      "Could not create IO object for reading file a.png\n  Tried to create one of the following:\n"
      "    PNGImageIO\n  You probably failed to set a file suffix, or\n    set the suffix to an unsupported type."),
    "it is damaged, or in none of the formats grenvo reads");
  // Begins like the text above but ends in another cause, so the shared first line alone must not
  // decide the answer: a missing file isn't a damaged one.
  EXPECT_EQ(grenvo::detail::ToolkitReason("Could not create IO object for reading file a.nii\nThe file doesn't exist."),
            "it does not exist");
  EXPECT_EQ(
    grenvo::detail::ToolkitReason("Unknown component type: itk::CommonEnums::IOComponent::UNKNOWNCOMPONENTTYPE"),
    "its voxel type is unknown or damaged");
}

} // namespace

namespace
{

// A label file of pixel type T in `file`: values(i) at voxel i, on a grid of its own.
template <typename T>
void
WriteLabelFile(const std::string & file, const std::function<double(const itk::Index<3> &)> & values)
{
  using LabelImage = itk::Image<T, 3>;
  // 10 x 7 x 4 = 280 voxels, just above the 256 values that codes can tell apart, which lets one
  // file below have too many values by giving every voxel its own.
  const itk::ImageRegion<3>    region(itk::Size<3>{ { 10, 7, 4 } });
  typename LabelImage::Pointer image = grenvo_test::MakeImageOf<LabelImage>(region, values);
  // Spacing and origin differ on each axis, so swapped axes would show. Each number is exact in
  // single precision, so storing it in a float header field loses nothing.
  const double                 spacing[3] = { 0.5, 1.25, 2.0 };
  const double                 origin[3] = { -3.0, 4.5, 10.0 };
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  grenvo_test::WriteImage<LabelImage>(image, file);
}

} // namespace

// A label file of integers of one or two bytes, compressed or not, is read as the codes that its float image would
// be coded as, on the same grid; wider integers, floats and more than 256 values are read as floats, as before.
TEST(Reading, ALabelFileOfSmallIntegersIsReadAsTheCodesOfItsFloatImage)
{
  grenvo_test::ScratchDirectory scratch;
  // Five values, 0, 2, 4, 6 and 8, which fit every pixel type used here.
  const auto few = [](const itk::Index<3> & i) { return static_cast<double>((i[0] * 3 + i[1] + i[2]) % 5 * 2); };
  // From -28 - 3 = -31 to 35, so it fits a signed byte and makes sure negative labels survive.
  const auto negative = [](const itk::Index<3> & i) { return static_cast<double>(i[0] - 4) * 7.0 - i[2]; };
  // From 54000 to 60003, above the 32767 of a signed short, so reading the unsigned type as signed
  // would give wrong labels.
  const auto large = [](const itk::Index<3> & i) { return 60000.0 - i[1] * 1000.0 + i[2]; };
  // Counts through the voxels from -100 to 179, 280 different values, so this file must fall back
  // to floats although its type is small enough.
  const auto distinct = [](const itk::Index<3> & i) { return i[0] + 10.0 * (i[1] + 7.0 * i[2]) - 100.0; };
  struct Case
  {
    std::string                              name;
    std::function<void(const std::string &)> write;
    bool                                     coded;
  };
  const std::vector<Case> cases = {
    { "bytes.nii.gz", [&](const std::string & f) { WriteLabelFile<uint8_t>(f, few); }, true },
    { "bytes.nii", [&](const std::string & f) { WriteLabelFile<uint8_t>(f, few); }, true },
    { "signed-bytes.nii.gz", [&](const std::string & f) { WriteLabelFile<int8_t>(f, negative); }, true },
    { "shorts.nii.gz", [&](const std::string & f) { WriteLabelFile<int16_t>(f, negative); }, true },
    { "unsigned-shorts.nii", [&](const std::string & f) { WriteLabelFile<uint16_t>(f, large); }, true },
    { "280-values.nii.gz", [&](const std::string & f) { WriteLabelFile<int16_t>(f, distinct); }, false },
    { "ints.nii.gz", [&](const std::string & f) { WriteLabelFile<int32_t>(f, few); }, false },
    { "floats.nii.gz", [&](const std::string & f) { WriteLabelFile<float>(f, few); }, false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string file = scratch / c.name;
    c.write(file);
    std::string error;
    // Read without asking for codes, this is the plain float image that the second read is
    // measured against.
    const auto  floats = grenvo::ReadImageFile<itk::Image<float, 3>>(file, error);
    ASSERT_TRUE(floats) << error;
    grenvo::detail::NiftiLabelCodes codes;
    const auto image = grenvo::ReadImageFile<itk::Image<float, 3>>(file, error, nullptr, nullptr, &codes);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->GetLargestPossibleRegion(), floats->GetLargestPossibleRegion());
    EXPECT_EQ(image->GetSpacing(), floats->GetSpacing());
    EXPECT_EQ(image->GetOrigin(), floats->GetOrigin());
    EXPECT_EQ(image->GetDirection(), floats->GetDirection());
    // Must come before the codes are moved out below, which leaves the pointer empty. It also
    // stops the case before a null pointer is handed on.
    ASSERT_EQ(codes.codes != nullptr, c.coded);
    if (!c.coded)
    {
      EXPECT_TRUE(codes.values.empty());
      EXPECT_TRUE(grenvo_test::SameBits(grenvo_test::Voxels(image), grenvo_test::Voxels(floats)));
      continue;
    }
    // The reference codes come from encoding the float image, so the direct path must match them
    // in both the value table and the code of each voxel, not merely decode to the same labels.
    grenvo::CodedLabels<3> expected;
    ASSERT_TRUE(grenvo::EncodeLabels<3>(floats.GetPointer(), expected));
    const grenvo::CodedLabels<3> coded =
      grenvo::AdoptLabelCodes<3>(image.GetPointer(), std::move(codes.codes), std::move(codes.values));
    EXPECT_EQ(coded.values, expected.values);
    const size_t voxels = expected.codes->GetBufferedRegion().GetNumberOfPixels();
    // ASSERT, because the comparison that follows reads this many codes from both buffers.
    ASSERT_EQ(coded.codes->GetBufferedRegion(), expected.codes->GetBufferedRegion());
    EXPECT_TRUE(std::equal(
      coded.codes->GetBufferPointer(), coded.codes->GetBufferPointer() + voxels, expected.codes->GetBufferPointer()));
    // Decoding closes the circle: the codes read straight from the file must give back the float
    // image bit for bit.
    EXPECT_TRUE(
      grenvo_test::SameBits(grenvo_test::Voxels(grenvo::DecodeLabels<3>(coded)), grenvo_test::Voxels(floats)));
  }
}
