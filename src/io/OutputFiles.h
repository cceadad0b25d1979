#ifndef OutputFiles_h
#define OutputFiles_h

// Writing the outputs so that a name only ever holds a complete file: each
// file is written into a scratch folder beside its name, read back, and then
// renamed into place.

#include "FileNames.h"
#include "ImageFiles.h"
#include "ImageFormats.h"
#include "ScratchFolders.h"
#include "TerminationSignals.h"

#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace grenvo
{

/** Removes a scratch folder and whatever a failed write left in it. */
void
RemoveScratchDirectory(const std::string & scratch);

/** One output file on its way: written into a scratch folder beside its
 * name, then renamed into place. */
struct ScratchWrite
{
  std::string filename;
  std::string folder;
  std::string base;
  std::string scratch;
  size_t      slot = 0;
};

/** Makes the scratch folder of `filename` in signal slot `slot`. On failure
 * returns false and why in `failure`. */
bool
BeginScratchWrite(const std::string & filename, size_t slot, ScratchWrite & write, std::string & failure);

/** When `written`, renames the scratch folder's files into place, the named
 * file last; then removes the scratch folder. Empty on success, otherwise
 * why not. */
std::string
FinishScratchWrite(const ScratchWrite & write, bool written);

/** A Stimulate header names its data file with the path it was written
 * under, the scratch folder: the line goes, so that the reader takes the
 * data file beside the header, where it is put. Empty, or why it failed. */
std::string
ForgetScratchPaths(const std::string & written);

/** A toolkit exception's description on one line, without the object's
 * class and address that the toolkit puts before the reason. */
std::string
ToolkitReason(const std::string & description);

/** The reason of a failed write into `write`'s scratch folder: a full disk
 * when that is what it met, `reason` otherwise. */
std::string
WhyWriteFailed(const ScratchWrite & write, const std::string & reason);

/** Empty when the file `written` reads back with `image`'s size and exactly
 * its pixel bytes; otherwise why not. With `probeLock`, safe beside other
 * reads and writes of NIfTI files that hold the same lock. */
template <typename TImage>
std::string
WrittenFileDiffers(const TImage * image, const std::string & written, std::mutex * probeLock = nullptr)
{
  // A plain NIfTI file of floats is compared where it lies; any other file, or one that differs, is read back.
  if constexpr (std::is_same<typename TImage::PixelType, float>::value)
  {
    std::vector<size_t> size;
    for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
    {
      size.push_back(image->GetBufferedRegion().GetSize(d));
    }
    if (detail::NiftiFileHoldsFloats(written, image->GetBufferPointer(), size))
    {
      return {};
    }
  }
  std::string                    error;
  const typename TImage::Pointer back = ReadImageFile<TImage>(written, error, probeLock);
  if (!back)
  {
    return "the file written cannot be read back: " + ToolkitReason(error);
  }
  const size_t pixels = image->GetBufferedRegion().GetNumberOfPixels();
  if (back->GetBufferedRegion().GetSize() != image->GetBufferedRegion().GetSize() ||
      std::memcmp(back->GetBufferPointer(), image->GetBufferPointer(), pixels * sizeof(typename TImage::PixelType)) !=
        0)
  {
    return "the file written does not hold the image (is the disk full?)";
  }
  return {};
}

/** Writes `image` into the scratch folder and reads it back; empty when the
 * file holds the image, otherwise why not. With `io` and `probeLock` (a
 * NIfTI writer and the lock of concurrent NIfTI reads) it can run beside
 * other such writes, and leaves the libraries' messages to the caller. */
template <typename TImage>
std::string
WriteIntoScratch(const TImage *       image,
                 const ScratchWrite & write,
                 itk::ImageIOBase *   io = nullptr,
                 std::mutex *         probeLock = nullptr)
{
  const std::string path = write.scratch + "/" + write.base;
  try
  {
    using WriterType = itk::ImageFileWriter<TImage>;
    typename WriterType::Pointer writer = WriterType::New();
    writer->SetInput(image);
    writer->SetFileName(path);
    if (io != nullptr)
    {
      writer->SetImageIO(io);
    }
    else if (const itk::ImageIOBase::Pointer nifti = NiftiWriterFor(path))
    {
      writer->SetImageIO(nifti); // the toolkit's choice, without its search through every format
    }
    std::unique_ptr<detail::CapturedErrorStream> libraryMessages;
    if (probeLock == nullptr)
    {
      libraryMessages.reset(new detail::CapturedErrorStream);
    }
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    return WhyWriteFailed(write, ToolkitReason(e.GetDescription()));
  }
  catch (const std::bad_alloc &)
  {
    return "not enough memory";
  }
  const std::string unplaced = ForgetScratchPaths(path);
  if (!unplaced.empty())
  {
    return WhyWriteFailed(write, unplaced);
  }
  // Image writers do not check their own writes: a full disk leaves a short
  // file without an error. Only a file that reads back as written counts.
  const std::string differs = WrittenFileDiffers(image, path, probeLock);
  return differs.empty() ? differs : WhyWriteFailed(write, differs);
}

/** How one file is written into its scratch folder, as WriteIntoScratch: with
 * a NIfTI writer and the lock of concurrent reads when it runs beside other
 * writes, with neither when it runs alone. Returns why it failed, or empty. */
using ScratchWriter = std::function<std::string(const ScratchWrite &, itk::ImageIOBase * io, std::mutex * probeLock)>;

/** WriteImageAtomically for any file that `writeInto` makes. */
bool
WriteFileAtomically(const std::string & filename, const ScratchWriter & writeInto);

/** Writes `image` to `filename` so that the name only ever holds a complete
 * file: the writer works in a scratch folder beside the target (so that
 * companion files such as a MetaImage's .raw get their final names), and
 * every file it made is then renamed into place, the named file last. An
 * earlier file of that name survives a failed or interrupted write. Reports a
 * failure on one line and returns false. */
template <typename TImage>
bool
WriteImageAtomically(const TImage * image, const std::string & filename)
{
  return WriteFileAtomically(filename,
                             [image](const ScratchWrite & write, itk::ImageIOBase *, std::mutex *)
                             { return WriteIntoScratch<TImage>(image, write); });
}

/** One file of WriteFilesInOrder. */
struct FileToWrite
{
  std::string   filename;
  ScratchWriter writeInto;
};

/** Writes every file through its `writeInto` as WriteImageAtomically does, up to `concurrency` NIfTI files at once
 * on the toolkit's thread pool (other formats' libraries keep global state and are written alone), and puts them in
 * place in list order, calling `placed` with each one's position: when a write fails, every file before it is in
 * place and none after it, as if they had been written one by one. Reports the first failure on one line and returns
 * false. */
bool
WriteFilesInOrder(const std::vector<FileToWrite> &    files,
                  size_t                              concurrency,
                  const std::function<void(size_t)> & placed);

} // namespace grenvo

#endif
