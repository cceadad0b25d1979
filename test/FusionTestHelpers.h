#ifndef FusionTestHelpers_h
#define FusionTestHelpers_h

// The synthetic images, the filter's runs and the looks at their outcomes that the filter's tests and the run's tests
// share: the run's results are compared with the filter run in-process on the same files.

#include "FastIsomapEmbedder.h"
#include "AtlasWeighting.h"
#include "PatchMatch.h"
#include "LabelBoxes.h"
#include "LabelCodes.h"
#include "ManifoldlearningLocalWeightImageFilter.h"
#include "PatchArithmetic.h"
#include "RunProcess.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"
#include "TestScenes.h"
#include "isomap.h"

#include "itkConstNeighborhoodIterator.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fusion_test
{

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

template <unsigned int D>
using ImageType = itk::Image<float, D>;
template <unsigned int D>
using ImagePointer = typename ImageType<D>::Pointer;
template <unsigned int D>
using FilterType = itk::ManifoldlearningLocalWeightImageFilter<ImageType<D>, ImageType<D>>;
template <unsigned int D>
using PosteriorMap = typename FilterType<D>::PosteriorMap;

using grenvo_test::FusionArguments;
using grenvo_test::MakeImage;
using grenvo_test::ReadImage;
using grenvo_test::Scene;
using grenvo_test::SceneFiles;
using grenvo_test::ScratchDirectory;
using grenvo_test::WriteImage;
using grenvo_test::WriteScene;

// ---------------------------------------------------------------------------------------------------------------
// Synthetic images

inline std::uint64_t
Mix(std::uint64_t h)
{
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

// Uniform in [0, 1), fixed by the position and the seed.
template <unsigned int D>
double
Noise(const itk::Index<D> & index, std::uint64_t seed)
{
  std::uint64_t h = Mix(seed + 0x9E3779B97F4A7C15ULL);
  for (unsigned int d = 0; d < D; ++d)
  {
    h = Mix(h ^ static_cast<std::uint64_t>(index[d] + 100000));
  }
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Target intensities: a gradient, a smooth bump and per-voxel texture, so that no two patches are alike and none is
// flat.
template <unsigned int D>
double
Texture(const itk::Index<D> & index)
{
  double value = 0.0;
  double r2 = 0.0;
  for (unsigned int d = 0; d < D; ++d)
  {
    value += (0.03 + 0.01 * d) * index[d];
    const double x = index[d] - 14.0 - 3.0 * d;
    r2 += x * x;
  }
  return value + 2.0 * std::exp(-r2 / 60.0) + Noise<D>(index, 1);
}

// Labels that are non-zero everywhere and change every few voxels.
template <unsigned int D>
double
Stripes(const itk::Index<D> & index)
{
  long long sum = 0;
  for (unsigned int d = 0; d < D; ++d)
  {
    sum += (index[d] + 1000) / (3 + d);
  }
  return 1.0 + static_cast<double>(sum % 3);
}

template <unsigned int D>
itk::Offset<D>
MakeOffset(std::initializer_list<long> components)
{
  itk::Offset<D> offset;
  offset.Fill(0);
  unsigned int d = 0;
  // Components beyond D are dropped, so one list of shifts serves 2-D and 3-D.
  for (auto c = components.begin(); c != components.end() && d < D; ++c)
  {
    offset[d++] = *c;
  }
  return offset;
}

template <unsigned int D>
ImagePointer<D>
Copy(const ImageType<D> * image)
{
  ImagePointer<D> copy = ImageType<D>::New();
  copy->SetRegions(image->GetLargestPossibleRegion());
  copy->CopyInformation(image);
  copy->Allocate();
  std::copy(image->GetBufferPointer(),
            image->GetBufferPointer() + image->GetBufferedRegion().GetNumberOfPixels(),
            copy->GetBufferPointer());
  return copy;
}

// `function` moved by `shift`: the image at i holds function(i + shift).
template <unsigned int D, typename Function>
ImagePointer<D>
MakeShifted(const itk::Size<D> & size, const itk::Offset<D> & shift, Function function)
{
  return MakeImage<D>(size, [&](const itk::Index<D> & i) { return function(i + shift); });
}

template <unsigned int D>
itk::ImageRegion<D>
Shrunk(const itk::ImageRegion<D> & region, const itk::Size<D> & border)
{
  itk::ImageRegion<D> inner = region;
  for (unsigned int d = 0; d < D; ++d)
  {
    inner.SetIndex(d, region.GetIndex(d) + static_cast<itk::IndexValueType>(border[d]));
    inner.SetSize(d, region.GetSize(d) - 2 * border[d]);
  }
  return inner;
}

template <unsigned int D>
itk::Size<D>
Plus(const itk::Size<D> & a, const itk::Size<D> & b)
{
  itk::Size<D> sum;
  for (unsigned int d = 0; d < D; ++d)
  {
    sum[d] = a[d] + b[d];
  }
  return sum;
}

template <unsigned int D>
std::string
Text(const itk::Index<D> & index)
{
  std::ostringstream text;
  text << index;
  return text.str();
}

// Empty when `image` holds expected(index) at every voxel of `region`; otherwise how many voxels differ and the first.
template <unsigned int D, typename Expected>
std::string
Mismatches(const ImageType<D> * image, const itk::ImageRegion<D> & region, Expected expected)
{
  size_t      count = 0;
  std::string first;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<D>> it(image, region); !it.IsAtEnd(); ++it)
  {
    const float want = static_cast<float>(expected(it.GetIndex()));
    const float got = it.Get();
    if (!(got == want || (std::isnan(got) && std::isnan(want))))
    {
      if (count++ == 0)
      {
        std::ostringstream text;
        text << "first at " << it.GetIndex() << ": " << got << " instead of " << want;
        first = text.str();
      }
    }
  }
  return count == 0 ? std::string() : std::to_string(count) + " voxels differ, " + first;
}

// ---------------------------------------------------------------------------------------------------------------
// Running the filter in-process

template <unsigned int D>
struct AtlasPair
{
  ImagePointer<D> intensities;
  ImagePointer<D> labels;
};

// A modality beyond the first: the target's image of it and each atlas's, in atlas order.
template <unsigned int D>
struct Modality
{
  ImagePointer<D>              target;
  std::vector<ImagePointer<D>> atlases;
};

template <unsigned int D>
struct FusionSetup
{
  ImagePointer<D>                    target;
  std::vector<AtlasPair<D>>          atlases;
  std::vector<Modality<D>>           modalities;      // beyond the first
  std::vector<double>                modalityWeights; // empty: all 1
  bool                               fusedIntensities = false;
  bool                               atlasWeights = false;
  itk::Size<D>                       patchRadius = itk::Size<D>::Filled(1);
  itk::Size<D>                       searchRadius = itk::Size<D>::Filled(1);
  int                                K = 7;
  int                                dims = 2;
  bool                               retainPosteriors = true;
  size_t                             codedAtlases = 0;             // the first atlases' labels given as codes
  unsigned int                       workUnits = 0;                // 0: the toolkit's default
  bool                               wholeMatrixEmbedding = false; // FuseVoxelByVoxel embeds by run_isomap
  std::optional<itk::ImageRegion<D>> region; // default: the target less patch plus search radius on every side

  itk::ImageRegion<D>
  OutputRegion() const
  {
    return region ? *region : Shrunk<D>(target->GetLargestPossibleRegion(), Plus<D>(patchRadius, searchRadius));
  }

  // Modality m's target image (0: the first's).
  const ImageType<D> *
  TargetOf(size_t m) const
  {
    return m == 0 ? target.GetPointer() : modalities[m - 1].target.GetPointer();
  }

  // Modality m's image of atlas i.
  const ImageType<D> *
  AtlasOf(size_t m, size_t i) const
  {
    return m == 0 ? atlases[i].intensities.GetPointer() : modalities[m - 1].atlases[i].GetPointer();
  }

  double
  WeightOf(size_t m) const
  {
    return modalityWeights.empty() ? 1.0 : modalityWeights[m];
  }
};

template <unsigned int D>
struct FusionOutcome
{
  itk::ImageRegion<D>          region;
  ImagePointer<D>              fused;
  PosteriorMap<D>              posteriors;
  std::string                  log;          // standard output of GenerateData
  std::vector<ImagePointer<D>> intensities;  // one per modality, when asked for
  std::vector<ImagePointer<D>> atlasWeights; // one per atlas, when asked for
};

// Configures the filter as the driver does and calls GenerateData directly.
template <unsigned int D>
FusionOutcome<D>
Fuse(const FusionSetup<D> & setup)
{
  typename FilterType<D>::Pointer filter = FilterType<D>::New();
  filter->SetTargetImage(setup.target);
  for (size_t i = 0; i < setup.atlases.size(); ++i)
  {
    const AtlasPair<D> &   atlas = setup.atlases[i];
    grenvo::CodedLabels<D> coded;
    if (i >= setup.codedAtlases)
    {
      filter->AddAtlas(atlas.intensities, atlas.labels);
    }
    else if (grenvo::EncodeLabels<D>(atlas.labels, coded))
    {
      filter->AddAtlas(atlas.intensities, coded.codes, coded.values);
    }
    else
    {
      throw std::runtime_error("the labels of atlas " + std::to_string(i) + " cannot be coded");
    }
  }
  for (const Modality<D> & modality : setup.modalities)
  {
    filter->AddModality(modality.target, modality.atlases);
  }
  filter->SetModalityWeights(setup.modalityWeights);
  filter->SetComputeFusedIntensities(setup.fusedIntensities);
  filter->SetRetainAtlasWeights(setup.atlasWeights);
  filter->SetPatchRadius(setup.patchRadius);
  filter->SetSearchRadius(setup.searchRadius);
  filter->SetK(setup.K);
  filter->Setdims(setup.dims);
  if (setup.retainPosteriors)
  {
    filter->SetRetainPosteriorMaps(true);
  }
  if (setup.workUnits > 0)
  {
    filter->SetNumberOfWorkUnits(setup.workUnits);
    filter->GetMultiThreader()->SetMaximumNumberOfThreads(setup.workUnits);
  }
  FusionOutcome<D> outcome;
  outcome.region = setup.OutputRegion();
  filter->GetOutput()->SetRequestedRegion(outcome.region);

  testing::internal::CaptureStdout();
  try
  {
    filter->GenerateData();
  }
  catch (...)
  {
    outcome.log = testing::internal::GetCapturedStdout();
    throw;
  }
  outcome.log = testing::internal::GetCapturedStdout();
  outcome.fused = filter->GetOutput();
  outcome.fused->DisconnectPipeline();
  outcome.posteriors = filter->GetPosteriorMaps();
  for (unsigned int m = 0; filter->GetFusedIntensityImage(m) != nullptr; ++m)
  {
    outcome.intensities.push_back(filter->GetFusedIntensityImage(m));
  }
  for (unsigned int i = 0; filter->GetAtlasWeightImage(i) != nullptr; ++i)
  {
    outcome.atlasWeights.push_back(filter->GetAtlasWeightImage(i));
  }
  return outcome;
}

// The standard output of GenerateData: `dots` progress dots, the histogram listing of `bins` (bin, count) and the
// voting lines.
inline std::string
FusionLog(size_t dots, const std::vector<std::pair<int, long>> & bins)
{
  std::string text(dots, '.');
  text += "\nSearch Manhattan Distance Histogram \n";
  for (const auto & [bin, count] : bins)
  {
    text += "    " + std::to_string(bin) + "\t" + std::to_string(count) + "\n";
  }
  return text + "\nVOTING \n\nVOTING finished\n";
}

// The posterior of `label` at `index`. A map whose buffer does not hold `index` counts as 0 there (whether every map
// covers the output region is a test of its own).
template <unsigned int D>
float
PosteriorAt(const FusionOutcome<D> & outcome, float label, const itk::Index<D> & index)
{
  const auto entry = outcome.posteriors.find(label);
  if (entry == outcome.posteriors.end())
  {
    ADD_FAILURE() << "no posterior map for label " << label;
    return std::numeric_limits<float>::quiet_NaN();
  }
  return entry->second->GetBufferedRegion().IsInside(index) ? entry->second->GetPixel(index) : 0.0f;
}

template <unsigned int D, typename Expected>
std::string
PosteriorMismatches(const FusionOutcome<D> & outcome, float label, Expected expected)
{
  const ImagePointer<D> values = ImageType<D>::New();
  values->SetRegions(outcome.region);
  values->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType<D>> it(values, outcome.region); !it.IsAtEnd(); ++it)
  {
    it.Set(PosteriorAt<D>(outcome, label, it.GetIndex()));
  }
  return Mismatches<D>(values, outcome.region, expected);
}

template <unsigned int D>
std::vector<float>
Keys(const PosteriorMap<D> & map)
{
  std::vector<float> keys;
  for (const auto & entry : map)
  {
    keys.push_back(entry.first);
  }
  return keys;
}

// The normalised atlas weights at voxel x, recomputed from the fusion's own per-voxel steps (each modality's target
// patch, the best match of the weighted sums of the modalities' scores, each modality's best-patch normalisation, the
// distances of the concatenated patches scaled by the square roots of the weights, the embedding, the weights); they
// tell which atlases should vote there. `bestOffsets` receives each atlas's best match as a buffer offset.
template <unsigned int D>
std::vector<double>
WeightsAt(const FusionSetup<D> & setup, const itk::Index<D> & x, std::vector<long> * bestOffsets = nullptr)
{
  using Table = std::unique_ptr<int[]>;
  auto table = [](const ImageType<D> * image, const itk::Size<D> & radius, size_t & count)
  {
    int * offsets = nullptr;
    grenvo::ComputeNeighborhoodOffsets<ImageType<D>>(image, radius, &offsets, count, nullptr);
    return Table(offsets);
  };
  const unsigned int n = static_cast<unsigned int>(setup.atlases.size());
  const size_t       M = 1 + setup.modalities.size();
  size_t             nPatch = 0;
  size_t             nSearch = 0;
  std::vector<float> normTarget;
  for (size_t m = 0; m < M; ++m)
  {
    const ImageType<D> * target = setup.TargetOf(m);
    const Table          offTarget = table(target, setup.patchRadius, nPatch);
    const float *        pTarget = target->GetBufferPointer() + target->ComputeOffset(x);
    std::vector<float>   normalised(nPatch);
    float                mu = 0.0f;
    float                sigma = 0.0f;
    grenvo::PatchStats(pTarget, nPatch, offTarget.get(), mu, sigma);
    grenvo::NormalisePatch(pTarget, nPatch, offTarget.get(), mu, sigma, normalised.data());
    normTarget.insert(normTarget.end(), normalised.begin(), normalised.end());
  }
  const bool flat = grenvo::IsFlatPatch(normTarget.data(), normTarget.size());

  std::vector<std::vector<float>> normAtlas(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    std::vector<Table>         offPatch;
    std::vector<Table>         offSearch;
    std::vector<const float *> centres;
    for (size_t m = 0; m < M; ++m)
    {
      const ImageType<D> * atlas = setup.AtlasOf(m, i);
      offPatch.push_back(table(atlas, setup.patchRadius, nPatch));
      offSearch.push_back(table(atlas, setup.searchRadius, nSearch));
      centres.push_back(atlas->GetBufferPointer() + atlas->ComputeOffset(x));
    }
    // The first of the lowest weighted sums of the modalities' scores; the centre when the target is flat in every
    // modality or no sum is below 1e100.
    size_t bestK = (nSearch - 1) / 2;
    double bestScore = 1e100;
    for (size_t k = 0; k < nSearch && !flat; ++k)
    {
      double score = 0.0;
      for (size_t m = 0; m < M; ++m)
      {
        float sum = 0.0f;
        float ssq = 0.0f;
        score += setup.WeightOf(m) *
                 grenvo::PatchSimilarity(
                   centres[m] + offSearch[m][k], normTarget.data() + m * nPatch, nPatch, offPatch[m].get(), sum, ssq);
      }
      if (score < bestScore)
      {
        bestScore = score;
        bestK = k;
      }
    }
    for (size_t m = 0; m < M; ++m)
    {
      const float *      best = centres[m] + offSearch[m][bestK];
      float              sum = 0.0f;
      float              ssq = 0.0f;
      std::vector<float> normalised(nPatch);
      grenvo::PatchSimilarity(best, normTarget.data() + m * nPatch, nPatch, offPatch[m].get(), sum, ssq);
      grenvo::NormaliseBestPatch(best, nPatch, offPatch[m].get(), sum, ssq, normalised.data());
      normAtlas[i].insert(normAtlas[i].end(), normalised.begin(), normalised.end());
    }
    if (bestOffsets != nullptr)
    {
      bestOffsets->push_back(static_cast<long>(setup.atlases[i].intensities->ComputeOffset(x)) + offSearch[0][bestK]);
    }
  }
  auto scaleByWeights = [&](std::vector<float> & patch)
  {
    for (size_t e = 0; e < patch.size(); ++e)
    {
      patch[e] = patch[e] * static_cast<float>(std::sqrt(setup.WeightOf(e / nPatch)));
    }
  };
  scaleByWeights(normTarget);
  for (std::vector<float> & patch : normAtlas)
  {
    scaleByWeights(patch);
  }
  const size_t length = normTarget.size();
  MatrixType   dis(n + 1, n + 1);
  for (unsigned int j = 0; j < n; ++j)
  {
    for (unsigned int k = 0; k <= j; ++k)
    {
      dis(j, k) = dis(k, j) = grenvo::PatchDistance(normAtlas[j].data(), normAtlas[k].data(), length);
    }
    dis(j, n) = dis(n, j) = grenvo::PatchDistance(normAtlas[j].data(), normTarget.data(), length);
  }
  dis.fill_diagonal(0.0);
  const int                  dims = std::min(setup.dims, static_cast<int>(n + 1));
  grenvo::FastIsomapEmbedder embedder(n + 1, dims);
  VectorType                 residuals(static_cast<unsigned int>(dims));
  const MatrixType           coordinates =
    setup.wholeMatrixEmbedding ? run_isomap(dis, setup.K, dims, residuals) : embedder.Embed(dis, setup.K);
  std::vector<double> weights(n);
  grenvo::AtlasWeights(coordinates, n, weights.data());
  return weights;
}

// The fusion written as plainly as it reads, one voxel after another: the labels of every atlas image, the voxels
// skipped where no atlas holds a label other than 0, the weights and best matches of WeightsAt, every voting atlas's
// label patch, and its best patch's intensities in every modality times its weight, added onto the target patch's
// voxels (patch elements, then atlases, in order), the winning labels, and the posteriors and fused intensities
// divided by the total weight; each fused voxel's weights go into the atlas weight images.
template <unsigned int D>
FusionOutcome<D>
FuseVoxelByVoxel(const FusionSetup<D> & setup)
{
  using Table = std::unique_ptr<int[]>;
  FusionOutcome<D>          outcome;
  const itk::ImageRegion<D> region = setup.OutputRegion();
  outcome.region = region;
  auto newImage = [&region]()
  {
    ImagePointer<D> image = ImageType<D>::New();
    image->SetRegions(region);
    image->Allocate(true);
    return image;
  };
  std::map<float, ImagePointer<D>> votes;
  for (const AtlasPair<D> & atlas : setup.atlases)
  {
    for (itk::ImageRegionConstIterator<ImageType<D>> it(atlas.labels, atlas.labels->GetBufferedRegion()); !it.IsAtEnd();
         ++it)
    {
      if (votes.count(it.Get()) == 0)
      {
        votes[it.Get()] = newImage();
      }
    }
  }
  const ImagePointer<D> counter = newImage();
  const size_t          M = 1 + setup.modalities.size();
  for (size_t m = 0; m < M && setup.fusedIntensities; ++m)
  {
    outcome.intensities.push_back(newImage());
  }
  for (size_t i = 0; i < setup.atlases.size() && setup.atlasWeights; ++i)
  {
    outcome.atlasWeights.push_back(newImage());
  }

  size_t             nPatch = 0;
  std::vector<Table> offPatchSeg;
  for (const AtlasPair<D> & atlas : setup.atlases)
  {
    int * offsets = nullptr;
    grenvo::ComputeNeighborhoodOffsets<ImageType<D>>(atlas.labels, setup.patchRadius, &offsets, nPatch, nullptr);
    offPatchSeg.emplace_back(offsets);
  }
  std::vector<itk::Offset<D>>                  patch;
  itk::ConstNeighborhoodIterator<ImageType<D>> neighbourhood(setup.patchRadius, setup.target, region);
  for (size_t ni = 0; ni < neighbourhood.Size(); ++ni)
  {
    patch.push_back(neighbourhood.GetOffset(ni));
  }

  for (itk::ImageRegionConstIteratorWithIndex<ImageType<D>> it(setup.target, region); !it.IsAtEnd(); ++it)
  {
    const itk::Index<D> x = it.GetIndex();
    bool                labelled = false;
    for (const AtlasPair<D> & atlas : setup.atlases)
    {
      labelled = labelled || atlas.labels->GetPixel(x) != 0.0f;
    }
    if (!labelled)
    {
      continue;
    }
    std::vector<long>         best;
    const std::vector<double> weights = WeightsAt<D>(setup, x, &best);
    for (size_t i = 0; i < outcome.atlasWeights.size(); ++i)
    {
      outcome.atlasWeights[i]->SetPixel(x, static_cast<float>(weights[i]));
    }
    for (size_t ni = 0; ni < patch.size(); ++ni)
    {
      const itk::Index<D> idx = x + patch[ni];
      if (!region.IsInside(idx))
      {
        continue;
      }
      for (size_t i = 0; i < setup.atlases.size(); ++i)
      {
        if (!(weights[i] > 0.001))
        {
          continue;
        }
        const float label = setup.atlases[i].labels->GetBufferPointer()[best[i] + offPatchSeg[i][ni]];
        float &     vote = votes.at(label)->GetPixel(idx);
        vote = static_cast<float>(weights[i] + static_cast<double>(vote));
        float & total = counter->GetPixel(idx);
        total = static_cast<float>(weights[i] + static_cast<double>(total));
        for (size_t m = 0; m < outcome.intensities.size(); ++m)
        {
          const ImageType<D> * atlas = setup.AtlasOf(m, i);
          const float          value = atlas->GetPixel(atlas->ComputeIndex(best[i]) + patch[ni]);
          float &              sum = outcome.intensities[m]->GetPixel(idx);
          sum = static_cast<float>(weights[i] * static_cast<double>(value) + static_cast<double>(sum));
        }
      }
    }
  }

  outcome.fused = newImage();
  for (itk::ImageRegionIteratorWithIndex<ImageType<D>> it(outcome.fused, region); !it.IsAtEnd(); ++it)
  {
    double most = 0.0;
    float  winner = 0.0f;
    for (const auto & [label, image] : votes)
    {
      const double vote = image->GetPixel(it.GetIndex());
      if (vote > most)
      {
        most = vote;
        winner = label;
      }
    }
    it.Set(winner);
  }
  for (const auto & [label, image] : votes)
  {
    for (itk::ImageRegionIteratorWithIndex<ImageType<D>> it(image, region); !it.IsAtEnd(); ++it)
    {
      const float total = counter->GetPixel(it.GetIndex());
      if (total > 0.0f)
      {
        it.Set(it.Get() / total);
      }
    }
    outcome.posteriors[label] = image;
  }
  for (const ImagePointer<D> & image : outcome.intensities)
  {
    for (itk::ImageRegionIteratorWithIndex<ImageType<D>> it(image, region); !it.IsAtEnd(); ++it)
    {
      const float total = counter->GetPixel(it.GetIndex());
      if (total > 0.0f)
      {
        it.Set(it.Get() / total);
      }
    }
  }
  return outcome;
}

} // namespace fusion_test

#endif
