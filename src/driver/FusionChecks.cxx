/*
 * Decides before a fusion starts whether its settings and images can be used, and gathers what the
 * fusion needs to know about them. WithNames must come first, because the checks index the name
 * lists without looking at their length; CheckParameters then refuses null images, so that
 * CheckInputs can dereference them. CheckInputs scans the images in parallel but judges them in
 * input order, and keeps each atlas's boxes and notes in CheckedInputs. KeepAtlases derives the
 * merged boxes, the notes and the region from these for any subset of atlases, so a selection made
 * with AtlasScores and BestAtlases needs no second scan. The remaining functions compare a memory
 * need with what the machine offers. Problems with images or settings are thrown as RunError,
 * while MemoryProblem returns its text.
 */
#include "FusionChecks.h"

#include "CommandLine.h"
#include "ImagePieces.h"
#include "LabelBoxes.h"

#include "itkImageRegionConstIterator.h"
#include "itkMultiThreaderBase.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace grenvo
{
namespace
{

template <unsigned int D>
using ImageType = itk::Image<float, D>;
template <unsigned int D>
using ImagePointer = typename ImageType<D>::Pointer;
template <unsigned int D>
using RegionType = itk::ImageRegion<D>;
// The map keeps label values ascending. A not-a-number key would break that order, so a scan
// reports such a value through LabelScan::usable instead.
template <unsigned int D>
using LabelBoxes = std::map<float, RegionType<D>>;

} // namespace

// Returns a copy in which each image has an entry in its name list, so that later code can index
// the names by image without a bounds check. A name missing at the end of a list is made from its
// position, while an empty name given for an atlas or label image stays empty.
template <unsigned int D>
FusionInputs<D>
WithNames(const FusionInputs<D> & inputs)
{
  // The copy shares the images through their smart pointers; only the lists and strings are new.
  FusionInputs<D> named = inputs;
  // Resizing also drops names beyond the number of images.
  named.atlasNames.resize(inputs.atlases.size());
  named.labelNames.resize(inputs.labels.size());
  for (size_t i = 0; i < named.atlasNames.size(); ++i)
  {
    // Positions count from 0: with two names for three atlases the third becomes "atlas 2".
    named.atlasNames[i] = i < inputs.atlasNames.size() ? inputs.atlasNames[i] : "atlas " + std::to_string(i);
  }
  for (size_t i = 0; i < named.labelNames.size(); ++i)
  {
    named.labelNames[i] = i < inputs.labelNames.size() ? inputs.labelNames[i] : "label image " + std::to_string(i);
  }
  named.targetName = inputs.targetName.empty() ? "target" : inputs.targetName;
  named.maskName = inputs.maskName.empty() ? "mask" : inputs.maskName;
  for (size_t m = 0; m < named.modalities.size(); ++m)
  {
    typename FusionInputs<D>::Modality & modality = named.modalities[m];
    // Numbered from 1 because the target and atlases of `inputs` itself are the first modality:
    // modalities[0] is "modality 1" in messages.
    const std::string                    which = "modality " + std::to_string(m + 1);
    // Copied before the resize below, which pads the list with empty strings and so hides how many
    // names were given.
    const std::vector<std::string>       given = modality.atlasNames;
    modality.atlasNames.resize(modality.atlases.size());
    for (size_t i = 0; i < modality.atlasNames.size(); ++i)
    {
      modality.atlasNames[i] = i < given.size() ? given[i] : which + " atlas " + std::to_string(i);
    }
    modality.targetName = modality.targetName.empty() ? which + " target" : modality.targetName;
  }
  return named;
}

// Refuses bad counts and settings before null images, and throws at the first problem found. The
// name lists must be as long as the image lists, as WithNames makes them.
template <unsigned int D>
void
CheckParameters(const FusionSettings<D> & settings, const FusionInputs<D> & inputs)
{
  // Each modality must have one image per atlas, since entry i of its list belongs to atlas i;
  // CheckInputs relies on this when it lays all the images out in one list.
  for (const typename FusionInputs<D>::Modality & modality : inputs.modalities)
  {
    if (modality.atlases.size() != inputs.atlases.size())
    {
      throw RunError(RunError::Kind::Parameters,
                     ModalityAtlasCountProblem(modality.targetName, modality.atlases.size(), inputs.atlases.size()));
    }
  }
  // The modality count includes the first one, which is not in `modalities`, hence the 1 added.
  const std::string problem =
    SettingsProblem<D>(settings, inputs.atlases.size(), inputs.labels.size(), 1 + inputs.modalities.size());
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
  // One index walks atlases and labels together, so their counts have to agree by now;
  // SettingsProblem is given both.
  for (size_t i = 0; i < inputs.atlases.size(); ++i)
  {
    require(inputs.atlases[i], inputs.atlasNames[i]);
    // A null entry in `labels` is allowed only where codedLabels holds that label image.
    if (!inputs.IsCoded(i))
    {
      require(inputs.labels[i], inputs.labelNames[i]);
    }
  }
  for (const typename FusionInputs<D>::Modality & modality : inputs.modalities)
  {
    require(modality.target, modality.targetName);
    for (size_t i = 0; i < modality.atlases.size(); ++i)
    {
      require(modality.atlases[i], modality.atlasNames[i]);
    }
  }
}

namespace
{

// Refuses an image on another voxel grid than the target's; warns of one with another geometry.
template <unsigned int D>
void
CheckSameGrid(const ImageType<D> *      target,
              const std::string &       targetName,
              const itk::ImageBase<D> * image,
              const std::string &       imageName,
              std::ostream *            warnings)
{
  // Index and size must both match exactly, so that one voxel index, or one buffer offset, means
  // the same voxel in both images.
  if (image->GetBufferedRegion() != target->GetBufferedRegion())
  {
    std::ostringstream message;
    message << "Image '" << imageName << "' is not on the target's voxel grid: its region is "
            << image->GetBufferedRegion().GetIndex() << ", " << image->GetBufferedRegion().GetSize() << ", the target '"
            << targetName << "' has " << target->GetBufferedRegion().GetIndex() << ", "
            << target->GetBufferedRegion().GetSize();
    throw RunError(RunError::Kind::Data, message.str());
  }
  // Relative to the target's spacing for spacing and origin, absolute for the direction's entries.
  // With a spacing of 2 along an axis, the spacing and origin may each differ by 0.0002 there.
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
  // Another geometry does not stop the fusion, because voxels are matched by index and not by
  // physical position.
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
  // Stays true for an image held as codes, since only the scan of float values sets it.
  bool          usable = true;
};

// Each label image scanned once, all in parallel.
template <unsigned int D>
std::vector<LabelScan<D>>
ScanLabelImages(const FusionInputs<D> & inputs, unsigned int threads)
{
  const std::vector<ImagePointer<D>> &  labels = inputs.labels;
  std::vector<LabelScan<D>>             scans(labels.size());
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(threads);
  // `scans` has its full size before the threads start and work item i writes only scans[i], so no
  // lock is needed and the results are in input order whichever thread ends first.
  threader->ParallelizeArray(
    0,
    labels.size(),
    [&](itk::SizeValueType i)
    {
      // Codes are scanned without decoding the image to floats: the table `values` turns each code
      // into its label value.
      if (inputs.IsCoded(i))
      {
        const CodedLabels<D> & coded = inputs.codedLabels[i];
        AddCodedLabelBoxes(coded.codes.GetPointer(), coded.values, coded.codes->GetBufferedRegion(), scans[i].boxes);
        return;
      }
      scans[i].usable = AddLabelBoxes(labels[i].GetPointer(), labels[i]->GetBufferedRegion(), scans[i].boxes);
    },
    nullptr);
  return scans;
}

// The largest finite magnitude of each image's intensities: the images in pieces, all in parallel.
template <unsigned int D>
std::vector<float>
LargestMagnitudes(const std::vector<const ImageType<D> *> & images, unsigned int threads)
{
  // Cutting images into pieces of 65536 values lets several threads share one large image.
  constexpr size_t                pieceValues = size_t{ 1 } << 16;
  std::vector<size_t>             pieces;
  std::vector<std::vector<float>> pieceLargest; // of each image, each piece's
  for (const ImageType<D> * image : images)
  {
    // Rounds up, so that a last, shorter piece is counted: 100000 voxels make 2 pieces, the second
    // of 34464 values. An image without voxels has no pieces and its largest magnitude stays 0.
    pieces.push_back((image->GetBufferedRegion().GetNumberOfPixels() + pieceValues - 1) / pieceValues);
    pieceLargest.emplace_back(pieces.back(), 0.0f);
  }
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(std::max(1u, threads));
  // Each piece has its own slot in pieceLargest, so the threads share nothing they write; the
  // slots are combined afterwards on the calling thread.
  ParallelizePieces(threader,
                    pieces,
                    [&](size_t i, size_t piece)
                    {
                      const size_t  count = images[i]->GetBufferedRegion().GetNumberOfPixels();
                      const float * values = images[i]->GetBufferPointer() + piece * pieceValues;
                      const size_t  end = std::min(pieceValues, count - piece * pieceValues);
                      float         largest = 0.0f;
                      for (size_t v = 0; v < end; ++v)
                      {
                        const float magnitude = std::abs(values[v]);
                        // The comparison with FLT_MAX is false for infinities and for
                        // not-a-number, so neither can become the largest magnitude.
                        largest = magnitude <= FLT_MAX && magnitude > largest ? magnitude : largest;
                      }
                      pieceLargest[i][piece] = largest;
                    });
  std::vector<float> largest(images.size(), 0.0f);
  for (size_t i = 0; i < images.size(); ++i)
  {
    for (const float pieceValue : pieceLargest[i])
    {
      largest[i] = std::max(largest[i], pieceValue);
    }
  }
  return largest;
}

// The patch statistics sum a patch's intensities in single precision and
// square the sum: past this magnitude it overflows, and the votes are lost.
template <unsigned int D>
void
CheckIntensityMagnitude(float largest, const std::string & name, const itk::Size<D> & patchRadius)
{
  // The number of voxels in a patch, 2r + 1 along each axis: a radius of 2 in 3D gives 5 * 5 * 5 =
  // 125. It is a double because it divides the limit below.
  double patchVoxels = 1.0;
  for (unsigned int d = 0; d < D; ++d)
  {
    patchVoxels *= 2.0 * static_cast<double>(patchRadius[d]) + 1.0;
  }
  // A patch filled with this magnitude sums to the root of FLT_MAX, whose square is just
  // representable. The root is about 1.84e19, so 125 voxels per patch allow magnitudes up to about
  // 1.5e17.
  const double limit = std::sqrt(static_cast<double>(FLT_MAX)) / patchVoxels;
  if (largest > limit)
  {
    std::ostringstream message;
    message << "Image '" << name << "' holds intensities up to " << largest << " in magnitude: with " << patchVoxels
            << " voxels per patch (-rp) the patch statistics overflow single precision above " << limit
            << "; rescale the image";
    throw RunError(RunError::Kind::Data, message.str());
  }
}

// A label that names a posterior file is truncated to an int.
bool
FitsAnInt(float value)
{
  // Compared as a double because a float cannot hold INT_MAX and would round it up to 2147483648.
  // The bounds lie one beyond the int range and are themselves excluded, since truncation drops
  // the fraction. Not-a-number fails both comparisons and so does not fit.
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
    // Label images hold long runs of one value, and a value equal to its predecessor has already
    // passed. Not-a-number equals nothing, itself included, so it is never skipped here.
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
LabelProblem(const LabelScan<D> & scan, const FusionInputs<D> & inputs, size_t i, bool namesFiles)
{
  // The boxes have one entry per distinct value, so the int check looks at each label once and not
  // at each voxel. A usable image ends here without another pass over its voxels.
  bool usable = scan.usable;
  for (const auto & entry : scan.boxes)
  {
    usable = usable && (!namesFiles || FitsAnInt(entry.first));
  }
  if (usable)
  {
    return {};
  }
  // Reached only when a problem is known to exist, so the cost of decoding is paid only on the way
  // to a refusal. The decoded image is a temporary that lives until the call has returned its
  // text.
  const std::string & name = inputs.labelNames[i];
  // Codes are looked at in voxel order as the values they stand for.
  return inputs.IsCoded(i) ? FirstLabelProblem<D>(DecodeLabels(inputs.codedLabels[i]).GetPointer(), name, namesFiles)
                           : FirstLabelProblem<D>(inputs.labels[i].GetPointer(), name, namesFiles);
}

// The labelled region (the smallest region holding every label image's extent) cropped to the part of the target
// whose voxels lie patch radius plus search radius inside it, since patches are read through unchecked buffer
// offsets. Without any atlas the region stays empty and the result is all 0.
template <unsigned int D>
RegionType<D>
FusedRegion(const FusionSettings<D> & settings, const FusionInputs<D> & inputs, const std::vector<size_t> & atlases)
{
  RegionType<D> labelled;
  bool          isLabelled = false;
  for (const size_t i : atlases)
  {
    // The smallest region holding every voxel of an extent is the region of its two extreme corners.
    const RegionType<D> extent = inputs.LabelImage(i)->GetRequestedRegion();
    // An empty extent has to be skipped: its upper index lies one before its index, so its corners
    // would widen the region by voxels that no label image has.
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
    // A patch centred on a voxel found by the search reaches this far from the voxel being fused.
    const itk::SizeValueType border = settings.patchRadius[d] + settings.searchRadius[d];
    // Tested before the subtraction below, because sizes are unsigned and would wrap round to a
    // huge number. With patch radius 2 and search radius 3 the border is 5, and an axis needs 11
    // voxels to keep a single usable one.
    if (targetRegion.GetSize(d) < 2 * border + 1)
    {
      std::ostringstream message;
      message << "Target image '" << inputs.targetName << "' of size " << targetRegion.GetSize()
              << " is too small for patch radius " << settings.patchRadius << " plus search radius "
              << settings.searchRadius << ": axis " << d << " needs at least " << 2 * border + 1 << " voxels";
      throw RunError(RunError::Kind::Data, message.str());
    }
    // The start moves in by one border and the size loses two: an axis of voxels 0 to 99 with a
    // border of 5 keeps 5 to 94, which is 90 voxels.
    usable.SetIndex(d, usable.GetIndex(d) + static_cast<itk::IndexValueType>(border));
    usable.SetSize(d, usable.GetSize(d) - 2 * border);
  }
  // Crop leaves the region as it was when the two do not overlap, so the message then shows the
  // whole labelled region. Without any labelled extent there is nothing to crop, and the empty
  // region is returned without an error.
  if (isLabelled && (!labelled.Crop(usable) || !usable.IsInside(labelled)))
  {
    std::ostringstream message;
    message << "The labelled region " << labelled.GetIndex() << ", " << labelled.GetSize()
            << " does not overlap the part of the target that the radii leave usable";
    throw RunError(RunError::Kind::Data, message.str());
  }
  return labelled;
}

// Each further modality's images on the target's grid and within the patch statistics' range, in input order.
template <unsigned int D>
void
CheckModalities(const FusionInputs<D> &    inputs,
                const std::vector<float> & largest,
                const itk::Size<D> &       patchRadius,
                std::ostream *             warnings)
{
  // `largest` follows the order in which CheckInputs lists the images: the target, its atlases,
  // then each modality's target and atlases. With 3 atlases the first further modality starts at
  // entry 4 and its atlases are entries 5 to 7. A change of either order must be made in both
  // places.
  size_t next = 1 + inputs.atlases.size();
  for (const typename FusionInputs<D>::Modality & modality : inputs.modalities)
  {
    CheckSameGrid<D>(inputs.target, inputs.targetName, modality.target, modality.targetName, warnings);
    CheckIntensityMagnitude<D>(largest[next++], modality.targetName, patchRadius);
    for (size_t i = 0; i < modality.atlases.size(); ++i)
    {
      CheckSameGrid<D>(inputs.target, inputs.targetName, modality.atlases[i], modality.atlasNames[i], warnings);
      CheckIntensityMagnitude<D>(largest[next++], modality.atlasNames[i], patchRadius);
    }
  }
}

// Calls add(target value, atlas value) at each voxel of `region` inside the mask (at each voxel without one), in
// the region's order.
template <unsigned int D, typename Add>
void
ForEachScoredVoxel(const FusionInputs<D> & inputs, const ImageType<D> * atlas, const RegionType<D> & region, Add add)
{
  // With no voxel visited, the means and the score of the atlas come out as 0.
  if (region.GetNumberOfPixels() == 0)
  {
    return;
  }
  const ImageType<D> *                        mask = inputs.mask.GetPointer();
  itk::ImageRegionConstIterator<ImageType<D>> target(inputs.target, region);
  itk::ImageRegionConstIterator<ImageType<D>> values(atlas, region);
  // An iterator needs some image to walk over. Without a mask it walks over the atlas, and its
  // values are not read because the null test below comes first.
  itk::ImageRegionConstIterator<ImageType<D>> inside(mask != nullptr ? mask : atlas, region);
  // All three iterators cover the same region and advance together, so they stay on the same
  // voxel; the region must lie inside the buffer of each image.
  for (; !target.IsAtEnd(); ++target, ++values, ++inside)
  {
    if (mask == nullptr || inside.Get() != 0.0f)
    {
      add(static_cast<double>(target.Get()), static_cast<double>(values.Get()));
    }
  }
}

// The mean of an atlas's values (and the target's) over the scored voxels.
template <unsigned int D>
std::pair<double, double>
ScoredMeans(const FusionInputs<D> & inputs, const ImageType<D> * atlas, const RegionType<D> & region)
{
  double targetSum = 0.0;
  double atlasSum = 0.0;
  size_t count = 0;
  ForEachScoredVoxel<D>(inputs,
                        atlas,
                        region,
                        [&](double t, double a)
                        {
                          targetSum += t;
                          atlasSum += a;
                          ++count;
                        });
  // At least 1, so that a mask that excludes the whole region gives means of 0 and not a division
  // of 0 by 0.
  const double n = static_cast<double>(std::max<size_t>(count, 1));
  return { targetSum / n, atlasSum / n };
}

} // namespace

// Scans the voxels first and judges the results afterwards in input order, so the error thrown
// does not depend on the timing of the threads. It expects inputs that passed CheckParameters,
// because images are dereferenced here without a null test. Each scan covers its image's own
// buffered region, which makes it valid even for an image that turns out to be on another grid.
template <unsigned int D>
CheckedInputs<D>
CheckInputs(const FusionSettings<D> & settings,
            const FusionInputs<D> &   inputs,
            unsigned int              threads,
            std::ostream *            warnings)
{
  const std::vector<LabelScan<D>>   scans = ScanLabelImages<D>(inputs, threads);
  const bool                        namesFiles = settings.labelsFitInt;
  const ImageType<D> *              target = inputs.target;
  // The order of this list fixes the meaning of the entries of `largest`: 0 is the target, 1 + i
  // is atlas i, and the further modalities follow as CheckModalities reads them.
  std::vector<const ImageType<D> *> intensityImages = { target };
  intensityImages.insert(intensityImages.end(), inputs.atlases.begin(), inputs.atlases.end());
  for (const typename FusionInputs<D>::Modality & modality : inputs.modalities)
  {
    intensityImages.push_back(modality.target);
    intensityImages.insert(intensityImages.end(), modality.atlases.begin(), modality.atlases.end());
  }
  const std::vector<float> largest = LargestMagnitudes<D>(intensityImages, threads);
  CheckIntensityMagnitude<D>(largest[0], inputs.targetName, settings.patchRadius);
  CheckedInputs<D> checked;
  // For each atlas the intensity image is judged before its label image, so the first bad pair in
  // input order is the one reported.
  for (size_t i = 0; i < inputs.labels.size(); ++i)
  {
    CheckSameGrid<D>(target, inputs.targetName, inputs.atlases[i], inputs.atlasNames[i], warnings);
    CheckIntensityMagnitude<D>(largest[1 + i], inputs.atlasNames[i], settings.patchRadius);
    CheckSameGrid<D>(target, inputs.targetName, inputs.LabelImage(i), inputs.labelNames[i], warnings);
    const std::string problem = LabelProblem<D>(scans[i], inputs, i, namesFiles);
    if (!problem.empty())
    {
      throw RunError(RunError::Kind::Data, problem);
    }
    // Stored for each atlas, also when its note is empty, so that entry i stays with atlas i when
    // KeepAtlases picks a subset.
    checked.atlasBoxes.push_back(scans[i].boxes);
    checked.atlasNotes.push_back(LabelImageNote<D>(scans[i].boxes, inputs.labelNames[i]));
  }
  CheckModalities<D>(inputs, largest, settings.patchRadius, warnings);
  // Only the mask's grid is checked, not its magnitudes: its values are compared with zero and
  // never summed here.
  if (inputs.mask)
  {
    CheckSameGrid<D>(target, inputs.targetName, inputs.mask, inputs.maskName, warnings);
  }
  // Starts with all atlases kept. A caller that selects some calls KeepAtlases again with their
  // positions.
  std::vector<size_t> every(inputs.labels.size());
  std::iota(every.begin(), every.end(), size_t{ 0 });
  KeepAtlases<D>(settings, inputs, every, checked);
  return checked;
}

// Recomputes what depends on the choice of atlases from the per-atlas results of CheckInputs,
// which it leaves untouched. `kept` holds positions in the inputs. Label values found only in
// dropped atlases disappear from labelBoxes, and the region may become smaller. It throws as
// FusedRegion does when the kept labels miss the usable part of the target.
template <unsigned int D>
void
KeepAtlases(const FusionSettings<D> &   settings,
            const FusionInputs<D> &     inputs,
            const std::vector<size_t> & kept,
            CheckedInputs<D> &          checked)
{
  // Cleared because `checked` may still hold the result for another set of atlases, which the
  // merge would otherwise add to.
  checked.labelBoxes.clear();
  checked.labelNotes.clear();
  for (const size_t i : kept)
  {
    MergeLabelBoxes(checked.labelBoxes, checked.atlasBoxes[i]);
    if (!checked.atlasNotes[i].empty())
    {
      checked.labelNotes.push_back(checked.atlasNotes[i]);
    }
  }
  checked.region = FusedRegion<D>(settings, inputs, kept);
}

// Scores each atlas by its normalised cross-correlation with the target over the voxels of
// `region` inside the mask: the sum of the products of the centred values, divided by the root of
// the product of their sums of squares. Target values 1, 2, 3 and atlas values 2, 4, 6 have means
// 2 and 4, which gives 4 / sqrt(2 * 8) = 1, so a change of scale or offset does not lower a score.
template <unsigned int D>
std::vector<double>
AtlasScores(const FusionInputs<D> & inputs, const RegionType<D> & region, unsigned int threads)
{
  // Two passes per atlas, the means and then the centred sums, so that nothing of the region's size is allocated.
  std::vector<double>                   scores(inputs.atlases.size(), 0.0);
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(std::max(1u, threads));
  // One work item per atlas, each writing only its own score; the images and the mask are only
  // read.
  threader->ParallelizeArray(
    0,
    inputs.atlases.size(),
    [&](itk::SizeValueType i)
    {
      const ImageType<D> *            atlas = inputs.atlases[i];
      const std::pair<double, double> means = ScoredMeans<D>(inputs, atlas, region);
      const double                    targetMean = means.first;
      const double                    atlasMean = means.second;
      double                          product = 0.0;
      double                          targetSquares = 0.0;
      double                          atlasSquares = 0.0;
      ForEachScoredVoxel<D>(inputs,
                            atlas,
                            region,
                            [&](double t, double a)
                            {
                              product += (t - targetMean) * (a - atlasMean);
                              targetSquares += (t - targetMean) * (t - targetMean);
                              atlasSquares += (a - atlasMean) * (a - atlasMean);
                            });
      // An image that is constant over the scored voxels has no correlation and would divide by 0,
      // so it scores 0. The same holds when no voxel is scored, and when not-a-number values reach
      // the sums, since they fail the comparisons.
      scores[i] = targetSquares > 0.0 && atlasSquares > 0.0 ? product / std::sqrt(targetSquares * atlasSquares) : 0.0;
    },
    nullptr);
  return scores;
}

// Returns the positions of the `count` highest scores in ascending order. Scores 0.2, 0.9,
// not-a-number, 0.9 rank as 1, 3, 0, 2, so a count of 3 returns 0, 1, 3.
std::vector<size_t>
BestAtlases(const std::vector<double> & scores, size_t count)
{
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{ 0 });
  // Not-a-number ranks below every other score. Compared directly it would give the sort an
  // inconsistent order, which std::stable_sort does not allow.
  auto key = [&scores](size_t i) { return std::isnan(scores[i]) ? -HUGE_VAL : scores[i]; };
  // Stable, so that of equal scores the earlier atlas wins and the choice is the same on each run.
  std::stable_sort(order.begin(), order.end(), [&key](size_t a, size_t b) { return key(a) > key(b); });
  // A count above the number of atlases keeps them all.
  order.resize(std::min(count, order.size()));
  // Back from rank order to input order, the ascending positions that FusionPlan::keptAtlases
  // promises.
  std::sort(order.begin(), order.end());
  return order;
}
// Judges a label image by its distinct values alone, which are the keys of its boxes, and returns
// an empty string when nothing is unusual. The text has neither a prefix nor a line end, so it can
// be put into a longer message.
template <unsigned int D>
std::string
LabelImageNote(const LabelBoxes<D> & boxes, const std::string & name)
{
  // As the keys ascend, this finds the smallest value with a fraction: 2.5 among 0, 1, 2.5 and
  // 3.5.
  const auto notWhole =
    std::find_if(boxes.begin(), boxes.end(), [](const auto & entry) { return entry.first != std::floor(entry.first); });
  const bool many = boxes.size() > MostLabelsExpected;
  if (!many && notWhole == boxes.end())
  {
    return {};
  }
  std::ostringstream note;
  note << "label image '" << name << "' has ";
  // Too many values take precedence, and fractions are then only mentioned; otherwise the
  // fractional value found is quoted as an example.
  if (many)
  {
    note << boxes.size() << " distinct values" << (notWhole != boxes.end() ? ", not all whole numbers" : "");
  }
  else
  {
    note << "values that are not whole numbers (" << notWhole->first << ")";
  }
  note << ": is it an intensity image? check the order of -g and -l";
  return note.str();
}

namespace
{

// A line of /proc/meminfo in bytes ("MemAvailable:  123456 kB"); 0 when it is missing.
double
MemInfoBytes(const std::string & meminfo, const std::string & field)
{
  // The line break before the name and the colon after it keep the search from matching part of a
  // longer name. The text must therefore begin with a line break for its first line to be found.
  const size_t at = meminfo.find("\n" + field + ":");
  if (at == std::string::npos)
  {
    return 0.0;
  }
  // The 2 skips the line break and the colon. strtod passes over the blanks and stops at the unit,
  // and a kB here is 1024 bytes: "1000 kB" gives 1024000.
  return std::strtod(meminfo.c_str() + at + field.size() + 2, nullptr) * 1024.0;
}

// The memory limit of the process's control group (version 2); 0 when there is none.
double
ControlGroupLimit()
{
  std::ifstream groups("/proc/self/cgroup");
  std::string   line;
  while (std::getline(groups, line))
  {
    // The version 2 entry has the form "0::/path", and what follows the first three characters is
    // the group's path below /sys/fs/cgroup.
    if (line.compare(0, 3, "0::") == 0)
    {
      std::ifstream limitFile("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
      std::string   limit;
      // A group without a limit has the word "max" here, which the digit test turns away, so the
      // function goes on to return 0.
      if (limitFile >> limit && !limit.empty() && std::isdigit(static_cast<unsigned char>(limit[0])))
      {
        return std::strtod(limit.c_str(), nullptr);
      }
    }
  }
  return 0.0;
}

} // namespace

// An estimate in bytes of what this process can still use, or 0 when nothing could be found out,
// which MemoryProblem takes as no reason to refuse.
double
AvailableMemory()
{
  std::ifstream     file("/proc/meminfo");
  // The leading line break lets MemInfoBytes find a field on the first line too. If the file
  // cannot be read the text is just that break, and both fields count as 0.
  const std::string meminfo = "\n" + std::string(std::istreambuf_iterator<char>(file), {});
  // Swap still holds what does not fit: a run that would use it is slow, not killed.
  double available = MemInfoBytes(meminfo, "MemAvailable") + MemInfoBytes(meminfo, "SwapFree");
  if (available <= 0.0)
  {
    // The fallback where /proc/meminfo gives nothing. sysconf returns -1 for a value it does not
    // know, hence the tests for more than 0, and the product is formed in double so that it cannot
    // overflow a long.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    available = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * static_cast<double>(pageSize) : 0.0;
  }
  const double limit = ControlGroupLimit();
  // The smaller of the two figures counts: 16 GB available under a limit of 4 GB gives 4 GB. A
  // limit of 0 means none, and a limit is used alone when the available memory is unknown.
  return limit > 0.0 && (available <= 0.0 || limit < available) ? limit : available;
}

std::string
ReadableBytes(double bytes)
{
  static const char * const units[] = { "bytes", "kB", "MB", "GB", "TB", "PB" };
  size_t                    unit = 0;
  // The threshold is 999.95 and not 1000 because one decimal would round anything above it to
  // "1000.0": 999960 bytes become "1.0 MB". The second condition stops at the last unit, however
  // large the number.
  while (bytes >= 999.95 && unit + 1 < sizeof(units) / sizeof(units[0]))
  {
    bytes /= 1000.0;
    ++unit;
  }
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(unit == 0 ? 0 : 1);
  text << bytes << ' ' << units[unit];
  return text.str();
}

// Returns the text of a refusal, or an empty string when the need fits exactly or better, or when
// `available` is 0 because it is unknown. A note, where there is one, is added after a semicolon.
std::string
MemoryProblem(double needed, const std::string & what, double available, const std::string & note)
{
  if (available <= 0.0 || needed <= available)
  {
    return {};
  }
  return "Not enough memory: the fusion needs about " + ReadableBytes(needed) + " (" + what + "), the machine has " +
         ReadableBytes(available) + " available" + (note.empty() ? "" : "; " + note);
}

// The templates are defined in this source file, so other files can link only to the
// instantiations listed from here on. Another dimension, or a new template called from elsewhere,
// needs its own entry.
template std::string
LabelImageNote<2>(const LabelBoxes<2> &, const std::string &);
template std::string
LabelImageNote<3>(const LabelBoxes<3> &, const std::string &);
template FusionInputs<2>
WithNames<2>(const FusionInputs<2> &);
template FusionInputs<3>
WithNames<3>(const FusionInputs<3> &);
template void
CheckParameters<2>(const FusionSettings<2> &, const FusionInputs<2> &);
template void
CheckParameters<3>(const FusionSettings<3> &, const FusionInputs<3> &);
template void
KeepAtlases<2>(const FusionSettings<2> &, const FusionInputs<2> &, const std::vector<size_t> &, CheckedInputs<2> &);
template void
KeepAtlases<3>(const FusionSettings<3> &, const FusionInputs<3> &, const std::vector<size_t> &, CheckedInputs<3> &);
template std::vector<double>
AtlasScores<2>(const FusionInputs<2> &, const itk::ImageRegion<2> &, unsigned int);
template std::vector<double>
AtlasScores<3>(const FusionInputs<3> &, const itk::ImageRegion<3> &, unsigned int);
template CheckedInputs<2>
CheckInputs<2>(const FusionSettings<2> &, const FusionInputs<2> &, unsigned int, std::ostream *);
template CheckedInputs<3>
CheckInputs<3>(const FusionSettings<3> &, const FusionInputs<3> &, unsigned int, std::ostream *);

} // namespace grenvo
