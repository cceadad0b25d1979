#include "ReadImages.h"

#include "ImageFiles.h"
#include "NiftiReader.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <new>

#include <sys/stat.h>

namespace grenvo
{
namespace detail
{
namespace
{

// The positions of `names` in the order of their files' sizes, the largest
// first; names that cannot be looked at count as empty. The largest files take
// the longest: started first, no reader is left with one while the others have
// finished.
void
SortLargestFirst(const std::vector<std::string> & names, std::vector<size_t> & positions)
{
  std::vector<off_t> fileSizes(names.size(), 0);
  for (const size_t k : positions)
  {
    struct stat status;
    if (stat(names[k].c_str(), &status) == 0)
    {
      fileSizes[k] = status.st_size;
    }
  }
  std::stable_sort(
    positions.begin(), positions.end(), [&fileSizes](size_t a, size_t b) { return fileSizes[a] > fileSizes[b]; });
}

// A read holds its file's data twice while it converts it. Many reads run at
// once while few images are in; towards the end fewer, so that the images read
// plus twice those being read stay within a few images of the final total, or
// within SpareBytes where those are more: on small images a few more images
// cost little memory, and the readers would wait for each other's last reads.
class ReadBudget
{
public:
  // `imageBytes`: the size of the largest image.
  ReadBudget(size_t images, size_t imageBytes)
    : m_Budget(images + std::max(SpareImages, SpareBytes / std::max<size_t>(imageBytes, 1)))
  {
  }

  // Whether images of `imageBytes` are large enough for the readers' memory to matter: then the spare is a few
  // images rather than SpareBytes.
  static bool
  LargeImages(size_t imageBytes)
  {
    return imageBytes > SpareBytes / SpareImages;
  }

  // Waits until one more read fits; a read always may when none runs.
  void
  Enter()
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Freed.wait(lock, [this]() { return m_Reading == 0 || m_Done + 2 * (m_Reading + 1) <= m_Budget; });
    ++m_Reading;
  }

  void
  Leave()
  {
    {
      const std::lock_guard<std::mutex> lock(m_Lock);
      --m_Reading;
      ++m_Done;
    }
    m_Freed.notify_all();
  }

private:
  static constexpr size_t SpareImages = 4;
  static constexpr size_t SpareBytes = size_t(32) << 20;

  const size_t            m_Budget;
  std::mutex              m_Lock;
  std::condition_variable m_Freed;
  size_t                  m_Done = 0;
  size_t                  m_Reading = 0;
};

// One read beside others. Whatever escapes the reader is reported as the file
// being unreadable: the read must leave the budget in any case, or the other
// readers would wait for it for ever.
void
ReadAmongOthers(const ReadOneImage & read, size_t k, std::mutex & probeLock, std::string & error)
{
  auto escaped = [&error](const char * reason)
  {
    try
    {
      error = OneLine(reason);
    }
    catch (...)
    {
    }
  };
  try
  {
    if (!read(k, &probeLock, error) && error.empty())
    {
      error = "unexpected failure";
    }
  }
  catch (const std::bad_alloc &)
  {
    escaped("not enough memory");
  }
  catch (const std::exception & e)
  {
    escaped(e.what());
  }
  catch (...)
  {
    escaped("unexpected failure");
  }
}

// Reads the files at `positions` (NIfTI files only, the largest of their
// images `imageBytes` as floats) on up to `threads` threads,
// each taking the next file of the list as it becomes free.
void
ReadConcurrently(const std::vector<size_t> & positions,
                 size_t                      imageBytes,
                 unsigned int                threads,
                 const ReadOneImage &        read,
                 std::vector<std::string> &  errors)
{
  MakeToolkitGlobalsBeforeThreads();
  std::mutex                            probeLock;
  const detail::SilencedErrorStream     quiet;
  ReadBudget                            budget(positions.size(), imageBytes);
  const size_t                          readers = std::min<size_t>(positions.size(), std::max(1u, threads));
  std::atomic<size_t>                   next{ 0 };
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  // The pool grows to the readers if it has fewer threads.
  threader->SetMaximumNumberOfThreads(static_cast<itk::ThreadIdType>(readers));
  threader->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(readers));
  threader->ParallelizeArray(
    0,
    readers,
    [&](itk::SizeValueType)
    {
      for (size_t j = next++; j < positions.size(); j = next++)
      {
        budget.Enter();
        ReadAmongOthers(read, positions[j], probeLock, errors[positions[j]]);
        budget.Leave();
      }
    },
    nullptr);
}

// Which of the NIfTI names may be read beside others (in this process), their claims looked at on up to `threads`
// threads: the checks open every file. Their images' bytes as floats go into `imageBytes` (0 when not known).
std::vector<char>
ReadableConcurrently(const std::vector<std::string> & names, unsigned int threads, std::vector<size_t> & imageBytes)
{
  imageBytes.assign(names.size(), 0);
  std::vector<char>                     concurrent(names.size(), 0);
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(std::max(1u, threads));
  threader->ParallelizeArray(
    0,
    names.size(),
    [&](itk::SizeValueType k)
    {
      detail::ReadPlace place = detail::ReadPlace::Isolated;
      concurrent[k] = CanReadConcurrently(names[k]) && detail::ClaimProblem(names[k], place).empty() &&
                      place == detail::ReadPlace::InProcess;
      imageBytes[k] = concurrent[k] ? NiftiFloatBytes(names[k]) : 0;
    },
    nullptr);
  return concurrent;
}

} // namespace

std::vector<std::string>
ReadEachFile(const std::vector<std::string> & names,
             unsigned int                     threads,
             const ReadOneImage &             read,
             const std::vector<bool> &        readFirst)
{
  std::vector<std::string> errors(names.size());
  std::vector<size_t>      concurrent;
  std::vector<size_t>      imageBytes;
  const std::vector<char>  readableConcurrently = ReadableConcurrently(names, threads, imageBytes);
  for (size_t k = 0; k < names.size(); ++k)
  {
    // A file read in a child process is read alone: the child is forked from the calling thread only.
    if (readableConcurrently[k])
    {
      concurrent.push_back(k);
    }
    else if (!read(k, nullptr, errors[k]) && errors[k].empty())
    {
      errors[k] = "unexpected failure";
    }
  }
  if (!concurrent.empty())
  {
    // The spare goes by the largest image, so an image of unknown size leaves it to the count of images alone.
    size_t largest = 0;
    for (const size_t k : concurrent)
    {
      largest = imageBytes[k] == 0 ? std::numeric_limits<size_t>::max() : std::max(largest, imageBytes[k]);
    }
    SortLargestFirst(names, concurrent);
    // Where memory matters, the files marked first go first (each group still the largest first).
    if (!readFirst.empty() && ReadBudget::LargeImages(largest))
    {
      std::stable_partition(concurrent.begin(), concurrent.end(), [&readFirst](size_t k) { return readFirst[k]; });
    }
    ReadConcurrently(concurrent, largest, threads, read, errors);
  }
  return errors;
}

} // namespace detail

template <typename TImage>
std::string
ReadImages(const std::vector<std::string> &        names,
           unsigned int                            threads,
           std::vector<typename TImage::Pointer> & images,
           const std::atomic<bool> *               cancel)
{
  images.assign(names.size(), nullptr);
  const std::vector<std::string> errors =
    detail::ReadEachFile(names,
                         threads,
                         [&names, &images, cancel](size_t k, std::mutex * probeLock, std::string & error)
                         {
                           images[k] = ReadImageFile<TImage>(names[k], error, probeLock, cancel);
                           return images[k].IsNotNull();
                         });
  for (size_t k = 0; k < names.size(); ++k)
  {
    if (!images[k])
    {
      images.clear();
      return "Cannot read image '" + names[k] + "': " + errors[k];
    }
  }
  return {};
}

template std::string
ReadImages<itk::Image<float, 2>>(const std::vector<std::string> &,
                                 unsigned int,
                                 std::vector<itk::Image<float, 2>::Pointer> &,
                                 const std::atomic<bool> *);
template std::string
ReadImages<itk::Image<float, 3>>(const std::vector<std::string> &,
                                 unsigned int,
                                 std::vector<itk::Image<float, 3>::Pointer> &,
                                 const std::atomic<bool> *);

} // namespace grenvo
