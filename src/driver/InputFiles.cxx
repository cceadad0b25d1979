/*
 * Reads a fusion's named images into one FusionInputs and refuses label files with non-finite
 * values. ReadInputFiles flattens the files into a list of roles, reads those with a name into
 * arrays that share one index, and stores each image through the pointer its role carries. Labels
 * to be coded go through ReadCodingLabels, which can leave codes in place of a float image.
 * CheckNiftiValues runs once every read has succeeded and looks at the files again. Failures leave
 * as RunError, so a partly filled result is never returned.
 */
#include "InputFiles.h"

#include "ImageFiles.h"
#include "NiftiValues.h"
#include "ReadImages.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>

namespace grenvo
{

namespace
{

// Reads the named images as ReadImages does, the label files marked to go first (where the images are large enough
// for that to matter): each label image is coded as soon as it is read (where codes can say the same), so that at
// most one float label image per reading thread exists at once. A label file of small integers is read as codes at
// once, without a float image.
template <unsigned int D>
std::string
ReadCodingLabels(const std::vector<std::string> &                      names,
                 const std::vector<bool> &                             isLabel,
                 unsigned int                                          threads,
                 std::vector<typename itk::Image<float, D>::Pointer> & images,
                 std::vector<CodedLabels<D>> &                         coded,
                 const std::atomic<bool> *                             cancel)
{
  // Every slot exists before the reading starts, and the callback writes only slot k of each
  // array, so the slots need no lock.
  images.assign(names.size(), nullptr);
  coded.assign(names.size(), {});
  const std::vector<std::string> errors = detail::ReadEachFile(
    names,
    threads,
    [&](size_t k, std::mutex * probeLock, std::string & error)
    {
      detail::NiftiLabelCodes direct;
      // Only a label file offers a place for direct codes; the others pass null.
      images[k] =
        ReadImageFile<itk::Image<float, D>>(names[k], error, probeLock, cancel, isLabel[k] ? &direct : nullptr);
      if (images[k] && direct.codes)
      {
        // The image is an argument here, so it can be released only afterwards. The check after
        // the reading then relies on coded[k].codes to see that this file was read.
        coded[k] = AdoptLabelCodes<D>(images[k].GetPointer(), std::move(direct.codes), std::move(direct.values));
        images[k] = nullptr;
        return true;
      }
      // When EncodeLabels returns false, the float image stays and the file still counts as read.
      if (images[k] && isLabel[k] && EncodeLabels<D>(images[k].GetPointer(), coded[k]))
      {
        images[k] = nullptr;
        return true;
      }
      return images[k].IsNotNull();
    },
    isLabel);
  // Scans in the order of names, not in the order of reading, so the failure reported is the first
  // in that order even though labels are read first.
  for (size_t k = 0; k < names.size(); ++k)
  {
    if (!images[k] && !coded[k].codes)
    {
      images.clear();
      coded.clear();
      return "Cannot read image '" + names[k] + "': " + errors[k];
    }
  }
  return {};
}

} // namespace

template <unsigned int D>
FusionInputs<D>
ReadInputFiles(const FusionFiles &       files,
               unsigned int              threads,
               std::ostream &            warnings,
               const std::atomic<bool> * cancel,
               bool                      codeLabels)
{
  using ImagePointer = typename FusionInputs<D>::ImagePointer;
  FusionInputs<D> inputs;
  // The vectors get their final sizes before the roles take addresses of their elements; resizing
  // one later would leave those pointers dangling.
  inputs.atlases.resize(files.atlases.size());
  inputs.labels.resize(files.labels.size());
  inputs.targetName = files.target;
  inputs.atlasNames = files.atlases;
  inputs.labelNames = files.labels;
  inputs.maskName = files.mask;
  inputs.modalities.resize(files.modalities.size());
  // Where each image goes, in the order of the messages, and whether it holds labels.
  struct Role
  {
    const std::string * name;
    ImagePointer *      place;
    bool                isLabel;
  };
  std::vector<Role> roles = { { &files.target, &inputs.target, false } };
  for (size_t i = 0; i < files.atlases.size(); ++i)
  {
    roles.push_back({ &files.atlases[i], &inputs.atlases[i], false });
    // The two lists may differ in length here. With 3 atlases and 2 labels the order is target,
    // atlas 0, label 0, atlas 1, label 1, atlas 2.
    if (i < files.labels.size())
    {
      roles.push_back({ &files.labels[i], &inputs.labels[i], true });
    }
  }
  for (size_t m = 0; m < files.modalities.size(); ++m)
  {
    typename FusionInputs<D>::Modality & modality = inputs.modalities[m];
    modality.targetName = files.modalities[m].target;
    modality.atlasNames = files.modalities[m].atlases;
    // Sized before the loop below takes the addresses of its elements.
    modality.atlases.resize(modality.atlasNames.size());
    roles.push_back({ &files.modalities[m].target, &modality.target, false });
    for (size_t i = 0; i < modality.atlases.size(); ++i)
    {
      roles.push_back({ &files.modalities[m].atlases[i], &modality.atlases[i], false });
    }
  }
  roles.push_back({ &files.mask, &inputs.mask, false });
  std::vector<std::string>    names;
  std::vector<bool>           isLabel;
  std::vector<ImagePointer *> places;
  for (const Role & role : roles)
  {
    // An empty name takes no slot and its image stays null, so k counts named files only: without
    // a target name, atlas 0 is k = 0. The three arrays must grow together.
    if (!role.name->empty())
    {
      names.push_back(*role.name);
      isLabel.push_back(role.isLabel);
      places.push_back(role.place);
    }
  }
  std::vector<ImagePointer>   images;
  std::vector<CodedLabels<D>> coded;
  const std::string           failure = codeLabels ? ReadCodingLabels<D>(names, isLabel, threads, images, coded, cancel)
                                                   : ReadImages<itk::Image<float, D>>(names, threads, images, cancel);
  if (!failure.empty())
  {
    throw RunError(RunError::Kind::File, failure);
  }
  // Follows the failure test, so an unreadable file is reported as kind File before any complaint
  // about values.
  CheckNiftiValues(names, isLabel, threads, warnings);
  for (size_t k = 0; k < places.size(); ++k)
  {
    *places[k] = images[k];
  }
  if (codeLabels)
  {
    inputs.codedLabels.resize(inputs.labels.size());
    for (size_t k = 0; k < names.size(); ++k)
    {
      // Only label places point into inputs.labels; for the others the subtraction below would be
      // undefined.
      if (isLabel[k])
      {
        // The distance from the first label gives the atlas index, which k does not: after target,
        // atlas 0, label 0 and atlas 1, label 1 has k = 4 but index 1.
        inputs.codedLabels[static_cast<size_t>(places[k] - inputs.labels.data())] = std::move(coded[k]);
      }
    }
  }
  return inputs;
}

template FusionInputs<2>
ReadInputFiles<2>(const FusionFiles &, unsigned int, std::ostream &, const std::atomic<bool> *, bool);
template FusionInputs<3>
ReadInputFiles<3>(const FusionFiles &, unsigned int, std::ostream &, const std::atomic<bool> *, bool);

void
CheckNiftiValues(const std::vector<std::string> & files,
                 const std::vector<bool> &        isLabel,
                 unsigned int                     threads,
                 std::ostream &                   warnings)
{
  // The threads only fill their own counts; judging follows on the calling thread in file order,
  // so the exception and the order of the warnings do not depend on timing.
  std::vector<NonFiniteCount>           counts(files.size());
  const itk::MultiThreaderBase::Pointer counter = itk::MultiThreaderBase::New();
  // A thread count of 0 becomes one work unit.
  counter->SetNumberOfWorkUnits(std::max(1u, threads));
  counter->ParallelizeArray(
    0,
    files.size(),
    // A file the toolkit read but this count cannot has nothing to add.
    [&](itk::SizeValueType k) { CountNonFiniteNiftiValues(files[k], counts[k]); },
    nullptr);
  for (size_t k = 0; k < files.size(); ++k)
  {
    const int64_t nonFinite = counts[k].notANumber + counts[k].infinite;
    // Tested before infinity, so a label file holding both is refused for not-a-number. Warnings
    // for files earlier in the list have been written by then.
    if (isLabel[k] && counts[k].notANumber > 0)
    {
      throw RunError(RunError::Kind::Data, "Label image '" + files[k] + "' contains not-a-number values");
    }
    if (isLabel[k] && counts[k].infinite > 0)
    {
      throw RunError(RunError::Kind::Data,
                     "Label image '" + files[k] + "' contains infinite values, which its NIfTI reader turns into 0");
    }
    // Label files with such values have thrown above, so this concerns the other images: 3
    // not-a-number and 2 infinite values are reported as 5.
    if (nonFinite > 0)
    {
      warnings << "Warning: image '" << files[k] << "' holds " << nonFinite
               << " non-finite values, which its NIfTI reader turns into 0" << std::endl;
    }
  }
}

} // namespace grenvo
