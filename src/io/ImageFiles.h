#ifndef ImageFiles_h
#define ImageFiles_h

// Reading image files so that every failure is caught: the toolkit reads a
// NIfTI or MetaImage file whose voxel data is cut short without an error, so
// those are checked here, and the libraries' own chatter on the standard
// error stream is kept out of the tool's one-line messages.

#include "itkImageFileReader.h"
#include "itkImageIOBase.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace grenvo
{

/** The text with every run of white space, line breaks included, made one
 * blank: toolkit descriptions span several lines. */
inline std::string
OneLine(const std::string & text)
{
  std::string line;
  bool        blank = false;
  for (const char c : text)
  {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ')
    {
      blank = !line.empty();
      continue;
    }
    if (blank)
    {
      line += ' ';
      blank = false;
    }
    line += c;
  }
  return line;
}

inline bool
EndsWith(const std::string & text, const char * suffix)
{
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

namespace detail
{

// Offset of the voxel data in a NIfTI-1 or NIfTI-2 header, in either byte
// order; -1 when the bytes are no such header.
inline int64_t
NiftiDataOffset(const unsigned char * header, size_t length)
{
  auto read32 = [header](size_t at, bool swap)
  {
    uint32_t value = 0;
    std::memcpy(&value, header + at, 4);
    return swap ? __builtin_bswap32(value) : value;
  };
  if (length < 4)
  {
    return -1;
  }
  for (const bool swap : { false, true })
  {
    const uint32_t size = read32(0, swap);
    if (size == 348 && length >= 112)
    {
      const uint32_t bits = read32(108, swap);
      float          offset = 0.0f;
      std::memcpy(&offset, &bits, 4);
      return offset < 352.0f ? 352 : static_cast<int64_t>(offset);
    }
    if (size == 540 && length >= 176)
    {
      uint64_t value = 0;
      std::memcpy(&value, header + 168, 8);
      return static_cast<int64_t>(swap ? __builtin_bswap64(value) : value);
    }
  }
  return -1;
}

// Bytes that a gzip file holds uncompressed, read through to its end; -1 when
// the stream is cut short or corrupt.
inline int64_t
GzipLength(const std::string & filename)
{
  gzFile file = gzopen(filename.c_str(), "rb");
  if (file == nullptr)
  {
    return -1;
  }
  std::vector<char> buffer(1 << 16);
  int64_t           total = 0;
  int               got = 0;
  while ((got = gzread(file, buffer.data(), static_cast<unsigned int>(buffer.size()))) > 0)
  {
    total += got;
  }
  int error = Z_OK;
  gzerror(file, &error);
  gzclose(file);
  return got < 0 || (error != Z_OK && error != Z_STREAM_END) ? -1 : total;
}

// The length a gzip file records for its content (modulo 2^32).
inline int64_t
GzipRecordedLength(const std::string & filename)
{
  FILE * file = std::fopen(filename.c_str(), "rb");
  if (file == nullptr)
  {
    return -1;
  }
  unsigned char tail[4] = { 0, 0, 0, 0 };
  const bool    read = std::fseek(file, -4, SEEK_END) == 0 && std::fread(tail, 1, 4, file) == 4;
  std::fclose(file);
  return read ? static_cast<int64_t>(tail[0] | (tail[1] << 8) | (tail[2] << 16) | (uint32_t{ tail[3] } << 24)) : -1;
}

// True when `filename` (plain or gzip) holds at least `needed` bytes.
inline bool
HoldsAtLeast(const std::string & filename, int64_t needed)
{
  if (EndsWith(filename, ".gz"))
  {
    const int64_t recorded = GzipRecordedLength(filename);
    if (recorded >= 0 && recorded == (needed & 0xffffffffLL))
    {
      return true;
    }
    return GzipLength(filename) >= needed;
  }
  struct stat info;
  return stat(filename.c_str(), &info) == 0 && static_cast<int64_t>(info.st_size) >= needed;
}

// Checks that a NIfTI file (single .nii or .nii.gz, or an .hdr/.img pair)
// holds all the voxel data its header announces.
inline bool
NiftiDataComplete(const std::string & filename, const itk::ImageIOBase * io)
{
  std::string header = filename;
  std::string data = filename;
  bool        pair = false;
  for (const char * suffix : { ".hdr", ".hdr.gz", ".img", ".img.gz" })
  {
    if (EndsWith(filename, suffix))
    {
      const std::string stem = filename.substr(0, filename.size() - std::strlen(suffix));
      const bool        gz = EndsWith(suffix, ".gz");
      header = stem + (gz ? ".hdr.gz" : ".hdr");
      data = stem + (gz ? ".img.gz" : ".img");
      pair = true;
    }
  }
  if (!pair && !EndsWith(filename, ".nii") && !EndsWith(filename, ".nii.gz"))
  {
    return true;
  }
  unsigned char bytes[540];
  gzFile        file = gzopen(header.c_str(), "rb");
  if (file == nullptr)
  {
    return false;
  }
  const int length = gzread(file, bytes, sizeof(bytes));
  gzclose(file);
  const int64_t offset = length > 0 ? NiftiDataOffset(bytes, static_cast<size_t>(length)) : -1;
  if (offset < 0)
  {
    return true; // not NIfTI after all: the toolkit judged the file
  }
  const int64_t needed = (pair ? 0 : offset) + static_cast<int64_t>(io->GetImageSizeInBytes());
  return HoldsAtLeast(data, needed);
}

// Points C code's standard error descriptor at /dev/null while alive.
class StandardErrorDescriptorToNowhere
{
public:
  StandardErrorDescriptorToNowhere()
  {
    std::fflush(stderr);
    m_Saved = dup(STDERR_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    if (m_Saved >= 0 && nowhere >= 0)
    {
      dup2(nowhere, STDERR_FILENO);
    }
    if (nowhere >= 0)
    {
      close(nowhere);
    }
  }
  ~StandardErrorDescriptorToNowhere()
  {
    std::fflush(stderr);
    if (m_Saved >= 0)
    {
      dup2(m_Saved, STDERR_FILENO);
      close(m_Saved);
    }
  }
  StandardErrorDescriptorToNowhere(const StandardErrorDescriptorToNowhere &) = delete;
  StandardErrorDescriptorToNowhere &
  operator=(const StandardErrorDescriptorToNowhere &) = delete;

private:
  int m_Saved = -1;
};

// Puts `buffer` in place of std::cerr's while alive.
class RedirectedErrorStream
{
public:
  explicit RedirectedErrorStream(std::streambuf * buffer)
    : m_Saved(std::cerr.rdbuf(buffer))
  {
  }
  ~RedirectedErrorStream() { std::cerr.rdbuf(m_Saved); }
  RedirectedErrorStream(const RedirectedErrorStream &) = delete;
  RedirectedErrorStream &
  operator=(const RedirectedErrorStream &) = delete;

private:
  std::streambuf * m_Saved;
};

// Sends what the libraries write on std::cerr to a string, and what C code
// writes on the standard error descriptor to nowhere, while alive.
class CapturedErrorStream
{
public:
  std::string
  Text() const
  {
    return m_Text.str();
  }

private:
  std::ostringstream               m_Text;
  RedirectedErrorStream            m_Stream{ m_Text.rdbuf() };
  StandardErrorDescriptorToNowhere m_Descriptor;
};

// A stream buffer that discards whatever is written to it.
struct NowhereBuffer : std::streambuf
{
  int
  overflow(int c) override
  {
    return traits_type::not_eof(c);
  }
  std::streamsize
  xsputn(const char *, std::streamsize count) override
  {
    return count;
  }
};

// Discards what is written to std::cerr, and C code's standard error, while
// alive; safe when several threads write at once.
class SilencedErrorStream
{
  NowhereBuffer                    m_Nowhere;
  RedirectedErrorStream            m_Stream{ &m_Nowhere };
  StandardErrorDescriptorToNowhere m_Descriptor;
};

} // namespace detail

/** The toolkit makes two of its global flags on first use without a lock:
 * pipelines that first ask for one at the same moment each make one and
 * change the toolkit's registry of globals at once, which loses one and can
 * damage the registry. Called before pipelines run in parallel, this makes
 * them on the calling thread. */
inline void
MakeToolkitGlobalsBeforeThreads()
{
  static const bool made = []()
  {
    (void)itk::Object::GetGlobalWarningDisplay();
    (void)itk::DataObject::GetGlobalReleaseDataFlag();
    return true;
  }();
  (void)made;
}

/** True for the NIfTI names, whose library reads several files at once
 * safely (other formats' libraries keep global state). */
inline bool
CanReadConcurrently(const std::string & filename)
{
  for (const char * suffix : { ".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz" })
  {
    if (EndsWith(filename, suffix))
    {
      return true;
    }
  }
  return false;
}

/** Reads `filename` as a TImage of the file's own dimension `D` (trailing
 * axes of size 1 are allowed). Returns null and a one-line reason in `error`
 * when the file cannot be read, has another dimension, or holds less voxel
 * data than its header announces. The libraries' messages are caught, unless
 * `probeLock` is given: then the caller silences them for several reads at
 * once, and finding the format (which probes every registered library) holds
 * the lock. */
template <typename TImage>
typename TImage::Pointer
ReadImageFile(const std::string & filename, std::string & error, std::mutex * probeLock = nullptr)
{
  constexpr unsigned int D = TImage::ImageDimension;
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
    {
      std::unique_lock<std::mutex> probing;
      if (probeLock != nullptr)
      {
        probing = std::unique_lock<std::mutex>(*probeLock);
      }
      reader->UpdateOutputInformation();
    }
    const itk::ImageIOBase * io = reader->GetImageIO();
    unsigned int             dimension = io->GetNumberOfDimensions();
    while (dimension > D && io->GetDimensions(dimension - 1) == 1)
    {
      --dimension;
    }
    if (dimension != D)
    {
      error = "it is a " + std::to_string(dimension) + "-D image, this run is " + std::to_string(D) + "-D";
      return nullptr;
    }
    if (!detail::NiftiDataComplete(filename, io))
    {
      error = "its voxel data is cut short";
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
    error = OneLine(e.GetDescription());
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

} // namespace grenvo

#endif
