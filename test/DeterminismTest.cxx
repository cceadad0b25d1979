#include "ManifoldlearningLocalWeightImageFilter.h"
#include "SameBits.h"
#include "SyntheticImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace
{

template <unsigned int D>
using ImageType = itk::Image<float, D>;
using grenvo_test::SameBits;

// Smooth structures plus noise, shifted per atlas so that every atlas has its
// own best matches; labels follow the same shift.
template <unsigned int D>
typename ImageType<D>::Pointer
MakeImage(unsigned int size, double shift, unsigned int noiseSeed, bool labels)
{
  // Seeded per call, so equal arguments start from the same noise sequence. Label images return
  // before drawing noise, so their seed has no effect.
  std::mt19937                          engine(noiseSeed);
  std::uniform_real_distribution<float> noise(-4.0f, 4.0f);
  return grenvo_test::MakeImage<D>(
    itk::Size<D>::Filled(size),
    [&](const itk::Index<D> & index) -> float
    {
      double r2 = 0.0;
      double wave = 0.0;
      for (unsigned int d = 0; d < D; ++d)
      {
        // The shift grows with the axis: in 2D a shift of 1.0 moves axis 0 by 0.5 and axis 1 by
        // 1.0.
        const double x = index[d] - size / 2.0 + shift * (d + 1) / D;
        r2 += x * x;
        wave += std::sin(0.4 * x + d);
      }
      const double r = std::sqrt(r2);
      if (labels)
      {
        // For size 120 the label is 2 within radius 20, 1 within 40, and beyond that 3 where the
        // wave exceeds 1.2, otherwise 0.
        return r < size / 6.0 ? 2.0f : (r < size / 3.0 ? 1.0f : (wave > 1.2 ? 3.0f : 0.0f));
      }
      return static_cast<float>(100.0 * std::exp(-r2 / (size * size / 8.0)) + 20.0 * wave) + noise(engine);
    });
}

struct FusionResult
{
  std::vector<float>              fused;
  std::vector<std::vector<float>> posteriors;
  std::string                     log;
};

template <unsigned int D>
FusionResult
Fuse(unsigned int size, unsigned int atlases, unsigned int workUnits, bool retain = true)
{
  using FilterType = itk::ManifoldlearningLocalWeightImageFilter<ImageType<D>, ImageType<D>>;
  auto filter = FilterType::New();
  filter->SetTargetImage(MakeImage<D>(size, 0.0, 1, false));
  for (unsigned int i = 0; i < atlases; ++i)
  {
    // Stays within 1.7 voxels either way, inside the search radius of 2: about 1.43 for atlas 0
    // and -1.29 for atlas 1.
    const double shift = 1.7 * std::sin(3.0 * i + 1.0);
    filter->AddAtlas(MakeImage<D>(size, shift, 10 + i, false), MakeImage<D>(size, shift, 0, true));
  }
  filter->SetPatchRadius(itk::Size<D>::Filled(2));
  filter->SetSearchRadius(itk::Size<D>::Filled(2));
  filter->SetK(3);
  filter->Setdims(2);
  filter->SetRetainPosteriorMaps(retain);
  filter->SetNumberOfWorkUnits(workUnits);
  // The filter runs at most one worker per pool thread: give the pool as many
  // threads as work units, whatever the machine's core count.
  filter->GetMultiThreader()->SetMaximumNumberOfThreads(workUnits);

  typename ImageType<D>::RegionType region;
  // The margin of 4 is patch radius plus search radius, so patches stay inside the images. Size
  // must exceed 8, or the unsigned subtraction below wraps.
  region.SetIndex(itk::Index<D>::Filled(4));
  region.SetSize(itk::Size<D>::Filled(size - 8));
  filter->GetOutput()->SetRequestedRegion(region);

  testing::internal::CaptureStdout();
  filter->GenerateData();
  FusionResult result;
  result.log = testing::internal::GetCapturedStdout();

  const float * fused = filter->GetOutput()->GetBufferPointer();
  // Copied because the filter, which owns the output, goes away on return.
  result.fused.assign(fused, fused + region.GetNumberOfPixels());
  for (const auto & entry : filter->GetPosteriorMaps())
  {
    const float * p = entry.second->GetBufferPointer();
    result.posteriors.emplace_back(p, p + entry.second->GetBufferedRegion().GetNumberOfPixels());
  }
  return result;
}

template <unsigned int D>
void
ExpectSameBytesForEveryThreadCount(unsigned int size, unsigned int atlases)
{
  const FusionResult one = Fuse<D>(size, atlases, 1);
  // Keeps the posterior comparison below from passing on an empty list.
  ASSERT_GE(one.posteriors.size(), 3u);
  // Repeating 1 checks that two runs with the same setting agree.
  for (const unsigned int workUnits : { 1u, 2u, 7u, 16u })
  {
    const FusionResult many = Fuse<D>(size, atlases, workUnits);
    EXPECT_TRUE(SameBits(one.fused, many.fused)) << workUnits << " work units";
    // Must stop on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(one.posteriors.size(), many.posteriors.size());
    for (size_t l = 0; l < one.posteriors.size(); ++l)
    {
      EXPECT_TRUE(SameBits(one.posteriors[l], many.posteriors[l])) << "label entry " << l;
    }
    EXPECT_EQ(one.log, many.log);
    // Without posteriors the votes go through a sliding window of slices:
    // the same labels, whatever the thread count.
    const FusionResult windowed = Fuse<D>(size, atlases, workUnits, false);
    EXPECT_TRUE(SameBits(one.fused, windowed.fused)) << workUnits << " work units without posteriors";
    EXPECT_EQ(one.log, windowed.log);
  }
}

} // namespace

TEST(Determinism, SameBytesForEveryThreadCount2D) { ExpectSameBytesForEveryThreadCount<2>(120, 6); }

// 18 rows a slice: the parts' bands of rows are lower than a patch. 32 voxels: 24 rows, two bands of 6 rows for
// each of two parts.
TEST(Determinism, SameBytesForEveryThreadCount3D)
{
  ExpectSameBytesForEveryThreadCount<3>(26, 5);
  ExpectSameBytesForEveryThreadCount<3>(32, 4);
}
