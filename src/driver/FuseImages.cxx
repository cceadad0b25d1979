// The in-memory fusion: checks the parameters and the images, runs the filter over the region its radii leave
// usable, and puts its outputs on the target's grid.

#include "FuseImages.h"

#include "FusionChecks.h"
#include "ImageFiles.h"
#include "ImagePieces.h"
#include "ManifoldlearningLocalWeightImageFilter.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <ostream>

namespace grenvo
{

// A count of 0 stands for the toolkit's global default, and the floor of 1 applies to that default
// only. CheckFusion stores the answer in the plan, and RunFilter takes its thread count from
// there, so the memory estimate and the run use the same number.
template <unsigned int D>
unsigned int
ThreadsOf(const FusionSettings<D> & settings)
{
  return settings.threads > 0 ? settings.threads
                              : std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

namespace
{

// Labels travel as float pixels like the intensities, and a float holds whole numbers exactly only
// up to 16777216.
template <unsigned int D>
using ImageType = itk::Image<float, D>;
template <unsigned int D>
using ImagePointer = typename ImageType<D>::Pointer;
template <unsigned int D>
using RegionType = itk::ImageRegion<D>;
template <unsigned int D>
using FilterType = itk::ManifoldlearningLocalWeightImageFilter<ImageType<D>, ImageType<D>>;

// Carries the settings, the inputs and the plan over to a fresh filter. The filter numbers its
// atlases in the order they are added here, so its atlas k is input atlas plan.keptAtlases[k];
// AddFloatResults relies on that to put the weight images back in their places.
template <unsigned int D>
void
SetUpFilter(FilterType<D> *           filter,
            const FusionSettings<D> & settings,
            const FusionInputs<D> &   inputs,
            const FusionPlan<D> &     plan,
            const std::atomic<bool> * cancel,
            std::ostream *            log)
{
  filter->SetTargetImage(inputs.target);
  for (const size_t i : plan.keptAtlases)
  {
    // A coded atlas hands over its codes together with the table of their values, in place of a
    // label image.
    if (inputs.IsCoded(i))
    {
      filter->AddAtlas(inputs.atlases[i], inputs.codedLabels[i].codes, inputs.codedLabels[i].values);
    }
    else
    {
      filter->AddAtlas(inputs.atlases[i], inputs.labels[i]);
    }
  }
  for (const typename FusionInputs<D>::Modality & modality : inputs.modalities)
  {
    typename FilterType<D>::InputImageList atlases;
    // The same kept list in the same order as above, so that entry k of each modality belongs to
    // the filter's atlas k. With atlases 0 and 3 kept, entry 1 is the modality's image of atlas 3.
    for (const size_t i : plan.keptAtlases)
    {
      atlases.push_back(modality.atlases[i]);
    }
    filter->AddModality(modality.target, atlases);
  }
  filter->SetModalityWeights(settings.modalityWeights);
  filter->SetComputeFusedIntensities(settings.intensities);
  filter->SetRetainAtlasWeights(settings.atlasWeights);
  if (inputs.mask)
  {
    filter->SetMaskImage(inputs.mask);
  }
  filter->SetLabelBoxes(plan.labelBoxes);
  filter->SetPatchRadius(settings.patchRadius);
  filter->SetSearchRadius(settings.searchRadius);
  filter->SetK(settings.K);
  filter->Setdims(settings.dims);
  filter->SetRetainPosteriorMaps(settings.posteriors);
  filter->SetComputeConfidence(settings.confidence);
  filter->SetCancelFlag(cancel);
  filter->SetLogStream(log);
  // The run's one thread count: the pool grows to it if it must, and the filter's workers and its own parallel
  // steps take it.
  filter->GetMultiThreader()->SetMaximumNumberOfThreads(plan.threads);
  filter->GetMultiThreader()->SetNumberOfWorkUnits(plan.threads);
  filter->SetNumberOfWorkUnits(plan.threads);
  // RunFilter calls GenerateData() itself and not Update(), so no pipeline pass hands down a
  // requested region; the region to fuse is set on the output by hand.
  filter->GetOutput()->SetRequestedRegion(plan.fusedRegion);
}

// The fused labels on the target's whole grid, 0 outside the fused region.
template <unsigned int D>
ImagePointer<D>
FusedOnTargetGrid(const ImageType<D> * target, const ImageType<D> * output, const RegionType<D> & region)
{
  return ImageOnGrid<ImageType<D>>(target, target->GetBufferedRegion(), output, region);
}

// The mean of `confidence` over the voxels of a non-zero label in `fused`.
template <unsigned int D>
double
MeanConfidence(const ImageType<D> * fused, const ImageType<D> * confidence, const RegionType<D> & region)
{
  double sum = 0.0;
  size_t count = 0;
  // An empty region leaves the count at 0, and the result is then NaN, as it is when every voxel
  // of the region has label 0.
  if (region.GetNumberOfPixels() > 0)
  {
    itk::ImageRegionConstIterator<ImageType<D>> label(fused, region);
    itk::ImageRegionConstIterator<ImageType<D>> sure(confidence, region);
    // Both iterators cover the same region and so meet the same voxel at each step; testing one
    // for the end is enough.
    for (; !label.IsAtEnd(); ++label, ++sure)
    {
      if (label.Get() != 0.0f)
      {
        sum += sure.Get();
        ++count;
      }
    }
  }
  return count > 0 ? sum / static_cast<double>(count) : std::nan("");
}

// The fused labels and the posterior maps on the target's whole grid, all at once, a slice of an image at a time.
// Each map lies inside the grid; outside it the posterior is 0.
template <unsigned int D>
void
ResultsOnTargetGrid(const ImageType<D> *                         target,
                    const ImageType<D> *                         output,
                    const typename FilterType<D>::PosteriorMap & maps,
                    const RegionType<D> &                        region,
                    unsigned int                                 threads,
                    FusionResult<D> &                            result)
{
  // The three lists run in parallel: entry 0 is the fused label image, entry i from 1 on is the
  // i-th posterior map with the box it covers and the new image it goes into.
  std::vector<const ImageType<D> *> sources = { output };
  std::vector<RegionType<D>>        boxes = { region };
  std::vector<ImagePointer<D>>      images = { NewImageOnGrid<ImageType<D>>(target, target->GetBufferedRegion()) };
  for (const auto & entry : maps)
  {
    sources.push_back(entry.second);
    boxes.push_back(entry.second->GetBufferedRegion());
    images.push_back(NewImageOnGrid<ImageType<D>>(target, target->GetLargestPossibleRegion()));
  }
  // One count per image, along the last axis. For a 3-D target of 100 slices and two maps this is
  // {100, 100, 100}.
  std::vector<size_t> slices;
  for (const ImagePointer<D> & image : images)
  {
    slices.push_back(image->GetBufferedRegion().GetSize(D - 1));
  }
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(threads);
  // The pieces share the lists but only read them; each piece is given its own pair of image and
  // slice to fill.
  ParallelizePieces(threader,
                    slices,
                    [&](size_t i, size_t slice)
                    { PlaceSliceOnGrid<ImageType<D>>(sources[i], boxes[i], images[i], slice); });
  result.fused = images.front();
  result.posteriors.clear();
  // Entry 0 was the fused image, so the maps start at 1. The walk over the unchanged map goes in
  // the same order as the one that filled the lists, which is what pairs each label with its
  // image.
  size_t i = 1;
  for (const auto & entry : maps)
  {
    result.posteriors.emplace(entry.first, images[i++]);
  }
}

// For each count of slices of the region (along its last axis), the share of
// the voxels to fuse that lie in those first slices: the voxels that no atlas
// labels, or that the mask leaves out, take next to no time, so the share of
// slices done would run ahead of the work.
template <unsigned int D>
std::vector<double>
WorkShares(const FusionInputs<D> & inputs, const FusionPlan<D> & plan, unsigned int threads)
{
  const RegionType<D> & region = plan.fusedRegion;
  const size_t          slices = region.GetSize(D - 1);
  // One element per slice, so that the threads below add to separate elements and need no lock.
  std::vector<double>   toFuse(slices, 0.0);
  const auto            counter = itk::MultiThreaderBase::New();
  counter->SetNumberOfWorkUnits(std::max(1u, threads));
  counter->ParallelizeArray(
    0,
    slices,
    [&](itk::SizeValueType slice)
    {
      // A copy of the region narrowed to a single slice along the last axis.
      RegionType<D> part = region;
      part.SetIndex(D - 1, region.GetIndex(D - 1) + static_cast<itk::IndexValueType>(slice));
      part.SetSize(D - 1, 1);
      for (itk::ImageRegionConstIteratorWithIndex<itk::Image<float, D>> it(inputs.target, part); !it.IsAtEnd(); ++it)
      {
        const auto & index = it.GetIndex();
        bool         labelled = false;
        // Stops at the first kept atlas that labels the voxel; atlases left out by the selection
        // do not count, as the filter never sees them.
        for (size_t k = 0; k < plan.keptAtlases.size() && !labelled; ++k)
        {
          labelled = inputs.Labelled(plan.keptAtlases[k], index);
        }
        toFuse[slice] += labelled && (!inputs.mask || inputs.mask->GetPixel(index) != 0.0f) ? 1.0 : 0.0;
      }
    },
    nullptr);
  // One entry more than there are slices, since entry s is the sum over the first s slices and
  // entry 0 stays 0. Counts of {0, 30, 10} give sums of {0, 0, 30, 40}.
  std::vector<double> shares(slices + 1, 0.0);
  for (size_t slice = 0; slice < slices; ++slice)
  {
    shares[slice + 1] = shares[slice] + toFuse[slice];
  }
  // Dividing in place works because the total is the last entry and is itself divided last: {0, 0,
  // 30, 40} becomes {0, 0, 0.75, 1}. With nothing to fuse the total is 0 and every share is set to
  // 1, which avoids 0 / 0.
  for (double & share : shares)
  {
    share = shares.back() > 0.0 ? share / shares.back() : 1.0;
  }
  return shares;
}

// The fused intensities of every modality and the weight images of the atlases fused, when asked for, on the
// target's whole grid.
template <unsigned int D>
void
AddFloatResults(const FilterType<D> *     filter,
                const FusionSettings<D> & settings,
                const FusionInputs<D> &   inputs,
                const FusionPlan<D> &     plan,
                FusionResult<D> &         result)
{
  if (settings.intensities)
  {
    // The bound is inclusive because inputs.modalities holds only the further modalities; image 0
    // belongs to the first one, made of inputs.target and inputs.atlases.
    for (unsigned int m = 0; m <= inputs.modalities.size(); ++m)
    {
      result.intensities.push_back(
        FusedOnTargetGrid<D>(inputs.target, filter->GetFusedIntensityImage(m), plan.fusedRegion));
    }
  }
  if (settings.atlasWeights)
  {
    // Sized by the atlases given, not by those kept, so that the index is the caller's own atlas
    // number. With atlases 0 and 3 kept out of 5, entries 0 and 3 are filled and entries 1, 2 and
    // 4 stay empty.
    result.atlasWeights.resize(inputs.atlases.size());
    for (unsigned int k = 0; k < plan.keptAtlases.size(); ++k)
    {
      result.atlasWeights[plan.keptAtlases[k]] =
        FusedOnTargetGrid<D>(inputs.target, filter->GetAtlasWeightImage(k), plan.fusedRegion);
    }
  }
}

// A null flag means that the run cannot be cancelled. RunFilter asks before the filter starts and
// again once the results are built.
void
ThrowIfCancelled(const std::atomic<bool> * cancel)
{
  if (cancel != nullptr && *cancel)
  {
    throw RunError(RunError::Kind::Cancelled, "Fusion cancelled");
  }
}

// Runs the filter once and builds the result from its outputs. Results are copied onto the
// target's grid only after the filter is done, and the atlases can be let go between the two
// steps, so that they need not share memory with the result images.
template <unsigned int D>
FusionResult<D>
RunFilter(const FusionSettings<D> & settings,
          const FusionInputs<D> &   inputs,
          const FusionPlan<D> &     plan,
          const std::atomic<bool> * cancel,
          const FusionObservers &   observers)
{
  const RegionType<D> & region = plan.fusedRegion;
  const unsigned int    threads = plan.threads;
  if (observers.log != nullptr)
  {
    *observers.log << "Output Requested Region: " << region.GetIndex() << ", " << region.GetSize() << " ("
                   << region.GetNumberOfPixels() << " pixels)" << std::endl;
  }
  const typename FilterType<D>::Pointer filter = FilterType<D>::New();
  SetUpFilter<D>(filter, settings, inputs, plan, cancel, observers.log);
  std::vector<double> shares;
  // Counting the voxels to fuse walks the whole region, so it is done only when somebody listens
  // to the progress.
  if (observers.progress)
  {
    // The filter tells the share of the region's slices it has done.
    shares = WorkShares<D>(inputs, plan, threads);
    // A plain pointer, because the observer is stored in the filter: a smart pointer captured
    // there would make the filter hold a reference to itself and never be freed.
    const FilterType<D> * observed = filter;
    filter->AddObserver(itk::ProgressEvent(),
                        [observed, &observers, &region, &shares](const itk::EventObject &)
                        {
                          // Turns the filter's progress into a count of slices and looks up the
                          // work done in them; the minimum keeps the index inside the table. At
                          // progress 0.5 with 3 slices, lround(1.5) is 2, and shares of {0, 0,
                          // 0.75, 1} report 0.75.
                          const size_t slices = shares.size() - 1;
                          const auto   done = std::min<size_t>(
                            slices, std::lround(observed->GetProgress() * static_cast<double>(slices)));
                          observers.progress(static_cast<float>(shares[done]), region.GetNumberOfPixels());
                        });
  }
  ThrowIfCancelled(cancel);
  filter->GenerateData();
  // The filter drops its references first, so that the caller can free the atlas images when told.
  // After this point only inputs.target and the lengths of the atlas and modality lists are read;
  // the callback must leave those as they are, since AddFloatResults sizes its weight list by
  // them.
  if (observers.atlasesDone)
  {
    filter->RemoveAtlases();
    observers.atlasesDone();
  }
  FusionResult<D> result;
  result.fusedRegion = region;
  ResultsOnTargetGrid<D>(inputs.target, filter->GetOutput(), filter->GetPosteriorMaps(), region, threads, result);
  // The mean reads result.fused to find the labelled voxels, so ResultsOnTargetGrid has to come
  // first.
  if (filter->GetConfidenceImage() != nullptr)
  {
    result.confidence = FusedOnTargetGrid<D>(inputs.target, filter->GetConfidenceImage(), region);
    result.meanConfidence = MeanConfidence<D>(result.fused, result.confidence, region);
  }
  AddFloatResults<D>(filter, settings, inputs, plan, result);
  // A flag raised while the filter ran or the images were copied ends the run here, and no result
  // is returned.
  ThrowIfCancelled(cancel);
  return result;
}

// Refuses a fusion that would take more memory than is left, before it allocates anything large: the filter's own
// buffers for `atlases` atlases and every modality, the fused image and, when asked for, a posterior image on the
// target's grid for every label, the fused intensities and the atlas weight images. What makes a label image look like
// an intensity image is said on the same line.
template <unsigned int D>
void
CheckMemory(const FusionSettings<D> & settings,
            const FusionInputs<D> &   inputs,
            const CheckedInputs<D> &  checked,
            size_t                    atlases,
            unsigned int              threads)
{
  const bool   posteriors = settings.posteriors;
  // Reckoned in double, so that the product with the number of labels cannot wrap around. A 256 x
  // 256 x 256 target comes to 67108864 bytes.
  const double targetBytes =
    static_cast<double>(inputs.target->GetLargestPossibleRegion().GetNumberOfPixels()) * sizeof(float);
  const size_t labels = checked.labelBoxes.size();
  double       needed = FilterType<D>::EstimateRunMemory(
    checked.region, checked.labelBoxes, settings.patchRadius, settings.searchRadius, atlases, threads, posteriors);
  needed += targetBytes + (posteriors ? static_cast<double>(labels) * targetBytes : 0.0);
  // Names the cause in the message, for example "the posterior maps of 1 label" or "the votes of
  // 12 labels".
  const std::string what = (posteriors ? "the posterior maps of " : "the votes of ") + std::to_string(labels) +
                           (labels == 1 ? " label" : " labels");
  const std::string problem =
    MemoryProblem(needed, what, AvailableMemory(), checked.labelNotes.empty() ? "" : checked.labelNotes.front());
  if (!problem.empty())
  {
    throw RunError(RunError::Kind::Memory, problem);
  }
}

} // namespace

// Does all the refusing before the run and returns the plan that Fuse works from: which atlases
// take part, the region, the labels and their boxes, and the thread count. The order matters: the
// selection comes before the memory check, so that a run is judged by the atlases it keeps and not
// by all those given.
template <unsigned int D>
FusionPlan<D>
CheckFusion(const FusionSettings<D> & settings, const FusionInputs<D> & given, std::ostream * warnings)
{
  const FusionInputs<D> inputs = WithNames(given);
  // Outside the try block, so what it throws reaches the caller unchanged, without passing through
  // RunErrorOf.
  CheckParameters<D>(settings, inputs);
  FusionPlan<D> plan;
  plan.threads = ThreadsOf(settings);
  CheckedInputs<D> checked;
  try
  {
    checked = CheckInputs<D>(settings, inputs, plan.threads, warnings);
    // Starts as every atlas in the order given, {0, 1, 2, 3} for four, and is replaced only when
    // the selection really leaves some out.
    plan.keptAtlases.resize(inputs.atlases.size());
    std::iota(plan.keptAtlases.begin(), plan.keptAtlases.end(), size_t{ 0 });
    // A selection of 0 keeps all without a word; one that is equal to or above the number of
    // atlases also keeps all, skips the scoring and only warns.
    if (settings.select > 0 && settings.select < inputs.atlases.size())
    {
      plan.atlasScores = AtlasScores<D>(inputs, checked.region, plan.threads);
      plan.keptAtlases = BestAtlases(plan.atlasScores, settings.select);
      // The checks above covered every atlas, so what they found is handed over along with the
      // kept list before the memory check and the plan read its region and label boxes.
      KeepAtlases<D>(settings, inputs, plan.keptAtlases, checked);
    }
    else if (settings.select > 0 && warnings != nullptr)
    {
      *warnings << "Warning: -sel " << settings.select << " keeps every atlas: there are " << inputs.atlases.size()
                << std::endl;
    }
  }
  catch (...)
  {
    throw RunErrorOf(std::current_exception(), "Run failed");
  }
  // Also outside the try block, so its refusal keeps the kind Memory and its own message.
  CheckMemory<D>(settings, inputs, checked, plan.keptAtlases.size(), plan.threads);
  // Collects the labels while checked.labelBoxes is still filled; it is moved into the plan
  // further down, and so are the notes that CheckMemory has just read.
  for (const auto & entry : checked.labelBoxes)
  {
    plan.labels.push_back(entry.first);
  }
  plan.fusedRegion = checked.region;
  plan.outputRegion = inputs.target->GetLargestPossibleRegion();
  plan.posteriorMaps = settings.posteriors ? plan.labels.size() : 0;
  plan.labelNotes = std::move(checked.labelNotes);
  plan.labelBoxes = std::move(checked.labelBoxes);
  return plan;
}

// Adds the first label note to a refusal's message after a semicolon and keeps its kind, so that
// callers can still tell the kinds apart. Without notes the refusal comes back as it was.
template <unsigned int D>
RunError
WithLabelNote(const FusionPlan<D> & plan, const RunError & refusal)
{
  if (plan.labelNotes.empty())
  {
    return refusal;
  }
  return RunError(refusal.GetKind(), std::string(refusal.what()) + "; " + plan.labelNotes.front());
}

// Runs a plan that CheckFusion made for these same settings and inputs: the plan holds atlas
// numbers that index straight into the input lists, and nothing here checks them again. The label
// notes are written as warnings before the run, so they appear even if it fails.
template <unsigned int D>
FusionResult<D>
Fuse(const FusionSettings<D> & settings,
     const FusionInputs<D> &   inputs,
     const FusionPlan<D> &     plan,
     const std::atomic<bool> * cancel,
     const FusionObservers &   observers)
{
  if (observers.warnings != nullptr)
  {
    for (const std::string & note : plan.labelNotes)
    {
      *observers.warnings << "Warning: " << note << std::endl;
    }
  }
  try
  {
    return RunFilter<D>(settings, inputs, plan, cancel, observers);
  }
  catch (...)
  {
    // Whatever the run throws, a cancellation included, leaves as the RunError that RunErrorOf
    // makes of it.
    throw RunErrorOf(std::current_exception(), "Fusion failed");
  }
}

// The templates are defined in this source file, so other sources can link only against the
// dimensions instantiated here, 2 and 3. A further dimension needs its own set of these lines.
template unsigned int
ThreadsOf<2>(const FusionSettings<2> &);
template unsigned int
ThreadsOf<3>(const FusionSettings<3> &);
template FusionPlan<2>
CheckFusion<2>(const FusionSettings<2> &, const FusionInputs<2> &, std::ostream *);
template FusionPlan<3>
CheckFusion<3>(const FusionSettings<3> &, const FusionInputs<3> &, std::ostream *);
template RunError
WithLabelNote<2>(const FusionPlan<2> &, const RunError &);
template RunError
WithLabelNote<3>(const FusionPlan<3> &, const RunError &);
template FusionResult<2>
Fuse<2>(const FusionSettings<2> &,
        const FusionInputs<2> &,
        const FusionPlan<2> &,
        const std::atomic<bool> *,
        const FusionObservers &);
template FusionResult<3>
Fuse<3>(const FusionSettings<3> &,
        const FusionInputs<3> &,
        const FusionPlan<3> &,
        const std::atomic<bool> *,
        const FusionObservers &);

} // namespace grenvo
