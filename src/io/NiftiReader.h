#ifndef grenvo_NiftiReader_h
#define grenvo_NiftiReader_h

// The voxel data of plain single-file NIfTI-1 images (.nii, .nii.gz) read
// straight into a float buffer, in one pass that also counts the non-finite
// values (see NiftiValues.h). The toolkit's reader inflates a file into a
// buffer of its own and copies it; the non-finite count would inflate it once
// more. Anything less plain is left to the toolkit.

#include "itkImage.h"
#include "itkImageIOBase.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace grenvo
{
namespace detail
{

/** The voxel values of the single-file NIfTI-1 `filename` as floats, `voxels`
 * of them, as the toolkit's reader gives them (non-finite values as 0), in a
 * buffer from new[]; the file's non-finite count is kept for
 * CountNonFiniteNiftiValues. Null when the file is not one this reader
 * takes (another layout, data type or scaling than `componentType` of the
 * toolkit's header read, one component per voxel and no scaling) or its data
 * cannot be read: then the toolkit's reader reads it. */
float *
ReadNiftiFloats(const std::string & filename, itk::IOComponentEnum componentType, size_t voxels);

/** A label image as one byte per voxel: voxel v holds code codes[v], which stands for the value values[codes[v]];
 * the values ascending, each once. */
struct NiftiLabelCodes
{
  std::unique_ptr<uint8_t[]> codes;
  std::vector<float>         values;
};

/** The voxel values of the single-file NIfTI-1 `filename`, `voxels` of them, as byte codes, where the file holds
 * integers of one or two bytes (`componentType` of the toolkit's header read, one component per voxel and no
 * scaling) of at most 256 distinct values: the values are those that ReadNiftiFloats would give, coded as the
 * distinct values' ranks. False, and `codes` untouched, for any other file and where its data cannot be read. */
bool
ReadNiftiLabelCodes(const std::string &  filename,
                    itk::IOComponentEnum componentType,
                    size_t               voxels,
                    NiftiLabelCodes &    codes);

/** Whether the uncompressed single-file NIfTI-1 `filename` holds a grid of `size` (its axes, at most 7) of single
 * floats stored in this machine's byte order without scaling, and its values are exactly the bytes of `values`.
 * False for any other file, and where it cannot be read. */
bool
NiftiFileHoldsFloats(const std::string & filename, const float * values, const std::vector<size_t> & size);

/** The bytes that the toolkit's reading of the single-file NIfTI-1 header of `filename` (.nii, .nii.gz) depends on:
 * the header's 348 bytes and the 4 that say no extensions follow, and whether the file is compressed. Empty for a
 * header with extensions, and for any other file. */
std::string
NiftiHeaderKey(const std::string & filename);

/** The bytes of the image of `filename` as floats, from the sizes of its NIfTI-1 header (as NiftiHeaderKey takes it);
 * 0 for any other file. */
size_t
NiftiFloatBytes(const std::string & filename);

/** The toolkit's NIfTI reader for a single-file NIfTI `filename` that it can read, null for any other file. */
itk::ImageIOBase::Pointer
NiftiImageIOFor(const std::string & filename);

/** The image of `filename` whose header the toolkit has read into `io` and
 * `information` (geometry and meta data), its voxels read by
 * ReadNiftiFloats; null when that reader does not take the file. */
template <typename TImage>
typename TImage::Pointer
ReadNiftiImage(const std::string & filename, const itk::ImageIOBase * io, const TImage * information)
{
  if constexpr (!std::is_same<typename TImage::PixelType, float>::value)
  {
    return nullptr;
  }
  else
  {
    const typename TImage::RegionType region = information->GetLargestPossibleRegion();
    const size_t                      voxels = region.GetNumberOfPixels();
    if (io->GetNumberOfComponents() != 1 || static_cast<size_t>(io->GetImageSizeInPixels()) != voxels)
    {
      return nullptr;
    }
    float * values = ReadNiftiFloats(filename, io->GetComponentType(), voxels);
    if (values == nullptr)
    {
      return nullptr;
    }
    typename TImage::Pointer image = TImage::New();
    image->CopyInformation(information);
    image->SetMetaDataDictionary(information->GetMetaDataDictionary());
    image->SetBufferedRegion(region);
    image->SetRequestedRegion(region);
    image->GetPixelContainer()->SetImportPointer(values, voxels, true);
    return image;
  }
}

} // namespace detail
} // namespace grenvo

#endif
