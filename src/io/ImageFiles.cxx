/*
 * Works out from a NIfTI header how many bytes its voxel data needs and checks that the file on
 * disk, plain or gzip, holds them. NiftiDataComplete derives the header and data names, reads the
 * start of the header, and turns the results of NiftiDataOffset and NiftiBitsPerVoxel into a byte
 * count for HoldsAtLeast. Beside this stand text helpers, a dimension check, a test of names for
 * concurrent reading and a one-time setup to call before threads start.
 */
#include "ImageFiles.h"

#include "itkDataObject.h"
#include "itkObject.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace grenvo
{

std::string
OneLine(const std::string & text)
{
  std::string line;
  bool        blank = false;
  for (const char c : text)
  {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ')
    {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing white space vanish: " a\n b " becomes "a b".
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

bool
EndsWith(const std::string & text, const char * suffix)
{
  const size_t n = std::strlen(suffix);
  // The size test must come first: with a text shorter than the suffix the subtraction would wrap
  // around and compare would throw.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

namespace detail
{
namespace
{

// Bytes that a gzip file holds uncompressed, read through to its end; -1 when
// the stream is cut short or corrupt.
int64_t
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
  // gzread also returns 0 when the stream ends too early, so only the error code tells a cut file
  // from a complete one. It must be fetched before gzclose frees the state.
  gzerror(file, &error);
  gzclose(file);
  return got < 0 || (error != Z_OK && error != Z_STREAM_END) ? -1 : total;
}

// The length a gzip file records for its content (modulo 2^32).
int64_t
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
  // The four bytes are little-endian: 0, 1, 0, 0 gives 256. The top byte is widened to unsigned
  // first, so lengths from 2^31 up stay positive and cannot be confused with -1.
  return read ? static_cast<int64_t>(tail[0] | (tail[1] << 8) | (tail[2] << 16) | (uint32_t{ tail[3] } << 24)) : -1;
}

// True when `filename` (plain or gzip) holds at least `needed` bytes.
bool
HoldsAtLeast(const std::string & filename, int64_t needed)
{
  if (EndsWith(filename, ".gz"))
  {
    const int64_t recorded = GzipRecordedLength(filename);
    // The record keeps only the low 32 bits, so the needed length is cut the same way: 4294967648
    // compares as 352. A match spares inflating the file; a mismatch, as when bytes follow the
    // voxels, leads to the full count, where a corrupt stream's -1 fails.
    if (recorded >= 0 && recorded == (needed & 0xffffffffLL))
    {
      return true;
    }
    return GzipLength(filename) >= needed;
  }
  struct stat info;
  return stat(filename.c_str(), &info) == 0 && static_cast<int64_t>(info.st_size) >= needed;
}

} // namespace

// Tries the header's leading size field in both byte orders; the order in which it reads 348
// (NIfTI-1) or 540 (NIfTI-2) is then used for the offset field. The length tests ensure that the
// field lies within the bytes given.
int64_t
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
      // The bits are swapped as an integer and only then copied into a float, since a float with
      // its bytes in the wrong order has no meaningful value to convert.
      const uint32_t bits = read32(108, swap);
      float          offset = 0.0f;
      std::memcpy(&offset, &bits, 4);
      // In a single file the data cannot start before the 348 header bytes and the 4 that follow
      // them, so a recorded offset of 0 gives 352.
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

// Bits per voxel that a NIfTI-1 or NIfTI-2 header gives its data, in either
// byte order; 0 when the bytes are no such header.
int64_t
NiftiBitsPerVoxel(const unsigned char * header, size_t length)
{
  for (const bool swap : { false, true })
  {
    uint32_t size = 0;
    uint16_t bits = 0;
    // Reads four bytes without a length test, so the caller must supply them; NiftiDataComplete
    // gets here only after NiftiDataOffset has accepted the same bytes.
    std::memcpy(&size, header, 4);
    size = swap ? __builtin_bswap32(size) : size;
    // Zero means that the size field fits neither version in this byte order, and the loop tries
    // the other.
    const size_t at = size == 348 ? 72 : size == 540 ? 14 : 0;
    if (at > 0 && length >= at + 2)
    {
      std::memcpy(&bits, header + at, 2);
      return swap ? __builtin_bswap16(bits) : bits;
    }
  }
  return 0;
}

bool
NiftiDataComplete(const std::string & filename, int64_t voxels)
{
  std::string header = filename;
  std::string data = filename;
  bool        pair = false;
  for (const char * suffix : { ".hdr", ".hdr.gz", ".img", ".img.gz" })
  {
    if (EndsWith(filename, suffix))
    {
      // Either half of a pair may be named: "a.img.gz" gives header "a.hdr.gz" and data
      // "a.img.gz". No name ends with two of these suffixes, so at most one pass matches.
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
  std::string start;
  // 540 bytes cover the longer NIfTI-2 header; a shorter file gives fewer, which the length tests
  // of the header functions handle.
  if (!ReadFileStart(header, 540, start))
  {
    return false;
  }
  const unsigned char * bytes = reinterpret_cast<const unsigned char *>(start.data());
  const int64_t         offset = !start.empty() ? NiftiDataOffset(bytes, start.size()) : -1;
  if (offset < 0)
  {
    return true; // not NIfTI after all: the toolkit judged the file
  }
  // The file's own voxel size: an integer file with a scale reads as float.
  const int64_t needed = (pair ? 0 : offset) + voxels * NiftiBitsPerVoxel(bytes, start.size()) / 8;
  // For 1000 voxels of 16 bits, a single file with its data at 352 needs 352 + 1000 * 16 / 8 =
  // 2352 bytes; a pair's image file needs 2000, counted from its start.
  return HoldsAtLeast(data, needed);
}

std::string
DimensionProblem(const itk::ImageIOBase * io, unsigned int dimension)
{
  unsigned int fileDimension = io->GetNumberOfDimensions();
  // Drops size-1 axes from the end only, and never below the run's dimension: 64x64x1x1 passes in
  // a 2-D run, while 64x64x1x3 stays 4-D and is refused in a 3-D run. A file with too few axes is
  // refused as well.
  while (fileDimension > dimension && io->GetDimensions(fileDimension - 1) == 1)
  {
    --fileDimension;
  }
  if (fileDimension != dimension)
  {
    return "it is a " + std::to_string(fileDimension) + "-D image, this run is " + std::to_string(dimension) + "-D";
  }
  return {};
}

} // namespace detail

void
MakeToolkitGlobalsBeforeThreads()
{
  // The initializer of a local static runs once, and threads arriving meanwhile wait for it. The
  // getters are called for their side effect alone, so their values are dropped.
  static const bool made = []()
  {
    (void)itk::Object::GetGlobalWarningDisplay();
    (void)itk::DataObject::GetGlobalReleaseDataFlag();
    return true;
  }();
  (void)made;
}

bool
CanReadConcurrently(const std::string & filename)
{
  // Judges by the name alone, without opening the file, and case counts: "a.NII" gives false.
  for (const char * suffix : { ".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz" })
  {
    if (EndsWith(filename, suffix))
    {
      return true;
    }
  }
  return false;
}

} // namespace grenvo
