// The in-memory fusion: the same outputs as the executable writes for the same inputs, the kind of failure of inputs
// given in memory, and a raised cancel flag. (Refused input files are checked in process and through the executable
// by RobustnessTest.)

#include "CommandLine.h"
#include "FuseImages.h"
#include "FusionChecks.h"
#include "InputFiles.h"

#include "RunProcess.h"
#include "SameBits.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"
#include "TestScenes.h"

#include "VoteAccumulators.h"

#include "itkImage.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace
{

template <unsigned int D>
using ImageType = itk::Image<float, D>;
template <unsigned int D>
using ImagePointer = typename ImageType<D>::Pointer;
using grenvo::RunError;
using grenvo_test::ReadImage;
using grenvo_test::SameBits;
using grenvo_test::ScratchDirectory;
using Words = std::vector<std::string>;

// No test names this object: it is here for what its construction does, which happens at static
// initialisation, before the first test reads or writes an image.
const grenvo_test::ToolImageFormats imageFormats;

// The in-memory fusion's two calls with the command line's settings for `param`, and posterior maps when asked for.
template <unsigned int D>
grenvo::FusionResult<D>
FuseImages(const LFParam<D> &              param,
           const grenvo::FusionInputs<D> & inputs,
           bool                            posteriors,
           const std::atomic<bool> *       cancel = nullptr,
           const grenvo::FusionObservers & observers = {})
{
  grenvo::FusionSettings<D> settings = param.Settings();
  settings.posteriors = settings.posteriors || posteriors;
  const grenvo::FusionPlan<D> plan = grenvo::CheckFusion<D>(settings, inputs, observers.warnings);
  return grenvo::Fuse<D>(settings, inputs, plan, cancel, observers);
}

// Labels 1 and 2 in nested shells around a centre that `shift` moves along axis 0, label 3 in a slab at the far end
// of the last axis, 0 elsewhere.
template <unsigned int D>
float
LabelAt(const itk::Index<D> & index, const itk::Size<D> & size, double shift)
{
  // Squared distance from the centre, summed over the axes. Dividing the unsigned size by 2.0
  // makes the whole expression a double, so voxels before the centre give negative values instead
  // of wrapping. A positive shift moves the centre down axis 0: size 30 and shift 1.5 put it at
  // 13.5.
  double r2 = 0.0;
  for (unsigned int d = 0; d < D; ++d)
  {
    const double x = index[d] - size[d] / 2.0 + (d == 0 ? shift : 0.0);
    r2 += x * x;
  }
  const double r = std::sqrt(r2);
  // The slab is tested before the shells, so it wins where they overlap, and it ignores `shift`,
  // so target and atlases agree on it. With 30 voxels it covers indices 22 to 29. The cast keeps
  // the subtraction signed: a last axis shorter than 8 gives a negative bound, not a huge one.
  if (index[D - 1] >= static_cast<itk::IndexValueType>(size[D - 1]) - 8)
  {
    return 3.0f;
  }
  // Both radii come from axis 0 alone, so the shells stay round on images of unequal sides. With
  // size[0] = 40, label 2 reaches to r < 5.71 and label 1 to r < 10.
  return r < size[0] / 7.0 ? 2.0f : (r < size[0] / 4.0 ? 1.0f : 0.0f);
}

// A target and `count` atlases shifted about it, with a spacing and origin of their own.
template <unsigned int D>
grenvo_test::Scene<D>
MakeScene(const itk::Size<D> & size, unsigned int count)
{
  typename ImageType<D>::SpacingType spacing;
  typename ImageType<D>::PointType   origin;
  for (unsigned int d = 0; d < D; ++d)
  {
    // Gives spacing 0.75, 1, 1.25 and origin 3, 1, -1. These values are exact in single precision,
    // so a NIfTI header stores them without rounding.
    spacing[d] = 0.75 + 0.25 * d;
    origin[d] = 3.0 - 2.0 * d;
  }
  // Returns a function of the index for one image. The inner lambda copies `shift` and `phase`,
  // which end with the outer call, and refers to `size`, which outlives every MakeImage call here.
  auto intensity = [&size](double shift, double phase)
  {
    return [&size, shift, phase](const itk::Index<D> & index)
    {
      // A label edge is a step of 30. Only that term moves with `shift`, and only the ripple
      // changes with `phase`; the last two terms are the same in target and atlases. An atlas is
      // therefore not simply the target moved sideways.
      return 30.0f * LabelAt<D>(index, size, shift) + 4.0f * std::sin(0.8 * index[0] + phase) + 0.3f * index[D - 1] +
             0.05f * index[1] * index[0];
    };
  };
  grenvo_test::Scene<D> scene;
  scene.target = grenvo_test::MakeImage<D>(size, intensity(0.0, 0.0), spacing);
  scene.target->SetOrigin(origin);
  for (unsigned int a = 0; a < count; ++a)
  {
    // Gives about 0.58, 1.29, -0.92 and -1.06 for the first four atlases: fractions of a voxel to
    // either side. The label image takes the same shift as its atlas, so the two stay aligned.
    const double shift = 1.5 * std::sin(1.7 * a + 0.4);
    scene.atlases.push_back(grenvo_test::MakeImage<D>(size, intensity(shift, 0.3 * a), spacing));
    scene.labels.push_back(grenvo_test::MakeImage<D>(
      size, [&size, shift](const itk::Index<D> & index) { return LabelAt<D>(index, size, shift); }, spacing));
    // The origin must match the target's on every image. An atlas with another one draws a
    // geometry warning, and the tests that compare warnings or standard error as a whole would
    // fail.
    scene.atlases.back()->SetOrigin(origin);
    scene.labels.back()->SetOrigin(origin);
  }
  return scene;
}

// The scene as the command line has it: read back from the files it was written to, named by them.
template <unsigned int D>
grenvo::FusionInputs<D>
ReadInputs(const grenvo_test::SceneFiles & files)
{
  grenvo::FusionInputs<D> inputs;
  inputs.target = ReadImage<D>(files.target);
  // Error messages quote these names. The executable knows the images by their paths, so the same
  // paths are needed here for the two messages to be equal.
  inputs.targetName = files.target;
  for (const std::string & atlas : files.atlases)
  {
    inputs.atlases.push_back(ReadImage<D>(atlas));
  }
  // Looped separately from the atlases, because the refusal test passes lists of unequal length.
  for (const std::string & labels : files.labels)
  {
    inputs.labels.push_back(ReadImage<D>(labels));
  }
  inputs.atlasNames = files.atlases;
  inputs.labelNames = files.labels;
  return inputs;
}

grenvo_test::ProcessResult
RunExecutable(const Words & arguments, const ScratchDirectory & folder)
{
  grenvo_test::ProcessOptions options;
  options.workingDirectory = folder.Path().string();
  options.timeoutSeconds = 120;
  return grenvo_test::RunGrenvo(arguments, options);
}

// The executable on the scene's files with posterior maps, against FuseImages on the images read from them: the
// fused image and every posterior map hold the same pixels and, written alike, make the same file bytes.
template <unsigned int D>
void
ExpectSameOutputsAsTheExecutable(const itk::Size<D> & size, const Words & options, const LFParam<D> & param)
{
  ScratchDirectory              folder;
  const grenvo_test::SceneFiles files = grenvo_test::WriteScene<D>(MakeScene<D>(size, 4), folder, ".nii");
  Words                         arguments = options;
  arguments.insert(arguments.end(), { "-p", folder / "run%d.nii" });
  const grenvo_test::ProcessResult run =
    RunExecutable(grenvo_test::FusionArguments(D, files, folder / "run.nii", arguments), folder);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Describe() << "\n" << run.stderrText;

  const grenvo::FusionInputs<D> inputs = ReadInputs<D>(files);
  const std::vector<float>      targetBefore = grenvo_test::Voxels(inputs.target);
  std::ostringstream            log;
  grenvo::FusionObservers       observers;
  observers.log = &log;
  const grenvo::FusionResult<D> result = FuseImages<D>(param, inputs, true, nullptr, observers);
  EXPECT_TRUE(SameBits(grenvo_test::Voxels(inputs.target), targetBefore)) << "the target was changed";
  EXPECT_NE(log.str().find("Output Requested Region: "), std::string::npos) << log.str();

  ASSERT_TRUE(result.fused);
  EXPECT_EQ(result.fused->GetBufferedRegion(), inputs.target->GetBufferedRegion());
  EXPECT_EQ(result.fused->GetSpacing(), inputs.target->GetSpacing());
  EXPECT_EQ(result.fused->GetOrigin(), inputs.target->GetOrigin());
  EXPECT_TRUE(SameBits(grenvo_test::Voxels(result.fused), grenvo_test::Voxels(ReadImage<D>(folder / "run.nii"))));
  grenvo_test::WriteImage<D>(result.fused, folder / "api.nii");
  EXPECT_EQ(grenvo_test::ReadBytes(folder / "api.nii"), grenvo_test::ReadBytes(folder / "run.nii"));

  std::vector<float> labels;
  for (const auto & [label, posterior] : result.posteriors)
  {
    SCOPED_TRACE("posterior map of label " + std::to_string(label));
    labels.push_back(label);
    const std::string written = folder / ("run" + std::to_string(static_cast<int>(label)) + ".nii");
    EXPECT_TRUE(SameBits(grenvo_test::Voxels(posterior), grenvo_test::Voxels(ReadImage<D>(written))));
    const std::string mine = folder / ("api" + std::to_string(static_cast<int>(label)) + ".nii");
    grenvo_test::WriteImage<D>(posterior, mine);
    EXPECT_EQ(grenvo_test::ReadBytes(mine), grenvo_test::ReadBytes(written));
  }
  EXPECT_EQ(labels, (std::vector<float>{ 0.0f, 1.0f, 2.0f, 3.0f }));

  // One thread and several give the same bytes.
  LFParam<D> oneThread = param;
  oneThread.threads = 1;
  const grenvo::FusionResult<D> alone = FuseImages<D>(oneThread, inputs, false);
  EXPECT_TRUE(SameBits(grenvo_test::Voxels(alone.fused), grenvo_test::Voxels(result.fused)));
  EXPECT_TRUE(alone.posteriors.empty());
}

TEST(FuseImages, SameOutputsAsTheExecutable2D)
{
  // Has to say the same as the option words below. The second number of "[3,2]" is not set here
  // and is left to LFParam's default.
  LFParam<2> param;
  param.r_patch.Fill(1);
  param.r_search.Fill(2);
  param.K = 3;
  param.threads = 3;
  ExpectSameOutputsAsTheExecutable<2>(
    itk::Size<2>{ { 40, 36 } }, { "-rp", "1", "-rs", "2", "-m", "[3,2]", "-j", "3" }, param);
}

TEST(FuseImages, SameOutputsAsTheExecutable3D)
{
  // Only the radii are given on either side, so this also compares the command line's remaining
  // defaults with those of LFParam<3>.
  LFParam<3> param;
  param.r_patch.Fill(1);
  param.r_search.Fill(1);
  ExpectSameOutputsAsTheExecutable<3>(itk::Size<3>{ { 18, 16, 20 } }, { "-rp", "1", "-rs", "1" }, param);
}

// Label files are read as byte codes where bytes can hold them, and as floats where not (more than 256 values, -0):
// the plan and every output are those of the same files read as floats.
TEST(FuseImages, LabelFilesReadAsCodesFuseAsTheirFloats)
{
  constexpr unsigned int D = 3;
  const itk::Size<D>     size{ { 24, 22, 20 } };
  grenvo_test::Scene<D>  scene = MakeScene<D>(size, 4);
  const auto             labelAt = [&scene](size_t a)
  { return [&scene, a](const itk::Index<D> & i) { return scene.labels[a]->GetPixel(i); }; };
  // Atlas 2 has 528 values in its first slice, atlas 3 -0 for its background.
  scene.labels[2] = grenvo_test::MakeImage<D>(
    size, [&](const itk::Index<D> & i) { return i[2] == 0 ? 10.0f + i[0] + 24.0f * i[1] : labelAt(2)(i); });
  scene.labels[3] = grenvo_test::MakeImage<D>(
    size, [&](const itk::Index<D> & i) { return labelAt(3)(i) == 0.0f ? -0.0f : labelAt(3)(i); });
  for (size_t a : { size_t{ 2 }, size_t{ 3 } })
  {
    scene.labels[a]->CopyInformation(scene.atlases[a]);
  }
  ScratchDirectory              folder;
  const grenvo_test::SceneFiles written = grenvo_test::WriteScene<D>(scene, folder, ".nii.gz");
  grenvo::FusionFiles           files;
  files.target = written.target;
  files.atlases = written.atlases;
  files.labels = written.labels;
  std::ostringstream            warnings;
  const grenvo::FusionInputs<D> floats = grenvo::ReadInputFiles<D>(files, 2, warnings);
  const grenvo::FusionInputs<D> coded = grenvo::ReadInputFiles<D>(files, 2, warnings, nullptr, true);
  for (size_t a = 0; a < 4; ++a)
  {
    EXPECT_FALSE(floats.IsCoded(a));
    EXPECT_EQ(coded.IsCoded(a), a < 2) << "atlas " << a;
    EXPECT_EQ(coded.labels[a].IsNull(), a < 2) << "atlas " << a;
  }

  LFParam<D> param;
  param.threads = 2;
  grenvo::FusionSettings<D> settings = param.Settings();
  settings.posteriors = true;
  settings.confidence = true;
  const grenvo::FusionPlan<D> plan = grenvo::CheckFusion<D>(settings, floats);
  const grenvo::FusionPlan<D> codedPlan = grenvo::CheckFusion<D>(settings, coded);
  EXPECT_TRUE(SameBits(codedPlan.labels, plan.labels));
  EXPECT_EQ(codedPlan.labelBoxes, plan.labelBoxes);
  EXPECT_EQ(codedPlan.fusedRegion, plan.fusedRegion);
  EXPECT_EQ(codedPlan.labelNotes, plan.labelNotes);
  const grenvo::FusionResult<D> expected = grenvo::Fuse<D>(settings, floats, plan);
  const grenvo::FusionResult<D> result = grenvo::Fuse<D>(settings, coded, codedPlan);
  EXPECT_TRUE(SameBits(grenvo_test::Voxels(result.fused), grenvo_test::Voxels(expected.fused)));
  EXPECT_TRUE(SameBits(grenvo_test::Voxels(result.confidence), grenvo_test::Voxels(expected.confidence)));
  ASSERT_EQ(result.posteriors.size(), expected.posteriors.size());
  for (const auto & [label, posterior] : expected.posteriors)
  {
    EXPECT_TRUE(SameBits(grenvo_test::Voxels(result.posteriors.at(label)), grenvo_test::Voxels(posterior)))
      << "posterior map of label " << label;
  }
}

TEST(FuseImages, MissingImageIsAParameterError)
{
  grenvo_test::Scene<2>   scene = MakeScene<2>(itk::Size<2>{ { 24, 24 } }, 2);
  grenvo::FusionInputs<2> inputs;
  inputs.target = scene.target;
  inputs.atlases = scene.atlases;
  inputs.labels = { scene.labels[0], nullptr };
  try
  {
    FuseImages<2>(LFParam<2>(), inputs, false);
    ADD_FAILURE() << "FuseImages took a missing label image";
  }
  catch (const RunError & e)
  {
    EXPECT_EQ(e.GetKind(), RunError::Kind::Parameters);
    EXPECT_EQ(std::string(e.what()), "Image 'label image 1' is missing");
  }
}

// Without atlases nothing votes: refused as the command line refuses it.
TEST(FuseImages, NoAtlasIsAParameterError)
{
  grenvo::FusionInputs<2> inputs;
  inputs.target = MakeScene<2>(itk::Size<2>{ { 24, 24 } }, 1).target;
  try
  {
    FuseImages<2>(LFParam<2>(), inputs, true);
    ADD_FAILURE() << "FuseImages fused without atlases";
  }
  catch (const RunError & e)
  {
    EXPECT_EQ(e.GetKind(), RunError::Kind::Parameters);
    EXPECT_EQ(std::string(e.what()), "no atlas images given (-g)");
  }
}

// The check says what the fusion will make (the labels, the regions) and warns of the geometry; the observers see
// the progress of the fusion.
// A caller told that the fusion needs the atlases no more may free them at once (the fusion holds none of them by
// then): every result is the same as that of a run that keeps them, posterior maps, confidence, fused intensities
// and atlas weights included.
TEST(FuseImages, TheAtlasesMayGoOnceTheFusionSaysItNeedsThemNoMore)
{
  constexpr unsigned int        D = 3;
  ScratchDirectory              folder;
  const grenvo_test::SceneFiles written =
    grenvo_test::WriteScene<D>(MakeScene<D>(itk::Size<D>{ { 22, 20, 18 } }, 3), folder, ".nii.gz");
  grenvo::FusionFiles files;
  files.target = written.target;
  files.atlases = written.atlases;
  files.labels = written.labels;
  std::ostringstream        warnings;
  grenvo::FusionInputs<D>   inputs = grenvo::ReadInputFiles<D>(files, 2, warnings, nullptr, true);
  grenvo::FusionSettings<D> settings;
  settings.threads = 2;
  settings.posteriors = true;
  settings.confidence = true;
  settings.intensities = true;
  settings.atlasWeights = true;
  const grenvo::FusionPlan<D>   plan = grenvo::CheckFusion<D>(settings, inputs);
  const grenvo::FusionResult<D> kept = grenvo::Fuse<D>(settings, inputs, plan);

  size_t                  calls = 0;
  grenvo::FusionObservers observers;
  observers.atlasesDone = [&]()
  {
    ++calls;
    for (size_t i = 0; i < inputs.atlases.size(); ++i)
    {
      ASSERT_TRUE(inputs.IsCoded(i));
      const std::vector<const itk::LightObject *> images = { inputs.atlases[i].GetPointer(),
                                                             inputs.codedLabels[i].codes.GetPointer() };
      for (const itk::LightObject * image : images)
      {
        EXPECT_EQ(image->GetReferenceCount(), 1) << "atlas " << i << " is still held";
      }
      inputs.atlases[i] = nullptr;
      inputs.codedLabels[i].codes = nullptr;
    }
  };
  const grenvo::FusionResult<D> freed = grenvo::Fuse<D>(settings, inputs, plan, nullptr, observers);
  EXPECT_EQ(calls, 1u);
  auto same = [](const ImagePointer<D> & a, const ImagePointer<D> & b)
  { return a && b && SameBits(grenvo_test::Voxels(a), grenvo_test::Voxels(b)); };
  EXPECT_TRUE(same(freed.fused, kept.fused));
  EXPECT_TRUE(same(freed.confidence, kept.confidence));
  ASSERT_EQ(freed.posteriors.size(), kept.posteriors.size());
  for (const auto & [label, posterior] : kept.posteriors)
  {
    EXPECT_TRUE(same(freed.posteriors.at(label), posterior)) << "posterior map of label " << label;
  }
  ASSERT_EQ(freed.intensities.size(), 1u);
  EXPECT_TRUE(same(freed.intensities[0], kept.intensities[0]));
  ASSERT_EQ(freed.atlasWeights.size(), kept.atlasWeights.size());
  for (size_t i = 0; i < kept.atlasWeights.size(); ++i)
  {
    EXPECT_TRUE(same(freed.atlasWeights[i], kept.atlasWeights[i])) << "weights of atlas " << i;
  }
}

TEST(FuseImages, CheckSaysWhatWillBeMadeAndObserversSeeTheRun)
{
  grenvo_test::Scene<2>              scene = MakeScene<2>(itk::Size<2>{ { 32, 28 } }, 3);
  typename ImageType<2>::SpacingType other = scene.atlases[2]->GetSpacing();
  other[1] *= 2.0;
  scene.atlases[2]->SetSpacing(other);
  grenvo::FusionInputs<2> inputs;
  inputs.target = scene.target;
  inputs.atlases = scene.atlases;
  inputs.labels = scene.labels;
  inputs.atlasNames = { "a0", "a1", "a2" };

  std::ostringstream        warnings;
  float                     lastFraction = -1.0f;
  size_t                    voxels = 0;
  grenvo::FusionSettings<2> settings;
  settings.threads = 1;
  settings.posteriors = true;
  const grenvo::FusionPlan<2> plan = grenvo::CheckFusion<2>(settings, inputs, &warnings);
  EXPECT_EQ(plan.labels, (std::vector<float>{ 0.0f, 1.0f, 2.0f, 3.0f }));
  EXPECT_EQ(plan.posteriorMaps, 4u);
  EXPECT_EQ(plan.outputRegion, scene.target->GetLargestPossibleRegion());
  EXPECT_EQ(plan.fusedRegion.GetNumberOfPixels(), size_t{ (32 - 10) * (28 - 10) });
  EXPECT_EQ(plan.threads, 1u);
  EXPECT_EQ(warnings.str(),
            "Warning: image 'a2' has another spacing, origin or direction than the target 'target'; it is used on the "
            "target's voxel grid\n");

  warnings.str("");
  grenvo::FusionObservers observers;
  observers.warnings = &warnings;
  observers.progress = [&](float fraction, size_t regionVoxels)
  {
    lastFraction = fraction;
    voxels = regionVoxels;
  };
  const grenvo::FusionResult<2> result = grenvo::Fuse<2>(settings, inputs, plan, nullptr, observers);
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(lastFraction, 1.0f);
  EXPECT_EQ(voxels, plan.fusedRegion.GetNumberOfPixels());
  EXPECT_TRUE(result.fused);
  EXPECT_EQ(result.fusedRegion, plan.fusedRegion);
  EXPECT_EQ(result.posteriors.size(), plan.posteriorMaps);
}

// Label images that look like intensity images are named, each on its own warning line, when the run can go on.
TEST(FuseImages, LabelImagesWithManyOrFractionalValuesAreNamed)
{
  const itk::Size<2>    size{ { 40, 40 } };
  grenvo_test::Scene<2> scene = MakeScene<2>(size, 3);
  scene.labels[1] = grenvo_test::MakeImage<2>(
    size, [](const itk::Index<2> & index) { return 0.5f + static_cast<float>(index[0] % 5); });
  scene.labels[2] = grenvo_test::MakeImage<2>(
    size, [](const itk::Index<2> & index) { return static_cast<float>(index[0] + 40 * index[1]); });
  for (const ImagePointer<2> & labels : { scene.labels[1], scene.labels[2] })
  {
    labels->CopyInformation(scene.target);
  }
  grenvo::FusionInputs<2> inputs;
  inputs.target = scene.target;
  inputs.atlases = scene.atlases;
  inputs.labels = scene.labels;
  inputs.labelNames = { "l0", "l1", "l2" };
  std::ostringstream      warnings;
  grenvo::FusionObservers observers;
  observers.warnings = &warnings;
  const grenvo::FusionResult<2> result = FuseImages<2>(LFParam<2>(), inputs, true, nullptr, observers);
  EXPECT_TRUE(result.fused);
  EXPECT_EQ(warnings.str(),
            "Warning: label image 'l1' has values that are not whole numbers (0.5): is it an intensity image? check "
            "the order of -g and -l\n"
            "Warning: label image 'l2' has 1600 distinct values: is it an intensity image? check the order of -g and "
            "-l\n");

  // A refusal of the caller's, after the check, says it on its own line instead; the check itself warns of nothing.
  warnings.str("");
  const grenvo::FusionPlan<2> plan = grenvo::CheckFusion<2>(grenvo::FusionSettings<2>(), inputs, &warnings);
  const RunError              refusal =
    grenvo::WithLabelNote<2>(plan, RunError(RunError::Kind::Data, "no format holds these labels"));
  EXPECT_EQ(refusal.GetKind(), RunError::Kind::Data);
  EXPECT_EQ(std::string(refusal.what()),
            "no format holds these labels; label image 'l1' has values that are not whole numbers (0.5): is it an "
            "intensity image? check the order of -g and -l");
  EXPECT_EQ(warnings.str(), "");
}

// An intensity image of a million voxels taken for labels: a posterior map on the target's grid for each of its
// million values would take terabytes. The fusion is refused before any of it is allocated, with the reason.
TEST(FuseImages, AFusionThatCannotFitInMemoryIsRefusedFirst)
{
  const itk::Size<3> size{ { 100, 100, 100 } };
  auto               distinct = [](const itk::Index<3> & index)
  { return static_cast<float>(index[0] + 100 * index[1] + 10000 * index[2]); };
  grenvo::FusionInputs<3> inputs;
  inputs.target = grenvo_test::MakeImage<3>(size, distinct);
  inputs.atlases = { inputs.target };
  inputs.labels = { grenvo_test::MakeImage<3>(size, distinct) };
  grenvo::FusionSettings<3> settings;
  settings.posteriors = true;
  try
  {
    grenvo::CheckFusion<3>(settings, inputs);
    ADD_FAILURE() << "a fusion of terabytes was not refused";
  }
  catch (const RunError & e)
  {
    const std::string message = e.what();
    EXPECT_EQ(e.GetKind(), RunError::Kind::Memory);
    EXPECT_EQ(message.rfind("Not enough memory: the fusion needs about ", 0), 0u) << message;
    EXPECT_NE(message.find(" TB (the posterior maps of 1000000 labels), the machine has "), std::string::npos)
      << message;
    const std::string note =
      " available; label image 'label image 0' has 1000000 distinct values: is it an intensity image? check the "
      "order of -g and -l";
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), note.size())), note) << message;
  }
}

TEST(FuseImages, MemoryProblemSaysWhatIsNeededAndWhatIsLeft)
{
  EXPECT_EQ(grenvo::MemoryProblem(25.3e9, "the votes of 3 labels", 8.04e9, ""),
            "Not enough memory: the fusion needs about 25.3 GB (the votes of 3 labels), the machine has 8.0 GB "
            "available");
  EXPECT_EQ(grenvo::MemoryProblem(2e12, "the posterior maps of 9 labels", 1.5e9, "label image 'x' is odd"),
            "Not enough memory: the fusion needs about 2.0 TB (the posterior maps of 9 labels), the machine has 1.5 GB "
            "available; label image 'x' is odd");
  // It fits, or nobody knows what is left.
  EXPECT_EQ(grenvo::MemoryProblem(8e9, "the votes of 3 labels", 8e9, "note"), "");
  EXPECT_EQ(grenvo::MemoryProblem(8e9, "the votes of 3 labels", 0.0, "note"), "");

  const std::vector<std::pair<double, std::string>> sizes = {
    { 0.0, "0 bytes" },     { 999.0, "999 bytes" }, { 1000.0, "1.0 kB" }, { 812.4e3, "812.4 kB" },
    { 999.96e3, "1.0 MB" }, { 3.25e9, "3.2 GB" },   { 4.0e12, "4.0 TB" }, { 7e18, "7000.0 PB" },
  };
  for (const auto & [bytes, text] : sizes)
  {
    EXPECT_EQ(grenvo::ReadableBytes(bytes), text) << bytes;
  }
  // The machine this runs on has some memory, and tells.
  EXPECT_GT(grenvo::AvailableMemory(), 1e6);
}

// A flag raised before the run, or by the first progress report while the workers fuse, ends it with a Cancelled
// error and no result.
TEST(FuseImages, CancelFlagStopsTheRun)
{
  const grenvo_test::Scene<3> scene = MakeScene<3>(itk::Size<3>{ { 30, 30, 40 } }, 4);
  grenvo::FusionInputs<3>     inputs;
  inputs.target = scene.target;
  inputs.atlases = scene.atlases;
  inputs.labels = scene.labels;
  for (const bool raisedBefore : { true, false })
  {
    SCOPED_TRACE(raisedBefore ? "raised before the run" : "raised during the fusion");
    std::atomic<bool>       cancel{ raisedBefore };
    float                   reportedAtCancel = -1.0f;
    grenvo::FusionObservers observers;
    observers.progress = [&](float fraction, size_t)
    {
      if (!cancel)
      {
        reportedAtCancel = fraction;
        cancel = true;
      }
    };
    bool returned = false;
    try
    {
      const grenvo::FusionResult<3> result = FuseImages<3>(LFParam<3>(), inputs, true, &cancel, observers);
      returned = true;
    }
    catch (const RunError & e)
    {
      EXPECT_EQ(e.GetKind(), RunError::Kind::Cancelled);
      EXPECT_EQ(std::string(e.what()), "Fusion cancelled");
    }
    EXPECT_FALSE(returned) << "a cancelled fusion returned a result";
    if (!raisedBefore)
    {
      EXPECT_GE(reportedAtCancel, 0.0f);
      EXPECT_LT(reportedAtCancel, 1.0f) << "the first progress report came only at the end";
    }
  }
}

TEST(Confidence, IsTheWinnersVoteLessTheRunnerUpsAsAShareOfAllVotes)
{
  struct Case
  {
    std::vector<double> votes;
    float               winner;
    float               margin;
  };
  const std::vector<float> labels = { 0.0f, 1.0f, 4.0f };
  const Case               cases[] = {
                  { { 0.0, 3.0, 0.0 }, 1.0f, 1.0f },   // one label has every vote
                  { { 1.0, 3.0, 0.0 }, 1.0f, 0.5f },   // (3 - 1) / 4
                  { { 2.0, 2.0, 0.0 }, 0.0f, 0.0f },   // a tie goes to the smaller label, and is no margin
                  { { 1.0, 1.0, 2.0 }, 4.0f, 0.25f },  // the runner-up, not the sum of the others
                  { { 3.0, 1.0, 4.0 }, 4.0f, 0.125f }, // the runner-up before the winner
                  { { 0.0, 0.0, 0.0 }, 0.0f, 1.0f },   // no vote: nothing to doubt
  };
  for (const Case & c : cases)
  {
    float       margin = -1.0f;
    const auto  voteAt = [&c](size_t l) { return c.votes[l]; };
    const float winner = grenvo::WinningLabel(labels, voteAt, margin);
    EXPECT_EQ(winner, c.winner) << c.votes[0] << " " << c.votes[1] << " " << c.votes[2];
    EXPECT_EQ(winner, grenvo::WinningLabel(labels, voteAt)) << "the same winner as without the margin";
    EXPECT_FLOAT_EQ(margin, c.margin) << c.votes[0] << " " << c.votes[1] << " " << c.votes[2];
  }
}

// The confidence map against the posterior maps of the same run: the largest posterior less the second largest, in
// the fused region; 0 outside it; the same with or without posterior maps kept; the fused labels unchanged by it.
template <unsigned int D>
void
ExpectConfidenceFromThePosteriors(const itk::Size<D> & size)
{
  const grenvo_test::Scene<D> scene = MakeScene<D>(size, 4);
  grenvo::FusionInputs<D>     inputs;
  inputs.target = scene.target;
  inputs.atlases = scene.atlases;
  inputs.labels = scene.labels;
  LFParam<D> param;
  param.r_patch.Fill(1);
  param.r_search.Fill(1);
  param.threads = 2;
  const grenvo::FusionResult<D> plain = FuseImages<D>(param, inputs, false);
  EXPECT_FALSE(plain.confidence) << "computed only when asked for";
  param.fnConfidence = "confidence.nii";
  const grenvo::FusionResult<D> withMaps = FuseImages<D>(param, inputs, true);
  const grenvo::FusionResult<D> sliding = FuseImages<D>(param, inputs, false);
  ASSERT_TRUE(withMaps.confidence);
  ASSERT_TRUE(sliding.confidence);
  EXPECT_TRUE(SameBits(grenvo_test::Voxels(plain.fused), grenvo_test::Voxels(withMaps.fused)));
  EXPECT_TRUE(SameBits(grenvo_test::Voxels(plain.fused), grenvo_test::Voxels(sliding.fused)));
  EXPECT_EQ(sliding.confidence->GetBufferedRegion(), inputs.target->GetBufferedRegion());

  const itk::ImageRegion<D> & fusedRegion = withMaps.fusedRegion;
  ASSERT_GT(fusedRegion.GetNumberOfPixels(), 0u);
  double sum = 0.0;
  size_t labelled = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<D>> it(sliding.confidence,
                                                               sliding.confidence->GetBufferedRegion());
       !it.IsAtEnd();
       ++it)
  {
    const itk::Index<D> & index = it.GetIndex();
    if (!fusedRegion.IsInside(index))
    {
      ASSERT_EQ(it.Get(), 0.0f) << index;
      continue;
    }
    std::vector<float> posteriors;
    for (const auto & entry : withMaps.posteriors)
    {
      posteriors.push_back(entry.second->GetPixel(index));
    }
    std::sort(posteriors.rbegin(), posteriors.rend());
    const float expected = posteriors[0] > 0.0f ? posteriors[0] - posteriors[1] : 1.0f;
    ASSERT_NEAR(it.Get(), expected, 1e-5) << index;
    ASSERT_NEAR(withMaps.confidence->GetPixel(index), it.Get(), 1e-6) << index;
    if (sliding.fused->GetPixel(index) != 0.0f)
    {
      sum += it.Get();
      ++labelled;
    }
  }
  ASSERT_GT(labelled, 0u);
  EXPECT_NEAR(sliding.meanConfidence, sum / static_cast<double>(labelled), 1e-9);
  EXPECT_NEAR(withMaps.meanConfidence, sliding.meanConfidence, 1e-6);

  // Half of the atlases calling label 1 what the others call 2, and 2 what they call 1, make the fusion unsure.
  for (size_t a = 2; a < inputs.labels.size(); ++a)
  {
    const ImageType<D> * labels = inputs.labels[a];
    inputs.labels[a] = grenvo_test::MakeImage<D>(
      size,
      [labels](const itk::Index<D> & index)
      {
        const float label = labels->GetPixel(index);
        return label == 1.0f ? 2.0f : (label == 2.0f ? 1.0f : label);
      },
      labels->GetSpacing());
    inputs.labels[a]->SetOrigin(labels->GetOrigin());
  }
  const grenvo::FusionResult<D> disagreeing = FuseImages<D>(param, inputs, false);
  EXPECT_LT(disagreeing.meanConfidence, sliding.meanConfidence - 0.05);
}

TEST(Confidence, IsTheMarginOfThePosteriors2D) { ExpectConfidenceFromThePosteriors<2>(itk::Size<2>{ { 40, 36 } }); }

TEST(Confidence, IsTheMarginOfThePosteriors3D) { ExpectConfidenceFromThePosteriors<3>(itk::Size<3>{ { 18, 16, 20 } }); }

} // namespace

// The selection's score: each atlas's normalised cross-correlation with the target over the region, inside the mask
// when there is one, whatever the atlas's scale and offset; 0 for an atlas without variation there.
TEST(AtlasSelection, ScoreIsTheCorrelationOverTheRegionInsideTheMask)
{
  const itk::Size<2>        size{ { 12, 10 } };
  const itk::ImageRegion<2> region({ { 2, 1 } }, { { 8, 7 } });
  auto                      image = [&](const std::function<double(const itk::Index<2> &)> & value)
  { return grenvo_test::MakeImage<2>(size, value); };
  auto                    target = [](const itk::Index<2> & i) { return std::sin(0.7 * i[0]) + 0.1 * i[1] * i[1]; };
  grenvo::FusionInputs<2> inputs;
  inputs.target = image(target);
  inputs.atlases = {
    image([&](const itk::Index<2> & i) { return 3.0 * target(i) + 5.0; }),
    image([&](const itk::Index<2> & i) { return -0.5 * target(i); }),
    image([](const itk::Index<2> &) { return 4.0; }),
    // Outside the region the atlas is anything at all.
    image([&](const itk::Index<2> & i) { return region.IsInside(i) ? target(i) : 1e6 * i[0]; }),
    // Inside the mask (the left half) the target; in the right half its negative.
    image([&](const itk::Index<2> & i) { return i[0] < 6 ? target(i) : -target(i); }),
  };
  const std::vector<double> scores = grenvo::AtlasScores<2>(inputs, region, 2);
  ASSERT_EQ(scores.size(), 5u);
  EXPECT_NEAR(scores[0], 1.0, 1e-12);
  EXPECT_NEAR(scores[1], -1.0, 1e-12);
  EXPECT_EQ(scores[2], 0.0);
  EXPECT_NEAR(scores[3], 1.0, 1e-12);
  EXPECT_LT(scores[4], 0.9);
  inputs.mask = image([](const itk::Index<2> & i) { return i[0] < 6 ? 1.0 : 0.0; });
  EXPECT_NEAR(grenvo::AtlasScores<2>(inputs, region, 2)[4], 1.0, 1e-12);
}

// The atlases kept: the best scores, of equal scores the earlier atlas, not-a-number the worst; in ascending order.
TEST(AtlasSelection, KeepsTheBestScoresAndOfEqualOnesTheEarlier)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    std::vector<double> scores;
    size_t              count;
    std::vector<size_t> kept;
  };
  const std::vector<Case> cases = {
    { { 0.2, 0.9, 0.5, 0.7 }, 2, { 1, 3 } },
    { { 0.5, 0.5, 0.5, 0.5 }, 2, { 0, 1 } },
    { { 0.1, 0.8, 0.8, 0.8 }, 2, { 1, 2 } },
    { { nan, -0.3, 0.0, nan }, 2, { 1, 2 } },
    { { nan, -0.3, 0.0, nan }, 3, { 0, 1, 2 } },
    { { -1.0, -0.9 }, 1, { 1 } },
    { { 0.3, 0.1 }, 5, { 0, 1 } },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(grenvo::BestAtlases(c.scores, c.count), c.kept) << c.count << " of " << c.scores.size();
  }
}

// With a selection the plan names the kept atlases and every atlas's score, the labels and their boxes are those of
// the kept atlases alone, and a selection of every atlas is none, with a warning.
TEST(AtlasSelection, PlanHoldsTheKeptAtlasesAndTheirLabelsAlone)
{
  const itk::Size<2>      size{ { 24, 24 } };
  auto                    target = [](const itk::Index<2> & i) { return std::sin(0.5 * i[0]) * std::cos(0.3 * i[1]); };
  auto                    labels = [](const itk::Index<2> & i) { return i[0] > 8 && i[0] < 16 ? 1.0 : 0.0; };
  grenvo::FusionInputs<2> inputs;
  inputs.target = grenvo_test::MakeImage<2>(size, target);
  // Atlas 1 is the target itself; atlas 0, less like it, has a label of its own (7) that the selection drops.
  inputs.atlases = { grenvo_test::MakeImage<2>(
                       size, [&](const itk::Index<2> & i) { return target(i) + 0.5 * std::sin(1.7 * i[1]); }),
                     inputs.target };
  inputs.labels = { grenvo_test::MakeImage<2>(size, labels), grenvo_test::MakeImage<2>(size, labels) };
  inputs.labels[0]->SetPixel({ { 12, 12 } }, 7.0f);
  grenvo::FusionSettings<2> settings;
  settings.dims = 1;
  settings.select = 1;
  std::ostringstream          warnings;
  const grenvo::FusionPlan<2> plan = grenvo::CheckFusion<2>(settings, inputs, &warnings);
  EXPECT_EQ(plan.keptAtlases, (std::vector<size_t>{ 1 }));
  ASSERT_EQ(plan.atlasScores.size(), 2u);
  EXPECT_NEAR(plan.atlasScores[1], 1.0, 1e-12);
  EXPECT_LT(plan.atlasScores[0], plan.atlasScores[1]);
  EXPECT_EQ(std::count(plan.labels.begin(), plan.labels.end(), 7.0f), 0);
  EXPECT_EQ(warnings.str(), "");

  settings.select = 2;
  const grenvo::FusionPlan<2> every = grenvo::CheckFusion<2>(settings, inputs, &warnings);
  EXPECT_EQ(every.keptAtlases, (std::vector<size_t>{ 0, 1 }));
  EXPECT_TRUE(every.atlasScores.empty());
  EXPECT_EQ(std::count(every.labels.begin(), every.labels.end(), 7.0f), 1);
  EXPECT_EQ(warnings.str(), "Warning: -sel 2 keeps every atlas: there are 2\n");
}
