#ifndef OutputFiles_h
#define OutputFiles_h

#include "ImageFiles.h"

#include "itkImageFileWriter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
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
// The scratch folder being written, for the signal handler; set and cleared
// only while the termination signals are blocked.
inline char                  scratchInUse[MaxFileNameLength] = { 0 };
inline volatile sig_atomic_t scratchIsSet = 0;

inline void
BlockTerminationSignals(bool block)
{
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

// Removes the scratch folder with async-signal-safe calls only, then ends the
// process by the signal's default action.
inline void
RemoveScratchAndExit(int signalNumber)
{
  if (scratchIsSet)
  {
    const int folder = open(scratchInUse, O_RDONLY | O_DIRECTORY);
    if (folder >= 0)
    {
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
    }
    rmdir(scratchInUse);
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}
} // namespace detail

/** Makes SIGINT, SIGTERM and SIGHUP remove the scratch folder of a write in
 * progress before the process ends, so an interrupted run leaves no
 * temporary files behind. */
inline void
RemoveScratchOnTermination()
{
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
 * its pixel bytes; otherwise why not. */
template <typename TImage>
std::string
WrittenFileDiffers(const TImage * image, const std::string & written)
{
  std::string                    error;
  const typename TImage::Pointer back = ReadImageFile<TImage>(written, error);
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
  const std::string folder = DirectoryOf(filename);
  const std::string base = BaseNameOf(filename);
  const std::string scratchTemplate = folder + "/.grenvo-XXXXXX";
  if (base.empty() || scratchTemplate.size() >= MaxFileNameLength)
  {
    std::cerr << "Cannot write image '" << filename
              << "': " << (base.empty() ? "the name is a folder" : "the name is too long") << std::endl;
    return false;
  }

  detail::BlockTerminationSignals(true);
  std::memcpy(detail::scratchInUse, scratchTemplate.c_str(), scratchTemplate.size() + 1);
  if (mkdtemp(detail::scratchInUse) == nullptr)
  {
    const int error = errno;
    detail::BlockTerminationSignals(false);
    std::cerr << "Cannot write image '" << filename << "': " << std::strerror(error) << std::endl;
    return false;
  }
  detail::scratchIsSet = 1;
  const std::string scratch(detail::scratchInUse);
  detail::BlockTerminationSignals(false);

  using WriterType = itk::ImageFileWriter<TImage>;
  typename WriterType::Pointer writer = WriterType::New();
  writer->SetInput(image);
  writer->SetFileName(scratch + "/" + base);
  std::string failure;
  try
  {
    detail::CapturedErrorStream libraryMessages;
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    failure = OneLine(e.GetDescription());
  }
  catch (const std::bad_alloc &)
  {
    failure = "not enough memory";
  }
  // Image writers do not check their own writes: a full disk leaves a short
  // file without an error. Only a file that reads back as written counts.
  if (failure.empty())
  {
    failure = WrittenFileDiffers(image, scratch + "/" + base);
  }
  bool written = failure.empty();
  if (!written)
  {
    std::cerr << "Cannot write image '" << filename << "': " << failure << std::endl;
  }

  std::vector<std::string> companions;
  if (DIR * dir = opendir(scratch.c_str()))
  {
    while (const dirent * entry = readdir(dir))
    {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != base)
      {
        companions.push_back(name);
      }
    }
    closedir(dir);
  }
  companions.push_back(base);

  // An interruption between two renames would pair an old header with new
  // data: the signals wait until every file is in place.
  detail::BlockTerminationSignals(true);
  for (size_t i = 0; written && i < companions.size(); ++i)
  {
    if (std::rename((scratch + "/" + companions[i]).c_str(), (folder + "/" + companions[i]).c_str()) != 0)
    {
      std::cerr << "Cannot write image '" << filename << "': " << std::strerror(errno) << std::endl;
      written = false;
    }
  }
  RemoveScratchDirectory(scratch);
  detail::scratchIsSet = 0;
  detail::BlockTerminationSignals(false);
  return written;
}

} // namespace grenvo

#endif
