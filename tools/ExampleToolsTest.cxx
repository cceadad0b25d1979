// Runs grenvo_make_example and grenvo_overlap as a user would and checks what they write.

#include "RunProcess.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"

#include "itkImage.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkNiftiImageIOFactory.h"
#include "itkNrrdImageIOFactory.h"
#include "itkPNGImageIOFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using FloatImage = itk::Image<float, 3>;
using LabelImage = itk::Image<unsigned char, 3>;
using grenvo_test::ReadBytes;
using grenvo_test::ReadImage;
using grenvo_test::WriteImage;

// What a test sees of one tool run. The default status of -1 lies outside the 0 to 255 that a
// process can exit with. A run that never exited therefore fails a check for 0, but it passes a
// check for "not 0", so the refusal tests also look at the error text.
struct RunResult
{
  int         status = -1;
  std::string out;
  std::string err;
};

/** Runs `executable` with `arguments` as a shell reads them, in `scratch`; status -1 for a run that did not exit. */
RunResult
run(const std::string & executable, const std::string & arguments, const fs::path & scratch)
{
  grenvo_test::ProcessOptions options;
  options.workingDirectory = scratch.string();
  // Only the executable is quoted here. The shell splits the arguments, so a caller quotes a path
  // itself where it may hold spaces. As the launched program is /bin/sh, a missing tool shows up
  // as the shell's exit status 127, not as a launch error.
  const grenvo_test::ProcessResult process =
    grenvo_test::RunProcess("/bin/sh", { "-c", "'" + executable + "' " + arguments }, options);
  RunResult result;
  // The exit status is used only when the launch worked and the process exited by itself; any
  // other ending becomes -1.
  result.status = process.launchError.empty() && process.exited ? process.exitStatus : -1;
  result.out = process.stdoutText;
  result.err = process.stderrText;
  return result;
}

// Copies the voxels in buffer order, x fastest, so two images of the same region can be compared
// element by element. Because the vector is a copy, it outlives an image held only by a temporary
// pointer, as in a range-for over a freshly read file.
template <typename TImage>
std::vector<typename TImage::PixelType>
pixels(const TImage * image)
{
  std::vector<typename TImage::PixelType> values;
  for (itk::ImageRegionConstIterator<TImage> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    values.push_back(it.Get());
  }
  return values;
}

// Both fixtures need this before they read or write an image in the test process. The tools run as
// processes of their own, so nothing registered here reaches them.
void
registerFormats()
{
  itk::NiftiImageIOFactory::RegisterOneFactory();
  itk::NrrdImageIOFactory::RegisterOneFactory();
  itk::PNGImageIOFactory::RegisterOneFactory();
}

// Counts line ends, not lines: a message without a closing newline gives 0, so expecting 1 also
// demands that the message is terminated.
int
lineCount(const std::string & text)
{
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// ---------------------------------------------------------------------------------------------------------------------
// grenvo_make_example

constexpr unsigned int TinySize = 24;
// One more than the two atlases of the test that asks for fewer, so that test has an atlas to
// leave out.
constexpr unsigned int TinyAtlases = 3;

// The folder is in single quotes because run() passes this text to the shell unchanged.
std::string
tinyExample(const fs::path & folder, unsigned int seed, unsigned int atlases = TinyAtlases)
{
  return "--output '" + folder.string() + "' --size " + std::to_string(TinySize) + " --atlases " +
         std::to_string(atlases) + " --seed " + std::to_string(seed);
}

// The order matters to callers: target, truth, then an image and its label for each atlas. The
// label of atlas i is at position 3 + 2 * i, so label00 is at 3 and label01 at 5.
std::vector<std::string>
exampleFiles(unsigned int atlases)
{
  std::vector<std::string> names{ "target.nii.gz", "truth.nii.gz" };
  for (unsigned int i = 0; i < atlases; ++i)
  {
    // Pads to two digits, so atlas 7 becomes "07" and atlas 12 stays "12".
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    names.push_back("atlas" + number + ".nii.gz");
    names.push_back("label" + number + ".nii.gz");
  }
  return names;
}

// The set is sorted and free of duplicates, so its first element is the smallest label and its
// last the largest.
std::set<unsigned char>
labelSet(const LabelImage * image)
{
  const auto values = pixels(image);
  return { values.begin(), values.end() };
}

/** Fraction of the voxels labelled non-zero in either image on which the two disagree. */
double
labelDisagreement(const LabelImage * a, const LabelImage * b)
{
  // The loop runs over the voxels of the first image and indexes both vectors, so the two images
  // must have the same number of voxels.
  const auto  valuesA = pixels(a);
  const auto  valuesB = pixels(b);
  std::size_t labelled = 0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < valuesA.size(); ++i)
  {
    // Voxels that are background in both images are left out, or a large background would hide the
    // differences. For 1 1 0 2 against 1 0 0 3, three voxels are labelled and two differ, which
    // gives 2/3. A differing voxel has a non-zero label on at least one side, so the fraction
    // stays within 1.
    labelled += (valuesA[i] != 0 || valuesB[i] != 0);
    differing += (valuesA[i] != valuesB[i]);
  }
  // Two images without any label give 0/0, which is NaN and fails both bounds of the calling test.
  return static_cast<double>(differing) / static_cast<double>(labelled);
}

// Pearson correlation from sums gathered in a single pass. It does not change when one image is
// scaled by a positive factor or offset, so it compares structure rather than brightness. Both
// images need the same number of voxels.
double
correlation(const FloatImage * a, const FloatImage * b)
{
  const auto   x = pixels(a);
  const auto   y = pixels(b);
  const double n = static_cast<double>(x.size());
  double       sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
  {
    sx += x[i];
    sy += y[i];
    // One factor is widened first, so the product is formed in double and not rounded to float
    // before it is summed.
    sxx += double(x[i]) * x[i];
    syy += double(y[i]) * y[i];
    sxy += double(x[i]) * y[i];
  }
  // For x = 1 2 3 and y = 2 4 6 the numerator is 28 - 6 * 12 / 3 = 4 and the root is sqrt(2 * 8) =
  // 4, so the result is 1. An image of one constant value makes the root 0 and leaves no usable
  // result.
  return (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
}

// The examples are made once for the whole suite and shared through static members, since each one
// costs a run of the tool. Tests must treat the shared folders as read-only and write to a folder
// name of their own.
class MakeExampleTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    registerFormats();
    s_Directory = std::make_unique<grenvo_test::ScratchDirectory>("grenvo-example-tools-make");
    Scratch = s_Directory->Path();
    // Seed 7 is run twice into separate folders to check that the output repeats, and seed 8 once
    // to check that the seed has an effect.
    for (const auto & [name, seed] : { std::pair{ "seed7", 7u }, { "seed7again", 7u }, { "seed8", 8u } })
    {
      const RunResult result = run(MAKE_EXAMPLE_EXE, tinyExample(Scratch / name, seed), Scratch);
      // Leaves the function at the first failed run, so the remaining examples are not made.
      ASSERT_EQ(result.status, 0) << result.err;
    }
  }

  static void
  TearDownTestSuite()
  {
    // Ends the scratch directory together with the suite instead of at program exit, when static
    // objects are destroyed.
    s_Directory.reset();
  }

  // Only builds the path; the folder exists once a run of the tool has made it.
  static fs::path
  Folder(const std::string & name)
  {
    return Scratch / name;
  }

  /** The example as the README runs it, with two atlases; made on first use. */
  static fs::path
  DefaultExample(unsigned int seed)
  {
    const fs::path folder = Folder("default-" + std::to_string(seed));
    // The last name in exampleFiles(2) serves as the sign that the example is there. Seed 1 is
    // used by two tests, and whichever runs first makes it, so neither depends on the order of
    // tests.
    if (!fs::exists(folder / "label01.nii.gz"))
    {
      const RunResult result =
        run(MAKE_EXAMPLE_EXE, "--output '" + folder.string() + "' --atlases 2 --seed " + std::to_string(seed), Scratch);
      // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
      // here and the caller goes on with the folder.
      EXPECT_EQ(result.status, 0) << result.err;
    }
    return folder;
  }

  static inline std::unique_ptr<grenvo_test::ScratchDirectory> s_Directory;
  // Kept as a copy of the path, so the helpers need not go through the pointer.
  static inline fs::path                                       Scratch;
};

TEST_F(MakeExampleTest, WritesTargetTruthAndEveryAtlasOnOneGrid)
{
  std::set<std::string> written;
  for (const auto & entry : fs::directory_iterator(Folder("seed7")))
  {
    written.insert(entry.path().filename().string());
  }
  const auto expected = exampleFiles(TinyAtlases);
  // Comparing sets makes both a missing and an unexpected file fail, and the unspecified order of
  // the directory listing does not matter.
  EXPECT_EQ(written, std::set<std::string>(expected.begin(), expected.end()));

  for (const auto & name : expected)
  {
    SCOPED_TRACE(name);
    // Label files are read as float too, since only the geometry is looked at here.
    const auto image = ReadImage<FloatImage>(Folder("seed7") / name);
    const auto region = image->GetLargestPossibleRegion();
    EXPECT_EQ(region.GetIndex(), FloatImage::IndexType({ 0, 0, 0 }));
    EXPECT_EQ(region.GetSize(), FloatImage::SizeType({ TinySize, TinySize, TinySize }));
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      EXPECT_DOUBLE_EQ(image->GetSpacing()[axis], 1.0);
      EXPECT_DOUBLE_EQ(image->GetOrigin()[axis], 0.0);
    }
    EXPECT_EQ(image->GetDirection(), FloatImage::DirectionType::GetIdentity());
  }
}

TEST_F(MakeExampleTest, TruthAndAtlasLabelsAreTheSameRunOfWholeNumbers)
{
  const auto truthLabels = labelSet(ReadImage<LabelImage>(Folder("seed7") / "truth.nii.gz"));
  // An ASSERT, because the next lines dereference the ends of the set and need it to be non-empty.
  ASSERT_GE(truthLabels.size(), 5u) << "background and at least four structures";
  EXPECT_EQ(*truthLabels.begin(), 0);
  // The labels are distinct and start at 0, so the largest equals the count minus one only when
  // none is skipped: 0 1 2 3 4 has five values and ends at 4, while 0 1 2 4 5 also has five but
  // ends at 5.
  EXPECT_EQ(*truthLabels.rbegin(), truthLabels.size() - 1) << "labels run 1..L without gaps";

  // Read as float, the labels must be exactly whole: the fusion compares label values exactly.
  for (const auto value : pixels(ReadImage<FloatImage>(Folder("seed7") / "truth.nii.gz").GetPointer()))
  {
    ASSERT_EQ(value, std::floor(value));
  }
  for (unsigned int i = 0; i < TinyAtlases; ++i)
  {
    const auto atlasLabels = labelSet(ReadImage<LabelImage>(Folder("seed7") / exampleFiles(TinyAtlases)[3 + 2 * i]));
    EXPECT_EQ(atlasLabels, truthLabels) << "atlas " << i;
  }
}

TEST_F(MakeExampleTest, AtlasesResembleTheTargetWithoutMatchingIt)
{
  const fs::path                   folder = DefaultExample(1);
  std::vector<FloatImage::Pointer> images;
  std::vector<LabelImage::Pointer> labels;
  // Images and labels are appended together, so one position in both vectors stands for one
  // subject.
  for (const auto & [image, label] : { std::pair{ "target.nii.gz", "truth.nii.gz" },
                                       { "atlas00.nii.gz", "label00.nii.gz" },
                                       { "atlas01.nii.gz", "label01.nii.gz" } })
  {
    images.push_back(ReadImage<FloatImage>(folder / image));
    labels.push_back(ReadImage<LabelImage>(folder / label));
  }

  // Every pair of subjects, target included, is warped differently: similar anatomy, imperfect overlap.
  for (std::size_t a = 0; a < images.size(); ++a)
  {
    for (std::size_t b = a + 1; b < images.size(); ++b)
    {
      SCOPED_TRACE("subjects " + std::to_string(a) + " and " + std::to_string(b));
      const double disagreement = labelDisagreement(labels[a], labels[b]);
      // The lower bound fails when two subjects are nearly the same, the upper one when their
      // anatomy no longer corresponds. The correlation is bounded on both sides for the same
      // reason.
      EXPECT_GT(disagreement, 0.05);
      EXPECT_LT(disagreement, 0.6);
      const double r = correlation(images[a], images[b]);
      EXPECT_GT(r, 0.6);
      EXPECT_LT(r, 0.98);
    }
  }
}

TEST_F(MakeExampleTest, SameSeedGivesIdenticalFiles)
{
  for (const auto & name : exampleFiles(TinyAtlases))
  {
    const std::string first = ReadBytes(Folder("seed7") / name);
    // Two empty results would compare equal, so an empty file has to fail first.
    ASSERT_FALSE(first.empty()) << name;
    // The compressed bytes are compared, not the voxels, so nothing that varies between runs, such
    // as a time stamp, may enter the files.
    EXPECT_EQ(first, ReadBytes(Folder("seed7again") / name)) << name;
  }
}

TEST_F(MakeExampleTest, OtherSeedGivesOtherSubjects)
{
  for (const auto & name : exampleFiles(TinyAtlases))
  {
    const auto image = ReadImage<FloatImage>(Folder("seed7") / name);
    const auto other = ReadImage<FloatImage>(Folder("seed8") / name);
    // A single differing voxel is enough, but it is required of every file, labels included.
    EXPECT_NE(pixels(image.GetPointer()), pixels(other.GetPointer())) << name;
  }
}

TEST_F(MakeExampleTest, FewerAtlasesLeaveTheFirstAtlasesUnchanged)
{
  // Pins that the number of atlases has no influence on the target, the truth or the atlases that
  // both runs share, so an example can be extended without changing its earlier subjects.
  const RunResult result = run(MAKE_EXAMPLE_EXE, tinyExample(Folder("seed7-two"), 7, 2), Scratch);
  ASSERT_EQ(result.status, 0) << result.err;
  for (const auto & name : exampleFiles(2))
  {
    EXPECT_EQ(ReadBytes(Folder("seed7-two") / name), ReadBytes(Folder("seed7") / name)) << name;
  }
}

// The fusion leaves out a border of patch radius plus search radius (5 voxels by default) on every side.
TEST_F(MakeExampleTest, DefaultLabelsStayClearOfTheFusionBorder)
{
  constexpr int Border = 5;
  for (const unsigned int seed : { 1u, 2u, 3u })
  {
    const fs::path folder = DefaultExample(seed);
    for (const char * name : { "truth.nii.gz", "label00.nii.gz", "label01.nii.gz" })
    {
      const auto image = ReadImage<LabelImage>(folder / name);
      // Only the x size is read and then used for all three axes, which relies on the example
      // being a cube.
      const int  size = static_cast<int>(image->GetLargestPossibleRegion().GetSize()[0]);
      int        closest = size;
      for (itk::ImageRegionConstIteratorWithIndex<LabelImage> it(image, image->GetBufferedRegion()); !it.IsAtEnd();
           ++it)
      {
        if (it.Get() != 0)
        {
          for (unsigned int axis = 0; axis < 3; ++axis)
          {
            const int index = static_cast<int>(it.GetIndex()[axis]);
            // Takes the number of voxels between this one and the nearer face on each axis. With
            // size 48, index 5 has 5 voxels before it and index 42 has 47 - 42 = 5 after it, so
            // both just meet the border.
            closest = std::min({ closest, index, size - 1 - index });
          }
        }
      }
      EXPECT_GE(closest, Border) << name << " of seed " << seed;
    }
  }
}

TEST_F(MakeExampleTest, RefusesBadOptionsWithOneLine)
{
  // Each entry pairs the arguments with the option that the error must name. They cover text
  // instead of a number, trailing characters, values out of range, a missing value and an unknown
  // option.
  const std::vector<std::pair<std::string, std::string>> cases = {
    { "--size abc", "--size" },      { "--size 8", "--size" },         { "--size 48x", "--size" },
    { "--atlases -1", "--atlases" }, { "--atlases 100", "--atlases" }, { "--warp 0.5mm", "--warp" },
    { "--noise -1", "--noise" },     { "--seed", "--seed" },           { "--colour red", "--colour" },
  };
  for (const auto & [arguments, named] : cases)
  {
    SCOPED_TRACE(arguments);
    const RunResult result =
      run(MAKE_EXAMPLE_EXE, "--output '" + Folder("refused").string() + "' " + arguments, Scratch);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(lineCount(result.err), 1) << result.err;
    EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
    // The options must be refused before anything is written. All cases share this folder, so a
    // file left by one case would fail the later ones as well.
    EXPECT_FALSE(fs::exists(Folder("refused") / "target.nii.gz"));
  }
}

// ---------------------------------------------------------------------------------------------------------------------
// grenvo_overlap

struct Box
{
  // The box covers start up to, but not including, start + size: start 2 and size 4 is 2 to 5.
  LabelImage::IndexType start;
  LabelImage::SizeType  size;
  unsigned char         label;
};

/** 0, and in each box its label; a later box covers an earlier one. */
LabelImage::Pointer
makeLabels(const std::vector<Box> & boxes)
{
  // The grid is fixed at 12 x 10 x 8. Tests that build an image by hand repeat this size, because
  // the tool refuses a size other than the truth's.
  return grenvo_test::MakeImageOf<LabelImage>(LabelImage::RegionType(LabelImage::SizeType({ 12, 10, 8 })),
                                              [&boxes](const LabelImage::IndexType & index)
                                              {
                                                unsigned char label = 0;
                                                for (const auto & box : boxes)
                                                {
                                                  if (LabelImage::RegionType(box.start, box.size).IsInside(index))
                                                  {
                                                    // The loop does not stop at the first hit, which is
                                                    // what lets the last matching box win.
                                                    label = box.label;
                                                  }
                                                }
                                                return label;
                                              });
}

// Label values 1 and 3, so a label's value is never confused with its position in the table.
const Box TruthBox1{ { 2, 2, 2 }, { 4, 4, 4 }, 1 }; // 64 voxels
// Box 1 ends at x = 5 and this one starts at x = 7. Moving box 1 by one voxel along x therefore
// keeps the labels apart, while two voxels would make them overlap and spoil the expected scores.
const Box TruthBox3{ { 7, 5, 1 }, { 2, 3, 4 }, 3 }; // 24 voxels

// The box is taken by value, so the shared constants stay as they are. The shift may be negative.
Box
moved(Box box, unsigned int axis, int voxels)
{
  box.start[axis] += voxels;
  return box;
}

/** The printed table by row ("1", "3", "mean") and column name. */
std::map<std::string, std::map<std::string, double>>
parseTable(const std::string & text)
{
  std::istringstream                                   lines(text);
  std::string                                          line;
  std::vector<std::string>                             columns;
  std::map<std::string, std::map<std::string, double>> table;
  while (std::getline(lines, line))
  {
    // The title line and the closing "best single atlas" line start with neither "label", "mean"
    // nor a digit, so they are passed over.
    std::istringstream words(line);
    std::string        first;
    words >> first;
    if (first == "label")
    {
      // The word "label" has already been taken from the stream, so what remains are the column
      // names. They are split at blanks, so file names in these tests must not contain any.
      columns.assign(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    else if (!columns.empty() && (first == "mean" || std::isdigit(static_cast<unsigned char>(first[0]))))
    {
      for (const auto & column : columns)
      {
        // Expects the numbers directly after the first word. A row that also shows a label name
        // cannot be read this way, which is why the test with a label table searches the raw text
        // instead.
        words >> table[first][column];
      }
    }
  }
  return table;
}

// Every test gets its own scratch directory with a fresh truth image holding labels 1 and 3.
class OverlapTest : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    registerFormats();
    WriteImage(makeLabels({ TruthBox1, TruthBox3 }).GetPointer(), Path("truth.nii.gz"));
  }

  // The same string goes to the tool and into the expected messages, because the tool repeats
  // paths as they were given.
  std::string
  Path(const std::string & name) const
  {
    return (m_Scratch / name).string();
  }

  // Puts the fixture's truth first; a test that needs another truth calls run() itself.
  RunResult
  Overlap(const std::string & arguments) const
  {
    return run(OVERLAP_EXE, Path("truth.nii.gz") + " " + arguments, m_Scratch);
  }

  // Must stay declared before m_Scratch, since members are initialised in order of declaration and
  // m_Scratch reads the path from here.
  grenvo_test::ScratchDirectory m_Directory{ "grenvo-example-tools-overlap" };
  const fs::path                m_Scratch = m_Directory.Path();
};

TEST_F(OverlapTest, ScoresKnownOverlapsPerLabelAndAsMean)
{
  struct Case
  {
    const char *     name;
    std::vector<Box> boxes;
    double           dice1;
    double           dice3;
  };
  // Dice is twice the shared voxels over the sum of both sizes. One voxel along x leaves 3 * 4 * 4
  // = 48 of 64 shared, so 96 / 128 = 0.75; two along y leave 4 * 2 * 4 = 32, so 0.5. Halving label
  // 3 leaves 12 voxels against 24, so 24 / 36 = 0.6667.
  const std::vector<Case> cases = {
    { "identical", { TruthBox1, TruthBox3 }, 1.0, 1.0 },
    { "label 1 one voxel along x", { moved(TruthBox1, 0, 1), TruthBox3 }, 2.0 * 48 / 128, 1.0 },
    { "label 1 two voxels along y", { moved(TruthBox1, 1, 2), TruthBox3 }, 2.0 * 32 / 128, 1.0 },
    { "label 3 halved along z", { TruthBox1, { TruthBox3.start, { 2, 3, 2 }, 3 } }, 1.0, 2.0 * 12 / 36 },
    { "label 3 missing", { TruthBox1 }, 1.0, 0.0 },
    { "labels swapped", { { TruthBox1.start, TruthBox1.size, 3 }, { TruthBox3.start, TruthBox3.size, 1 } }, 0.0, 0.0 },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    WriteImage(makeLabels(c.boxes).GetPointer(), Path("seg.nii.gz"));
    const RunResult result = Overlap(Path("seg.nii.gz"));
    ASSERT_EQ(result.status, 0) << result.err;
    auto table = parseTable(result.out);
    // Checked before the lookups, because operator[] adds a missing row with the value 0, which
    // would pass where 0 is expected. The three rows are 1, 3 and the mean.
    EXPECT_EQ(table.size(), 3u) << result.out;
    // The table prints four decimals, so rounding alone can shift a value by 0.00005.
    EXPECT_NEAR(table["1"]["seg.nii.gz"], c.dice1, 1e-4) << result.out;
    EXPECT_NEAR(table["3"]["seg.nii.gz"], c.dice3, 1e-4) << result.out;
    EXPECT_NEAR(table["mean"]["seg.nii.gz"], (c.dice1 + c.dice3) / 2, 1e-4) << result.out;
  }
}

TEST_F(OverlapTest, ScoresSeveralSegmentationsOfAnyPixelTypeSideBySide)
{
  WriteImage(makeLabels({ moved(TruthBox1, 2, 1), TruthBox3 }).GetPointer(), Path("shifted.nii.gz"));
  // The fused image of the tool is float.
  auto asFloat = FloatImage::New();
  asFloat->SetRegions(LabelImage::RegionType(LabelImage::SizeType({ 12, 10, 8 })));
  asFloat->Allocate(true);
  const auto truth = makeLabels({ TruthBox1, TruthBox3 });
  for (itk::ImageRegionIteratorWithIndex<FloatImage> it(asFloat, asFloat->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(truth->GetPixel(it.GetIndex()));
  }
  WriteImage(asFloat.GetPointer(), Path("fused.nrrd"));

  const RunResult result = Overlap(Path("shifted.nii.gz") + " " + Path("fused.nrrd"));
  ASSERT_EQ(result.status, 0) << result.err;
  auto table = parseTable(result.out);
  // One voxel along z shares 48 of 64 voxels, the same 0.75 as a shift along x.
  EXPECT_NEAR(table["1"]["shifted.nii.gz"], 0.75, 1e-4) << result.out;
  EXPECT_NEAR(table["3"]["shifted.nii.gz"], 1.0, 1e-4) << result.out;
  EXPECT_NEAR(table["1"]["fused.nrrd"], 1.0, 1e-4) << result.out;
  EXPECT_NEAR(table["mean"]["fused.nrrd"], 1.0, 1e-4) << result.out;
}

TEST_F(OverlapTest, ComparesWithMajorityVoteAndSingleAtlases)
{
  // Label 1 one voxel to either side and in place: two of three atlases agree on exactly the truth.
  WriteImage(makeLabels({ moved(TruthBox1, 0, 1), TruthBox3 }).GetPointer(), Path("right.nii.gz"));
  WriteImage(makeLabels({ moved(TruthBox1, 0, -1), TruthBox3 }).GetPointer(), Path("left.nii.gz"));
  WriteImage(makeLabels({ TruthBox1, TruthBox3 }).GetPointer(), Path("exact.nii.gz"));

  // The paths after --atlases are votes, while the first one is a segmentation with a column of
  // its own, so the same file can serve as both.
  const RunResult result = Overlap(Path("right.nii.gz") + " --atlases " + Path("right.nii.gz") + " " +
                                   Path("exact.nii.gz") + " " + Path("left.nii.gz"));
  ASSERT_EQ(result.status, 0) << result.err;
  auto table = parseTable(result.out);
  EXPECT_NEAR(table["1"]["right.nii.gz"], 0.75, 1e-4) << result.out;
  // Along x the atlases cover 3 to 6, 2 to 5 and 1 to 4. Positions 2 and 5 get two votes, 3 and 4
  // get three, and 1 and 6 only one, so the vote is exactly the truth's 2 to 5.
  EXPECT_NEAR(table["1"]["majority-vote"], 1.0, 1e-4) << result.out;
  EXPECT_NEAR(table["3"]["majority-vote"], 1.0, 1e-4) << result.out;
  EXPECT_NEAR(table["mean"]["best-atlas"], 1.0, 1e-4) << result.out;
  EXPECT_NEAR(table["1"]["mean-atlas"], (0.75 + 1.0 + 0.75) / 3, 1e-4) << result.out;
  EXPECT_NEAR(table["3"]["mean-atlas"], 1.0, 1e-4) << result.out;
  // This line shows the full path, while the table's columns show only file names.
  EXPECT_NE(result.out.find("best single atlas: " + Path("exact.nii.gz")), std::string::npos) << result.out;
}

TEST_F(OverlapTest, MajorityVoteCountsNoTieForALabel)
{
  WriteImage(makeLabels({ moved(TruthBox1, 0, 1), TruthBox3 }).GetPointer(), Path("right.nii.gz"));
  WriteImage(makeLabels({ moved(TruthBox1, 0, -1), TruthBox3 }).GetPointer(), Path("left.nii.gz"));

  const RunResult result = Overlap("--atlases " + Path("right.nii.gz") + " " + Path("left.nii.gz"));
  ASSERT_EQ(result.status, 0) << result.err;
  auto table = parseTable(result.out);
  // Where one atlas says 1 and the other 0 there is no majority: only the two middle slabs of label 1 (32 voxels)
  // carry both votes.
  EXPECT_NEAR(table["1"]["majority-vote"], 2.0 * 32 / 96, 1e-4) << result.out;
  EXPECT_NEAR(table["3"]["majority-vote"], 1.0, 1e-4) << result.out;
  // Both atlases share 48 of 64 voxels with the truth, so the score is 0.75 whichever one is
  // chosen.
  EXPECT_NEAR(table["1"]["best-atlas"], 0.75, 1e-4) << result.out;
}

// A 2-D PNG keeps no geometry: scored against a NIfTI truth with its own spacing and origin, with a warning.
TEST_F(OverlapTest, OtherGeometryOnTheSameGridIsOnlyAWarning)
{
  using Slice = itk::Image<unsigned char, 2>;
  const Slice::RegionType region(Slice::SizeType({ 9, 7 }));
  auto                    labelsAt = [](const Slice::IndexType & index)
  { return static_cast<unsigned char>(index[0] >= 2 && index[0] < 6 && index[1] >= 1 && index[1] < 5 ? 2 : 0); };
  const auto   truth = grenvo_test::MakeImageOf<Slice>(region, labelsAt);
  const double spacing[] = { 0.7, 1.3 };
  const double origin[] = { -12.0, 4.5 };
  truth->SetSpacing(spacing);
  truth->SetOrigin(origin);
  WriteImage(truth.GetPointer(), Path("truth2d.nii.gz"));
  WriteImage(grenvo_test::MakeImageOf<Slice>(region, labelsAt).GetPointer(), Path("fused.png"));
  // One row fewer, but the labelled square ends at y = 4 and still fits, so only the size can
  // cause the refusal.
  WriteImage(grenvo_test::MakeImageOf<Slice>(Slice::RegionType(Slice::SizeType({ 9, 6 })), labelsAt).GetPointer(),
             Path("smaller.png"));

  const RunResult result = run(OVERLAP_EXE, Path("truth2d.nii.gz") + " " + Path("fused.png"), m_Scratch);
  ASSERT_EQ(result.status, 0) << result.err;
  // Comparing the whole text also proves that the warning is the only thing written to the error
  // stream.
  EXPECT_EQ(result.err,
            "grenvo_overlap: warning: " + Path("fused.png") + " has another spacing, origin or direction than " +
              Path("truth2d.nii.gz") + "; its voxels are compared with the truth's voxel by voxel\n");
  auto table = parseTable(result.out);
  EXPECT_NEAR(table["2"]["fused.png"], 1.0, 1e-4) << result.out;

  // Another size is still refused.
  const RunResult smaller = run(OVERLAP_EXE, Path("truth2d.nii.gz") + " " + Path("smaller.png"), m_Scratch);
  EXPECT_NE(smaller.status, 0);
  EXPECT_EQ(lineCount(smaller.err), 1) << smaller.err;
  EXPECT_NE(smaller.err.find("smaller.png: not on the grid of"), std::string::npos) << smaller.err;
}

TEST_F(OverlapTest, RefusesBadInputWithOneLineNamingIt)
{
  auto smaller = LabelImage::New();
  smaller->SetRegions(LabelImage::RegionType(LabelImage::SizeType({ 12, 10, 7 })));
  smaller->Allocate(true);
  // Gives the image a valid label, so its smaller depth is the only thing wrong with it.
  smaller->SetPixel({ 3, 3, 3 }, 1);
  WriteImage(smaller.GetPointer(), Path("smaller.nii.gz"));

  auto fractional = FloatImage::New();
  fractional->SetRegions(LabelImage::RegionType(LabelImage::SizeType({ 12, 10, 8 })));
  fractional->Allocate(true);
  fractional->SetPixel({ 3, 3, 3 }, 2.5f);
  WriteImage(fractional.GetPointer(), Path("fractional.nrrd"));
  // A whole number this time, so the refusal can only come from its sign.
  fractional->SetPixel({ 3, 3, 3 }, -1.0f);
  WriteImage(fractional.GetPointer(), Path("negative.nrrd"));

  WriteImage(makeLabels({}).GetPointer(), Path("empty.nii.gz"));
  WriteImage(makeLabels({ TruthBox1 }).GetPointer(), Path("seg.nii.gz"));

  // Each entry pairs the arguments with the text that the error must contain. The empty entry
  // passes the truth alone, and the atlas entries include a valid segmentation, so the fault lies
  // in the atlas part.
  const std::vector<std::pair<std::string, std::string>> cases = {
    { Path("missing.nii.gz"), "missing.nii.gz" },
    { Path("smaller.nii.gz"), "smaller.nii.gz" },
    { Path("fractional.nrrd"), "fractional.nrrd" },
    { Path("negative.nrrd"), "negative.nrrd" },
    { Path("seg.nii.gz") + " --atlases " + Path("smaller.nii.gz"), "smaller.nii.gz" },
    { Path("seg.nii.gz") + " --atlases", "--atlases" },
    { "", "nothing to compare" },
    { "--majority " + Path("seg.nii.gz"), "--majority" },
  };
  for (const auto & [arguments, named] : cases)
  {
    SCOPED_TRACE(arguments);
    const RunResult result = Overlap(arguments);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(lineCount(result.err), 1) << result.err;
    EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
  }

  // The scores run over the truth's labels, so a truth with background only has nothing to average
  // and must be refused.
  const RunResult emptyTruth = run(OVERLAP_EXE, Path("empty.nii.gz") + " " + Path("seg.nii.gz"), m_Scratch);
  EXPECT_NE(emptyTruth.status, 0);
  EXPECT_EQ(lineCount(emptyTruth.err), 1) << emptyTruth.err;
  EXPECT_NE(emptyTruth.err.find("empty.nii.gz"), std::string::npos) << emptyTruth.err;
}

TEST_F(OverlapTest, NamesTheLabelsOfATable)
{
  {
    // The inner scope closes the stream, so the table is completely on disk before the tool reads
    // it.
    std::ofstream table(Path("FreeSurferColorLUT.txt"));
    table << "0 Unknown 0 0 0 0\n1 Left-Hippocampus 220 216 20 0\n";
  }
  WriteImage(makeLabels({ TruthBox1, TruthBox3 }).GetPointer(), Path("seg.nii.gz"));
  const RunResult named = Overlap(Path("seg.nii.gz") + " --labels " + Path("FreeSurferColorLUT.txt"));
  ASSERT_EQ(named.status, 0) << named.err;
  // Label 1 with its name; label 3, which the table lacks, with its number alone.
  EXPECT_NE(named.out.find("\n1 Left-Hippocampus "), std::string::npos) << named.out;
  // Rows are padded to the longest one: "1 Left-Hippocampus" has 18 characters, so the column is
  // 19 wide and a bare "3" is followed by blanks. The leading newline ties the match to the start
  // of a row.
  EXPECT_NE(named.out.find("\n3  "), std::string::npos) << named.out;
  // Label 0 is in the table but is never scored, so its name must not appear.
  EXPECT_EQ(named.out.find("Unknown"), std::string::npos) << named.out;

  {
    std::ofstream table(Path("bad.txt"));
    table << "1 Left-Hippocampus 220 216 20 0\n2 Right-Hippocampus 220 216 20\n";
  }
  const RunResult bad = Overlap(Path("seg.nii.gz") + " --labels " + Path("bad.txt"));
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.err,
            "grenvo_overlap: Label table '" + Path("bad.txt") +
              "' line 2: 5 columns, not 6 (value name R G B A) or 8 (value R G B alpha visible mesh \"name\")\n");
  EXPECT_EQ(Overlap(Path("seg.nii.gz") + " --labels").status, EXIT_FAILURE);
}

} // namespace
