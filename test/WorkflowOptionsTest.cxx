// The options that fit grenvo into imaging pipelines: a mask (-x), a check
// picture (-qc) and the live progress line on a terminal.

#include "LabelBoxes.h"
#include "QualityPicture.h"
#include "RunProcess.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"
#include "TestScenes.h"

#include "itkImage.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkRGBPixel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

template <unsigned int D>
using ImageType = itk::Image<float, D>;
using grenvo_test::ReadImage;
using grenvo_test::WriteImage;

// Nothing refers to this object again: constructing it before the tests run is its whole use.
const grenvo_test::ToolImageFormats imageFormats;

// A disc (or ball) of label 1 with a smaller one of label 2 inside, on a
// smooth background; `shift` moves the structures.
template <unsigned int D>
typename ImageType<D>::Pointer
MakeImage(unsigned int size, double shift, bool labels)
{
  // The structures are centred at size / 2 - shift on axis 0. For size 48, label 2 lies within 6
  // voxels of the centre and label 1 within 12. One label step is worth 40 in intensity, while the
  // wave and the slope together stay between -3 and 7.7, so the structures stand out clearly from
  // the background.
  return grenvo_test::MakeImage<D>(itk::Size<D>::Filled(size),
                                   [&](const itk::Index<D> & index)
                                   {
                                     double r2 = 0.0;
                                     for (unsigned int d = 0; d < D; ++d)
                                     {
                                       const double x = index[d] - size / 2.0 + (d == 0 ? shift : 0.0);
                                       r2 += x * x;
                                     }
                                     const double r = std::sqrt(r2);
                                     const float  label = r < size / 8.0 ? 2.0f : (r < size / 4.0 ? 1.0f : 0.0f);
                                     return labels
                                              ? label
                                              : 40.0f * label + 3.0f * std::sin(0.7 * index[0]) + 0.1f * index[D - 1];
                                   });
}

// GoogleTest builds a new fixture for each test, so each test writes into its own folder, which
// goes away with the fixture.
class WorkflowOptions : public testing::Test
{
protected:
  void
  SetUp() override
  {
    // A failed ScratchDirectory only records a non-fatal failure in its constructor. The fatal
    // assertion here keeps the test body from running without a folder.
    ASSERT_TRUE(std::filesystem::is_directory(folder.Path()));
  }

  // Writes a target and three shifted atlases; returns the fusion arguments
  // up to (not including) the output name.
  template <unsigned int D>
  std::vector<std::string>
  WriteCase(unsigned int size)
  {
    // The atlas with shift 0 equals the target, and the other two are one voxel off on either
    // side. Callers append their options and then the output name, which comes last.
    grenvo_test::Scene<D> scene;
    scene.target = MakeImage<D>(size, 0.0, false);
    for (const double shift : { -1.0, 0.0, 1.0 })
    {
      scene.atlases.push_back(MakeImage<D>(size, shift, false));
      scene.labels.push_back(MakeImage<D>(size, shift, true));
    }
    std::vector<std::string> args =
      grenvo_test::SceneArguments(D, grenvo_test::WriteScene<D>(scene, folder.Path(), ".nii.gz"));
    args.insert(args.end(), { "-m", "[2,2]", "-rs", "2" });
    return args;
  }

  std::string
  Path(const std::string & name) const
  {
    return folder / name;
  }

  grenvo_test::ScratchDirectory folder{ "grenvo-workflow" };
};

using PictureType = itk::Image<itk::RGBPixel<unsigned char>, 2>;

// Black and white count as grey too, as their three channels are equal.
bool
IsGrey(const itk::RGBPixel<unsigned char> & p)
{
  return p[0] == p[1] && p[1] == p[2];
}

} // namespace

TEST_F(WorkflowOptions, MaskRestrictsTheFusionAndZeroesEveryOutputOutsideIt)
{
  // Made as an ordinary image to get the target's size; every pixel is then overwritten. The edge
  // at column 24 cuts through the middle of the discs, so labels would appear on both sides
  // without a mask.
  auto mask = MakeImage<2>(48, 0.0, false);
  for (itk::ImageRegionIteratorWithIndex<ImageType<2>> it(mask, mask->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(it.GetIndex()[0] < 24 ? 7.0f : 0.0f); // any non-zero value counts
  }
  WriteImage<ImageType<2>>(mask, Path("mask.nii.gz"));

  std::vector<std::string> args = WriteCase<2>(48);
  args.insert(args.end(), { "-x", Path("mask.nii.gz"), "-p", Path("posterior%d.nii.gz"), Path("fused.nii.gz") });
  const auto run = grenvo_test::RunGrenvo(args);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;

  // The fused labels come first, followed by the posterior of each label, whose value replaces %d
  // in the file name.
  std::vector<ImageType<2>::Pointer> outputs = { ReadImage<ImageType<2>>(Path("fused.nii.gz")) };
  for (const char * label : { "0", "1", "2" })
  {
    outputs.push_back(ReadImage<ImageType<2>>(Path(std::string("posterior") + label + ".nii.gz")));
  }
  // Guards against an empty result: a fusion that wrote only zeros would pass the check outside
  // the mask.
  bool labelledInside = false;
  for (itk::ImageRegionIteratorWithIndex<ImageType<2>> it(outputs[0], outputs[0]->GetBufferedRegion()); !it.IsAtEnd();
       ++it)
  {
    const bool inside = it.GetIndex()[0] < 24;
    labelledInside = labelledInside || (inside && it.Get() != 0.0f);
    for (const auto & output : outputs)
    {
      if (!inside)
      {
        // This covers the background's posterior as well: outside the mask it is 0, not 1.
        ASSERT_EQ(output->GetPixel(it.GetIndex()), 0.0f) << "outside the mask at " << it.GetIndex();
      }
    }
  }
  EXPECT_TRUE(labelledInside);
}

// A 40 x 40 mask against a 48 x 48 target. The run must stop with a message naming the mask file,
// and without leaving an output file.
TEST_F(WorkflowOptions, MaskOfAnotherSizeIsRefused)
{
  WriteImage<ImageType<2>>(MakeImage<2>(40, 0.0, true), Path("mask.nii.gz"));
  std::vector<std::string> args = WriteCase<2>(48);
  args.insert(args.end(), { "-x", Path("mask.nii.gz"), Path("fused.nii.gz") });
  const auto run = grenvo_test::RunGrenvo(args);
  EXPECT_TRUE(run.ExitedWith(1)) << run.Describe();
  EXPECT_NE(run.stderrText.find("'" + Path("mask.nii.gz") + "' is not on the target's voxel grid"), std::string::npos)
    << run.stderrText;
  EXPECT_NE(access(Path("fused.nii.gz").c_str(), F_OK), 0);
}

TEST_F(WorkflowOptions, CheckPictureShowsLabelsInColourOverGrey2D)
{
  std::vector<std::string> args = WriteCase<2>(48);
  args.insert(args.end(), { "-qc", Path("check.png"), Path("fused.nii.gz") });
  const auto run = grenvo_test::RunGrenvo(args);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;

  const auto picture = ReadImage<PictureType>(Path("check.png"));
  const auto fused = ReadImage<ImageType<2>>(Path("fused.nii.gz"));
  // The picture shows the labelled box with its margin, and the confidence beside it.
  itk::ImageRegion<2> box;
  bool                any = false;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(fused, fused->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    if (it.Get() != 0.0f)
    {
      // The first labelled voxel starts the box at size 1 x 1, since a default region has no
      // useful position. Later voxels stretch it through GrowBox.
      box = any ? box : itk::ImageRegion<2>(it.GetIndex(), itk::Size<2>::Filled(1));
      grenvo::GrowBox<2>(box, it.GetIndex(), it.GetIndex());
      any = true;
    }
  }
  // Repeats the crop with the tool's own function, so the expected layout follows from the fused
  // labels. The next check makes sure that the crop really removes something.
  const itk::ImageRegion<2> shown = grenvo::PictureRegion2D(fused->GetBufferedRegion(), box);
  EXPECT_LT(shown.GetNumberOfPixels(), fused->GetBufferedRegion().GetNumberOfPixels());
  grenvo::PictureGeometry geometry = grenvo::GeometryOf<ImageType<2>>(fused);
  // The layout is planned for the cropped size; a 2D picture counts as one slice thick.
  geometry.size = { { shown.GetSize(0), shown.GetSize(1), 1 } };
  grenvo::PictureOptions options;
  options.confidencePanels = true;
  options.meanConfidence = 0.5;
  const grenvo::PictureLayout layout = grenvo::PlanQualityPicture(geometry, { 1, 2 }, options);
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(0), layout.width);
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(1), layout.height);
  ASSERT_EQ(layout.panels.size(), 2u);
  EXPECT_TRUE(layout.panels[1].view.confidence);
  const size_t said = run.stdoutText.find("\nmean confidence: ");
  ASSERT_NE(said, std::string::npos) << run.stdoutText;
  // The searched text is 18 characters long, counting its line break and the space at the end, so
  // the number starts right after it. stod stops at the first character that cannot belong to a
  // number.
  const double mean = std::stod(run.stdoutText.substr(said + 18));
  EXPECT_GE(mean, 0.0);
  EXPECT_LE(mean, 1.0);
  const grenvo::PanelPlacement & panel = layout.panels[0];
  size_t                         coloured = 0;
  for (size_t y = 0; y < panel.height; ++y)
  {
    for (size_t x = 0; x < panel.width; ++x)
    {
      // VoxelAt counts from the corner of the cropped region, so the region's index is added to
      // find the voxel in the fused image. The panel's left and top likewise turn x and y into a
      // position in the whole picture.
      const auto    voxel = panel.VoxelAt(x, y);
      itk::Index<2> index = { { shown.GetIndex(0) + static_cast<long>(voxel[0]),
                                shown.GetIndex(1) + static_cast<long>(voxel[1]) } };
      itk::Index<2> at = { { static_cast<long>(panel.left + x), static_cast<long>(panel.top + y) } };
      const bool    grey = IsGrey(picture->GetPixel(at));
      // Tested in both directions: a labelled voxel must be coloured, and an unlabelled one must
      // stay grey.
      ASSERT_EQ(grey, fused->GetPixel(index) == 0.0f) << "at " << index;
      coloured += grey ? 0 : 1;
    }
  }
  // Makes sure that a good part of the panel was labelled, so that the loop has tested colour and
  // not just grey.
  EXPECT_GT(coloured, 100u * 25);
}

// The upper-case ending also shows that the check of the file name ignores case.
TEST_F(WorkflowOptions, CheckPictureOfA3DTargetHasThreeSlicesSideBySide)
{
  std::vector<std::string> args = WriteCase<3>(24);
  args.insert(args.end(), { "-qc", Path("check.PNG"), Path("fused.nii.gz") });
  const auto run = grenvo_test::RunGrenvo(args);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;

  const auto             picture = ReadImage<PictureType>(Path("check.PNG"));
  const auto             fused = ReadImage<ImageType<3>>(Path("fused.nii.gz"));
  grenvo::PictureOptions options;
  options.confidencePanels = true;
  options.meanConfidence = 0.5;
  // Here the geometry is used whole, without the crop of the 2D test. The plan holds three label
  // views followed by three confidence views.
  const grenvo::PictureLayout layout =
    grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(fused), { 1, 2 }, options);
  EXPECT_EQ(picture->GetBufferedRegion().GetSize(0), layout.width);
  EXPECT_EQ(picture->GetBufferedRegion().GetSize(1), layout.height);
  ASSERT_EQ(layout.panels.size(), 6u);
  // The labelled ball is centred, so each of the three views shows colour at
  // its middle; the confidence panels under them follow.
  for (size_t p = 0; p < 3; ++p)
  {
    const grenvo::PanelPlacement & panel = layout.panels[p];
    // View p and its confidence panel share a column, and the strict comparison of the tops
    // demands a gap between them.
    EXPECT_EQ(layout.panels[p + 3].left, panel.left);
    EXPECT_GT(layout.panels[p + 3].top, panel.top + panel.height);
    PictureType::IndexType middle = { { static_cast<itk::IndexValueType>(panel.left + panel.width / 2),
                                        static_cast<itk::IndexValueType>(panel.top + panel.height / 2) } };
    EXPECT_FALSE(IsGrey(picture->GetPixel(middle))) << "view " << panel.view.letters;
  }
}

// A wrong ending gives status 255, unlike the status 1 of the tests where a named file is refused
// for its content.
TEST_F(WorkflowOptions, CheckPictureMustBeAPNGName)
{
  std::vector<std::string> args = WriteCase<2>(48);
  args.insert(args.end(), { "-qc", Path("check.jpg"), Path("fused.nii.gz") });
  const auto run = grenvo_test::RunGrenvo(args);
  EXPECT_TRUE(run.ExitedWith(255)) << run.Describe();
  EXPECT_EQ(run.stderrText, "QC picture '" + Path("check.jpg") + "' must be a PNG file name ending in .png (-qc)\n");
}

TEST_F(WorkflowOptions, ProgressLineOnlyOnATerminal)
{
  std::vector<std::string> args = WriteCase<2>(48);
  args.push_back(Path("fused.nii.gz"));

  // Here standard error is captured, not a terminal, so it has to stay completely empty.
  const auto quiet = grenvo_test::RunGrenvo(args);
  ASSERT_TRUE(quiet.ExitedWith(0)) << quiet.Describe();
  EXPECT_EQ(quiet.stderrText, "");

  // The same run with standard error, and then standard output too, on a pseudo-terminal.
  auto onTerminal = [](std::vector<std::string> arguments, bool withStandardOutput)
  {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The checks in this lambda are non-fatal because GoogleTest's ASSERT macros need a function
    // returning void, and this one returns the text.
    EXPECT_GE(master, 0);
    // The other end of the terminal can be opened only after both grantpt and unlockpt.
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    // ptsname returns a pointer to static storage, so the name is copied before the fork.
    const std::string terminal = ptsname(master);
    const pid_t       child = fork();
    if (child == 0)
    {
      const int slave = open(terminal.c_str(), O_RDWR);
      const int devNull = open("/dev/null", O_RDWR);
      dup2(devNull, STDIN_FILENO);
      // With standard output on /dev/null, the text read back holds standard error alone.
      dup2(withStandardOutput ? slave : devNull, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      // The pointers refer to the lambda's own copy of the arguments, which lives until execv. The
      // list must end with a null pointer.
      std::vector<char *> argv = { const_cast<char *>(GRENVO_EXE) };
      for (std::string & arg : arguments)
      {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      execv(GRENVO_EXE, argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and output buffers inherited
      // from the test process, and status 127 makes the parent's check fail.
      _exit(127);
    }
    std::string shown;
    char        buffer[4096];
    for (;;)
    {
      // Reading comes before waitpid: a terminal buffers little, so a child with much to say would
      // block and never exit if nobody read. The parent does not open the child's end itself, so
      // the child's exit is what ends the loop.
      const ssize_t got = read(master, buffer, sizeof(buffer));
      if (got <= 0)
      {
        break; // EIO once the child has closed the terminal
      }
      shown.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    return shown;
  };
  const std::string shown = onTerminal(args, false);
  // Each update starts with a carriage return, which writes over the previous one. The 1600 voxels
  // are 40 x 40, the 48 x 48 target less four voxels on each side.
  EXPECT_NE(shown.find("\rgrenvo: 100.0% of 1600 voxels"), std::string::npos) << shown;
  EXPECT_NE(shown.find("voxels/s"), std::string::npos);
  EXPECT_NE(shown.find("left"), std::string::npos);

  // Sharing the terminal, the progress dots come after the live line has ended, never inside it.
  std::vector<std::string> larger = WriteCase<2>(120);
  larger.push_back(Path("fused.nii.gz"));
  // Both streams now go to one terminal, so the text shows the order in which they were written.
  const std::string  shared = onTerminal(larger, true);
  size_t             lines = 0;
  std::string        segment;
  std::istringstream segments(shared);
  // Splitting at carriage returns gives one piece per update. The terminal also turns a line feed
  // into a carriage return and a line feed, so text after the finished live line starts a piece of
  // its own.
  while (std::getline(segments, segment, '\r'))
  {
    if (segment.rfind("grenvo:", 0) == 0)
    {
      ++lines;
      // A dot printed inside the live line would follow these last seven characters. Taking size()
      // - 7 cannot wrap around, because "grenvo:" alone is seven characters long.
      EXPECT_EQ(segment.substr(segment.size() - 7), "left   ") << segment;
    }
  }
  EXPECT_GT(lines, 0u) << shared;
  // The first dot must come directly after the line break that ends the live line.
  EXPECT_NE(shared.find("left   \r\n."), std::string::npos) << shared;
}

TEST_F(WorkflowOptions, ConfidenceMapHoldsTheMarginInTheFusedRegion)
{
  std::vector<std::string> args = WriteCase<2>(48);
  // The third atlas calls the inner disc 1 and the outer ring 2: two atlases against one.
  const auto swapped = MakeImage<2>(48, 1.0, true);
  for (itk::ImageRegionIterator<ImageType<2>> it(swapped, swapped->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    // 3 minus the label exchanges 1 and 2, and the background stays 0.
    it.Set(it.Get() == 0.0f ? 0.0f : 3.0f - it.Get());
  }
  // Replaces the third atlas's labels written by WriteCase, so it has to come after that call; the
  // arguments already name this file.
  WriteImage<ImageType<2>>(swapped, Path("label2.nii.gz"));
  args.insert(args.end(), { "-cm", Path("confidence.nii.gz"), Path("fused.nii.gz") });
  const auto run = grenvo_test::RunGrenvo(args);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  EXPECT_NE(run.stdoutText.find("\nmean confidence: "), std::string::npos) << run.stdoutText;
  const auto confidence = ReadImage<ImageType<2>>(Path("confidence.nii.gz"));
  const auto fused = ReadImage<ImageType<2>>(Path("fused.nii.gz"));
  ASSERT_EQ(confidence->GetBufferedRegion(), fused->GetBufferedRegion());
  size_t unsure = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(confidence, confidence->GetBufferedRegion());
       !it.IsAtEnd();
       ++it)
  {
    ASSERT_GE(it.Get(), 0.0f) << it.GetIndex();
    ASSERT_LE(it.Get(), 1.0f) << it.GetIndex();
    // Counts labelled voxels with a confidence below 0.9. The full disc covers about 450 voxels,
    // so more than 100 leaves room for differences at its rim.
    unsure += it.Get() < 0.9f && fused->GetPixel(it.GetIndex()) != 0.0f ? 1 : 0;
  }
  // The discs are unsure, the inner one about two votes against one; the background that every atlas agrees on is
  // sure; the border, where nothing is fused, holds 0.
  EXPECT_GT(unsure, 100u);
  // Two votes for label 2 and one for label 1 give a margin of 2/3 - 1/3 = 1/3. The tolerance
  // allows for atlases that do not weigh exactly the same.
  EXPECT_NEAR(confidence->GetPixel({ { 24, 24 } }), 1.0 / 3.0, 0.15);
  // This voxel is about 25 voxels from the centre, far outside the discs in all three atlases, yet
  // inside the fused region, which starts four voxels in.
  EXPECT_EQ(confidence->GetPixel({ { 6, 6 } }), 1.0f);
  EXPECT_EQ(confidence->GetPixel({ { 0, 0 } }), 0.0f);
}

// The runs with a confidence map or a check picture print a mean confidence; a plain run must not
// mention the word at all.
TEST_F(WorkflowOptions, WithoutTheNewOutputsStandardOutputHasNoConfidence)
{
  std::vector<std::string> args = WriteCase<2>(48);
  args.push_back(Path("fused.nii.gz"));
  const auto run = grenvo_test::RunGrenvo(args);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  EXPECT_EQ(run.stdoutText.find("confidence"), std::string::npos) << run.stdoutText;
}

TEST_F(WorkflowOptions, LabelTableNamesTheLabelsOfThePicture)
{
  {
    // The inner braces close the file, and so flush it, before the tool reads it. After the label
    // value come red, green and blue, so label 1 is pure red and label 2 pure blue.
    std::ofstream table(Path("labels.txt"));
    table << "# ITK-SnAP Label Description File\n"
             "    1   255    0    0        1  1  1    \"Outer disc\"\n"
             "    2     0    0  255        1  1  1    \"Inner disc\"\n";
  }
  std::vector<std::string> args = WriteCase<2>(48);
  args.insert(args.end(), { "-lt", Path("labels.txt"), "-qc", Path("check.png"), Path("fused.nii.gz") });
  const auto run = grenvo_test::RunGrenvo(args);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << run.stderrText;
  const auto picture = ReadImage<PictureType>(Path("check.png"));
  // Pure red and pure blue swatches, which no golden-angle colour is.
  size_t red = 0;
  size_t blue = 0;
  for (itk::ImageRegionConstIteratorWithIndex<PictureType> it(picture, picture->GetBufferedRegion()); !it.IsAtEnd();
       ++it)
  {
    const auto p = it.Get();
    // Exact values are required, so a colour mixed with the grey image beneath it does not count.
    red += p[0] == 255 && p[1] == 0 && p[2] == 0 ? 1 : 0;
    blue += p[0] == 0 && p[1] == 0 && p[2] == 255 ? 1 : 0;
  }
  // 196 pixels, the area of one swatch of 14 x 14.
  EXPECT_GE(red, 14u * 14u);
  EXPECT_GE(blue, 14u * 14u);
}

TEST_F(WorkflowOptions, BadLabelTableIsRefusedBeforeAnyOutput)
{
  {
    std::ofstream table(Path("FreeSurferColorLUT.txt"));
    table << "0 Unknown 0 0 0 0\n"
             "1 Outer 255 0 0 0\n"
             "1 Inner 0 0 255 0\n";
  }
  std::vector<std::string> args = WriteCase<2>(48);
  args.insert(
    args.end(),
    { "-lt", Path("FreeSurferColorLUT.txt"), "-qc", Path("check.png"), "-cm", Path("c.nii"), Path("fused.nii") });
  const auto run = grenvo_test::RunGrenvo(args);
  EXPECT_TRUE(run.ExitedWith(1)) << run.Describe();
  EXPECT_EQ(run.stderrText,
            "Label table '" + Path("FreeSurferColorLUT.txt") +
              "' line 3: label value 1 is given again (first on line 2) (-lt)\n");
  for (const char * output : { "check.png", "c.nii", "fused.nii" })
  {
    // The table has to be checked before any file is created, so that a refused run leaves none of
    // its three outputs behind.
    EXPECT_FALSE(std::filesystem::exists(Path(output))) << output;
  }

  // Seven arguments were appended, and the table's name is the second of them, so it is sixth from
  // the end. This index must follow any change to that list.
  args[args.size() - 6] = Path("missing.txt");
  const auto missing = grenvo_test::RunGrenvo(args);
  EXPECT_TRUE(missing.ExitedWith(1)) << missing.Describe();
  EXPECT_EQ(missing.stderrText, "Cannot read label table '" + Path("missing.txt") + "' (-lt)\n");
}
