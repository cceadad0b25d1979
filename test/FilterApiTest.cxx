/*
 * Checks the label-fusion filter, and the scan that finds the box around each label, on synthetic
 * images built in memory. Scene holds the target and the shifted atlases, and its Filter method
 * returns a configured filter over them. Fuse runs such a filter and copies its results and log
 * into an Outcome, so that ExpectSameBytes can compare two runs. The tests call GenerateData
 * directly instead of Update, so the requested region has to be on the output before the run.
 * Filters made from one Scene share its images, so a test that alters an image does so before it
 * makes its filter.
 */
#include "LabelBoxes.h"
#include "ManifoldlearningLocalWeightImageFilter.h"

#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"

#include "SameBits.h"
#include "SyntheticImages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

template <unsigned int D>
using ImageType = itk::Image<float, D>;
template <unsigned int D>
using FilterType = itk::ManifoldlearningLocalWeightImageFilter<ImageType<D>, ImageType<D>>;
// The label value is the key. Not-a-number cannot serve as one: it compares neither less nor
// greater than any key, which breaks the ordering that std::map relies on.
template <unsigned int D>
using BoxMap = std::map<float, itk::ImageRegion<D>>;

// Smooth structures plus noise, shifted per atlas; labels 1 to 3 follow the
// same shift. Not constant, so that indexing faults show.
template <unsigned int D>
typename ImageType<D>::Pointer
MakeImage(unsigned int size, double shift, unsigned int noiseSeed, bool labels)
{
  typename ImageType<D>::RegionType region;
  region.SetSize(itk::Size<D>::Filled(size));
  auto image = ImageType<D>::New();
  image->SetRegions(region);
  image->Allocate();
  // A fixed seed repeats the same noise on each call. Label images draw no noise, so their seed
  // has no effect.
  std::mt19937                          engine(noiseSeed);
  std::uniform_real_distribution<float> noise(-4.0f, 4.0f);
  for (itk::ImageRegionIteratorWithIndex<ImageType<D>> it(image, region); !it.IsAtEnd(); ++it)
  {
    double r2 = 0.0;
    double wave = 0.0;
    for (unsigned int d = 0; d < D; ++d)
    {
      // Measured from the image centre, with a larger shift on later axes: in 2D a shift of 1.43
      // moves axis 0 by 0.715 and axis 1 by 1.43.
      const double x = it.GetIndex()[d] - size / 2.0 + shift * (d + 1) / D;
      r2 += x * x;
      wave += std::sin(0.4 * x + d);
    }
    const double r = std::sqrt(r2);
    if (labels)
    {
      // For size 40, label 2 fills the radius below 6.67 and label 1 the ring out to 13.33. Beyond
      // that, label 3 lies where the wave exceeds 1.2, and the rest is background 0.
      it.Set(r < size / 6.0 ? 2.0f : (r < size / 3.0 ? 1.0f : (wave > 1.2 ? 3.0f : 0.0f)));
    }
    else
    {
      it.Set(static_cast<float>(100.0 * std::exp(-r2 / (size * size / 8.0)) + 20.0 * wave) + noise(engine));
    }
  }
  return image;
}

// A target, atlases and the output region: the target less patch radius plus
// search radius at every border.
template <unsigned int D>
struct Scene
{
  explicit Scene(unsigned int size, unsigned int atlases = 4)
  {
    target = MakeImage<D>(size, 0.0, 1, false);
    for (unsigned int i = 0; i < atlases; ++i)
    {
      // Stays within 1.7 voxels either way: about 1.43, -1.29, 1.12 and -0.92 for the first four
      // atlases.
      const double shift = 1.7 * std::sin(3.0 * i + 1.0);
      // The intensity and label images take the same shift, so the labels fit the structures.
      // Seeds from 10 up keep the atlas noise different from the target's, which uses seed 1.
      intensities.push_back(MakeImage<D>(size, shift, 10 + i, false));
      labels.push_back(MakeImage<D>(size, shift, 0, true));
    }
    // The margin of 2 is the patch radius 1 plus the search radius 1 set in Filter, so the two
    // places must change together. Size 40 gives indices 2 to 37, which is 36 voxels per axis.
    region.SetIndex(itk::Index<D>::Filled(2));
    region.SetSize(itk::Size<D>::Filled(size - 4));
  }

  typename FilterType<D>::Pointer
  Filter(bool retain) const
  {
    auto filter = FilterType<D>::New();
    filter->SetTargetImage(target);
    for (size_t i = 0; i < labels.size(); ++i)
    {
      filter->AddAtlas(intensities[i], labels[i]);
    }
    filter->SetPatchRadius(itk::Size<D>::Filled(1));
    filter->SetSearchRadius(itk::Size<D>::Filled(1));
    filter->SetK(3);
    filter->Setdims(2);
    filter->SetRetainPosteriorMaps(retain);
    // Update would negotiate this region through the pipeline; a direct call of GenerateData does
    // not, so it is set here.
    filter->GetOutput()->SetRequestedRegion(region);
    return filter;
  }

  // Scans each atlas into a map of its own and merges that into the total, giving boxes that a
  // caller can hand to SetLabelBoxes in place of the filter's own scan.
  BoxMap<D>
  LabelBoxes() const
  {
    BoxMap<D> boxes;
    for (const auto & image : labels)
    {
      BoxMap<D> more;
      // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
      // function that returns one.
      EXPECT_TRUE(grenvo::AddLabelBoxes(image.GetPointer(), image->GetRequestedRegion(), more));
      grenvo::MergeLabelBoxes(boxes, more);
    }
    return boxes;
  }

  typename ImageType<D>::Pointer              target;
  std::vector<typename ImageType<D>::Pointer> intensities;
  std::vector<typename ImageType<D>::Pointer> labels;
  itk::ImageRegion<D>                         region;
};

// The bytes of one run: fused labels, posterior maps, standard output.
struct Outcome
{
  std::vector<float>                  fused;
  // Stays empty when the filter was not told to retain posterior maps.
  std::map<float, std::vector<float>> posteriors;
  std::string                         log;
};

template <unsigned int D>
Outcome
Fuse(FilterType<D> & filter)
{
  // Meant for runs that return: the capture ends only at GetCapturedStdout, so tests that expect
  // an exception call GenerateData themselves. The voxels are copied out, so the outcome outlives
  // the filter.
  Outcome outcome;
  testing::internal::CaptureStdout();
  filter.GenerateData();
  outcome.log = testing::internal::GetCapturedStdout();
  outcome.fused = grenvo_test::Voxels(filter.GetOutput());
  for (const auto & [label, map] : filter.GetPosteriorMaps())
  {
    outcome.posteriors[label] = grenvo_test::Voxels(map);
  }
  return outcome;
}

void
ExpectSameBytes(const Outcome & a, const Outcome & b)
{
  EXPECT_TRUE(grenvo_test::SameBits(a.fused, b.fused));
  // Equal counts, together with each label of the first run being found in the second, mean that
  // both have the same set of labels.
  ASSERT_EQ(a.posteriors.size(), b.posteriors.size());
  for (const auto & [label, voxels] : a.posteriors)
  {
    // Must come before the call of at() below, which throws on a missing label.
    ASSERT_EQ(b.posteriors.count(label), 1u) << label;
    EXPECT_TRUE(grenvo_test::SameBits(voxels, b.posteriors.at(label))) << "label " << label;
  }
  EXPECT_EQ(a.log, b.log);
}

template <unsigned int D>
void
ExpectCallersBoxesGiveTheScansBytes(unsigned int size)
{
  const Scene<D> scene(size);
  for (const bool retain : { true, false })
  {
    SCOPED_TRACE(retain ? "with posterior maps" : "without posterior maps");
    auto          scanning = scene.Filter(retain);
    const Outcome scanned = Fuse<D>(*scanning);
    // A second filter, so nothing found by the scanning run can carry over into the one that is
    // given boxes.
    auto          given = scene.Filter(retain);
    given->SetLabelBoxes(scene.LabelBoxes());
    ExpectSameBytes(scanned, Fuse<D>(*given));
    if (retain)
    {
      // Shows that the scene really holds all four labels, so the comparison covers each of them.
      EXPECT_EQ(scanned.posteriors.size(), 4u) << "labels 0 to 3";
    }
  }
}

} // namespace

TEST(LabelBoxes, AddLabelBoxesRefusesALabelThatIsNotANumber)
{
  const float NaN = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    const char * name;
    long         nanAt; // linear position of the not-a-number value, or -1
    bool         expected;
  };
  // The 6 by 4 image holds label 1 in rows 0 and 1 and label 4 in rows 2 and 3. Position 5 is
  // therefore the end of row 0, with label 1 on both sides in memory, and position 23 is the last
  // voxel.
  for (const Case & c : { Case{ "no such value", -1, true },
                          Case{ "first voxel", 0, false },
                          Case{ "inside a run of one label", 5, false },
                          Case{ "last voxel", 6 * 4 - 1, false } })
  {
    SCOPED_TRACE(c.name);
    auto image = ImageType<2>::New();
    image->SetRegions(itk::ImageRegion<2>({ { 0, 0 } }, { { 6, 4 } }));
    image->Allocate();
    for (itk::ImageRegionIteratorWithIndex<ImageType<2>> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      it.Set(it.GetIndex()[1] < 2 ? 1.0f : 4.0f);
    }
    if (c.nanAt >= 0)
    {
      image->GetBufferPointer()[c.nanAt] = NaN;
    }
    BoxMap<2> boxes;
    EXPECT_EQ(grenvo::AddLabelBoxes(image.GetPointer(), image->GetBufferedRegion(), boxes), c.expected);
    // After a refusal only the return value is checked; the contents of the boxes are left open.
    if (c.expected)
    {
      ASSERT_EQ(boxes.size(), 2u);
      EXPECT_EQ(boxes.at(1.0f), itk::ImageRegion<2>({ { 0, 0 } }, { { 6, 2 } }));
      EXPECT_EQ(boxes.at(4.0f), itk::ImageRegion<2>({ { 0, 2 } }, { { 6, 2 } }));
    }
  }
}

TEST(FilterApi, LabelBoxesFromTheCallerGiveTheBytesOfTheFiltersOwnScan)
{
  ExpectCallersBoxesGiveTheScansBytes<2>(40);
  ExpectCallersBoxesGiveTheScansBytes<3>(16);
}

TEST(FilterApi, LabelBoxesFromTheCallerReplaceTheScan)
{
  const Scene<2> scene(40);
  BoxMap<2>      boxes = scene.LabelBoxes();
  // The label images still contain label 2; only its box is taken away. A filter that scanned for
  // itself would bring the label back into the result.
  ASSERT_EQ(boxes.erase(2.0f), 1u);
  auto filter = scene.Filter(true);
  filter->SetLabelBoxes(boxes);
  const Outcome outcome = Fuse<2>(*filter);
  EXPECT_EQ(outcome.posteriors.count(2.0f), 0u);
  EXPECT_EQ(outcome.posteriors.size(), 3u);
  EXPECT_EQ(std::count(outcome.fused.begin(), outcome.fused.end(), 2.0f), 0);
  // Label 1 must still win somewhere, or an output of nothing but background would pass the check
  // above.
  EXPECT_GT(std::count(outcome.fused.begin(), outcome.fused.end(), 1.0f), 0);
}

TEST(FilterApi, ALabelThatIsNotANumberStopsTheFiltersOwnScan)
{
  Scene<2> scene(40);
  // Position 100 in rows of 40 is index (20, 2), which lies inside the output region, in the
  // second atlas.
  scene.labels[1]->GetBufferPointer()[100] = std::numeric_limits<float>::quiet_NaN();
  auto filter = scene.Filter(false);
  filter->SetLogStream(nullptr);
  EXPECT_THROW(filter->GenerateData(), itk::ExceptionObject);
}

TEST(FilterApi, MaskZeroesTheOutputThePosteriorMapsAndTheFusedIntensitiesOutsideIt)
{
  const Scene<2> scene(40);
  auto           mask = ImageType<2>::New();
  mask->SetRegions(scene.target->GetLargestPossibleRegion());
  mask->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType<2>> it(mask, mask->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    const double x = it.GetIndex()[0] - 17.0;
    const double y = it.GetIndex()[1] - 21.0;
    // A disc of radius 8 around (17, 21), well inside the output region. Its value is 5, so any
    // non-zero mask value has to count as inside, not just 1.
    it.Set(x * x + y * y < 64.0 ? 5.0f : 0.0f);
  }
  auto filter = scene.Filter(true);
  filter->SetMaskImage(mask);
  filter->SetLogStream(nullptr);
  filter->SetComputeFusedIntensities(true);
  filter->SetRetainAtlasWeights(true);
  filter->GenerateData();

  size_t labelledInside = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(filter->GetOutput(), scene.region); !it.IsAtEnd(); ++it)
  {
    if (mask->GetPixel(it.GetIndex()) == 0.0f)
    {
      ASSERT_EQ(it.Get(), 0.0f) << it.GetIndex();
    }
    else
    {
      labelledInside += it.Get() != 0.0f;
    }
  }
  EXPECT_GT(labelledInside, 20u);
  // The posterior maps, the fused intensities and the first atlas's weights: 0 outside, positive at some voxels
  // inside.
  std::vector<std::pair<std::string, const ImageType<2> *>> maps{
    { "fused intensities", filter->GetFusedIntensityImage(0) }, { "atlas weights", filter->GetAtlasWeightImage(0) }
  };
  for (const auto & entry : filter->GetPosteriorMaps())
  {
    // The maps of all labels share one name, so their counts are pooled: a single label may have
    // no positive voxel in the disc.
    maps.emplace_back("posterior maps", entry.second);
  }
  std::map<std::string, size_t> positiveInside;
  for (const auto & [name, map] : maps)
  {
    ASSERT_NE(map, nullptr) << name;
    // Walks each map's own buffered region, as a posterior map may cover only part of the output
    // region.
    for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(map, map->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      if (mask->GetPixel(it.GetIndex()) == 0.0f)
      {
        ASSERT_EQ(it.Get(), 0.0f) << name << " at " << it.GetIndex();
      }
      else
      {
        // The entry is created even when nothing is added, so a map that is zero throughout the
        // disc leaves a count of 0 and fails the check below.
        positiveInside[name] += it.Get() > 0.0f;
      }
    }
  }
  for (const auto & [name, count] : positiveInside)
  {
    EXPECT_GT(count, 20u) << name;
  }
  // One entry for each of the three names; a name whose maps never reach the disc would have none
  // and be noticed only here.
  EXPECT_EQ(positiveInside.size(), 3u);
}

// A mask that leaves out the whole region skips the search and the votes; its results must be those of a mask under
// which the search finds nothing to fuse (one voxel of the region that no atlas labels), and every confidence 0.
TEST(FilterApi, AMaskThatLeavesOutTheWholeRegionGivesWhatAMaskOverNothingFusedGives)
{
  const Scene<2> scene(40);
  itk::Index<2>  unlabelled = scene.region.GetIndex();
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(scene.labels[0], scene.region); !it.IsAtEnd(); ++it)
  {
    bool labelled = false;
    for (const auto & image : scene.labels)
    {
      labelled = labelled || image->GetPixel(it.GetIndex()) != 0.0f;
    }
    if (!labelled)
    {
      unlabelled = it.GetIndex();
      break;
    }
  }
  // If the search above found nothing, the index is still the region's first corner, and this
  // check stops the test.
  ASSERT_TRUE(std::all_of(scene.labels.begin(),
                          scene.labels.end(),
                          [&](const ImageType<2>::Pointer & image) { return image->GetPixel(unlabelled) == 0.0f; }));
  auto maskWith = [&](bool oneVoxel)
  {
    auto mask = ImageType<2>::New();
    mask->SetRegions(scene.target->GetLargestPossibleRegion());
    mask->Allocate();
    // Allocate leaves the pixels uninitialised, so the zeros have to be written.
    mask->FillBuffer(0.0f);
    if (oneVoxel)
    {
      mask->SetPixel(unlabelled, 1.0f);
    }
    return mask;
  };
  for (const bool retain : { false, true })
  {
    SCOPED_TRACE(retain ? "posterior maps" : "sliding votes");
    std::vector<Outcome>            outcomes;
    std::vector<std::vector<float>> confidences;
    // Outcome 0 comes from the empty mask, outcome 1 from the mask with one voxel.
    for (const bool oneVoxel : { false, true })
    {
      auto filter = scene.Filter(retain);
      filter->SetComputeConfidence(true);
      const ImageType<2>::Pointer mask = maskWith(oneVoxel);
      filter->SetMaskImage(mask);
      outcomes.push_back(Fuse<2>(*filter));
      const ImageType<2> * confidence = filter->GetConfidenceImage();
      // Copies the whole buffer, since the filter that owns the confidence image goes at the end
      // of this pass.
      confidences.emplace_back(confidence->GetBufferPointer(),
                               confidence->GetBufferPointer() + confidence->GetBufferedRegion().GetNumberOfPixels());
    }
    EXPECT_TRUE(std::all_of(outcomes[0].fused.begin(), outcomes[0].fused.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(confidences[0].begin(), confidences[0].end(), [](float v) { return v == 0.0f; }));
    // Retained maps must exist for all four labels even though nothing was voted on.
    EXPECT_EQ(outcomes[0].posteriors.size(), retain ? 4u : 0u);
    for (const auto & [label, values] : outcomes[0].posteriors)
    {
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) << "label " << label;
    }
    // Covers the log too, so skipping the search must not change what is printed.
    ExpectSameBytes(outcomes[0], outcomes[1]);
  }
}

TEST(FilterApi, PosteriorImageHoldsTheMapOnTheTargetsWholeGrid)
{
  Scene<3>                        scene(16);
  const ImageType<3>::SpacingType spacing = []
  {
    ImageType<3>::SpacingType s;
    s[0] = 0.5;
    s[1] = 1.25;
    s[2] = 2.0;
    return s;
  }();
  // Unequal spacings and an origin away from zero differ from the defaults of a new image, so
  // geometry that was not copied would show.
  scene.target->SetSpacing(spacing);
  const double origin[3] = { -3.0, 4.5, 10.0 };
  scene.target->SetOrigin(origin);
  auto filter = scene.Filter(true);
  filter->SetLogStream(nullptr);
  filter->GenerateData();
  ASSERT_EQ(filter->GetPosteriorMaps().size(), 4u);

  for (const auto & [label, map] : filter->GetPosteriorMaps())
  {
    SCOPED_TRACE("label " + std::to_string(label));
    const ImageType<3>::Pointer image = filter->MakePosteriorImage(label);
    EXPECT_EQ(image->GetLargestPossibleRegion(), scene.target->GetLargestPossibleRegion());
    EXPECT_EQ(image->GetBufferedRegion(), scene.target->GetLargestPossibleRegion());
    EXPECT_EQ(image->GetSpacing(), spacing);
    EXPECT_EQ(image->GetOrigin(), scene.target->GetOrigin());
    EXPECT_EQ(image->GetDirection(), scene.target->GetDirection());
    const itk::ImageRegion<3> box = map->GetBufferedRegion();
    // Maps are stored on a box within the output region; an empty box is accepted separately.
    EXPECT_TRUE(scene.region.IsInside(box) || box.GetNumberOfPixels() == 0);
    for (itk::ImageRegionConstIteratorWithIndex<ImageType<3>> it(image, image->GetBufferedRegion()); !it.IsAtEnd();
         ++it)
    {
      const float expected = box.IsInside(it.GetIndex()) ? map->GetPixel(it.GetIndex()) : 0.0f;
      // Compares bytes, so a -0 where 0 is expected fails, which == would let through.
      ASSERT_EQ(std::memcmp(&expected, &it.Value(), sizeof(float)), 0) << it.GetIndex();
    }
  }
  // No atlas carries label 7, so there is no map to expand.
  EXPECT_THROW(filter->MakePosteriorImage(7.0f), itk::ExceptionObject);

  auto withoutMaps = scene.Filter(false);
  withoutMaps->SetLogStream(nullptr);
  withoutMaps->GenerateData();
  // Label 1 does exist, but its map was not retained.
  EXPECT_THROW(withoutMaps->MakePosteriorImage(1.0f), itk::ExceptionObject);
}

TEST(FilterApi, ARaisedCancelFlagAbortsTheRun)
{
  const Scene<3> scene(30, 5);
  {
    SCOPED_TRACE("raised before the run");
    const std::atomic<bool> cancel{ true };
    auto                    filter = scene.Filter(true);
    filter->SetCancelFlag(&cancel);
    filter->SetLogStream(nullptr);
    EXPECT_THROW(filter->GenerateData(), itk::ProcessAborted);
    // Maps were asked for, yet an aborted run must leave none behind.
    EXPECT_TRUE(filter->GetPosteriorMaps().empty());
  }

  SCOPED_TRACE("raised when the first block is voted");
  std::atomic<bool>  cancel{ false };
  std::atomic<int>   progressEvents{ 0 };
  std::atomic<float> largestProgress{ 0.0f };
  auto               filter = scene.Filter(false);
  filter->SetCancelFlag(&cancel);
  filter->SetLogStream(nullptr);
  filter->SetNumberOfWorkUnits(4);
  filter->GetMultiThreader()->SetMaximumNumberOfThreads(4);
  // The lambda captures the smart pointer by reference. A copy would make the filter hold a
  // reference to itself through its observer, and it would never be deleted.
  filter->AddObserver(itk::ProgressEvent(),
                      [&](const itk::EventObject &)
                      {
                        ++progressEvents;
                        largestProgress = std::max<float>(largestProgress, filter->GetProgress());
                        cancel = true;
                      });
  EXPECT_THROW(filter->GenerateData(), itk::ProcessAborted);
  // The workers stopped at their next take of lines: the run got no further
  // than the blocks it was fusing, and nothing moves once it has returned.
  EXPECT_GT(progressEvents, 0);
  EXPECT_LT(largestProgress, 0.5f);
  const int events = progressEvents;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A worker still running after the exception would raise the count during the pause.
  EXPECT_EQ(progressEvents, events);

  // The flag lowered, the same filter gives a whole run's bytes.
  cancel = false;
  // The observer has to go first, as its next progress event would raise the flag again.
  filter->RemoveAllObservers();
  // The comparison includes the log, so this filter must print to standard output again, as the
  // fresh one does by default.
  filter->SetLogStream(&std::cout);
  const Outcome again = Fuse<3>(*filter);
  auto          fresh = scene.Filter(false);
  ExpectSameBytes(Fuse<3>(*fresh), again);
}

TEST(FilterApi, LogStreamTakesTheDotsTheHistogramAndTheVotingLines)
{
  const Scene<2> scene(80, 3);
  auto           toStandardOutput = scene.Filter(false);
  const Outcome  standard = Fuse<2>(*toStandardOutput);
  // Position 0 means that the very first character printed is a dot.
  EXPECT_EQ(standard.log.find("."), 0u) << "the progress dots come first";
  EXPECT_NE(standard.log.find("\nSearch Manhattan Distance Histogram \n    0\t"), std::string::npos);
  EXPECT_NE(standard.log.find("\nVOTING \n\nVOTING finished\n"), std::string::npos);

  std::ostringstream stream;
  auto               toStream = scene.Filter(false);
  toStream->SetLogStream(&stream);
  const Outcome streamed = Fuse<2>(*toStream);
  EXPECT_EQ(streamed.log, "");
  // The stream must receive exactly the text that otherwise goes to standard output, and the check
  // above shows that none of it is printed twice.
  EXPECT_EQ(stream.str(), standard.log);
  EXPECT_TRUE(grenvo_test::SameBits(streamed.fused, standard.fused));

  auto silent = scene.Filter(false);
  silent->SetLogStream(nullptr);
  EXPECT_EQ(Fuse<2>(*silent).log, "");
}
