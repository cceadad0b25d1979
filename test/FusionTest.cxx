// Label fusion, in two halves.
//
// FusionFilter drives GenerateData in-process on small synthetic images: the search rule (first of equal scores), the
// vote rule (ties to the smaller label, only weights above 0.001 vote), the progress dots, the search histogram, the
// posterior maps, and the guards for flat target patches, atlases that coincide with the target and search windows
// wider than 100 voxels. FusionWeights checks the weights of atlases whose embedded distance is 0 or not a number.
//
// RegionExample and FusionRun run the grenvo executable on image files written into a scratch folder: the region of
// interest, what is written (extent, geometry, zeros outside the region, posterior file names), the image formats, the
// refusals and warnings for inputs the fusion cannot use, and atlases of non-finite intensities (through the
// executable, so that a run that never ends is a time-out, not a hung test). Each result is compared with the filter
// run in-process on the same files.
//
// Intensities are functions of the voxel index that are defined everywhere, so an atlas that is the target shifted by
// s is an exact copy (its best match lies at -s), and a label image shifted with it votes the target's own labels.

#include "FastIsomapEmbedder.h"
#include "LocalFusion.h"
#include "LabelBoxes.h"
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
#include <string>
#include <utility>
#include <vector>

namespace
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

// This process reads and writes image files itself.
const grenvo_test::ToolImageFormats imageFormats;

// ---------------------------------------------------------------------------------------------------------------
// Synthetic images

std::uint64_t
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

template <unsigned int D>
struct FusionSetup
{
  ImagePointer<D>                    target;
  std::vector<AtlasPair<D>>          atlases;
  itk::Size<D>                       patchRadius = itk::Size<D>::Filled(1);
  itk::Size<D>                       searchRadius = itk::Size<D>::Filled(1);
  int                                K = 7;
  int                                dims = 2;
  bool                               retainPosteriors = true;
  unsigned int                       workUnits = 0;                // 0: the toolkit's default
  bool                               wholeMatrixEmbedding = false; // FuseVoxelByVoxel embeds by run_isomap
  std::optional<itk::ImageRegion<D>> region; // default: the target less patch plus search radius on every side

  itk::ImageRegion<D>
  OutputRegion() const
  {
    return region ? *region : Shrunk<D>(target->GetLargestPossibleRegion(), Plus<D>(patchRadius, searchRadius));
  }
};

template <unsigned int D>
struct FusionOutcome
{
  itk::ImageRegion<D> region;
  ImagePointer<D>     fused;
  PosteriorMap<D>     posteriors;
  std::string         log; // standard output of GenerateData
};

// Configures the filter as the driver does and calls GenerateData directly.
template <unsigned int D>
FusionOutcome<D>
Fuse(const FusionSetup<D> & setup)
{
  typename FilterType<D>::Pointer filter = FilterType<D>::New();
  filter->SetTargetImage(setup.target);
  for (const AtlasPair<D> & atlas : setup.atlases)
  {
    filter->AddAtlas(atlas.intensities, atlas.labels);
  }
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
  return outcome;
}

// The standard output of GenerateData: `dots` progress dots, the histogram listing of `bins` (bin, count) and the
// voting lines.
std::string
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

// The normalised atlas weights at voxel x, recomputed from the fusion's own per-voxel steps (target patch, best match,
// best-patch normalisation, distance matrix, embedding, weights); they tell which atlases should vote there.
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
  size_t             nPatch = 0;
  size_t             nSearch = 0;
  const Table        offTarget = table(setup.target, setup.patchRadius, nPatch);
  std::vector<float> normTarget(nPatch);
  const float *      pTarget = setup.target->GetBufferPointer() + setup.target->ComputeOffset(x);
  float              mu = 0.0f;
  float              sigma = 0.0f;
  grenvo::PatchStats(pTarget, nPatch, offTarget.get(), mu, sigma);
  grenvo::NormalisePatch(pTarget, nPatch, offTarget.get(), mu, sigma, normTarget.data());
  const bool flat = grenvo::IsFlatPatch(normTarget.data(), nPatch);

  std::vector<std::vector<float>> normAtlas(n, std::vector<float>(nPatch));
  for (unsigned int i = 0; i < n; ++i)
  {
    const ImageType<D> *    atlas = setup.atlases[i].intensities;
    const Table             offPatch = table(atlas, setup.patchRadius, nPatch);
    const Table             offSearch = table(atlas, setup.searchRadius, nSearch);
    const float *           centre = atlas->GetBufferPointer() + atlas->ComputeOffset(x);
    const grenvo::BestMatch best =
      grenvo::FindBestMatch(centre, normTarget.data(), flat, nPatch, offPatch.get(), offSearch.get(), nSearch);
    grenvo::NormaliseBestPatch(
      centre + offSearch[best.k], nPatch, offPatch.get(), best.sum, best.ssq, normAtlas[i].data());
    if (bestOffsets != nullptr)
    {
      bestOffsets->push_back(static_cast<long>(atlas->ComputeOffset(x)) + offSearch[best.k]);
    }
  }
  MatrixType dis(n + 1, n + 1);
  for (unsigned int j = 0; j < n; ++j)
  {
    for (unsigned int k = 0; k <= j; ++k)
    {
      dis(j, k) = dis(k, j) = grenvo::PatchDistance(normAtlas[j].data(), normAtlas[k].data(), nPatch);
    }
    dis(j, n) = dis(n, j) = grenvo::PatchDistance(normAtlas[j].data(), normTarget.data(), nPatch);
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
// label patch added onto the target patch's voxels (patch elements, then atlases, in order), the winning labels and
// the posteriors divided by the total weight.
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
  return outcome;
}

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

std::string
Quoted(const Words & arguments)
{
  std::string text = "grenvo";
  for (const std::string & word : arguments)
  {
    text += " '" + word + "'";
  }
  return text;
}

std::string
RunReport(const grenvo_test::ProcessResult & run)
{
  return run.Describe() + "\nstandard error:\n" + run.stderrText + "standard output:\n" + run.stdoutText;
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

  // Without the maps every label keeps its votes over a window of at least one slice of the region.
  const double sliding = FilterType<3>::EstimateRunMemory(
    outcome.region, boxes, setup.patchRadius, setup.searchRadius, setup.atlases.size(), 1, false);
  EXPECT_GE(sliding, regionBytes + static_cast<double>(boxes.size() * 36 * 36) * sizeof(float));
}

// Labels 1 to 3 in a box, 0 around it (the voxels where no atlas has a label are skipped), and five atlases, each
// with labels of its own at a third of the labelled voxels, so that votes disagree.
template <unsigned int D>
FusionSetup<D>
DisagreeingAtlases(const itk::Size<D> & size, const itk::Size<D> & patch, const itk::Size<D> & search)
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
  }
  return setup;
}

// The fusion as it runs (in parallel, its votes added block by block from lines searched together) gives the bits of
// the fusion written voxel by voxel: the fused labels and every posterior map, in 2-D with the default radii and in
// 3-D, on one work unit and on several.
template <unsigned int D>
void
ExpectTheBitsOfTheFusionVoxelByVoxel(const itk::Size<D> & size, const itk::Size<D> & patch, const itk::Size<D> & search)
{
  FusionSetup<D>           setup = DisagreeingAtlases<D>(size, patch, search);
  const FusionOutcome<D>   plain = FuseVoxelByVoxel<D>(setup);
  const std::vector<float> labels = Keys<D>(plain.posteriors);
  ASSERT_EQ(labels, (std::vector<float>{ 0.0f, 1.0f, 2.0f, 3.0f }));

  for (const unsigned int workUnits : { 1u, 4u })
  {
    SCOPED_TRACE(std::to_string(workUnits) + " work units");
    setup.workUnits = workUnits;
    const FusionOutcome<D> outcome = Fuse<D>(setup);
    EXPECT_EQ(
      Mismatches<D>(outcome.fused, plain.region, [&](const itk::Index<D> & i) { return plain.fused->GetPixel(i); }),
      "");
    ASSERT_EQ(Keys<D>(outcome.posteriors), labels);
    for (const float label : labels)
    {
      EXPECT_EQ(PosteriorMismatches<D>(
                  outcome, label, [&](const itk::Index<D> & i) { return plain.posteriors.at(label)->GetPixel(i); }),
                "")
        << "posterior of label " << label;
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

void
WriteText(const std::string & filename, const std::string & text)
{
  std::ofstream(filename) << text;
}

// Writes `image` and cuts the last 400 bytes of its voxel data off; returns the file name.
std::string
Truncated(const std::string & filename, const ImageType<2> * image)
{
  WriteImage<2>(image, filename);
  fs::resize_file(filename, fs::file_size(filename) - 400);
  return filename;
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
  ASSERT_TRUE(run->process.ExitedWith(0)) << RunReport(run->process);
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

  ASSERT_TRUE(process.ExitedWith(0)) << RunReport(process);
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
  ASSERT_TRUE(process.ExitedWith(0)) << RunReport(process);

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

// Runs that must stop before fusing: one line on standard error, exit status 1, no file left behind.
TEST(FusionRun, RefusesInputsItCannotFuse)
{
  using Prepare =
    std::function<std::string(const ScratchDirectory &, SceneFiles &, Words & options, std::string & output)>;
  struct Case
  {
    const char * what;
    Prepare      prepare; // returns the expected message, or its beginning when the toolkit's description follows
    bool         whole;
    bool         writing = false; // fails on writing the fused image, after the fusion
  };
  const itk::Size<2> size{ { 24, 22 } };
  // Replaces image `name` by `image`, on the scene's geometry.
  auto replace = [](const std::string & name, ImagePointer<2> image, const SceneFiles & files)
  {
    image->CopyInformation(ReadImage<2>(files.target));
    WriteImage<2>(image, name);
  };
  auto withValue = [](const std::string & name, float value)
  {
    ImagePointer<2> image = ReadImage<2>(name);
    image->SetPixel(itk::Index<2>{ { 3, 4 } }, value);
    WriteImage<2>(image, name);
  };
  auto resized = [](const itk::Size<2> & smaller, const ScratchDirectory & dir, SceneFiles & files)
  { files = WriteScene<2>(MakeScene<2>(smaller, ThreeLabels<2>), dir, ".nii.gz"); };

  const std::vector<Case> cases{
    { "missing target",
      [](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        files.target = dir / "missing.nii.gz";
        return "Cannot read image '" + files.target + "': ";
      },
      false },
    { "missing atlas",
      [](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        files.atlases[1] = dir / "missing-atlas.nii.gz";
        return "Cannot read image '" + files.atlases[1] + "': ";
      },
      false },
    { "missing label image",
      [](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        files.labels[2] = dir / "missing-label.nii.gz";
        return "Cannot read image '" + files.labels[2] + "': ";
      },
      false },
    { "target that is no image",
      [](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        files.target = dir / "text.nii.gz";
        WriteText(files.target, "this is not an image\n");
        return "Cannot read image '" + files.target + "': ";
      },
      false },
    { "atlas in NRRD whose data is cut short",
      [](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        files.atlases[0] = Truncated(dir / "short.nrrd", ReadImage<2>(files.atlases[0]));
        return "Cannot read image '" + files.atlases[0] + "': ";
      },
      false },
    { "label image in NIfTI whose data is cut short",
      [](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        files.labels[1] = Truncated(dir / "short.nii", ReadImage<2>(files.labels[1]));
        return "Cannot read image '" + files.labels[1] + "': ";
      },
      false },
    { "target in MetaImage whose data is cut short",
      [](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        files.target = Truncated(dir / "short.mha", ReadImage<2>(files.target));
        return "Cannot read image '" + files.target + "': ";
      },
      false },
    { "atlas on a wider grid",
      [&](const ScratchDirectory &, SceneFiles & files, Words &, std::string &)
      {
        replace(files.atlases[0], MakeImage<2>(itk::Size<2>{ { 25, 22 } }, Texture<2>), files);
        return "Image '" + files.atlases[0] + "' is not on the target's voxel grid: ";
      },
      false },
    { "label image on a lower grid",
      [&](const ScratchDirectory &, SceneFiles & files, Words &, std::string &)
      {
        replace(files.labels[1], MakeImage<2>(itk::Size<2>{ { 24, 21 } }, ThreeLabels<2>), files);
        return "Image '" + files.labels[1] + "' is not on the target's voxel grid: ";
      },
      false },
    { "target too small along axis 0",
      [&](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        resized(itk::Size<2>{ { 10, 22 } }, dir, files);
        return "Target image '" + files.target +
               "' of size [10, 22] is too small for patch radius [2, 2] plus search radius [3, 3]: axis 0 needs at "
               "least 11 voxels";
      },
      true },
    { "target too small along axis 1",
      [&](const ScratchDirectory & dir, SceneFiles & files, Words & options, std::string &)
      {
        resized(itk::Size<2>{ { 24, 4 } }, dir, files);
        options = { "-rp", "1", "-rs", "4x1" };
        return "Target image '" + files.target +
               "' of size [24, 4] is too small for patch radius [1, 1] plus search radius [4, 1]: axis 1 needs at "
               "least 5 voxels";
      },
      true },
    { "not-a-number label",
      [&](const ScratchDirectory & dir, SceneFiles & files, Words &, std::string &)
      {
        // In NRRD: the toolkit's NIfTI reader turns not-a-number into 0.
        const std::string name = dir / "label1.nrrd";
        WriteImage<2>(ReadImage<2>(files.labels[1]), name);
        files.labels[1] = name;
        withValue(files.labels[1], std::numeric_limits<float>::quiet_NaN());
        return "Label image '" + files.labels[1] + "' contains not-a-number values";
      },
      true },
    { "label above the int range with -p",
      [&](const ScratchDirectory & dir, SceneFiles & files, Words & options, std::string &)
      {
        withValue(files.labels[0], 3e9f);
        options = { "-p", dir / "post%d.nii.gz" };
        return "Label value 3e+09 in '" + files.labels[0] +
               "' does not fit an int and cannot name a posterior file (-p)";
      },
      true },
    { "label of 2^31 with -p",
      [&](const ScratchDirectory & dir, SceneFiles & files, Words & options, std::string &)
      {
        withValue(files.labels[2], 2147483648.0f);
        options = { "-p", dir / "post%d.nii.gz" };
        return "Label value 2.14748e+09 in '" + files.labels[2] +
               "' does not fit an int and cannot name a posterior file (-p)";
      },
      true },
    { "label below the int range with -p",
      [&](const ScratchDirectory & dir, SceneFiles & files, Words & options, std::string &)
      {
        withValue(files.labels[0], -2.5e9f);
        options = { "-p", dir / "post%d.nii.gz" };
        return "Label value -2.5e+09 in '" + files.labels[0] +
               "' does not fit an int and cannot name a posterior file (-p)";
      },
      true },
    { "output folder that does not exist",
      [](const ScratchDirectory & dir, SceneFiles &, Words &, std::string & output)
      {
        output = dir / "no-such-folder/fused.nii.gz";
        return "Cannot write image '" + output + "': ";
      },
      false,
      true },
    { "output folder that is a file",
      [](const ScratchDirectory & dir, SceneFiles &, Words &, std::string & output)
      {
        WriteText(dir / "plain", "a file\n");
        output = dir / "plain/fused.nii.gz";
        return "Cannot write image '" + output + "': ";
      },
      false,
      true },
    { "output format that no image IO writes",
      [](const ScratchDirectory & dir, SceneFiles &, Words &, std::string & output)
      {
        output = dir / "fused.unknown";
        return "Cannot write image '" + output + "': ";
      },
      false,
      true },
  };

  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    ScratchDirectory                 dir;
    SceneFiles                       files = WriteScene<2>(MakeScene<2>(size, ThreeLabels<2>), dir, ".nii.gz");
    Words                            options;
    std::string                      output = dir / "fused.nii.gz";
    const std::string                message = c.prepare(dir, files, options, output);
    const std::set<std::string>      before = dir.Entries();
    const Words                      arguments = FusionArguments(2, files, output, options);
    const grenvo_test::ProcessResult process = RunGrenvo(arguments);

    EXPECT_TRUE(process.ExitedWith(1)) << Quoted(arguments) << "\n" << RunReport(process);
    EXPECT_TRUE(IsOneLine(process.stderrText)) << process.stderrText;
    if (c.whole)
    {
      EXPECT_EQ(process.stderrText, message + "\n");
    }
    else
    {
      EXPECT_EQ(process.stderrText.rfind(message, 0), 0u)
        << "expected a line beginning \"" << message << "\", got \"" << process.stderrText << "\"";
      EXPECT_GT(process.stderrText.size(), message.size() + 1) << "no description after the file name";
    }
    if (!c.writing)
    {
      EXPECT_EQ(LineNumber(process.stdoutText, "saving segmentation ..."), std::string::npos) << "it fused";
    }
    EXPECT_EQ(dir.Entries(), before) << "files left behind";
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

      EXPECT_TRUE(process.ExitedWith(1)) << RunReport(process);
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
    ASSERT_TRUE(process.ExitedWith(0)) << RunReport(process);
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

  ASSERT_TRUE(process.ExitedWith(0)) << RunReport(process);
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

  ASSERT_TRUE(process.ExitedWith(0)) << RunReport(process);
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
    EXPECT_TRUE(process.ExitedWith(255)) << RunReport(process);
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

  EXPECT_TRUE(process.ExitedWith(1)) << RunReport(process);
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

  ASSERT_TRUE(process.ExitedWith(0)) << RunReport(process);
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

  ASSERT_TRUE(process.ExitedWith(0)) << RunReport(process);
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
