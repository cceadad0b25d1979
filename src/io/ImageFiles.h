#ifndef ImageFiles_h
#define ImageFiles_h

// Reading image files so that every failure is caught: the toolkit reads a
// NIfTI or MetaImage file whose voxel data is cut short without an error, so
// those are checked here, and the libraries' own chatter on the standard
// error stream is kept out of the tool's one-line messages.

#include "ErrorStreams.h"
#include "FileClaims.h"
#include "IsolatedRead.h"
#include "NiftiReader.h"

#include "itkImageFileReader.h"
#include "itkImageIOBase.h"
#include "itkNiftiImageIO.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace grenvo
{

/** The text with every run of white space, line breaks included, made one
 * blank: toolkit descriptions span several lines. */
std::string
OneLine(const std::string & text);

bool
EndsWith(const std::string & text, const char * suffix);

namespace detail
{

// Offset of the voxel data in a NIfTI-1 or NIfTI-2 header, in either byte
// order; -1 when the bytes are no such header.
int64_t
NiftiDataOffset(const unsigned char * header, size_t length);

// Checks that a NIfTI file (single .nii or .nii.gz, or an .hdr/.img pair)
// holds the data its header announces for `voxels` voxels. True for a
// file that is not NIfTI: the toolkit judges those.
bool
NiftiDataComplete(const std::string & filename, int64_t voxels);

// Why an image whose header `io` has read cannot be read as a `dimension`-D
// image (trailing axes of size 1 are allowed); empty when it can.
std::string
DimensionProblem(const itk::ImageIOBase * io, unsigned int dimension);

} // namespace detail

/** The toolkit makes two of its global flags on first use without a lock:
 * pipelines that first ask for one at the same moment each make one and
 * change the toolkit's registry of globals at once, which loses one and can
 * damage the registry. Called before pipelines run in parallel, this makes
 * them on the calling thread. */
void
MakeToolkitGlobalsBeforeThreads();

/** True for the NIfTI names, whose library reads several files at once
 * safely (other formats' libraries keep global state). */
bool
CanReadConcurrently(const std::string & filename);

namespace detail
{

/** Why the image's geometry (as its header gave it) cannot be placed in space; empty when it can. */
template <typename TImage>
std::string
ImageGeometryProblem(const TImage * image)
{
  constexpr unsigned int D = TImage::ImageDimension;
  double                 spacing[D];
  double                 origin[D];
  double                 direction[D * D];
  uint64_t               size[D];
  for (unsigned int d = 0; d < D; ++d)
  {
    spacing[d] = image->GetSpacing()[d];
    origin[d] = image->GetOrigin()[d];
    size[d] = image->GetLargestPossibleRegion().GetSize(d);
    for (unsigned int e = 0; e < D; ++e)
    {
      direction[d * D + e] = image->GetDirection()[d][e];
    }
  }
  return GeometryProblem(spacing, origin, direction, size, D);
}

/** What the toolkit's NIfTI reader made of a header: its image IO object and the image information (geometry and
 * meta data) it gave. Neither changes once kept. */
template <typename TImage>
struct NiftiHeaderReading
{
  itk::ImageIOBase::ConstPointer io;
  typename TImage::ConstPointer  information;
};

/** The headers read so far, by their bytes (NiftiHeaderKey): a header the same byte for byte as one already read is
 * read the same, without the toolkit's header read, which runs one at a time. Files whose voxels the plain reader
 * (ReadNiftiImage) took are kept. */
template <typename TImage>
class KnownNiftiHeaders
{
public:
  static KnownNiftiHeaders &
  Instance()
  {
    static KnownNiftiHeaders known;
    return known;
  }

  bool
  Find(const std::string & key, NiftiHeaderReading<TImage> & reading)
  {
    const std::lock_guard<std::mutex> lock(m_Lock);
    const auto                        found = m_Readings.find(key);
    if (found == m_Readings.end())
    {
      return false;
    }
    reading = found->second;
    return true;
  }

  void
  Keep(const std::string & key, const itk::ImageIOBase * io, const TImage * information)
  {
    typename TImage::Pointer copy = TImage::New();
    copy->CopyInformation(information);
    copy->SetMetaDataDictionary(information->GetMetaDataDictionary());
    const std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Readings.size() >= MostKept)
    {
      m_Readings.clear(); // a process reading many different grids keeps only the latest
    }
    m_Readings[key] = NiftiHeaderReading<TImage>{ io, copy.GetPointer() };
  }

private:
  static constexpr size_t MostKept = 64;

  std::mutex                                        m_Lock;
  std::map<std::string, NiftiHeaderReading<TImage>> m_Readings;
};

/** The image `information` describes, without voxels: those of a label file read as byte codes. */
template <typename TImage>
typename TImage::Pointer
InformationOnly(const TImage * information)
{
  typename TImage::Pointer image = TImage::New();
  image->CopyInformation(information);
  image->SetMetaDataDictionary(information->GetMetaDataDictionary());
  image->SetRequestedRegion(information->GetLargestPossibleRegion());
  return image;
}

/** The checks and the read that follow the header read, for a header that the toolkit's NIfTI reader has read: an
 * image from the plain reader, or null with the reason in `error`, or null with `error` empty when the plain reader
 * does not take the file. Given `codes`, a file of small integers has its voxels read into them instead, and the
 * image has no voxels. */
template <typename TImage>
typename TImage::Pointer
ReadAfterNiftiHeader(const std::string &      filename,
                     const itk::ImageIOBase * io,
                     const TImage *           information,
                     std::string &            error,
                     NiftiLabelCodes *        codes)
{
  error = detail::DimensionProblem(io, TImage::ImageDimension);
  if (error.empty())
  {
    error = ImageGeometryProblem<TImage>(information);
  }
  if (error.empty() && !detail::NiftiDataComplete(filename, static_cast<int64_t>(io->GetImageSizeInPixels())))
  {
    error = "its voxel data is cut short";
  }
  if (!error.empty())
  {
    return nullptr;
  }
  if (codes != nullptr && io->GetNumberOfComponents() == 1 &&
      ReadNiftiLabelCodes(filename,
                          io->GetComponentType(),
                          static_cast<size_t>(information->GetLargestPossibleRegion().GetNumberOfPixels()),
                          *codes))
  {
    return InformationOnly<TImage>(information);
  }
  // Plain NIfTI files are read once, straight into the image, which the toolkit's reader would copy.
  return ReadNiftiImage<TImage>(filename, io, information);
}

/** ReadImageFile's work in this process, by the toolkit's reader of the file's format. With `isolated` (in a
 * child process), the size that the header announces is checked against the file's before anything is allocated. */
template <typename TImage>
typename TImage::Pointer
ReadWithToolkit(const std::string & filename,
                std::string &       error,
                std::mutex *        probeLock,
                bool                isolated,
                NiftiLabelCodes *   codes = nullptr)
{
  using ReaderType = itk::ImageFileReader<TImage>;
  typename ReaderType::Pointer                 reader = ReaderType::New();
  std::unique_ptr<detail::CapturedErrorStream> libraryMessages;
  if (probeLock == nullptr)
  {
    libraryMessages.reset(new detail::CapturedErrorStream);
  }
  reader->SetFileName(filename);
  try
  {
    // A header the same as one read before is read as that one was (the toolkit's NIfTI reader, which took that
    // file, takes this one by the same bytes).
    const std::string          headerKey = isolated ? std::string() : NiftiHeaderKey(filename);
    NiftiHeaderReading<TImage> known;
    if (!headerKey.empty() && KnownNiftiHeaders<TImage>::Instance().Find(headerKey, known))
    {
      typename TImage::Pointer image =
        ReadAfterNiftiHeader<TImage>(filename, known.io, known.information, error, codes);
      if (image || !error.empty())
      {
        return image;
      }
    }
    // A NIfTI file's reader is known without the search through every format's library.
    if (const itk::ImageIOBase::Pointer nifti = NiftiImageIOFor(filename))
    {
      reader->SetImageIO(nifti); // a null one would leave the reader without any
    }
    {
      // The header read stays alone: the NIfTI reader's orientation code is not safe beside another's.
      std::unique_lock<std::mutex> probing;
      if (probeLock != nullptr)
      {
        probing = std::unique_lock<std::mutex>(*probeLock);
      }
      reader->UpdateOutputInformation();
    }
    const itk::ImageIOBase * io = reader->GetImageIO();
    if (isolated)
    {
      error = detail::DimensionProblem(io, TImage::ImageDimension);
      error = error.empty() ? detail::AnnouncedSizeProblem(filename, io) : error;
      if (!error.empty())
      {
        return nullptr;
      }
    }
    if (typename TImage::Pointer image = ReadAfterNiftiHeader<TImage>(filename, io, reader->GetOutput(), error, codes))
    {
      if (!headerKey.empty() && dynamic_cast<const itk::NiftiImageIO *>(io) != nullptr)
      {
        KnownNiftiHeaders<TImage>::Instance().Keep(headerKey, io, reader->GetOutput());
      }
      return image;
    }
    if (!error.empty())
    {
      return nullptr;
    }
    reader->Update();
  }
  catch (const itk::MemoryAllocationError &)
  {
    error = "not enough memory";
    return nullptr;
  }
  catch (const std::bad_alloc &)
  {
    error = "not enough memory";
    return nullptr;
  }
  catch (const itk::ExceptionObject & e)
  {
    error = ToolkitReason(e.GetDescription());
    return nullptr;
  }
  if (libraryMessages && libraryMessages->Text().find("not read completely") != std::string::npos)
  {
    error = "its voxel data is cut short";
    return nullptr;
  }
  typename TImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

} // namespace detail

/** Reads `filename` as a TImage of the file's own dimension `D` (trailing
 * axes of size 1 are allowed). Returns null and a one-line reason in `error`
 * when the file cannot be read, is no regular file, has another dimension,
 * holds less voxel data than its header announces, or has a geometry that
 * cannot be placed in space. NIfTI, NRRD and MetaImage files in their usual
 * encodings are read in this process once their headers have been checked;
 * every other file in a child process (ReadInChildProcess), which `cancel`
 * (when given) stops. The libraries' messages are caught, unless `probeLock`
 * is given: then the caller silences them for several reads at once, and
 * finding the format (which probes every registered library) holds the lock;
 * such reads (NIfTI inputs, and files this process has just written) are all
 * made in this process. Given `codes`, a plain NIfTI file of integers of one or two bytes with at most 256 distinct
 * values has its voxels read into them as ReadNiftiLabelCodes reads them, and the image returned holds its geometry
 * and meta data without voxels; `codes` stays empty for every other file. */
template <typename TImage>
typename TImage::Pointer
ReadImageFile(const std::string &       filename,
              std::string &             error,
              std::mutex *              probeLock = nullptr,
              const std::atomic<bool> * cancel = nullptr,
              detail::NiftiLabelCodes * codes = nullptr)
{
  detail::ReadPlace place = detail::ReadPlace::Isolated;
  error = detail::ClaimProblem(filename, place);
  if (!error.empty())
  {
    return nullptr;
  }
  if constexpr (std::is_same<TImage, itk::Image<float, TImage::ImageDimension>>::value)
  {
    // A child is forked only from a thread that reads alone: beside other threads' reads, one of them may hold a
    // lock of the toolkit's that the child would wait on for ever.
    if (place == detail::ReadPlace::Isolated && probeLock == nullptr)
    {
      return detail::ReadInChildProcess<TImage::ImageDimension>(filename, error, cancel);
    }
  }
  return detail::ReadWithToolkit<TImage>(filename, error, probeLock, place == detail::ReadPlace::Isolated, codes);
}

} // namespace grenvo

#endif
