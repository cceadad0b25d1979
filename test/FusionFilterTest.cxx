// The fusion filter in-process.
//
// FusionFilter drives GenerateData in-process on small synthetic images: the search rule (first of equal scores), the
// vote rule (ties to the smaller label, only weights above 0.001 vote), the progress dots, the search histogram, the
// posterior maps, the fused intensities and atlas weights, the search over several modalities, and the guards for
// flat target patches, atlases that coincide with the target and search windows wider than 100 voxels. FusionWeights
// checks the weights of atlases whose embedded distance is 0 or not a number.
//
// Intensities are functions of the voxel index that are defined everywhere, so an atlas that is the target shifted by
// s is an exact copy (its best match lies at -s), and a label image shifted with it votes the target's own labels.

#include "FusionTestHelpers.h"

#include <gtest/gtest.h>

using namespace fusion_test;

namespace
{

// This process reads and writes image files itself.
const grenvo_test::ToolImageFormats imageFormats;

} // namespace

// ===============================================================================================================
// The fusion filter, in-process

TEST(FusionFilter, NoAtlasFusesNothing)
{
  FusionSetup<2> setup;
  setup.target = MakeImage<2>(itk::Size<2>{ { 12, 10 } }, Texture<2>);
  const FusionOutcome<2> outcome = Fuse<2>(setup);

  EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, [](const itk::Index<2> &) { return 0.0; }), "");
  EXPECT_TRUE(outcome.posteriors.empty());
  EXPECT_EQ(outcome.log, FusionLog(0, {}));
}

// Shifted exact copies of the target: each atlas's best match lies at minus its shift, so the listing shows the
// shifts' Manhattan lengths, up to the first length that no atlas has.
TEST(FusionFilter, HistogramListingStopsAtTheFirstEmptyBin)
{
  struct Case
  {
    std::vector<itk::Offset<2>>       shifts;
    std::vector<std::pair<int, long>> listed; // bin, number of atlases whose shift has that length
  };
  const std::vector<Case> cases{
    { { MakeOffset<2>({ 0, 0 }) }, { { 0, 1 } } },
    { { MakeOffset<2>({ 1, 0 }) }, {} },
    { { MakeOffset<2>({ 0, 0 }), MakeOffset<2>({ 1, 0 }), MakeOffset<2>({ -1, -2 }) }, { { 0, 1 }, { 1, 1 } } },
    { { MakeOffset<2>({ 0, 0 }), MakeOffset<2>({ 0, -1 }), MakeOffset<2>({ 1, 1 }), MakeOffset<2>({ -1, 1 }) },
      { { 0, 1 }, { 1, 1 }, { 2, 2 } } },
  };
  const itk::Size<2> size{ { 20, 18 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE("shifts: " + std::to_string(c.shifts.size()));
    FusionSetup<2> setup;
    setup.target = MakeImage<2>(size, Texture<2>);
    setup.searchRadius.Fill(2);
    for (const itk::Offset<2> & s : c.shifts)
    {
      setup.atlases.push_back({ MakeShifted<2>(size, s, Texture<2>), MakeShifted<2>(size, s, Stripes<2>) });
    }
    const FusionOutcome<2> outcome = Fuse<2>(setup);

    const long                        voxels = static_cast<long>(outcome.region.GetNumberOfPixels());
    std::vector<std::pair<int, long>> listed;
    for (const auto & [bin, atlases] : c.listed)
    {
      listed.emplace_back(bin, atlases * voxels);
    }
    EXPECT_EQ(outcome.log, FusionLog(0, listed));
    // Every atlas votes the target's own labels.
    EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, Stripes<2>), "");
  }
}

// The atlas is constant along axis 0, so every search position of a row of the window scores the same: the first in
// table order, the leftmost, must win. Labels count along axis 0, so the fused label tells which one won.
TEST(FusionFilter, EqualSearchScoresGoToTheFirstPositionInTableOrder)
{
  const itk::Size<2> size{ { 16, 14 } };
  FusionSetup<2>     setup;
  setup.target = MakeImage<2>(size, [](const itk::Index<2> & i) { return Noise<1>(itk::Index<1>{ { i[1] } }, 2); });
  setup.searchRadius.Fill(2);
  setup.atlases.push_back(
    { MakeImage<2>(size, [](const itk::Index<2> & i) { return Noise<1>(itk::Index<1>{ { i[1] } }, 3); }),
      MakeImage<2>(size, [](const itk::Index<2> & i) { return 1.0 + i[0]; }) });
  const FusionOutcome<2> outcome = Fuse<2>(setup);

  // The leftmost position lies 2 voxels to the left: the label voted at v is that of v - (2, 0).
  EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, [](const itk::Index<2> & v) { return 1.0 + v[0] - 2; }), "");
}

// Two atlases identical to the target share the weight equally, so their labels tie everywhere.
TEST(FusionFilter, EqualVotesGoToTheSmallerLabel)
{
  const std::vector<std::pair<float, float>> labelPairs{ { 5.0f, 3.0f }, { 3.0f, 5.0f }, { -2.0f, 7.0f },
                                                         { 0.0f, 4.0f }, { 4.0f, 0.0f }, { 2.5f, 2.25f } };
  const itk::Size<2>                         size{ { 12, 12 } };
  for (const auto & [first, second] : labelPairs)
  {
    SCOPED_TRACE("labels " + std::to_string(first) + " and " + std::to_string(second));
    FusionSetup<2> setup;
    setup.target = MakeImage<2>(size, Texture<2>);
    setup.atlases.push_back(
      { Copy<2>(setup.target), MakeImage<2>(size, [first = first](const itk::Index<2> &) { return first; }) });
    setup.atlases.push_back(
      { Copy<2>(setup.target), MakeImage<2>(size, [second = second](const itk::Index<2> &) { return second; }) });
    const FusionOutcome<2> outcome = Fuse<2>(setup);

    const float smaller = std::min(first, second);
    EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, [=](const itk::Index<2> &) { return smaller; }), "");
    for (const float label : { first, second })
    {
      EXPECT_EQ(PosteriorMismatches<2>(outcome, label, [](const itk::Index<2> &) { return 0.5; }), "")
        << "posterior of label " << label;
    }
  }
}

// One fused voxel; atlas j has the constant label j + 1, so the posterior of label j + 1 is atlas j's share among the
// voting atlases. The atlases differ from the target by increasing amounts of texture, so that some weights lie just
// below 0.001 and some just above.
TEST(FusionFilter, OnlyWeightsAboveOneThousandthVote)
{
  const itk::Size<2>        size{ { 9, 9 } };
  const itk::Index<2>       x{ { 4, 4 } };
  const std::vector<double> amounts{ 0.05, 0.07, 0.08, 0.085, 0.09, 0.095, 0.1, 0.11 };
  FusionSetup<2>            setup;
  setup.target = MakeImage<2>(size, Texture<2>);
  for (size_t j = 0; j < amounts.size(); ++j)
  {
    setup.atlases.push_back(
      { MakeImage<2>(size,
                     [&](const itk::Index<2> & i) { return Texture<2>(i) + amounts[j] * (Noise<2>(i, 40 + j) - 0.5); }),
        MakeImage<2>(size, [j](const itk::Index<2> &) { return 1.0 + j; }) });
  }
  setup.region = itk::ImageRegion<2>(x, itk::Size<2>{ { 1, 1 } });

  const std::vector<double> weights = WeightsAt<2>(setup, x);
  double                    votingTotal = 0.0;
  bool                      justBelow = false;
  bool                      justAbove = false;
  for (const double w : weights)
  {
    votingTotal += w > 0.001 ? w : 0.0;
    justBelow = justBelow || (w > 1e-4 && w <= 0.001);
    justAbove = justAbove || (w > 0.001 && w < 0.01);
  }
  ASSERT_TRUE(justBelow && justAbove) << "the atlases no longer give weights on both sides of 0.001";

  const FusionOutcome<2> outcome = Fuse<2>(setup);
  for (size_t j = 0; j < weights.size(); ++j)
  {
    const double expected = weights[j] > 0.001 ? weights[j] / votingTotal : 0.0;
    EXPECT_NEAR(PosteriorAt<2>(outcome, 1.0f + j, x), expected, 1e-6) << "atlas " << j << " weight " << weights[j];
  }
}

// A thousand atlases identical to the target share the weight equally: exactly 0.001 each, which does not vote; 999
// get 1/999 each and vote. One fused voxel; odd atlases have label 2, even ones label 1. (Each run embeds a thousand
// points, a few seconds.)
TEST(FusionFilter, WeightOfExactlyOneThousandthDoesNotVote)
{
  const itk::Size<2>  size{ { 7, 7 } };
  const itk::Index<2> x{ { 3, 3 } };
  FusionSetup<2>      setup;
  setup.target = MakeImage<2>(size, Texture<2>);
  setup.region = itk::ImageRegion<2>(x, itk::Size<2>{ { 1, 1 } });
  setup.workUnits = 1;
  const ImagePointer<2> one = MakeImage<2>(size, [](const itk::Index<2> &) { return 1.0; });
  const ImagePointer<2> two = MakeImage<2>(size, [](const itk::Index<2> &) { return 2.0; });
  for (unsigned int j = 0; j < 999; ++j)
  {
    setup.atlases.push_back({ setup.target, j % 2 == 0 ? one : two });
  }
  {
    SCOPED_TRACE("999 atlases");
    const FusionOutcome<2> outcome = Fuse<2>(setup);
    EXPECT_NEAR(PosteriorAt<2>(outcome, 1.0f, x), 500.0 / 999.0, 1e-5);
    EXPECT_NEAR(PosteriorAt<2>(outcome, 2.0f, x), 499.0 / 999.0, 1e-5);
    EXPECT_EQ(outcome.fused->GetPixel(x), 1.0f);
  }
  setup.atlases.push_back({ setup.target, two });
  {
    SCOPED_TRACE("1000 atlases");
    const FusionOutcome<2> outcome = Fuse<2>(setup);
    EXPECT_EQ(PosteriorAt<2>(outcome, 1.0f, x), 0.0f);
    EXPECT_EQ(PosteriorAt<2>(outcome, 2.0f, x), 0.0f);
    EXPECT_EQ(outcome.fused->GetPixel(x), 0.0f);
    EXPECT_EQ(outcome.log, FusionLog(0, { { 0, 1000 } }));
  }
}

TEST(FusionWeights, NotANumberGetsNothingAndTheOthersShareTheWhole)
{
  // Target at the origin; atlas 0 at distance 1, atlas 1 at distance 2, atlas 2 unknown.
  MatrixType coordinates(2, 4, 0.0);
  coordinates(0, 0) = 1.0;
  coordinates(1, 1) = 2.0;
  coordinates(0, 2) = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> weights(3);
  grenvo::AtlasWeights(coordinates, 3, weights.data());
  EXPECT_NEAR(weights[0], 16.0 / 17.0, 1e-12);
  EXPECT_NEAR(weights[1], 1.0 / 17.0, 1e-12);
  EXPECT_EQ(weights[2], 0.0);

  // Coincident atlases take the whole weight, the others none.
  coordinates(0, 1) = coordinates(1, 1) = 0.0;
  coordinates(0, 2) = 0.0;
  grenvo::AtlasWeights(coordinates, 3, weights.data());
  EXPECT_EQ(weights, (std::vector<double>{ 0.0, 0.5, 0.5 }));
}

// Voxels whose labels are 0 in every atlas are skipped and not counted; a "." follows every 1000th fused voxel.
TEST(FusionFilter, ProgressDotCountsFusedVoxelsOnly)
{
  const itk::Size<2> size{ { 64, 44 } }; // output region 60 x 40 = 2400 voxels
  for (const size_t labelled : { 999u, 1000u, 1999u, 2000u })
  {
    SCOPED_TRACE(std::to_string(labelled) + " labelled voxels");
    FusionSetup<2> setup;
    setup.target = MakeImage<2>(size, Texture<2>);
    const itk::ImageRegion<2> region = setup.OutputRegion();
    // Label 1 on the first `labelled` voxels of the output region, in region order.
    auto rank = [&](const itk::Index<2> & i)
    { return static_cast<size_t>((i[1] - region.GetIndex(1)) * region.GetSize(0) + (i[0] - region.GetIndex(0))); };
    setup.atlases.push_back(
      { Copy<2>(setup.target),
        MakeImage<2>(size, [&](const itk::Index<2> & i) { return region.IsInside(i) && rank(i) < labelled; }) });
    const FusionOutcome<2> outcome = Fuse<2>(setup);

    EXPECT_EQ(outcome.log, FusionLog(labelled / 1000, { { 0, static_cast<long>(labelled) } }));
  }
}

// Three atlases vote labels 0 to 3 in one corner of a 3-D output region; the far corner receives no vote at all.
TEST(FusionFilter, PosteriorsSumToOneWhereVotesArrivedAndAreZeroElsewhere)
{
  const itk::Size<3> size{ { 16, 15, 14 } };
  auto               truth = [](const itk::Index<3> & i)
  {
    const bool inBox = i[0] >= 0 && i[0] < 10 && i[1] >= 0 && i[1] < 9 && i[2] >= 0 && i[2] < 9;
    return inBox ? static_cast<double>((i[0] / 2 + i[1] / 3 + i[2]) % 4) : 0.0;
  };
  FusionSetup<3> setup;
  setup.target = MakeImage<3>(size, Texture<3>);
  std::uint64_t seed = 60;
  for (const itk::Offset<3> & s :
       { MakeOffset<3>({ 0, 0, 0 }), MakeOffset<3>({ 1, 0, -1 }), MakeOffset<3>({ 0, -1, 1 }) })
  {
    ++seed;
    setup.atlases.push_back(
      { MakeImage<3>(size, [&](const itk::Index<3> & i) { return Texture<3>(i + s) + 0.2 * Noise<3>(i, seed); }),
        MakeShifted<3>(size, s, truth) });
  }
  const FusionOutcome<3> outcome = Fuse<3>(setup);

  ASSERT_EQ(Keys<3>(outcome.posteriors), (std::vector<float>{ 0.0f, 1.0f, 2.0f, 3.0f }));
  size_t voted = 0;
  size_t unvoted = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<3>> it(outcome.fused, outcome.region); !it.IsAtEnd(); ++it)
  {
    double sum = 0.0;
    float  best = 0.0f;
    float  winner = 0.0f;
    for (const float label : { 0.0f, 1.0f, 2.0f, 3.0f })
    {
      const float p = PosteriorAt<3>(outcome, label, it.GetIndex());
      sum += p;
      if (p > best)
      {
        best = p;
        winner = label;
      }
    }
    if (sum == 0.0)
    {
      ++unvoted;
      ASSERT_EQ(it.Get(), 0.0f) << "a voxel without votes at " << it.GetIndex();
      continue;
    }
    ++voted;
    ASSERT_NEAR(sum, 1.0, 4e-7) << "at " << it.GetIndex();
    ASSERT_EQ(it.Get(), winner) << "fused label against the largest posterior at " << it.GetIndex();
  }
  EXPECT_GT(voted, 200u);
  EXPECT_GT(unvoted, 200u);

  // Without the maps the labels are decided by other means; they must be the same.
  setup.retainPosteriors = false;
  const FusionOutcome<3> released = Fuse<3>(setup);
  EXPECT_TRUE(released.posteriors.empty());
  EXPECT_EQ(
    Mismatches<3>(released.fused, outcome.region, [&](const itk::Index<3> & i) { return outcome.fused->GetPixel(i); }),
    "");
}

// What the filter says a run takes holds at least what it keeps (the output and the posterior maps) and the total
// weight it frees at the end, and not much more: the rest is a few blocks' votes and one worker's line buffers.
TEST(FusionFilter, MemoryEstimateCoversWhatTheRunKeeps)
{
  const itk::Size<3> size{ { 40, 40, 40 } };
  FusionSetup<3>     setup;
  setup.target = MakeImage<3>(size, Texture<3>);
  setup.workUnits = 1;
  auto slabs = [](const itk::Index<3> & i) { return static_cast<double>(i[2] + 40 * (i[0] / 20)); };
  for (const itk::Offset<3> & s : { MakeOffset<3>({ 0, 0, 0 }), MakeOffset<3>({ 1, 0, -1 }) })
  {
    setup.atlases.push_back({ MakeShifted<3>(size, s, Texture<3>), MakeShifted<3>(size, s, slabs) });
  }
  const FusionOutcome<3> outcome = Fuse<3>(setup);

  std::map<float, itk::ImageRegion<3>> boxes;
  for (const AtlasPair<3> & atlas : setup.atlases)
  {
    std::map<float, itk::ImageRegion<3>> own;
    ASSERT_TRUE(grenvo::AddLabelBoxes(atlas.labels.GetPointer(), atlas.labels->GetBufferedRegion(), own));
    grenvo::MergeLabelBoxes(boxes, own);
  }
  ASSERT_EQ(boxes.size(), outcome.posteriors.size());
  const double regionBytes = static_cast<double>(outcome.region.GetNumberOfPixels()) * sizeof(float);
  double       kept = regionBytes;
  for (const auto & entry : outcome.posteriors)
  {
    kept += static_cast<double>(entry.second->GetBufferedRegion().GetNumberOfPixels()) * sizeof(float);
  }
  const double estimate = FilterType<3>::EstimateRunMemory(
    outcome.region, boxes, setup.patchRadius, setup.searchRadius, setup.atlases.size(), 1, true);
  EXPECT_GE(estimate, kept + regionBytes);
  EXPECT_LE(estimate, 1.5 * (kept + regionBytes));

  // Without the maps every label keeps its votes over a window of slices (a block of one slice and the slices its
  // patches reach), in each only over its box grown by the search radius: less than over whole slices by the rest.
  const double sliding = FilterType<3>::EstimateRunMemory(
    outcome.region, boxes, setup.patchRadius, setup.searchRadius, setup.atlases.size(), 1, false);
  std::map<float, itk::ImageRegion<3>> wholeSlices = boxes;
  double                               insideBoxes = 0.0;
  for (auto & [label, box] : wholeSlices)
  {
    itk::ImageRegion<3> grown = box;
    grown.PadByRadius(setup.searchRadius);
    insideBoxes += grown.Crop(outcome.region) ? static_cast<double>(grown.GetSize(0) * grown.GetSize(1)) : 0.0;
    box = outcome.region;
  }
  const double outsideBoxes = static_cast<double>(boxes.size() * 36 * 36) - insideBoxes;
  ASSERT_GT(outsideBoxes, 0.0);
  EXPECT_GE(sliding, regionBytes + 3.0 * insideBoxes * sizeof(float));
  const double overWholeSlices = FilterType<3>::EstimateRunMemory(
    outcome.region, wholeSlices, setup.patchRadius, setup.searchRadius, setup.atlases.size(), 1, false);
  EXPECT_EQ(overWholeSlices - sliding, 3.0 * outsideBoxes * sizeof(float));

  // The fused intensities add one image per modality (and, without the maps, the total weight they are divided by),
  // the atlas weights one image per atlas, and further modalities their workers' buffers.
  const size_t n = setup.atlases.size();
  struct Extra
  {
    bool   posteriors;
    size_t modalities;
    bool   intensities;
    bool   atlasWeights;
    double images; // whole-region images beyond those of one modality
  };
  for (const Extra & extra : std::vector<Extra>{ { true, 1, true, false, 1.0 },
                                                 { true, 3, true, false, 3.0 },
                                                 { false, 3, true, false, 4.0 },
                                                 { false, 1, false, true, static_cast<double>(n) },
                                                 { true, 3, false, false, 0.0 } })
  {
    SCOPED_TRACE(std::to_string(extra.modalities) + " modalities");
    const double plainBytes = extra.posteriors ? estimate : sliding;
    const double bytes = FilterType<3>::EstimateRunMemory(outcome.region,
                                                          boxes,
                                                          setup.patchRadius,
                                                          setup.searchRadius,
                                                          n,
                                                          1,
                                                          extra.posteriors,
                                                          extra.modalities,
                                                          extra.intensities,
                                                          extra.atlasWeights);
    if (extra.modalities == 1)
    {
      EXPECT_EQ(bytes, plainBytes + extra.images * regionBytes);
    }
    else
    {
      EXPECT_GT(bytes, plainBytes + extra.images * regionBytes);
    }
  }
}

// A second modality's intensities: another texture on another scale, so that each modality's patches must be
// normalised on their own.
template <unsigned int D>
double
SecondTexture(const itk::Index<D> & index)
{
  double value = 0.0;
  for (unsigned int d = 0; d < D; ++d)
  {
    value += std::sin(0.45 * index[d] + d);
  }
  return 100.0 + 30.0 * value + 25.0 * Noise<D>(index, 11);
}

// Labels 1 to 3 in a box, 0 around it (the voxels where no atlas has a label are skipped), and five atlases, each
// with labels of its own at a third of the labelled voxels, so that votes disagree; with a second modality, each
// atlas's image of it follows another atlas's shift, with noise of its own.
template <unsigned int D>
FusionSetup<D>
DisagreeingAtlases(const itk::Size<D> & size,
                   const itk::Size<D> & patch,
                   const itk::Size<D> & search,
                   size_t               modalities = 1)
{
  // Labels 1 to 3 in a box, 0 around it: the voxels where no atlas has a label are skipped.
  auto truth = [](const itk::Index<D> & i)
  {
    bool      inBox = true;
    long long sum = 0;
    for (unsigned int d = 0; d < D; ++d)
    {
      inBox = inBox && i[d] >= 4 && i[d] < 13;
      sum += (i[d] + 100) / (2 + d);
    }
    return inBox ? 1.0 + static_cast<double>(sum % 3) : 0.0;
  };
  FusionSetup<D> setup;
  setup.target = MakeImage<D>(size, Texture<D>);
  setup.patchRadius = patch;
  setup.searchRadius = search;
  if (modalities > 1)
  {
    setup.modalities.push_back({ MakeImage<D>(size, SecondTexture<D>), {} });
  }
  const std::vector<itk::Offset<D>> shifts{ MakeOffset<D>({ 0, 0, 0 }),
                                            MakeOffset<D>({ 1, 0, -1 }),
                                            MakeOffset<D>({ -1, 1, 0 }),
                                            MakeOffset<D>({ 0, -1, 1 }),
                                            MakeOffset<D>({ 1, 1, 1 }) };
  for (size_t a = 0; a < shifts.size(); ++a)
  {
    const itk::Offset<D> s = shifts[a];
    // Each atlas has labels of its own at a third of the labelled voxels, so that votes disagree.
    setup.atlases.push_back(
      { MakeImage<D>(size, [&](const itk::Index<D> & i) { return Texture<D>(i + s) + 0.3 * Noise<D>(i, 70 + a); }),
        MakeImage<D>(size,
                     [&](const itk::Index<D> & i)
                     {
                       const double label = truth(i + s);
                       return label != 0.0 && Noise<D>(i, 80 + a) < 0.3 ? 1.0 + std::fmod(label, 3.0) : label;
                     }) });
    if (modalities > 1)
    {
      // Shifted as the next atlas is: the modalities' best matches disagree.
      const itk::Offset<D> s2 = shifts[(a + 1) % shifts.size()];
      setup.modalities[0].atlases.push_back(MakeImage<D>(
        size, [&](const itk::Index<D> & i) { return SecondTexture<D>(i + s2) + 20.0 * Noise<D>(i, 170 + a); }));
    }
  }
  return setup;
}

// The fusion as it runs (in parallel, its votes added block by block from lines searched together) gives the bits of
// the fusion written voxel by voxel: the fused labels, every posterior map, the fused intensities and the atlas
// weights, in 2-D with the default radii and in 3-D, on one work unit and on several, with one modality, with two,
// and with two weighted ones without posterior maps, with label images as floats, as codes, and some of each.
template <unsigned int D>
void
ExpectTheBitsOfTheFusionVoxelByVoxel(const itk::Size<D> & size, const itk::Size<D> & patch, const itk::Size<D> & search)
{
  struct Variant
  {
    const char *        name;
    size_t              modalities;
    std::vector<double> weights;
    bool                posteriors;
  };
  const std::vector<Variant> variants{ { "one modality", 1, {}, true },
                                       { "two modalities", 2, {}, true },
                                       { "two weighted modalities, no posterior maps", 2, { 1.0, 0.35 }, false } };
  for (const Variant & variant : variants)
  {
    SCOPED_TRACE(variant.name);
    FusionSetup<D> setup = DisagreeingAtlases<D>(size, patch, search, variant.modalities);
    setup.modalityWeights = variant.weights;
    setup.fusedIntensities = true;
    setup.atlasWeights = true;
    const FusionOutcome<D>   plain = FuseVoxelByVoxel<D>(setup);
    const std::vector<float> labels = Keys<D>(plain.posteriors);
    ASSERT_EQ(labels, (std::vector<float>{ 0.0f, 1.0f, 2.0f, 3.0f }));
    setup.retainPosteriors = variant.posteriors;

    for (const auto & [workUnits, coded] : { std::pair{ 1u, size_t{ 0 } },
                                             std::pair{ 4u, size_t{ 0 } },
                                             std::pair{ 4u, setup.atlases.size() },
                                             std::pair{ 1u, size_t{ 2 } } })
    {
      SCOPED_TRACE(std::to_string(workUnits) + " work units, " + std::to_string(coded) + " atlases' labels as codes");
      setup.workUnits = workUnits;
      setup.codedAtlases = coded;
      const FusionOutcome<D> outcome = Fuse<D>(setup);
      auto                   sameAs = [&](const ImagePointer<D> & expected)
      { return [&expected](const itk::Index<D> & i) { return expected->GetPixel(i); }; };
      EXPECT_EQ(Mismatches<D>(outcome.fused, plain.region, sameAs(plain.fused)), "");
      ASSERT_EQ(Keys<D>(outcome.posteriors), variant.posteriors ? labels : std::vector<float>{});
      for (const float label : Keys<D>(outcome.posteriors))
      {
        EXPECT_EQ(PosteriorMismatches<D>(outcome, label, sameAs(plain.posteriors.at(label))), "")
          << "posterior of label " << label;
      }
      ASSERT_EQ(outcome.intensities.size(), variant.modalities);
      for (size_t m = 0; m < variant.modalities; ++m)
      {
        EXPECT_EQ(Mismatches<D>(outcome.intensities[m], plain.region, sameAs(plain.intensities[m])), "")
          << "fused intensities of modality " << m;
      }
      ASSERT_EQ(outcome.atlasWeights.size(), setup.atlases.size());
      for (size_t i = 0; i < setup.atlases.size(); ++i)
      {
        EXPECT_EQ(Mismatches<D>(outcome.atlasWeights[i], plain.region, sameAs(plain.atlasWeights[i])), "")
          << "weights of atlas " << i;
      }
    }
  }
}

TEST(FusionFilter, SameBitsAsTheFusionVoxelByVoxel2D)
{
  ExpectTheBitsOfTheFusionVoxelByVoxel<2>(itk::Size<2>{ { 30, 28 } }, itk::Size<2>::Filled(2), itk::Size<2>::Filled(3));
}

TEST(FusionFilter, SameBitsAsTheFusionVoxelByVoxel3D)
{
  ExpectTheBitsOfTheFusionVoxelByVoxel<3>(
    itk::Size<3>{ { 19, 18, 17 } }, itk::Size<3>::Filled(1), itk::Size<3>::Filled(2));
}

// The embedding of the fusion is held to a tolerance of run_isomap's, not to its bits: fused with run_isomap voxel
// by voxel, the labels stay the same on at least 99.99 % of the voxels and every posterior within 1e-5.
TEST(FusionFilter, WithinTheToleranceOfTheWholeMatrixEmbedding)
{
  for (const unsigned int atlases : { 5u, 15u })
  {
    SCOPED_TRACE(std::to_string(atlases) + " atlases");
    FusionSetup<3> setup =
      DisagreeingAtlases<3>(itk::Size<3>{ { 19, 18, 17 } }, itk::Size<3>::Filled(1), itk::Size<3>::Filled(2));
    // More atlases: the first ones again with other noise on their intensities.
    for (unsigned int a = static_cast<unsigned int>(setup.atlases.size()); a < atlases; ++a)
    {
      const AtlasPair<3> & source = setup.atlases[a % 5];
      setup.atlases.push_back({ MakeImage<3>(itk::Size<3>{ { 19, 18, 17 } },
                                             [&](const itk::Index<3> & i)
                                             { return source.intensities->GetPixel(i) + 0.2 * Noise<3>(i, 90 + a); }),
                                source.labels });
    }
    const FusionOutcome<3> fused = Fuse<3>(setup);
    setup.wholeMatrixEmbedding = true;
    const FusionOutcome<3> whole = FuseVoxelByVoxel<3>(setup);
    ASSERT_EQ(Keys<3>(fused.posteriors), Keys<3>(whole.posteriors));

    size_t voxels = 0;
    size_t otherLabel = 0;
    for (itk::ImageRegionConstIteratorWithIndex<ImageType<3>> it(whole.fused, whole.region); !it.IsAtEnd(); ++it)
    {
      ++voxels;
      otherLabel += fused.fused->GetPixel(it.GetIndex()) != it.Get() ? 1 : 0;
    }
    EXPECT_LE(static_cast<double>(otherLabel), 1e-4 * static_cast<double>(voxels));
    double largest = 0.0;
    size_t differing = 0;
    for (const float label : Keys<3>(whole.posteriors))
    {
      for (itk::ImageRegionConstIteratorWithIndex<ImageType<3>> it(whole.posteriors.at(label), whole.region);
           !it.IsAtEnd();
           ++it)
      {
        const double difference = std::fabs(PosteriorAt<3>(fused, label, it.GetIndex()) - it.Get());
        largest = std::max(largest, difference);
        differing += difference > 0.0 ? 1 : 0;
      }
    }
    EXPECT_LE(largest, 1e-5) << differing << " posterior values differ";
  }
}

// Each label's map is kept only over the part of the output region that its votes can reach (its label's box grown by
// the search radius), on the target's largest possible region: a label confined to one side costs no memory elsewhere.
TEST(FusionFilter, EveryPosteriorMapLiesInsideTheOutputRegion)
{
  const itk::Size<2> size{ { 24, 20 } };
  auto               truth = [](const itk::Index<2> & i) { return i[0] < 8 ? 5.0 : (i[1] > 12 ? 6.0 : 0.0); };
  FusionSetup<2>     setup;
  setup.target = MakeImage<2>(size, Texture<2>);
  setup.atlases.push_back({ MakeShifted<2>(size, MakeOffset<2>({ 1, 0 }), Texture<2>),
                            MakeShifted<2>(size, MakeOffset<2>({ 1, 0 }), truth) });
  const FusionOutcome<2> outcome = Fuse<2>(setup);

  ASSERT_EQ(Keys<2>(outcome.posteriors), (std::vector<float>{ 0.0f, 5.0f, 6.0f }));
  for (const auto & [label, map] : outcome.posteriors)
  {
    EXPECT_TRUE(outcome.region.IsInside(map->GetBufferedRegion())) << "posterior map of label " << label;
    EXPECT_EQ(map->GetRequestedRegion(), map->GetBufferedRegion()) << "posterior map of label " << label;
    EXPECT_EQ(map->GetLargestPossibleRegion(), setup.target->GetLargestPossibleRegion())
      << "posterior map of label " << label;
  }
  // Labels 5 and 6 lie along two sides of the image; their maps need not span the whole region.
  EXPECT_LT(outcome.posteriors.at(5.0f)->GetBufferedRegion().GetNumberOfPixels(), outcome.region.GetNumberOfPixels());
  EXPECT_LT(outcome.posteriors.at(6.0f)->GetBufferedRegion().GetNumberOfPixels(), outcome.region.GetNumberOfPixels());
}

TEST(FusionFilter, WithoutRetentionThePosteriorMapsAreReleased)
{
  const itk::Size<2> size{ { 14, 13 } };
  FusionSetup<2>     setup;
  setup.target = MakeImage<2>(size, Texture<2>);
  setup.atlases.push_back({ MakeShifted<2>(size, MakeOffset<2>({ 1, 1 }), Texture<2>),
                            MakeShifted<2>(size, MakeOffset<2>({ 1, 1 }), Stripes<2>) });
  const FusionOutcome<2> retained = Fuse<2>(setup);
  setup.retainPosteriors = false;
  const FusionOutcome<2> released = Fuse<2>(setup);

  EXPECT_EQ(Keys<2>(retained.posteriors), (std::vector<float>{ 1.0f, 2.0f, 3.0f }));
  EXPECT_TRUE(released.posteriors.empty());
  EXPECT_EQ(Mismatches<2>(released.fused, released.region, Stripes<2>), "");
  EXPECT_EQ(released.log, retained.log);
}

// One atlas, not identical to the target (its own texture), so its embedded distance is finite and not 0: it gets
// the whole weight and its labels are the result, with posterior 1.
TEST(FusionFilter, SingleAtlasVotesWithTheWholeWeight)
{
  const itk::Size<2>   size{ { 15, 14 } };
  const itk::Offset<2> s = MakeOffset<2>({ 1, -1 });
  FusionSetup<2>       setup;
  setup.target = MakeImage<2>(size, Texture<2>);
  setup.atlases.push_back(
    { MakeImage<2>(size, [&](const itk::Index<2> & i) { return Texture<2>(i + s) + 0.1 * Noise<2>(i, 70); }),
      MakeShifted<2>(size, s, Stripes<2>) });
  const FusionOutcome<2> outcome = Fuse<2>(setup);

  const itk::Index<2> centre{ { 7, 7 } };
  EXPECT_EQ(WeightsAt<2>(setup, centre), std::vector<double>{ 1.0 });
  EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, Stripes<2>), "");
  for (const float label : { 1.0f, 2.0f, 3.0f })
  {
    EXPECT_EQ(PosteriorMismatches<2>(
                outcome, label, [label](const itk::Index<2> & v) { return Stripes<2>(v) == label ? 1.0 : 0.0; }),
              "")
      << "posterior of label " << label;
  }
}

// A target patch whose normalised values are all 0 matches every candidate equally; its match is the window's
// centre, not the first (corner) position, which would move every label by minus the search radius.
TEST(FusionFilter, FlatTargetPatchMatchesTheWindowCentre)
{
  const itk::Size<2> size{ { 30, 30 } };
  auto inFlatSquare = [](const itk::Index<2> & i) { return i[0] >= 8 && i[0] < 22 && i[1] >= 8 && i[1] < 22; };
  auto skullStripped = [&](const itk::Index<2> & i) { return inFlatSquare(i) ? 0.0 : Texture<2>(i); };
  auto everyVoxelItsOwn = [](const itk::Index<2> & i) { return 1.0 + i[0] + 40.0 * i[1]; };
  FusionSetup<2> setup;
  setup.target = MakeImage<2>(size, skullStripped);
  setup.searchRadius.Fill(2);
  setup.atlases.push_back({ MakeImage<2>(size, skullStripped), MakeImage<2>(size, everyVoxelItsOwn) });
  const FusionOutcome<2> outcome = Fuse<2>(setup);

  // Every vote that reaches [10, 20) x [10, 20) comes from a flat patch.
  const itk::ImageRegion<2> flatVotes(itk::Index<2>{ { 10, 10 } }, itk::Size<2>{ { 10, 10 } });
  EXPECT_EQ(Mismatches<2>(outcome.fused, flatVotes, everyVoxelItsOwn), "");
  EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, everyVoxelItsOwn), "");
  EXPECT_EQ(outcome.log, FusionLog(0, { { 0, static_cast<long>(outcome.region.GetNumberOfPixels()) } }));
}

// An atlas identical to the target lies at embedded distance 0, so its raw weight is infinite; it must still
// vote, and take the whole weight from the atlases that do not coincide.
TEST(FusionFilter, AtlasIdenticalToTheTargetTakesTheWholeWeight)
{
  const itk::Size<2> size{ { 14, 14 } };
  auto               constant = [](double label) { return [label](const itk::Index<2> &) { return label; }; };
  {
    SCOPED_TRACE("identical atlas alone");
    FusionSetup<2> setup;
    setup.target = MakeImage<2>(size, Texture<2>);
    setup.atlases.push_back({ Copy<2>(setup.target), MakeImage<2>(size, Stripes<2>) });
    const FusionOutcome<2> outcome = Fuse<2>(setup);
    EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, Stripes<2>), "");
  }
  {
    SCOPED_TRACE("identical atlas among others");
    FusionSetup<2> setup;
    setup.target = MakeImage<2>(size, Texture<2>);
    setup.atlases.push_back(
      { MakeImage<2>(size, [](const itk::Index<2> & i) { return Texture<2>(i) + 0.3 * Noise<2>(i, 80); }),
        MakeImage<2>(size, constant(9.0)) });
    setup.atlases.push_back({ Copy<2>(setup.target), MakeImage<2>(size, constant(4.0)) });
    setup.atlases.push_back(
      { MakeImage<2>(size, [](const itk::Index<2> & i) { return Texture<2>(i) + 0.3 * Noise<2>(i, 81); }),
        MakeImage<2>(size, constant(1.0)) });
    const FusionOutcome<2> outcome = Fuse<2>(setup);
    EXPECT_EQ(Mismatches<2>(outcome.fused, outcome.region, constant(4.0)), "");
    EXPECT_EQ(PosteriorMismatches<2>(outcome, 4.0f, constant(1.0)), "");
    EXPECT_EQ(PosteriorMismatches<2>(outcome, 9.0f, constant(0.0)), "");
  }
}

// A search radius of 105 along axis 0 allows Manhattan distances up to 105, beyond 100 bins. Row y of the atlas
// is the target's row moved by y voxels, so the voxel fused in row y finds its match at distance y: bins 0 to 105 get
// one count each, and all are listed.
TEST(FusionFilter, HistogramHoldsEveryDistanceTheSearchAllows)
{
  const itk::Size<2> size{ { 220, 106 } };
  auto               random = [](const itk::Index<2> & i) { return 10.0 * Noise<2>(i, 5); };
  FusionSetup<2>     setup;
  setup.target = MakeImage<2>(size, random);
  setup.patchRadius = itk::Size<2>{ { 2, 0 } };
  setup.searchRadius = itk::Size<2>{ { 105, 0 } };
  setup.atlases.push_back({ MakeImage<2>(size,
                                         [&](const itk::Index<2> & i) {
                                           return random(itk::Index<2>{ { i[0] + i[1], i[1] } });
                                         }),
                            MakeImage<2>(size, [](const itk::Index<2> & i) { return i[0] == 110 ? 1.0 : 0.0; }) });
  const FusionOutcome<2> outcome = Fuse<2>(setup);

  std::vector<std::pair<int, long>> everyBin;
  for (int d = 0; d <= 105; ++d)
  {
    everyBin.emplace_back(d, 1);
  }
  EXPECT_EQ(outcome.log, FusionLog(0, everyBin));
}

// Atlases deformed by smooth warps of their own, with noise: each alone mislabels the voxels its warp moved beyond the
// search, and their fusion is closer to the truth than any one of them.
TEST(FusionFilter, SeveralAtlasesRecoverTheTargetLabelsBetterThanOne)
{
  const itk::Size<2> size{ { 48, 48 } };
  auto               intensity = [](double x, double y)
  {
    const double a = std::hypot((x - 17.0) / 9.0, (y - 20.0) / 6.0);
    const double b = std::hypot((x - 31.0) / 6.0, (y - 29.0) / 8.0);
    return 0.02 * x + 0.01 * y + 3.0 / (1.0 + std::exp(8.0 * (a - 1.0))) + 2.0 / (1.0 + std::exp(8.0 * (b - 1.0)));
  };
  auto label = [](double x, double y)
  {
    const double a = std::hypot((x - 17.0) / 9.0, (y - 20.0) / 6.0);
    const double b = std::hypot((x - 31.0) / 6.0, (y - 29.0) / 8.0);
    return a < 1.0 ? 1.0 : (b < 1.0 ? 2.0 : 0.0);
  };
  auto warp = [](unsigned int atlas, const itk::Index<2> & i)
  {
    const double phase = 1.7 * atlas;
    const double amplitude = 3.0 + 0.5 * (atlas % 3);
    return std::pair<double, double>{ i[0] + amplitude * std::sin(i[1] / 7.0 + phase),
                                      i[1] + amplitude * std::cos(i[0] / 8.0 + 2.0 * phase) };
  };

  FusionSetup<2> all;
  all.target =
    MakeImage<2>(size, [&](const itk::Index<2> & i) { return intensity(i[0], i[1]) + 0.2 * Noise<2>(i, 90); });
  all.searchRadius.Fill(2);
  for (unsigned int a = 0; a < 5; ++a)
  {
    all.atlases.push_back({ MakeImage<2>(size,
                                         [&](const itk::Index<2> & i)
                                         {
                                           const auto [x, y] = warp(a, i);
                                           return intensity(x, y) + 0.2 * Noise<2>(i, 91 + a);
                                         }),
                            MakeImage<2>(size,
                                         [&](const itk::Index<2> & i)
                                         {
                                           const auto [x, y] = warp(a, i);
                                           return label(x, y);
                                         }) });
  }
  auto errors = [&](const FusionOutcome<2> & outcome)
  {
    size_t wrong = 0;
    for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(outcome.fused, outcome.region); !it.IsAtEnd(); ++it)
    {
      wrong += it.Get() != static_cast<float>(label(it.GetIndex()[0], it.GetIndex()[1]));
    }
    return wrong;
  };

  const size_t fusedErrors = errors(Fuse<2>(all));
  for (unsigned int a = 0; a < all.atlases.size(); ++a)
  {
    FusionSetup<2> one = all;
    one.atlases = { all.atlases[a] };
    const size_t singleErrors = errors(Fuse<2>(one));
    EXPECT_LT(fusedErrors, singleErrors) << "atlas " << a;
  }
}

// An ellipse split into labels 1 and 2 by a wavy line. The first modality shows the ellipse's outline and hides the
// split; the second shows the split and hides the outline. The atlases place both a little off (their ellipse lower,
// their split further right, each by amounts of its own), which only a modality that shows a boundary lets the search
// correct: the two modalities together beat either alone in mean Dice of the two labels.
TEST(FusionFilter, ASecondModalityShowingABoundaryTheFirstHidesImprovesDice)
{
  struct Geometry
  {
    double centreY;
    double split;
  };
  const itk::Size<2> size{ { 48, 44 } };
  auto               ellipse = [](const Geometry & g, const itk::Index<2> & i)
  { return std::hypot((i[0] - 24.0) / 13.0, (i[1] - g.centreY) / 10.0); };
  auto splitLine = [](const Geometry & g, const itk::Index<2> & i) { return g.split + 2.0 * std::sin(i[1] / 5.0); };
  auto label = [&](const Geometry & g, const itk::Index<2> & i)
  { return ellipse(g, i) < 1.0 ? (i[0] < splitLine(g, i) ? 1.0 : 2.0) : 0.0; };
  auto outline = [&](const Geometry & g, std::uint64_t seed)
  {
    return MakeImage<2>(
      size,
      [&, g, seed](const itk::Index<2> & i)
      { return 0.02 * i[0] + 3.0 / (1.0 + std::exp(10.0 * (ellipse(g, i) - 1.0))) + 0.3 * Noise<2>(i, seed); });
  };
  auto split = [&](const Geometry & g, std::uint64_t seed)
  {
    return MakeImage<2>(size,
                        [&, g, seed](const itk::Index<2> & i) {
                          return 50.0 + 0.2 * i[1] + 40.0 / (1.0 + std::exp(2.0 * (splitLine(g, i) - i[0]))) +
                                 6.0 * Noise<2>(i, seed);
                        });
  };

  const Geometry truth{ 22.0, 24.0 };
  FusionSetup<2> both;
  both.target = outline(truth, 1);
  both.modalities.push_back({ split(truth, 2), {} });
  both.searchRadius.Fill(3);
  for (unsigned int a = 0; a < 5; ++a)
  {
    const Geometry atlas{ truth.centreY + 2.0 + 0.5 * (a % 3), truth.split + 2.0 + 0.5 * (a % 2) };
    both.atlases.push_back(
      { outline(atlas, 10 + a), MakeImage<2>(size, [&](const itk::Index<2> & i) { return label(atlas, i); }) });
    both.modalities[0].atlases.push_back(split(atlas, 20 + a));
  }
  auto meanDice = [&](const FusionSetup<2> & setup)
  {
    const FusionOutcome<2> outcome = Fuse<2>(setup);
    double                 dice = 0.0;
    for (const float l : { 1.0f, 2.0f })
    {
      size_t fused = 0;
      size_t expected = 0;
      size_t overlap = 0;
      for (itk::ImageRegionConstIteratorWithIndex<ImageType<2>> it(outcome.fused, outcome.region); !it.IsAtEnd(); ++it)
      {
        const bool inTruth = label(truth, it.GetIndex()) == l;
        fused += it.Get() == l;
        expected += inTruth;
        overlap += it.Get() == l && inTruth;
      }
      dice += 0.5 * 2.0 * static_cast<double>(overlap) / static_cast<double>(fused + expected);
    }
    return dice;
  };

  FusionSetup<2> first = both;
  first.modalities.clear();
  FusionSetup<2> second = both;
  second.target = both.modalities[0].target;
  second.modalities.clear();
  for (size_t a = 0; a < both.atlases.size(); ++a)
  {
    second.atlases[a].intensities = both.modalities[0].atlases[a];
  }
  const double diceBoth = meanDice(both);
  const double diceFirst = meanDice(first);
  const double diceSecond = meanDice(second);
  // About 0.89 against 0.83 and 0.85.
  EXPECT_GT(diceBoth, diceFirst + 0.02);
  EXPECT_GT(diceBoth, diceSecond + 0.02);
}
