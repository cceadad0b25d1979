#ifndef OutputFiles_h
#define OutputFiles_h

#include "ImageFiles.h"

#include "itkImageFileWriter.h"
#include "itkNiftiImageIO.h"
#include "itkThreadPool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace grenvo
{

constexpr size_t MaxFileNameLength = 4096;

namespace detail
{
// Moves `i` past the decimal digits at it; false when their value exceeds
// MaxFileNameLength.
inline bool
SkipFieldLength(const std::string & pattern, size_t & i)
{
  size_t value = 0;
  while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9')
  {
    value = value * 10 + static_cast<size_t>(pattern[i] - '0');
    if (value > MaxFileNameLength)
    {
      return false;
    }
    ++i;
  }
  return true;
}
} // namespace detail

/** True when `pattern` holds exactly one integer conversion (%d or %i with
 * optional flags, width and precision) and otherwise only literal text, where
 * "%%" is a literal percent sign. Anything else could make printf read an
 * argument that is not there. */
inline bool
IsValidPosteriorPattern(const std::string & pattern)
{
  int    conversions = 0;
  size_t i = 0;
  while (i < pattern.size())
  {
    if (pattern[i] != '%')
    {
      ++i;
      continue;
    }
    ++i;
    if (i < pattern.size() && pattern[i] == '%')
    {
      ++i;
      continue;
    }
    while (i < pattern.size() && std::strchr("-+ #0", pattern[i]) != nullptr)
    {
      ++i;
    }
    // A width or precision longer than any file name is refused here: printf
    // would spend its time (or fail) producing gigabytes of padding.
    if (!detail::SkipFieldLength(pattern, i))
    {
      return false;
    }
    if (i < pattern.size() && pattern[i] == '.')
    {
      ++i;
      if (!detail::SkipFieldLength(pattern, i))
      {
        return false;
      }
    }
    if (i >= pattern.size() || (pattern[i] != 'd' && pattern[i] != 'i'))
    {
      return false;
    }
    ++i;
    ++conversions;
  }
  return conversions == 1;
}

/** Formats a validated pattern with one int. Returns false when the name
 * would not fit in MaxFileNameLength characters with its terminating NUL, or
 * when the pattern is not valid. */
inline bool
FormatPosteriorName(const std::string & pattern, int value, std::string & name)
{
  if (!IsValidPosteriorPattern(pattern))
  {
    return false;
  }
  char buffer[MaxFileNameLength];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::snprintf(buffer, sizeof(buffer), pattern.c_str(), value);
#pragma GCC diagnostic pop
  if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer))
  {
    return false;
  }
  name.assign(buffer, static_cast<size_t>(length));
  return name != pattern;
}

inline std::string
DirectoryOf(const std::string & filename)
{
  const size_t slash = filename.find_last_of('/');
  if (slash == std::string::npos)
  {
    return ".";
  }
  return slash == 0 ? "/" : filename.substr(0, slash);
}

inline std::string
BaseNameOf(const std::string & filename)
{
  const size_t slash = filename.find_last_of('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

namespace detail
{
// Scratch folders being written, for the signal handler; a slot is set and
// cleared only by the main thread, with the termination signals blocked.
constexpr size_t             ScratchSlots = 16;
inline char                  scratchInUse[ScratchSlots][MaxFileNameLength] = {};
inline volatile sig_atomic_t scratchIsSet[ScratchSlots] = {};
// The thread that handles the termination signals, and the only one that
// blocks them.
inline pthread_t             signalThread{};
inline volatile sig_atomic_t signalThreadIsSet = 0;

inline void
BlockTerminationSignals(bool block)
{
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

// Removes the folder and its files with async-signal-safe calls only. A
// writing thread may add a file while the folder is emptied: then again.
inline void
RemoveFolderInHandler(const char * path)
{
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    const int folder = open(path, O_RDONLY | O_DIRECTORY);
    if (folder < 0)
    {
      return;
    }
    alignas(8) char entries[4096];
    long            length = 0;
    while ((length = syscall(SYS_getdents64, folder, entries, sizeof(entries))) > 0)
    {
      for (long at = 0; at < length;)
      {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short recordLength = 0;
        std::memcpy(&recordLength, entries + at + 16, sizeof(recordLength));
        const char * name = entries + at + 19;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
        {
          unlinkat(folder, name, 0);
        }
        at += recordLength;
      }
    }
    close(folder);
    if (rmdir(path) == 0 || errno != ENOTEMPTY)
    {
      return;
    }
  }
}

// Removes the scratch folders, then ends the process by the signal's default
// action. A signal that reaches another thread is passed on to the signal
// thread, where it waits while that thread has it blocked: the folders'
// contents are only being renamed into place then.
inline void
RemoveScratchAndExit(int signalNumber)
{
  if (signalThreadIsSet && !pthread_equal(pthread_self(), signalThread))
  {
    pthread_kill(signalThread, signalNumber);
    return;
  }
  for (size_t slot = 0; slot < ScratchSlots; ++slot)
  {
    if (scratchIsSet[slot])
    {
      RemoveFolderInHandler(scratchInUse[slot]);
    }
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}
} // namespace detail

/** Makes SIGINT, SIGTERM and SIGHUP remove the scratch folders of the writes
 * in progress before the process ends, so an interrupted run leaves no
 * temporary files behind. Called on the thread that writes the outputs'
 * names into place, before any other thread exists. */
inline void
RemoveScratchOnTermination()
{
  detail::signalThread = pthread_self();
  detail::signalThreadIsSet = 1;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = detail::RemoveScratchAndExit;
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
  {
    sigaction(signalNumber, &action, nullptr);
  }
}

/** Removes a scratch folder and whatever a failed write left in it. */
inline void
RemoveScratchDirectory(const std::string & scratch)
{
  if (DIR * dir = opendir(scratch.c_str()))
  {
    while (const dirent * entry = readdir(dir))
    {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      {
        unlink((scratch + "/" + entry->d_name).c_str());
      }
    }
    closedir(dir);
  }
  rmdir(scratch.c_str());
}

/** Empty when the file `written` reads back with `image`'s size and exactly
 * its pixel bytes; otherwise why not. With `probeLock`, safe beside other
 * reads and writes of NIfTI files that hold the same lock. */
template <typename TImage>
std::string
WrittenFileDiffers(const TImage * image, const std::string & written, std::mutex * probeLock = nullptr)
{
  std::string                    error;
  const typename TImage::Pointer back = ReadImageFile<TImage>(written, error, probeLock);
  if (!back)
  {
    return "the file written cannot be read back: " + error;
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
inline bool
BeginScratchWrite(const std::string & filename, size_t slot, ScratchWrite & write, std::string & failure)
{
  write.filename = filename;
  write.folder = DirectoryOf(filename);
  write.base = BaseNameOf(filename);
  write.slot = slot;
  const std::string scratchTemplate = write.folder + "/.grenvo-XXXXXX";
  if (write.base.empty() || scratchTemplate.size() >= MaxFileNameLength)
  {
    failure = write.base.empty() ? "the name is a folder" : "the name is too long";
    return false;
  }
  detail::BlockTerminationSignals(true);
  char * path = detail::scratchInUse[slot];
  std::memcpy(path, scratchTemplate.c_str(), scratchTemplate.size() + 1);
  if (mkdtemp(path) == nullptr)
  {
    failure = std::strerror(errno);
    detail::BlockTerminationSignals(false);
    return false;
  }
  detail::scratchIsSet[slot] = 1;
  write.scratch = path;
  detail::BlockTerminationSignals(false);
  return true;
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
    std::unique_ptr<detail::CapturedErrorStream> libraryMessages;
    if (probeLock == nullptr)
    {
      libraryMessages.reset(new detail::CapturedErrorStream);
    }
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    return OneLine(e.GetDescription());
  }
  catch (const std::bad_alloc &)
  {
    return "not enough memory";
  }
  // Image writers do not check their own writes: a full disk leaves a short
  // file without an error. Only a file that reads back as written counts.
  return WrittenFileDiffers(image, path, probeLock);
}

/** When `written`, renames the scratch folder's files into place, the named
 * file last; then removes the scratch folder. Empty on success, otherwise
 * why not. */
inline std::string
FinishScratchWrite(const ScratchWrite & write, bool written)
{
  std::vector<std::string> companions;
  if (DIR * dir = opendir(write.scratch.c_str()))
  {
    while (const dirent * entry = readdir(dir))
    {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != write.base)
      {
        companions.push_back(name);
      }
    }
    closedir(dir);
  }
  companions.push_back(write.base);

  // An interruption between two renames would pair an old header with new
  // data: the signals wait until every file is in place.
  std::string failure;
  detail::BlockTerminationSignals(true);
  for (size_t i = 0; written && failure.empty() && i < companions.size(); ++i)
  {
    if (std::rename((write.scratch + "/" + companions[i]).c_str(), (write.folder + "/" + companions[i]).c_str()) != 0)
    {
      failure = std::strerror(errno);
    }
  }
  RemoveScratchDirectory(write.scratch);
  detail::scratchIsSet[write.slot] = 0;
  detail::BlockTerminationSignals(false);
  return failure;
}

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
  ScratchWrite write;
  std::string  failure;
  if (BeginScratchWrite(filename, 0, write, failure))
  {
    failure = WriteIntoScratch(image, write);
    const std::string renaming = FinishScratchWrite(write, failure.empty());
    if (failure.empty())
    {
      failure = renaming;
    }
  }
  if (!failure.empty())
  {
    std::cerr << "Cannot write image '" << filename << "': " << failure << std::endl;
    return false;
  }
  return true;
}

/** An output image and its file name; `make` forms the image when its write
 * begins, possibly on another thread, so that only the images being written
 * are held. */
template <typename TImage>
struct PendingImage
{
  std::string                                        filename;
  std::function<typename TImage::ConstPointer(void)> make;
};

/** Writes every image as WriteImageAtomically does, up to `concurrency` NIfTI
 * files at once on the toolkit's thread pool (other formats' libraries keep
 * global state and are written alone), and puts them in place in list order,
 * calling `placed` with each one's position: when a write fails, every image
 * before it is in place and none after it, as if they had been written one
 * by one. Reports the first failure on one line and returns false. */
template <typename TImage>
bool
WriteImagesInOrder(const std::vector<PendingImage<TImage>> & images,
                   size_t                                    concurrency,
                   const std::function<void(size_t)> &       placed)
{
  struct InFlight
  {
    size_t                   position;
    ScratchWrite             write;
    std::future<std::string> failure;
  };
  // Held by the writes as well: the reads that check them probe the formats
  // under this lock.
  const auto                                 probeLock = std::make_shared<std::mutex>();
  std::deque<InFlight>                       flight;
  std::optional<detail::SilencedErrorStream> quiet;
  std::string                                failure;
  std::string                                failedName;
  const itk::ThreadPool::Pointer             pool = itk::ThreadPool::GetInstance();
  MakeToolkitGlobalsBeforeThreads();
  concurrency = std::max<size_t>(1, std::min(concurrency, detail::ScratchSlots));
  if (pool->GetMaximumNumberOfThreads() < concurrency)
  {
    pool->AddThreads(static_cast<itk::ThreadIdType>(concurrency - pool->GetMaximumNumberOfThreads()));
  }

  // Waits for the oldest write and puts it in place, or on failure keeps
  // its reason and discards it.
  auto finishOldest = [&]()
  {
    InFlight oldest = std::move(flight.front());
    flight.pop_front();
    std::string why = oldest.failure.get();
    if (!failure.empty())
    {
      FinishScratchWrite(oldest.write, false);
    }
    else
    {
      const std::string renaming = FinishScratchWrite(oldest.write, why.empty());
      why = why.empty() ? renaming : why;
      if (why.empty())
      {
        placed(oldest.position);
      }
      else
      {
        failure = why;
        failedName = oldest.write.filename;
      }
    }
    if (flight.empty())
    {
      quiet.reset();
    }
  };
  // Whatever happens here, no write may still run on the pool when this
  // returns: they use the scratch folders and the lock.
  struct Drain
  {
    std::deque<InFlight> & flight;
    ~Drain()
    {
      for (InFlight & f : flight)
      {
        f.failure.wait();
        FinishScratchWrite(f.write, false);
      }
    }
  } drain{ flight };

  for (size_t k = 0; k < images.size() && failure.empty(); ++k)
  {
    const PendingImage<TImage> &       pending = images[k];
    typename itk::ImageIOBase::Pointer io = itk::NiftiImageIO::New();
    if (!io->CanWriteFile(pending.filename.c_str()))
    {
      while (!flight.empty())
      {
        finishOldest();
      }
      if (failure.empty())
      {
        if (!WriteImageAtomically<TImage>(pending.make(), pending.filename))
        {
          return false;
        }
        placed(k);
      }
      continue;
    }
    while (flight.size() >= concurrency && failure.empty())
    {
      finishOldest();
    }
    if (!failure.empty())
    {
      break;
    }
    size_t slot = 0;
    while (std::any_of(flight.begin(), flight.end(), [slot](const InFlight & f) { return f.write.slot == slot; }))
    {
      ++slot;
    }
    ScratchWrite write;
    std::string  why;
    if (!BeginScratchWrite(pending.filename, slot, write, why))
    {
      // The writes before this one come first, as they would one by one.
      while (!flight.empty())
      {
        finishOldest();
      }
      if (failure.empty())
      {
        failure = why;
        failedName = pending.filename;
      }
      break;
    }
    if (!quiet)
    {
      quiet.emplace();
    }
    auto task = [probeLock, write, io, make = pending.make]() -> std::string
    {
      try
      {
        const typename TImage::ConstPointer image = make();
        return WriteIntoScratch<TImage>(image, write, io, probeLock.get());
      }
      catch (const std::bad_alloc &)
      {
        return "not enough memory";
      }
      catch (const itk::ExceptionObject & e)
      {
        return OneLine(e.GetDescription());
      }
      catch (const std::exception & e)
      {
        return OneLine(e.what());
      }
      catch (...)
      {
        return "unexpected failure";
      }
    };
    InFlight queued{ k, write, {} };
    try
    {
      queued.failure = pool->AddWork(std::move(task));
      flight.push_back(std::move(queued));
    }
    catch (...)
    {
      // A write that was queued but not recorded must end before its
      // scratch folder goes.
      if (queued.failure.valid())
      {
        queued.failure.wait();
      }
      FinishScratchWrite(write, false);
      throw;
    }
  }
  while (!flight.empty())
  {
    finishOldest();
  }
  if (!failure.empty())
  {
    std::cerr << "Cannot write image '" << failedName << "': " << failure << std::endl;
    return false;
  }
  return true;
}

} // namespace grenvo

#endif
