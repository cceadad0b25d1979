// The executable, end to end.
//
// RegionExample and FusionRun run the grenvo executable on image files written into a scratch folder: the region of
// interest, what is written (extent, geometry, zeros outside the region, posterior file names), the image formats, the
// warnings for inputs the fusion can still use (the refusals are in RobustnessTest), and atlases of non-finite
// intensities (through the executable, so that a run that never ends is a time-out, not a hung test). Each result is
// compared with the filter run in-process on the same files.
//
// Intensities are functions of the voxel index that are defined everywhere, so an atlas that is the target shifted by
// s is an exact copy (its best match lies at -s), and a label image shifted with it votes the target's own labels.

#include "FusionTestHelpers.h"
#include "SameBits.h"

#include <gtest/gtest.h>

using namespace fusion_test;

namespace
{

// This process reads and writes image files itself.
const grenvo_test::ToolImageFormats imageFormats;

// ---------------------------------------------------------------------------------------------------------------
// Files and the executable

// Spacing, origin and a rotation in the plane of axes 0 and 1.
template <unsigned int D>
void
SetGeometry(ImageType<D> * image, double spacing0, double originShift, double degrees)
{
  typename ImageType<D>::SpacingType   spacing;
  typename ImageType<D>::PointType     origin;
  typename ImageType<D>::DirectionType direction;
  direction.SetIdentity();
  for (unsigned int d = 0; d < D; ++d)
  {
    spacing[d] = d == 0 ? spacing0 : 1.25 + 0.25 * d;
    origin[d] = 10.5 - 7.25 * d + originShift;
  }
  const double angle = degrees * 3.14159265358979323846 / 180.0;
  direction(0, 0) = std::cos(angle);
  direction(0, 1) = -std::sin(angle);
  direction(1, 0) = std::sin(angle);
  direction(1, 1) = std::cos(angle);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
}

template <unsigned int D>
std::string
GeometryDifference(const ImageType<D> * image, const ImageType<D> * reference)
{
  std::ostringstream text;
  if (image->GetLargestPossibleRegion() != reference->GetLargestPossibleRegion())
  {
    text << "region " << image->GetLargestPossibleRegion() << " instead of " << reference->GetLargestPossibleRegion();
  }
  for (unsigned int d = 0; d < D; ++d)
  {
    if (std::abs(image->GetSpacing()[d] - reference->GetSpacing()[d]) > 1e-6 ||
        std::abs(image->GetOrigin()[d] - reference->GetOrigin()[d]) > 1e-5)
    {
      text << "spacing " << image->GetSpacing() << " origin " << image->GetOrigin() << " instead of "
           << reference->GetSpacing() << " " << reference->GetOrigin() << "; ";
      break;
    }
    for (unsigned int e = 0; e < D; ++e)
    {
      if (std::abs(image->GetDirection()(d, e) - reference->GetDirection()(d, e)) > 1e-6)
      {
        text << "direction " << image->GetDirection() << " instead of " << reference->GetDirection();
        return text.str();
      }
    }
  }
  return text.str();
}

// A target and its atlases: each atlas is the target moved by its own shift, with a little texture of its own, and
// its labels are the truth moved by the same shift.
template <unsigned int D>
Scene<D>
MakeScene(const itk::Size<D> & size, const std::function<double(const itk::Index<D> &)> & truth)
{
  const std::vector<itk::Offset<D>> shifts{ MakeOffset<D>({ 1, 0, -1 }),
                                            MakeOffset<D>({ -1, 1, 0 }),
                                            MakeOffset<D>({ 0, -1, 1 }) };
  Scene<D>                          scene;
  scene.target = MakeImage<D>(size, Texture<D>);
  SetGeometry<D>(scene.target, 0.8, 0.0, 30.0);
  for (size_t a = 0; a < shifts.size(); ++a)
  {
    const itk::Offset<D> s = shifts[a];
    scene.atlases.push_back(
      MakeImage<D>(size, [&](const itk::Index<D> & i) { return Texture<D>(i + s) + 0.1 * Noise<D>(i, 20 + a); }));
    scene.labels.push_back(MakeShifted<D>(size, s, truth));
    scene.atlases.back()->CopyInformation(scene.target);
    scene.labels.back()->CopyInformation(scene.target);
  }
  return scene;
}

grenvo_test::ProcessResult
RunGrenvo(const Words & arguments)
{
  grenvo_test::ProcessOptions options;
  options.timeoutSeconds = 60;
  return grenvo_test::RunGrenvo(arguments, options);
}

// The fusion of the files as the executable reads them, with its default parameters.
template <unsigned int D>
FusionOutcome<D>
ReferenceFusion(const SceneFiles & files, const itk::Size<D> & patchRadius, const itk::Size<D> & searchRadius)
{
  FusionSetup<D> setup;
  setup.target = ReadImage<D>(files.target);
  for (size_t a = 0; a < files.atlases.size(); ++a)
  {
    setup.atlases.push_back({ ReadImage<D>(files.atlases[a]), ReadImage<D>(files.labels[a]) });
  }
  setup.patchRadius = patchRadius;
  setup.searchRadius = searchRadius;
  return Fuse<D>(setup);
}

template <unsigned int D>
FusionOutcome<D>
ReferenceFusion(const SceneFiles & files)
{
  return ReferenceFusion<D>(files, itk::Size<D>::Filled(2), itk::Size<D>::Filled(3));
}

// Empty when the file holds inside(index) over `region` and 0 elsewhere, on the target's grid and geometry.
template <unsigned int D>
std::string
WrittenImageDifference(const std::string &                                 filename,
                       const ImageType<D> *                                target,
                       const itk::ImageRegion<D> &                         region,
                       const std::function<float(const itk::Index<D> &)> & inside)
{
  const ImagePointer<D> image = ReadImage<D>(filename);
  const std::string     geometry = GeometryDifference<D>(image, target);
  if (!geometry.empty())
  {
    return "geometry: " + geometry;
  }
  return Mismatches<D>(image,
                       image->GetLargestPossibleRegion(),
                       [&](const itk::Index<D> & i) { return region.IsInside(i) ? inside(i) : 0.0f; });
}

// Empty when the file holds the labels of `reference` over its region and 0 elsewhere, on the grid and geometry of
// the target file.
template <unsigned int D>
std::string
FusedImageDifference(const std::string & filename, const std::string & targetFile, const FusionOutcome<D> & reference)
{
  return WrittenImageDifference<D>(filename,
                                   ReadImage<D>(targetFile),
                                   reference.region,
                                   [&](const itk::Index<D> & i) { return reference.fused->GetPixel(i); });
}

} // namespace

// ===============================================================================================================
// The executable, end to end

namespace
{

// Labels of the 40 x 40 region example: a disc of 3 in a ring of 2.7, a band of -1 along the left edge (also outside
// the region of interest), 2.3 along the bottom, 0 elsewhere.
double
RegionExampleLabel(const itk::Index<2> & i)
{
  const double r = std::hypot(i[0] - 20.0, i[1] - 20.0);
  if (r < 6.0)
  {
    return 3.0;
  }
  if (r < 10.0)
  {
    return 2.7;
  }
  if (i[0] < 8)
  {
    return -1.0;
  }
  return i[1] >= 31 ? 2.3 : 0.0;
}

template <unsigned int D>
double
ThreeLabels(const itk::Index<D> & i)
{
  long long sum = 0;
  for (unsigned int d = 0; d < D; ++d)
  {
    sum += (i[d] + 1000) / (4 + d);
  }
  return static_cast<double>(sum % 3);
}

// The line of `text` that equals `line`, counted from 0; npos when there is none.
size_t
LineNumber(const std::string & text, const std::string & line)
{
  std::istringstream stream(text);
  size_t             number = 0;
  for (std::string candidate; std::getline(stream, candidate); ++number)
  {
    if (candidate == line)
    {
      return number;
    }
  }
  return std::string::npos;
}

size_t
LineNumberStartingWith(const std::string & text, const std::string & prefix)
{
  std::istringstream stream(text);
  size_t             number = 0;
  for (std::string candidate; std::getline(stream, candidate); ++number)
  {
    if (candidate.rfind(prefix, 0) == 0)
    {
      return number;
    }
  }
  return std::string::npos;
}

bool
IsOneLine(const std::string & text)
{
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

std::set<std::string>
Union(std::set<std::string> names, const Words & more)
{
  names.insert(more.begin(), more.end());
  return names;
}

} // namespace

// The 2-D example of a 40 x 40 target with default radii, three atlases and posterior maps; one run, read by several
// tests.
class RegionExample : public testing::Test
{
protected:
  struct Run
  {
    ScratchDirectory           dir;
    SceneFiles                 files;
    std::set<std::string>      inputs;
    std::string                fused;
    grenvo_test::ProcessResult process;
    ImagePointer<2>            target;
    FusionOutcome<2>           reference;
  };

  static void
  SetUpTestSuite()
  {
    run = std::make_unique<Run>();
    run->files = WriteScene<2>(MakeScene<2>(itk::Size<2>{ { 40, 40 } }, RegionExampleLabel), run->dir, ".nii.gz");
    run->inputs = run->dir.Entries();
    run->fused = run->dir / "fused.nii.gz";
    run->process = RunGrenvo(FusionArguments(2, run->files, run->fused, { "-p", run->dir / "posterior%04d.nii.gz" }));
    run->target = ReadImage<2>(run->files.target);
    run->reference = ReferenceFusion<2>(run->files);
  }

  static void
  TearDownTestSuite()
  {
    run.reset();
  }

  static inline std::unique_ptr<Run> run;
};

TEST_F(RegionExample, RunsAndPrintsTheRegionOfInterest)
{
  ASSERT_TRUE(run->process.ExitedWith(0)) << grenvo_test::RunReport(run->process);
  // Labels 2.3 and 2.7 are rare in label images: each file with them is named.
  std::string warnings;
  for (const std::string & labels : run->files.labels)
  {
    warnings += "Warning: label image '" + labels +
                "' has values that are not whole numbers (2.3): is it an intensity image? check the order of -g and "
                "-l\n";
  }
  EXPECT_EQ(run->process.stderrText, warnings);
  EXPECT_NE(LineNumber(run->process.stdoutText, "Output Requested Region: [5, 5], [30, 30] (900 pixels)"),
            std::string::npos)
    << run->process.stdoutText;
}

TEST_F(RegionExample, SavesTheSegmentationThenThePosteriors)
{
  const std::string & out = run->process.stdoutText;
  const size_t        region = LineNumberStartingWith(out, "Output Requested Region: ");
  const size_t        voted = LineNumber(out, "VOTING finished");
  const size_t        segmentation = LineNumber(out, "saving segmentation ...");
  const size_t        posteriors = LineNumber(out, "saving label posteriors ...");
  const size_t        time = LineNumberStartingWith(out, "Running time is: ");
  ASSERT_NE(time, std::string::npos) << out;
  EXPECT_TRUE(region < voted && voted < segmentation && segmentation + 1 == posteriors && posteriors < time) << out;
}

// Labels -1, 0, 2.3, 2.7 and 3 through posterior%04d.nii.gz: the label truncated to an int names the file, and 2.7,
// written after 2.3, owns posterior0002.
TEST_F(RegionExample, WritesOnePosteriorFilePerTruncatedLabel)
{
  EXPECT_EQ(Keys<2>(run->reference.posteriors), (std::vector<float>{ -1.0f, 0.0f, 2.3f, 2.7f, 3.0f }));
  EXPECT_EQ(run->dir.Entries(),
            Union(run->inputs,
                  { "fused.nii.gz",
                    "posterior-001.nii.gz",
                    "posterior0000.nii.gz",
                    "posterior0002.nii.gz",
                    "posterior0003.nii.gz" }));
}

TEST_F(RegionExample, FusedImageHasTheTargetGeometryAndZerosOutsideTheRegion)
{
  const FusionOutcome<2> & reference = run->reference;
  EXPECT_EQ(
    WrittenImageDifference<2>(
      run->fused, run->target, reference.region, [&](const itk::Index<2> & i) { return reference.fused->GetPixel(i); }),
    "");
  // The labels also cover the border, so the zeros there are the driver's.
  EXPECT_EQ(run->reference.fused->GetPixel(itk::Index<2>{ { 5, 5 } }), -1.0f);
}

TEST_F(RegionExample, PosteriorImagesHaveTheTargetGeometryAndZerosOutsideTheRegion)
{
  const std::vector<std::pair<std::string, float>> files{ { "posterior-001.nii.gz", -1.0f },
                                                          { "posterior0000.nii.gz", 0.0f },
                                                          { "posterior0002.nii.gz", 2.7f },
                                                          { "posterior0003.nii.gz", 3.0f } };
  for (const auto & [name, label] : files)
  {
    EXPECT_EQ(WrittenImageDifference<2>(run->dir / name,
                                        run->target,
                                        run->reference.region,
                                        [&, label = label](const itk::Index<2> & i)
                                        { return PosteriorAt<2>(run->reference, label, i); }),
              "")
      << name;
  }
}

TEST(FusionRun, WithoutPatternThereIsNoPosteriorStage)
{
  ScratchDirectory dir;
  const SceneFiles files = WriteScene<2>(MakeScene<2>(itk::Size<2>{ { 40, 40 } }, RegionExampleLabel), dir, ".nii.gz");
  const std::set<std::string>      inputs = dir.Entries();
  const grenvo_test::ProcessResult process = RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz"));

  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);
  EXPECT_EQ(LineNumber(process.stdoutText, "saving label posteriors ..."), std::string::npos) << process.stdoutText;
  EXPECT_EQ(LineNumberStartingWith(process.stdoutText, "Posterior Filename Pattern: "), std::string::npos);
  EXPECT_EQ(dir.Entries(), Union(inputs, { "fused.nii.gz" }));
  const FusionOutcome<2> reference = ReferenceFusion<2>(files);
  EXPECT_EQ(FusedImageDifference<2>(dir / "fused.nii.gz", files.target, reference), "");
}

// Inputs and outputs in one format: the fused image and the posterior maps read back equal the fusion of the inputs
// as read, and a MetaImage header keeps its data file beside it under the final name.
template <unsigned int D>
void
CheckFormat(const std::string & extension, const Words & companions, bool keepsGeometry)
{
  const itk::Size<D>               size = D == 2 ? itk::Size<D>::Filled(24) : itk::Size<D>::Filled(14);
  ScratchDirectory                 dir;
  const SceneFiles                 files = WriteScene<D>(MakeScene<D>(size, ThreeLabels<D>), dir, extension);
  const std::set<std::string>      inputs = dir.Entries();
  const grenvo_test::ProcessResult process =
    RunGrenvo(FusionArguments(D, files, dir / ("fused" + extension), { "-p", dir / ("post%d" + extension) }));
  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);

  Words written;
  for (const char * base : { "fused", "post0", "post1", "post2" })
  {
    written.push_back(base + extension);
    for (const std::string & companion : companions)
    {
      written.push_back(std::string(base) + companion);
    }
  }
  EXPECT_EQ(dir.Entries(), Union(inputs, written));

  const FusionOutcome<D> reference = ReferenceFusion<D>(files);
  ImagePointer<D>        target = ReadImage<D>(files.target);
  if (!keepsGeometry)
  {
    // The format stores no geometry: compare the values on whatever grid it reads back.
    target = ReadImage<D>(dir / ("fused" + extension));
  }
  EXPECT_EQ(WrittenImageDifference<D>(dir / ("fused" + extension),
                                      target,
                                      reference.region,
                                      [&](const itk::Index<D> & i) { return reference.fused->GetPixel(i); }),
            "")
    << "fused image";
  for (const int label : { 0, 1, 2 })
  {
    EXPECT_EQ(WrittenImageDifference<D>(dir / ("post" + std::to_string(label) + extension),
                                        target,
                                        reference.region,
                                        [&](const itk::Index<D> & i)
                                        { return PosteriorAt<D>(reference, static_cast<float>(label), i); }),
              "")
      << "posterior of label " << label;
  }
}

TEST(FusionRun, ReadsAndWritesEveryMainFormat)
{
  struct Case
  {
    std::string  extension;
    unsigned int dim;
    Words        companions;
    bool         keepsGeometry;
  };
  const std::vector<Case> cases{ { ".nii.gz", 2, {}, true },      { ".nii.gz", 3, {}, true },
                                 { ".nrrd", 2, {}, true },        { ".nrrd", 3, {}, true },
                                 { ".mha", 3, {}, true },         { ".mhd", 2, { ".raw" }, true },
                                 { ".mhd", 3, { ".raw" }, true }, { ".tif", 2, {}, false } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(std::to_string(c.dim) + "-D " + c.extension);
    if (c.dim == 2)
    {
      CheckFormat<2>(c.extension, c.companions, c.keepsGeometry);
    }
    else
    {
      CheckFormat<3>(c.extension, c.companions, c.keepsGeometry);
    }
  }
}

// A posterior file that cannot be written ends the run with status 1 and one line naming it. The files are written
// several at once but put in place in order, as if written one by one: the fused image first (it may be missing when a
// folder is refused before the run, but is never incomplete), then the posteriors before the failing one; none after
// it. A folder sitting where a posterior file should go makes that write fail late.
TEST(FusionRun, PosteriorWriteFailureLeavesNoIncompleteFile)
{
  struct Case
  {
    const char * what;
    std::string  pattern;         // relative to the scratch folder
    std::string  obstacle;        // folder made before the run, relative to the scratch folder; empty: none
    std::string  failing;         // the posterior named in the message
    Words        placed;          // posterior files in place after the run
    bool         fusedMustRemain; // the failure can only show when the posterior is written
  };
  const std::vector<Case> cases{
    { "posterior folder missing", "no-such-folder/post%d.nii.gz", "", "no-such-folder/post0.nii.gz", {}, false },
    { "folder in the first posterior's place", "post%d.nii.gz", "post0.nii.gz", "post0.nii.gz", {}, true },
    { "folder in the second posterior's place",
      "post%d.nii.gz",
      "post1.nii.gz",
      "post1.nii.gz",
      { "post0.nii.gz" },
      true },
    { "folder in the last posterior's place",
      "post%d.nii",
      "post2.nii",
      "post2.nii",
      { "post0.nii", "post1.nii" },
      true },
  };
  for (const Case & c : cases)
  {
    for (const char * threads : { "1", "3" })
    {
      SCOPED_TRACE(std::string(c.what) + ", -j " + threads);
      ScratchDirectory dir;
      const SceneFiles files = WriteScene<2>(MakeScene<2>(itk::Size<2>{ { 24, 22 } }, ThreeLabels<2>), dir, ".nii.gz");
      if (!c.obstacle.empty())
      {
        fs::create_directory(dir / c.obstacle);
      }
      const std::set<std::string>      inputs = dir.Entries();
      const grenvo_test::ProcessResult process =
        RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz", { "-j", threads, "-p", dir / c.pattern }));

      EXPECT_TRUE(process.ExitedWith(1)) << grenvo_test::RunReport(process);
      EXPECT_TRUE(IsOneLine(process.stderrText)) << process.stderrText;
      EXPECT_EQ(process.stderrText.rfind("Cannot write image '" + dir / c.failing + "': ", 0), 0u)
        << process.stderrText;
      std::set<std::string> expected = Union(inputs, c.placed);
      const bool            fusedWritten = dir.Entries().count("fused.nii.gz") == 1;
      if (fusedWritten)
      {
        expected.insert("fused.nii.gz");
      }
      EXPECT_EQ(dir.Entries(), expected);
      EXPECT_TRUE(fusedWritten || !c.fusedMustRemain) << "the fused image, written before the posteriors, is gone";
      if (fusedWritten)
      {
        const FusionOutcome<2> reference = ReferenceFusion<2>(files);
        EXPECT_EQ(FusedImageDifference<2>(dir / "fused.nii.gz", files.target, reference), "");
        for (size_t label = 0; label < c.placed.size(); ++label)
        {
          EXPECT_EQ(WrittenImageDifference<2>(dir / c.placed[label],
                                              ReadImage<2>(files.target),
                                              reference.region,
                                              [&](const itk::Index<2> & i)
                                              { return PosteriorAt<2>(reference, static_cast<float>(label), i); }),
                    "")
            << c.placed[label];
        }
      }
    }
  }
}

// Runs that go on: atlas or label files whose geometry differs from the target's get a warning and are used on the
// target's grid; other oddities pass silently.
TEST(FusionRun, WarnsAboutOtherGeometryAndGoesOn)
{
  struct Case
  {
    const char * what;
    bool         label;       // change the label image of pair 1 instead of the atlas of pair 0
    double       spacing0;    // the scene has 0.8
    double       originShift; // the scene has 0
    double       degrees;     // the scene has 30
    bool         warns;
  };
  const std::vector<Case> cases{
    { "atlas spacing", false, 0.88, 0.0, 30.0, true },
    { "label origin", true, 0.8, 0.5, 30.0, true },
    { "atlas direction", false, 0.8, 0.0, 40.0, true },
    { "label spacing within the tolerance", true, 0.8 * (1.0 + 1e-6), 0.0, 30.0, false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    ScratchDirectory  dir;
    const SceneFiles  files = WriteScene<2>(MakeScene<2>(itk::Size<2>{ { 24, 22 } }, ThreeLabels<2>), dir, ".nii.gz");
    const std::string changed = c.label ? files.labels[1] : files.atlases[0];
    ImagePointer<2>   image = ReadImage<2>(changed);
    SetGeometry<2>(image, c.spacing0, c.originShift, c.degrees);
    WriteImage<2>(image, changed);

    const grenvo_test::ProcessResult process = RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz"));
    ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);
    if (c.warns)
    {
      const std::string warning =
        "Warning: image '" + changed + "' has another spacing, origin or direction than the target";
      EXPECT_TRUE(IsOneLine(process.stderrText)) << process.stderrText;
      EXPECT_EQ(process.stderrText.rfind(warning, 0), 0u) << process.stderrText;
    }
    else
    {
      EXPECT_EQ(process.stderrText, "");
    }
    const FusionOutcome<2> reference = ReferenceFusion<2>(files);
    EXPECT_EQ(FusedImageDifference<2>(dir / "fused.nii.gz", files.target, reference), "");
  }
}

// Without -p a label value beyond the int range names no file, so it is an ordinary label.
TEST(FusionRun, LabelBeyondTheIntRangeIsFusedWithoutPosteriors)
{
  ScratchDirectory dir;
  const SceneFiles files = WriteScene<2>(
    MakeScene<2>(itk::Size<2>{ { 24, 22 } }, [](const itk::Index<2> & i) { return i[0] < 12 ? 3e9 : 1.0; }),
    dir,
    ".nii.gz");
  const grenvo_test::ProcessResult process = RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz"));

  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);
  EXPECT_EQ(process.stderrText, "");
  const FusionOutcome<2> reference = ReferenceFusion<2>(files);
  EXPECT_EQ(reference.fused->GetPixel(itk::Index<2>{ { 6, 10 } }), 3e9f);
  EXPECT_EQ(FusedImageDifference<2>(dir / "fused.nii.gz", files.target, reference), "");
}

// 2 x (patch radius + search radius) + 1 voxels along an axis are enough: one voxel wide region.
TEST(FusionRun, TargetOfTheLeastSizeIsFused)
{
  ScratchDirectory dir;
  const SceneFiles files = WriteScene<2>(MakeScene<2>(itk::Size<2>{ { 11, 22 } }, ThreeLabels<2>), dir, ".nii.gz");
  const grenvo_test::ProcessResult process = RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz"));

  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);
  EXPECT_NE(LineNumber(process.stdoutText, "Output Requested Region: [5, 5], [1, 12] (12 pixels)"), std::string::npos)
    << process.stdoutText;
  const FusionOutcome<2> reference = ReferenceFusion<2>(files);
  EXPECT_EQ(FusedImageDifference<2>(dir / "fused.nii.gz", files.target, reference), "");
}

// A fusion without atlases has nothing to vote: a command-line error, before any image is read (a missing target
// is not even looked at).
TEST(FusionRun, WithoutAtlasesTheCommandLineIsRefused)
{
  ScratchDirectory  dir;
  const SceneFiles  files = WriteScene<2>(MakeScene<2>(itk::Size<2>{ { 20, 18 } }, ThreeLabels<2>), dir, ".nii.gz");
  const std::string fused = dir / "fused.nii.gz";
  for (const std::string & target : { files.target, std::string(dir / "missing.nii.gz") })
  {
    SCOPED_TRACE(target);
    const grenvo_test::ProcessResult process = RunGrenvo({ "2", "-tg", target, fused });
    EXPECT_TRUE(process.ExitedWith(255)) << grenvo_test::RunReport(process);
    EXPECT_EQ(process.stderrText, "no atlas images given (-g)\n");
    EXPECT_EQ(process.stdoutText.find("PARAMETERS"), std::string::npos) << process.stdoutText;
    EXPECT_FALSE(fs::exists(fused));
  }
}

// Intensities given as labels, a million values: their posterior maps would take terabytes. The run stops before
// the fusion with one line that says what it needs, what the machine has and why, and writes nothing.
TEST(FusionRun, AFusionBeyondTheMachinesMemoryIsRefusedWithTheReason)
{
  ScratchDirectory   dir;
  const itk::Size<3> size{ { 100, 100, 100 } };
  const auto         intensities = MakeImage<3>(
    size, [](const itk::Index<3> & i) { return static_cast<float>(i[0] + 100 * i[1] + 10000 * i[2]) / 64.0f; });
  const std::string target = dir / "target.nii";
  const std::string atlas = dir / "atlas.nii";
  WriteImage<3>(intensities, target);
  WriteImage<3>(intensities, atlas);
  const auto                       inputs = dir.Entries();
  const grenvo_test::ProcessResult process =
    RunGrenvo({ "3", "-tg", target, "-g", target, "-l", atlas, "-p", dir / "p%d.nii", std::string(dir / "fused.nii") });

  EXPECT_TRUE(process.ExitedWith(1)) << grenvo_test::RunReport(process);
  const std::string & error = process.stderrText;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  EXPECT_EQ(error.rfind("Not enough memory: the fusion needs about ", 0), 0u) << error;
  EXPECT_NE(error.find(" TB (the posterior maps of 1000000 labels), the machine has "), std::string::npos) << error;
  EXPECT_NE(error.find(" available; label image '" + atlas +
                       "' has 1000000 distinct values, not all whole numbers: is it an intensity image? check the "
                       "order of -g and -l\n"),
            std::string::npos)
    << error;
  EXPECT_EQ(dir.Entries(), inputs);
}

// -rs 60x45 allows Manhattan distances up to 105. One atlas is the target itself, the other the target moved by
// (60, 45), whose matches lie at the far corner of the window.
TEST(FusionRun, SearchRadiusBeyondOneHundredBins)
{
  const itk::Size<2>   size{ { 126, 96 } };
  const itk::Offset<2> corner = MakeOffset<2>({ 60, 45 });
  ScratchDirectory     dir;
  Scene<2>             scene;
  scene.target = MakeImage<2>(size, Texture<2>);
  scene.atlases = { MakeImage<2>(size, Texture<2>), MakeShifted<2>(size, corner, Texture<2>) };
  scene.labels = { MakeImage<2>(size, Stripes<2>), MakeShifted<2>(size, corner, Stripes<2>) };
  const SceneFiles                 files = WriteScene<2>(scene, dir, ".nii.gz");
  const grenvo_test::ProcessResult process =
    RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz", { "-rs", "60x45" }));

  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);
  EXPECT_NE(LineNumber(process.stdoutText, "Output Requested Region: [62, 47], [2, 2] (4 pixels)"), std::string::npos)
    << process.stdoutText;
  EXPECT_NE(process.stdoutText.find("\nSearch Manhattan Distance Histogram \n    0\t4\n\nVOTING \n"), std::string::npos)
    << process.stdoutText;
  const itk::ImageRegion<2> region(itk::Index<2>{ { 62, 47 } }, itk::Size<2>{ { 2, 2 } });
  EXPECT_EQ(WrittenImageDifference<2>(dir / "fused.nii.gz",
                                      ReadImage<2>(files.target),
                                      region,
                                      [](const itk::Index<2> & i) { return static_cast<float>(Stripes<2>(i)); }),
            "");
}

// An atlas of not-a-number intensities has no search position that scores; its match is the window's centre,
// it gets no weight, and the other atlas fuses alone. Run through the executable, so that a run that never ends is a
// time-out here rather than a test that hangs.
TEST(FusionRun, NonFiniteAtlasFallsBackToTheWindowCentreAndGetsNoWeight)
{
  const itk::Size<2>   size{ { 20, 18 } };
  const itk::Offset<2> s = MakeOffset<2>({ 1, 0 });
  ScratchDirectory     dir;
  Scene<2>             scene;
  scene.target = MakeImage<2>(size, Texture<2>);
  scene.atlases = { MakeImage<2>(size, [](const itk::Index<2> &) { return std::numeric_limits<double>::quiet_NaN(); }),
                    MakeImage<2>(size,
                                 [&](const itk::Index<2> & i) { return Texture<2>(i + s) + 0.1 * Noise<2>(i, 30); }) };
  scene.labels = { MakeImage<2>(size, [](const itk::Index<2> &) { return 7.0; }), MakeShifted<2>(size, s, Stripes<2>) };
  // In NRRD: the toolkit's NIfTI reader turns not-a-number into 0.
  const SceneFiles                 files = WriteScene<2>(scene, dir, ".nrrd");
  const grenvo_test::ProcessResult process = RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz"));

  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);
  // 10 x 8 voxels fused, each with one match at the centre (the non-finite atlas) and one at distance 1.
  EXPECT_NE(process.stdoutText.find("\nSearch Manhattan Distance Histogram \n    0\t80\n    1\t80\n\nVOTING \n"),
            std::string::npos)
    << process.stdoutText;
  const itk::ImageRegion<2> region(itk::Index<2>{ { 5, 5 } }, itk::Size<2>{ { 10, 8 } });
  EXPECT_EQ(WrittenImageDifference<2>(dir / "fused.nii.gz",
                                      ReadImage<2>(files.target),
                                      region,
                                      [](const itk::Index<2> & i) { return static_cast<float>(Stripes<2>(i)); }),
            "");
}

namespace
{

// The 2-D scene of MakeScene with six atlases whose own texture is of different strengths: the selection has an
// order to find that is not the atlases' order.
Scene<2>
SceneOfUnequalAtlases()
{
  const itk::Size<2>        size{ { 40, 40 } };
  const std::vector<double> texture = { 3.0, 0.1, 4.0, 0.2, 2.5, 0.15 };
  Scene<2>                  scene;
  scene.target = MakeImage<2>(size, Texture<2>);
  for (size_t a = 0; a < texture.size(); ++a)
  {
    const itk::Offset<2> s = MakeOffset<2>({ static_cast<long>(a % 3) - 1, static_cast<long>(a % 2) });
    scene.atlases.push_back(MakeImage<2>(
      size, [&](const itk::Index<2> & i) { return Texture<2>(i + s) + texture[a] * Noise<2>(i, 40 + a); }));
    scene.labels.push_back(MakeShifted<2>(size, s, RegionExampleLabel));
  }
  return scene;
}

// The positions of the atlases that the run's selection listing marks as kept, with the listing's line count.
std::vector<size_t>
KeptAtlases(const std::string & stdoutText, size_t & listed)
{
  std::vector<size_t> kept;
  listed = 0;
  std::istringstream stream(stdoutText.substr(stdoutText.find("Atlas selection: 3 of 6 atlases kept")));
  std::string        line;
  std::getline(stream, line);
  while (std::getline(stream, line) && line.find(" | ") != std::string::npos)
  {
    ++listed;
    if (line.size() > 5 && line.compare(line.size() - 5, 5, " kept") == 0)
    {
      kept.push_back(std::stoul(line));
    }
  }
  return kept;
}

std::vector<float>
Voxels(const std::string & filename)
{
  const ImagePointer<2> image = ReadImage<2>(filename);
  const float *         begin = image->GetBufferPointer();
  return std::vector<float>(begin, begin + image->GetBufferedRegion().GetNumberOfPixels());
}

} // namespace

// Keeping three of six atlases gives, byte for byte, the outputs of a run given only those three, and an atlas
// weight image for each of them alone, under its position in the whole list.
TEST(FusionRun, SelectionFusesWhatARunOfTheKeptAtlasesAloneFuses)
{
  ScratchDirectory                 dir;
  const SceneFiles                 files = WriteScene<2>(SceneOfUnequalAtlases(), dir, ".nii.gz");
  const std::set<std::string>      inputs = dir.Entries();
  const grenvo_test::ProcessResult selected = RunGrenvo(FusionArguments(
    2, files, dir / "selected.nii.gz", { "-sel", "3", "-p", dir / "sp%d.nii.gz", "-aw", dir / "sw%d.nii.gz" }));
  ASSERT_TRUE(selected.ExitedWith(0)) << grenvo_test::RunReport(selected);
  size_t                    listed = 0;
  const std::vector<size_t> kept = KeptAtlases(selected.stdoutText, listed);
  EXPECT_EQ(listed, 6u) << selected.stdoutText;
  // The atlases of least texture of their own.
  ASSERT_EQ(kept, (std::vector<size_t>{ 1, 3, 5 })) << selected.stdoutText;

  SceneFiles alone = files;
  alone.atlases.clear();
  alone.labels.clear();
  for (const size_t a : kept)
  {
    alone.atlases.push_back(files.atlases[a]);
    alone.labels.push_back(files.labels[a]);
  }
  const grenvo_test::ProcessResult only = RunGrenvo(
    FusionArguments(2, alone, dir / "alone.nii.gz", { "-p", dir / "ap%d.nii.gz", "-aw", dir / "aw%d.nii.gz" }));
  ASSERT_TRUE(only.ExitedWith(0)) << grenvo_test::RunReport(only);
  EXPECT_EQ(dir.Entries(),
            Union(inputs,
                  { "selected.nii.gz",
                    "sp-1.nii.gz",
                    "sp0.nii.gz",
                    "sp2.nii.gz",
                    "sp3.nii.gz",
                    "sw1.nii.gz",
                    "sw3.nii.gz",
                    "sw5.nii.gz",
                    "alone.nii.gz",
                    "ap-1.nii.gz",
                    "ap0.nii.gz",
                    "ap2.nii.gz",
                    "ap3.nii.gz",
                    "aw0.nii.gz",
                    "aw1.nii.gz",
                    "aw2.nii.gz" }));
  EXPECT_EQ(grenvo_test::ReadBytes(dir / "selected.nii.gz"), grenvo_test::ReadBytes(dir / "alone.nii.gz"));
  for (const char * label : { "-1", "0", "2", "3" })
  {
    EXPECT_EQ(grenvo_test::ReadBytes(dir / ("sp" + std::string(label) + ".nii.gz")),
              grenvo_test::ReadBytes(dir / ("ap" + std::string(label) + ".nii.gz")))
      << "posterior of label " << label;
  }
  for (size_t k = 0; k < kept.size(); ++k)
  {
    EXPECT_TRUE(grenvo_test::SameBits(Voxels(dir / ("sw" + std::to_string(kept[k]) + ".nii.gz")),
                                      Voxels(dir / ("aw" + std::to_string(k) + ".nii.gz"))))
      << "weights of atlas " << kept[k];
  }
}

// The fused intensities and the atlas weights on the target's grid and geometry, 0 outside the fused region: the
// weights of a voxel that some atlas labels sum to 1 (0 elsewhere), and atlases that are the target moved give back
// the target's intensities there.
TEST(FusionRun, FusedIntensitiesAndAtlasWeightsAreWrittenOnTheTargetsGrid)
{
  ScratchDirectory dir;
  const SceneFiles files = WriteScene<2>(MakeScene<2>(itk::Size<2>{ { 40, 40 } }, RegionExampleLabel), dir, ".nii.gz");
  const grenvo_test::ProcessResult process = RunGrenvo(FusionArguments(
    2, files, dir / "fused.nii.gz", { "-fi", dir / "intensities.nii.gz", "-aw", dir / "weight%02d.nii.gz" }));
  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);
  const ImagePointer<2>        target = ReadImage<2>(files.target);
  const itk::ImageRegion<2>    region = Shrunk<2>(target->GetLargestPossibleRegion(), itk::Size<2>::Filled(5));
  std::vector<ImagePointer<2>> weights;
  std::vector<ImagePointer<2>> labels;
  for (size_t a = 0; a < files.atlases.size(); ++a)
  {
    const std::string name = "weight0" + std::to_string(a) + ".nii.gz";
    weights.push_back(ReadImage<2>(dir / name));
    labels.push_back(ReadImage<2>(files.labels[a]));
    EXPECT_EQ(GeometryDifference<2>(weights.back(), target), "") << name;
  }
  const ImagePointer<2> intensities = ReadImage<2>(dir / "intensities.nii.gz");
  EXPECT_EQ(GeometryDifference<2>(intensities, target), "");
  size_t fused = 0;
  size_t far = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(target, target->GetLargestPossibleRegion());
       !it.IsAtEnd();
       ++it)
  {
    const itk::Index<2> i = it.GetIndex();
    double              sum = 0.0;
    bool                labelled = false;
    for (size_t a = 0; a < weights.size(); ++a)
    {
      EXPECT_TRUE(weights[a]->GetPixel(i) >= 0.0f && weights[a]->GetPixel(i) <= 1.0f) << i;
      sum += weights[a]->GetPixel(i);
      labelled = labelled || labels[a]->GetPixel(i) != 0.0f;
    }
    if (!region.IsInside(i))
    {
      EXPECT_EQ(sum, 0.0) << i;
      EXPECT_EQ(intensities->GetPixel(i), 0.0f) << i;
      continue;
    }
    EXPECT_NEAR(sum, labelled ? 1.0 : 0.0, 1e-5) << i;
    fused += labelled ? 1 : 0;
    far += labelled && std::abs(intensities->GetPixel(i) - it.Get()) > 0.3 ? 1 : 0;
  }
  EXPECT_GT(fused, region.GetNumberOfPixels() / 2);
  EXPECT_LT(far, fused / 20) << "fused intensities far from the target's";
}

// A second modality with its weight: the executable's fused labels, posterior maps and both modalities' fused
// intensities are those of the filter given the same files, and its intensities are not those of the first modality
// alone.
TEST(FusionRun, FurtherModalityIsFusedAsTheFilterFusesIt)
{
  ScratchDirectory                  dir;
  const itk::Size<2>                size{ { 36, 36 } };
  const SceneFiles                  files = WriteScene<2>(MakeScene<2>(size, ThreeLabels<2>), dir, ".nii.gz");
  const std::vector<itk::Offset<2>> shifts{ MakeOffset<2>({ 1, 0 }),
                                            MakeOffset<2>({ -1, 1 }),
                                            MakeOffset<2>({ 0, -1 }) };
  Words                             modality = { "-mg", dir / "t2.nii.gz" };
  WriteImage<2>(MakeImage<2>(size, Stripes<2>), modality.back());
  for (size_t a = 0; a < shifts.size(); ++a)
  {
    modality.push_back(dir / ("t2-atlas" + std::to_string(a) + ".nii.gz"));
    WriteImage<2>(MakeImage<2>(size,
                               [&](const itk::Index<2> & i)
                               { return Stripes<2>(i + shifts[a]) + 0.2 * Noise<2>(i, 60 + a); }),
                  modality.back());
  }
  Words options = modality;
  options.insert(options.end(),
                 { "-mw", "1x0.5", "-fi", dir / "intensities%d.nii.gz", "-p", dir / "posterior%d.nii.gz" });
  const grenvo_test::ProcessResult process = RunGrenvo(FusionArguments(2, files, dir / "fused.nii.gz", options));
  ASSERT_TRUE(process.ExitedWith(0)) << grenvo_test::RunReport(process);

  FusionSetup<2> setup;
  setup.target = ReadImage<2>(files.target);
  for (size_t a = 0; a < files.atlases.size(); ++a)
  {
    setup.atlases.push_back({ ReadImage<2>(files.atlases[a]), ReadImage<2>(files.labels[a]) });
  }
  setup.modalities.push_back({ ReadImage<2>(modality[1]), {} });
  for (size_t a = 0; a < shifts.size(); ++a)
  {
    setup.modalities.back().atlases.push_back(ReadImage<2>(modality[2 + a]));
  }
  setup.modalityWeights = { 1.0, 0.5 };
  setup.fusedIntensities = true;
  setup.patchRadius = itk::Size<2>::Filled(2);
  setup.searchRadius = itk::Size<2>::Filled(3);
  const FusionOutcome<2> reference = Fuse<2>(setup);
  FusionSetup<2>         firstSetup = setup;
  firstSetup.modalities.clear();
  firstSetup.modalityWeights.clear();
  const FusionOutcome<2> firstAlone = Fuse<2>(firstSetup);

  EXPECT_EQ(FusedImageDifference<2>(dir / "fused.nii.gz", files.target, reference), "");
  for (const int label : { 0, 1, 2 })
  {
    const std::string name = dir / ("posterior" + std::to_string(label) + ".nii.gz");
    EXPECT_EQ(WrittenImageDifference<2>(name,
                                        setup.target,
                                        reference.region,
                                        [&](const itk::Index<2> & i)
                                        { return PosteriorAt<2>(reference, static_cast<float>(label), i); }),
              "")
      << "posterior of label " << label;
  }
  ASSERT_EQ(reference.intensities.size(), 2u);
  for (size_t m = 0; m < 2; ++m)
  {
    EXPECT_EQ(WrittenImageDifference<2>(dir / ("intensities" + std::to_string(m) + ".nii.gz"),
                                        setup.target,
                                        reference.region,
                                        [&](const itk::Index<2> & i) { return reference.intensities[m]->GetPixel(i); }),
              "")
      << "fused intensities of modality " << m;
  }
  // The atlases all vote the same labels: the second modality shows in the weights, and so in the intensities.
  EXPECT_NE(WrittenImageDifference<2>(dir / "intensities0.nii.gz",
                                      setup.target,
                                      firstAlone.region,
                                      [&](const itk::Index<2> & i) { return firstAlone.intensities[0]->GetPixel(i); }),
            "")
    << "the second modality changed nothing";
}
