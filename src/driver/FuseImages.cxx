// The in-memory fusion: checks the parameters and the images, runs the filter over the region its radii leave
// usable, and puts its outputs on the target's grid.

#include "FuseImages.h"

#include "ImageFiles.h"
#include "LabelBoxes.h"
#include "ManifoldlearningLocalWeightImageFilter.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <ostream>
#include <sstream>

namespace grenvo
{

template <unsigned int D>
unsigned int
ThreadsOf(const LFParam<D> & param)
{
  return param.threads > 0 ? param.threads : std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

namespace
{

template <unsigned int D>
using ImageType = itk::Image<float, D>;
template <unsigned int D>
using ImagePointer = typename ImageType<D>::Pointer;
template <unsigned int D>
using RegionType = itk::ImageRegion<D>;
template <unsigned int D>
using LabelBoxes = std::map<float, RegionType<D>>;
template <unsigned int D>
using FilterType = itk::ManifoldlearningLocalWeightImageFilter<ImageType<D>, ImageType<D>>;

// What the checks of the images found: every label value with the smallest box that holds its voxels, and the
// region to fuse.
template <unsigned int D>
struct CheckedInputs
{
  LabelBoxes<D> labelBoxes;
  RegionType<D> region;
};

itk::MultiThreaderBase::Pointer
ThreaderOf(unsigned int threads)
{
  itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(threads);
  return threader;
}

// The inputs with a name for every image, for the messages.
template <unsigned int D>
FusionInputs<D>
Named(const FusionInputs<D> & inputs)
{
  FusionInputs<D> named = inputs;
  named.atlasNames.resize(inputs.atlases.size());
  named.labelNames.resize(inputs.labels.size());
  for (size_t i = 0; i < named.atlasNames.size(); ++i)
  {
    named.atlasNames[i] = i < inputs.atlasNames.size() ? inputs.atlasNames[i] : "atlas " + std::to_string(i);
  }
  for (size_t i = 0; i < named.labelNames.size(); ++i)
  {
    named.labelNames[i] = i < inputs.labelNames.size() ? inputs.labelNames[i] : "label image " + std::to_string(i);
  }
  named.targetName = inputs.targetName.empty() ? "target" : inputs.targetName;
  named.maskName = inputs.maskName.empty() ? "mask" : inputs.maskName;
  return named;
}

// The command line's checks, with the lists as long as the inputs', and an image for every role.
template <unsigned int D>
void
CheckParameters(const LFParam<D> & param, const FusionInputs<D> & inputs)
{
  LFParam<D> given = param;
  given.fnAtlas.assign(inputs.atlases.size(), std::string());
  given.fnLabel.assign(inputs.labels.size(), std::string());
  const std::string problem = ParameterProblem<D>(given);
  if (!problem.empty())
  {
    throw RunError(RunError::Kind::Parameters, problem);
  }
  auto require = [](const ImagePointer<D> & image, const std::string & name)
  {
    if (!image)
    {
      throw RunError(RunError::Kind::Parameters, "Image '" + name + "' is missing");
    }
  };
  require(inputs.target, inputs.targetName);
  for (size_t i = 0; i < inputs.atlases.size(); ++i)
  {
    require(inputs.atlases[i], inputs.atlasNames[i]);
    require(inputs.labels[i], inputs.labelNames[i]);
  }
}

// Refuses an image on another voxel grid than the target's; warns of one with another geometry.
template <unsigned int D>
void
CheckSameGrid(const ImageType<D> * target,
              const std::string &  targetName,
              const ImageType<D> * image,
              const std::string &  imageName,
              std::ostream *       warnings)
{
  if (image->GetBufferedRegion() != target->GetBufferedRegion())
  {
    std::ostringstream message;
    message << "Image '" << imageName << "' is not on the target's voxel grid: its region is "
            << image->GetBufferedRegion().GetIndex() << ", " << image->GetBufferedRegion().GetSize() << ", the target '"
            << targetName << "' has " << target->GetBufferedRegion().GetIndex() << ", "
            << target->GetBufferedRegion().GetSize();
    throw RunError(RunError::Kind::Data, message.str());
  }
  const double tolerance = 1e-4;
  bool         sameGeometry = true;
  for (unsigned int d = 0; d < D; ++d)
  {
    const double spacing = target->GetSpacing()[d];
    sameGeometry = sameGeometry && std::abs(image->GetSpacing()[d] - spacing) <= tolerance * spacing &&
                   std::abs(image->GetOrigin()[d] - target->GetOrigin()[d]) <= tolerance * spacing;
    for (unsigned int e = 0; e < D; ++e)
    {
      sameGeometry = sameGeometry && std::abs(image->GetDirection()[d][e] - target->GetDirection()[d][e]) <= tolerance;
    }
  }
  if (!sameGeometry && warnings != nullptr)
  {
    *warnings << "Warning: image '" << imageName << "' has another spacing, origin or direction than the target '"
              << targetName << "'; it is used on the target's voxel grid" << std::endl;
  }
}

// One label image's values with their boxes, as the filter would find them; not usable at a not-a-number value.
template <unsigned int D>
struct LabelScan
{
  LabelBoxes<D> boxes;
  bool          usable = true;
};

// Each label image scanned once, all in parallel.
template <unsigned int D>
std::vector<LabelScan<D>>
ScanLabelImages(const std::vector<ImagePointer<D>> & labels, unsigned int threads)
{
  std::vector<LabelScan<D>> scans(labels.size());
  ThreaderOf(threads)->ParallelizeArray(
    0,
    labels.size(),
    [&](itk::SizeValueType i)
    { scans[i].usable = AddLabelBoxes(labels[i].GetPointer(), labels[i]->GetBufferedRegion(), scans[i].boxes); },
    nullptr);
  return scans;
}

// A label that names a posterior file is truncated to an int.
bool
FitsAnInt(float value)
{
  const double truncatable = static_cast<double>(value);
  return truncatable > static_cast<double>(INT_MIN) - 1.0 && truncatable < static_cast<double>(INT_MAX) + 1.0;
}

// The first of the label image's values, in the order of its voxels, that cannot be used: not-a-number cannot be a
// label, and a label that names a posterior file must fit an int. Empty when every value can be used.
template <unsigned int D>
std::string
FirstLabelProblem(const ImageType<D> * labels, const std::string & name, bool namesFiles)
{
  const float * values = labels->GetBufferPointer();
  const size_t  count = labels->GetBufferedRegion().GetNumberOfPixels();
  for (size_t v = 0; v < count; ++v)
  {
    const float value = values[v];
    if (v > 0 && value == values[v - 1])
    {
      continue;
    }
    if (std::isnan(value))
    {
      return "Label image '" + name + "' contains not-a-number values";
    }
    if (namesFiles && !FitsAnInt(value))
    {
      std::ostringstream message;
      message << "Label value " << value << " in '" << name
              << "' does not fit an int and cannot name a posterior file (-p)";
      return message.str();
    }
  }
  return {};
}

// The scan by boxes does not keep the order of the voxels: which problem comes first is found by a scan in order,
// needed only when there is one.
template <unsigned int D>
std::string
LabelProblem(const LabelScan<D> & scan, const ImageType<D> * labels, const std::string & name, bool namesFiles)
{
  bool usable = scan.usable;
  for (const auto & entry : scan.boxes)
  {
    usable = usable && (!namesFiles || FitsAnInt(entry.first));
  }
  return usable ? std::string() : FirstLabelProblem<D>(labels, name, namesFiles);
}

// The labelled region (the smallest region holding every label image's extent) cropped to the part of the target
// whose voxels lie patch radius plus search radius inside it, since patches are read through unchecked buffer
// offsets. Without any atlas the region stays empty and the result is all 0.
template <unsigned int D>
RegionType<D>
FusedRegion(const LFParam<D> & param, const FusionInputs<D> & inputs)
{
  RegionType<D> labelled;
  bool          isLabelled = false;
  for (const ImagePointer<D> & labels : inputs.labels)
  {
    // The smallest region holding every voxel of an extent is the region of its two extreme corners.
    const RegionType<D> extent = labels->GetRequestedRegion();
    if (extent.GetNumberOfPixels() > 0)
    {
      ExpandRegion<D>(labelled, isLabelled, extent.GetIndex());
      ExpandRegion<D>(labelled, isLabelled, extent.GetUpperIndex());
    }
  }
  const RegionType<D> targetRegion = inputs.target->GetLargestPossibleRegion();
  RegionType<D>       usable = targetRegion;
  for (unsigned int d = 0; d < D; ++d)
  {
    const itk::SizeValueType border = param.r_patch[d] + param.r_search[d];
    if (targetRegion.GetSize(d) < 2 * border + 1)
    {
      std::ostringstream message;
      message << "Target image '" << inputs.targetName << "' of size " << targetRegion.GetSize()
              << " is too small for patch radius " << param.r_patch << " plus search radius " << param.r_search
              << ": axis " << d << " needs at least " << 2 * border + 1 << " voxels";
      throw RunError(RunError::Kind::Data, message.str());
    }
    usable.SetIndex(d, usable.GetIndex(d) + static_cast<itk::IndexValueType>(border));
    usable.SetSize(d, usable.GetSize(d) - 2 * border);
  }
  if (isLabelled && (!labelled.Crop(usable) || !usable.IsInside(labelled)))
  {
    std::ostringstream message;
    message << "The labelled region " << labelled.GetIndex() << ", " << labelled.GetSize()
            << " does not overlap the part of the target that the radii leave usable";
    throw RunError(RunError::Kind::Data, message.str());
  }
  return labelled;
}

// Every image on the target's grid, every label value usable, and the region to fuse; what is wrong is reported in
// the order target, atlas 0, label 0, atlas 1, ..., mask, region.
template <unsigned int D>
CheckedInputs<D>
CheckInputs(const LFParam<D> & param, const FusionInputs<D> & inputs, unsigned int threads, std::ostream * warnings)
{
  const std::vector<LabelScan<D>> scans = ScanLabelImages<D>(inputs.labels, threads);
  const bool                      namesFiles = !param.fnPosterior.empty();
  const ImageType<D> *            target = inputs.target;
  CheckedInputs<D>                checked;
  for (size_t i = 0; i < inputs.labels.size(); ++i)
  {
    CheckSameGrid<D>(target, inputs.targetName, inputs.atlases[i], inputs.atlasNames[i], warnings);
    CheckSameGrid<D>(target, inputs.targetName, inputs.labels[i], inputs.labelNames[i], warnings);
    const std::string problem = LabelProblem<D>(scans[i], inputs.labels[i], inputs.labelNames[i], namesFiles);
    if (!problem.empty())
    {
      throw RunError(RunError::Kind::Data, problem);
    }
    MergeLabelBoxes(checked.labelBoxes, scans[i].boxes);
  }
  if (inputs.mask)
  {
    CheckSameGrid<D>(target, inputs.targetName, inputs.mask, inputs.maskName, warnings);
  }
  checked.region = FusedRegion<D>(param, inputs);
  return checked;
}

template <unsigned int D>
void
SetUpFilter(FilterType<D> *           filter,
            const LFParam<D> &        param,
            const FusionInputs<D> &   inputs,
            const CheckedInputs<D> &  checked,
            bool                      wantPosteriors,
            const std::atomic<bool> * cancel,
            std::ostream *            log,
            unsigned int              threads)
{
  filter->SetTargetImage(inputs.target);
  for (size_t i = 0; i < inputs.labels.size(); ++i)
  {
    filter->AddAtlas(inputs.atlases[i], inputs.labels[i]);
  }
  if (inputs.mask)
  {
    filter->SetMaskImage(inputs.mask);
  }
  filter->SetLabelBoxes(checked.labelBoxes);
  filter->SetPatchRadius(param.r_patch);
  filter->SetSearchRadius(param.r_search);
  filter->SetK(param.K);
  filter->Setdims(param.dims);
  filter->SetRetainPosteriorMaps(wantPosteriors || !param.fnPosterior.empty());
  filter->SetCancelFlag(cancel);
  filter->SetLogStream(log);
  // The run's one thread count: the pool grows to it if it must, and the filter's workers and its own parallel
  // steps take it.
  filter->GetMultiThreader()->SetMaximumNumberOfThreads(threads);
  filter->GetMultiThreader()->SetNumberOfWorkUnits(threads);
  filter->SetNumberOfWorkUnits(threads);
  filter->GetOutput()->SetRequestedRegion(checked.region);
}

// The fused labels on the target's whole grid, 0 outside the fused region.
template <unsigned int D>
ImagePointer<D>
FusedOnTargetGrid(const ImageType<D> * target, const ImageType<D> * output, const RegionType<D> & region)
{
  ImagePointer<D> fused = ImageType<D>::New();
  fused->CopyInformation(target);
  fused->SetRegions(target->GetBufferedRegion());
  fused->Allocate(true);
  if (region.GetNumberOfPixels() > 0)
  {
    itk::ImageRegionConstIterator<ImageType<D>> from(output, region);
    itk::ImageRegionIterator<ImageType<D>>      to(fused, region);
    for (; !from.IsAtEnd(); ++from, ++to)
    {
      to.Set(from.Get());
    }
  }
  return fused;
}

template <unsigned int D>
std::map<float, ImagePointer<D>>
PosteriorsOnTargetGrid(const FilterType<D> *                        filter,
                       const typename FilterType<D>::PosteriorMap & maps,
                       unsigned int                                 threads)
{
  std::vector<float> labels;
  for (const auto & entry : maps)
  {
    labels.push_back(entry.first);
  }
  std::vector<ImagePointer<D>> images(labels.size());
  ThreaderOf(threads)->ParallelizeArray(
    0, labels.size(), [&](itk::SizeValueType l) { images[l] = filter->MakePosteriorImage(labels[l]); }, nullptr);
  std::map<float, ImagePointer<D>> posteriors;
  for (size_t l = 0; l < labels.size(); ++l)
  {
    posteriors.emplace(labels[l], images[l]);
  }
  return posteriors;
}

// For each count of slices of the region (along its last axis), the share of
// the voxels to fuse that lie in those first slices: the voxels that no atlas
// labels, or that the mask leaves out, take next to no time, so the share of
// slices done would run ahead of the work.
template <unsigned int D>
std::vector<double>
WorkShares(const FusionInputs<D> & inputs, const RegionType<D> & region, unsigned int threads)
{
  const size_t        slices = region.GetSize(D - 1);
  std::vector<double> toFuse(slices, 0.0);
  const auto          counter = itk::MultiThreaderBase::New();
  counter->SetNumberOfWorkUnits(std::max(1u, threads));
  counter->ParallelizeArray(
    0,
    slices,
    [&](itk::SizeValueType slice)
    {
      RegionType<D> part = region;
      part.SetIndex(D - 1, region.GetIndex(D - 1) + static_cast<itk::IndexValueType>(slice));
      part.SetSize(D - 1, 1);
      for (itk::ImageRegionConstIteratorWithIndex<itk::Image<float, D>> it(inputs.target, part); !it.IsAtEnd(); ++it)
      {
        const auto & index = it.GetIndex();
        bool         labelled = false;
        for (size_t i = 0; i < inputs.labels.size() && !labelled; ++i)
        {
          labelled = inputs.labels[i]->GetPixel(index) != 0.0f;
        }
        toFuse[slice] += labelled && (!inputs.mask || inputs.mask->GetPixel(index) != 0.0f) ? 1.0 : 0.0;
      }
    },
    nullptr);
  std::vector<double> shares(slices + 1, 0.0);
  for (size_t slice = 0; slice < slices; ++slice)
  {
    shares[slice + 1] = shares[slice] + toFuse[slice];
  }
  for (double & share : shares)
  {
    share = shares.back() > 0.0 ? share / shares.back() : 1.0;
  }
  return shares;
}

void
ThrowIfCancelled(const std::atomic<bool> * cancel)
{
  if (cancel != nullptr && *cancel)
  {
    throw RunError(RunError::Kind::Cancelled, "Fusion cancelled");
  }
}

template <unsigned int D>
FusionResult<D>
RunFilter(const LFParam<D> &        param,
          const FusionInputs<D> &   inputs,
          const CheckedInputs<D> &  checked,
          bool                      wantPosteriors,
          const std::atomic<bool> * cancel,
          const FusionObservers &   observers,
          unsigned int              threads)
{
  const RegionType<D> & region = checked.region;
  if (observers.log != nullptr)
  {
    *observers.log << "Output Requested Region: " << region.GetIndex() << ", " << region.GetSize() << " ("
                   << region.GetNumberOfPixels() << " pixels)" << std::endl;
  }
  const typename FilterType<D>::Pointer filter = FilterType<D>::New();
  SetUpFilter<D>(filter, param, inputs, checked, wantPosteriors, cancel, observers.log, threads);
  std::vector<double> shares;
  if (observers.progress)
  {
    // The filter tells the share of the region's slices it has done.
    shares = WorkShares<D>(inputs, region, threads);
    const FilterType<D> * observed = filter;
    filter->AddObserver(itk::ProgressEvent(),
                        [observed, &observers, &region, &shares](const itk::EventObject &)
                        {
                          const size_t slices = shares.size() - 1;
                          const auto   done = std::min<size_t>(
                            slices, std::lround(observed->GetProgress() * static_cast<double>(slices)));
                          observers.progress(static_cast<float>(shares[done]), region.GetNumberOfPixels());
                        });
  }
  ThrowIfCancelled(cancel);
  filter->GenerateData();
  FusionResult<D> result;
  result.fused = FusedOnTargetGrid<D>(inputs.target, filter->GetOutput(), region);
  result.posteriors = PosteriorsOnTargetGrid<D>(filter, filter->GetPosteriorMaps(), threads);
  ThrowIfCancelled(cancel);
  return result;
}

} // namespace

template <unsigned int D>
FusionResult<D>
FuseImages(const LFParam<D> &        param,
           const FusionInputs<D> &   given,
           bool                      wantPosteriors,
           const std::atomic<bool> * cancel,
           const FusionObservers &   observers)
{
  const FusionInputs<D> inputs = Named(given);
  CheckParameters<D>(param, inputs);
  const unsigned int threads = ThreadsOf(param);
  CheckedInputs<D>   checked;
  try
  {
    checked = CheckInputs<D>(param, inputs, threads, observers.warnings);
  }
  catch (const std::bad_alloc &)
  {
    throw RunError(RunError::Kind::Memory, "Run failed: not enough memory");
  }
  catch (const itk::MemoryAllocationError &)
  {
    throw RunError(RunError::Kind::Memory, "Run failed: not enough memory");
  }
  catch (const itk::ExceptionObject & e)
  {
    throw RunError(RunError::Kind::Data, "Run failed: " + OneLine(e.GetDescription()));
  }
  if (observers.inputsChecked)
  {
    std::vector<float> labels;
    for (const auto & entry : checked.labelBoxes)
    {
      labels.push_back(entry.first);
    }
    observers.inputsChecked(labels);
  }
  try
  {
    return RunFilter<D>(param, inputs, checked, wantPosteriors, cancel, observers, threads);
  }
  catch (const std::bad_alloc &)
  {
    throw RunError(RunError::Kind::Memory, "Fusion failed: not enough memory");
  }
  catch (const itk::MemoryAllocationError &)
  {
    throw RunError(RunError::Kind::Memory, "Fusion failed: not enough memory");
  }
  catch (const itk::ProcessAborted &)
  {
    throw RunError(RunError::Kind::Cancelled, "Fusion cancelled");
  }
  catch (const itk::ExceptionObject & e)
  {
    throw RunError(RunError::Kind::Data, "Fusion failed: " + OneLine(e.GetDescription()));
  }
}

template unsigned int
ThreadsOf<2>(const LFParam<2> &);
template unsigned int
ThreadsOf<3>(const LFParam<3> &);
template FusionResult<2>
FuseImages<2>(const LFParam<2> &, const FusionInputs<2> &, bool, const std::atomic<bool> *, const FusionObservers &);
template FusionResult<3>
FuseImages<3>(const LFParam<3> &, const FusionInputs<3> &, bool, const std::atomic<bool> *, const FusionObservers &);

} // namespace grenvo
