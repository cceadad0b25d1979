#include "NiftiReader.h"

#include "FileClaims.h"
#include "NiftiValues.h"

#include "itkNiftiImageIO.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace grenvo
{
namespace detail
{
namespace
{

constexpr size_t NiftiHeaderBytes = 348;

bool
EndsWith(const std::string & text, const char * suffix)
{
  const size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// What the reader needs of a NIfTI-1 header.
struct NiftiLayout
{
  bool    swap = false;
  int     dataType = 0;
  size_t  valueBytes = 0;
  int64_t dataOffset = 0;
  int64_t voxels = 0;
};

template <typename T>
T
HeaderValue(const unsigned char * header, size_t at, bool swap)
{
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, header + at, sizeof(T));
  if (swap)
  {
    for (size_t b = 0; b < sizeof(T) / 2; ++b)
    {
      std::swap(raw[b], raw[sizeof(T) - 1 - b]);
    }
  }
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

// The file's data type as the toolkit names it, with its bytes per value; 0 bytes for those left to the toolkit.
size_t
ValueBytes(int dataType, itk::IOComponentEnum & component)
{
  using C = itk::IOComponentEnum;
  switch (dataType)
  {
    case 2:
      component = C::UCHAR;
      return 1;
    case 256:
      component = C::CHAR;
      return 1;
    case 4:
      component = C::SHORT;
      return 2;
    case 512:
      component = C::USHORT;
      return 2;
    case 8:
      component = C::INT;
      return 4;
    case 768:
      component = C::UINT;
      return 4;
    case 16:
      component = C::FLOAT;
      return 4;
    default:
      return 0;
  }
}

// The toolkit's reader scales values unless the slope is 0 or 1 and the intercept 0 (non-finite fields count as 0).
bool
Unscaled(float slope, float intercept)
{
  slope = std::isfinite(slope) ? slope : 0.0f;
  intercept = std::isfinite(intercept) ? intercept : 0.0f;
  return (slope == 0.0f || slope == 1.0f) && intercept == 0.0f;
}

// The layout of a single-file NIfTI-1 header, in either byte order; false for any other header, for several
// components per voxel, scaled values, and data types that the toolkit's header read names otherwise.
bool
PlainLayout(const unsigned char * header, itk::IOComponentEnum componentType, NiftiLayout & layout)
{
  layout.swap = HeaderValue<int32_t>(header, 0, false) != static_cast<int32_t>(NiftiHeaderBytes);
  if (HeaderValue<int32_t>(header, 0, layout.swap) != static_cast<int32_t>(NiftiHeaderBytes) ||
      std::memcmp(header + 344, "n+1", 4) != 0)
  {
    return false;
  }
  const int axes = HeaderValue<int16_t>(header, 40, layout.swap);
  if (axes < 1 || axes > 7)
  {
    return false;
  }
  layout.voxels = 1;
  for (int d = 1; d <= axes; ++d)
  {
    const int16_t size = HeaderValue<int16_t>(header, 40 + 2 * static_cast<size_t>(d), layout.swap);
    if (size < 1 || (d > 3 && size != 1))
    {
      return false;
    }
    layout.voxels *= size;
  }
  layout.dataType = HeaderValue<int16_t>(header, 70, layout.swap);
  itk::IOComponentEnum fileComponent = itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  layout.valueBytes = ValueBytes(layout.dataType, fileComponent);
  const float offset = HeaderValue<float>(header, 108, layout.swap);
  if (layout.valueBytes == 0 || fileComponent != componentType || !(offset >= 352.0f && offset <= 1e9f) ||
      offset != std::floor(offset) ||
      !Unscaled(HeaderValue<float>(header, 112, layout.swap), HeaderValue<float>(header, 116, layout.swap)))
  {
    return false;
  }
  layout.dataOffset = static_cast<int64_t>(offset);
  return true;
}

// A file's bytes, mapped for reading.
class MappedFile
{
public:
  explicit MappedFile(const std::string & filename)
    : m_File(open(filename.c_str(), O_RDONLY | O_CLOEXEC))
  {
    if (m_File >= 0 && fstat(m_File, &m_Status) == 0 && S_ISREG(m_Status.st_mode) && m_Status.st_size > 0)
    {
      void * bytes =
        mmap(nullptr, static_cast<size_t>(m_Status.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, m_File, 0);
      m_Bytes = bytes == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(bytes);
    }
  }
  ~MappedFile()
  {
    if (m_Bytes != nullptr)
    {
      munmap(const_cast<unsigned char *>(m_Bytes), Size());
    }
    if (m_File >= 0)
    {
      close(m_File);
    }
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &
  operator=(const MappedFile &) = delete;

  const unsigned char *
  Bytes() const
  {
    return m_Bytes;
  }
  size_t
  Size() const
  {
    return static_cast<size_t>(m_Status.st_size);
  }
  FileStamp
  Stamp() const
  {
    return StampOf(m_Status);
  }

private:
  int                   m_File;
  struct stat           m_Status = {};
  const unsigned char * m_Bytes = nullptr;
};

// The whole inflated gzip stream of `file` into `out`, which must hold exactly `length` bytes.
bool
Inflate(const MappedFile & file, void * out, size_t length)
{
  const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
    libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t inflated = 0;
  return inflater &&
         libdeflate_gzip_decompress(inflater.get(), file.Bytes(), file.Size(), out, length, &inflated) ==
           LIBDEFLATE_SUCCESS &&
         inflated == length;
}

// Calls work(T()) with the value type T of the NIfTI data type `dataType` (those that ValueBytes names; float for any
// other) and returns what it returns.
template <typename Work>
auto
WithValueType(int dataType, const Work & work)
{
  switch (dataType)
  {
    case 2:
      return work(uint8_t());
    case 256:
      return work(int8_t());
    case 4:
      return work(int16_t());
    case 512:
      return work(uint16_t());
    case 8:
      return work(int32_t());
    case 768:
      return work(uint32_t());
    default:
      return work(float());
  }
}

// The values from `from` (in the file's byte order) as floats into `to`; non-finite values become 0 and are counted.
template <typename T>
void
ConvertValues(const unsigned char * from, float * to, size_t values, bool swap, NonFiniteCount & count)
{
  for (size_t v = 0; v < values; ++v)
  {
    const T value = HeaderValue<T>(from, v * sizeof(T), swap);
    if constexpr (std::is_floating_point<T>::value)
    {
      if (!std::isfinite(value))
      {
        ++(std::isnan(value) ? count.notANumber : count.infinite);
        to[v] = 0.0f;
        continue;
      }
    }
    to[v] = static_cast<float>(value);
  }
}

// Whether any of the floats in the machine's byte order at `values` is not finite: a loop that the compiler
// makes wide, since most files have none.
bool
AnyNonFinite(const unsigned char * values, size_t count)
{
  uint32_t nonFinite = 0;
  for (size_t v = 0; v < count; ++v)
  {
    uint32_t bits;
    std::memcpy(&bits, values + v * sizeof(bits), sizeof(bits));
    nonFinite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return nonFinite != 0;
}

void
ConvertAll(const NiftiLayout & layout, const unsigned char * from, float * to, NonFiniteCount & count)
{
  const size_t values = static_cast<size_t>(layout.voxels);
  if (layout.dataType == 16 && !layout.swap && from == reinterpret_cast<const unsigned char *>(to) &&
      !AnyNonFinite(from, values))
  {
    return; // the values are in place already
  }
  WithValueType(layout.dataType,
                [&](auto value) { ConvertValues<decltype(value)>(from, to, values, layout.swap, count); });
}

// The header at the start of the file's inflated stream (a small inflate of its own: the stream's length depends on
// it).
bool
InflateHeader(const MappedFile & file, unsigned char * header)
{
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK)
  {
    return false;
  }
  stream.next_in = const_cast<unsigned char *>(file.Bytes());
  stream.avail_in = static_cast<uInt>(std::min<size_t>(file.Size(), 1 << 20));
  stream.next_out = header;
  stream.avail_out = static_cast<uInt>(NiftiHeaderBytes);
  int status = Z_OK;
  while (stream.avail_out > 0 && status == Z_OK)
  {
    status = inflate(&stream, Z_SYNC_FLUSH);
  }
  inflateEnd(&stream);
  return stream.avail_out == 0;
}

// The values of a compressed file: inflated where the floats will be when they are floats (then moved down over
// the header), aside otherwise.
float *
InflateValues(const MappedFile & file, const NiftiLayout & layout, NonFiniteCount & count)
{
  const size_t voxels = static_cast<size_t>(layout.voxels);
  const size_t length = static_cast<size_t>(layout.dataOffset) + voxels * layout.valueBytes;
  if (layout.valueBytes == sizeof(float) && layout.dataType == 16)
  {
    std::unique_ptr<float[]> values(new float[(length + sizeof(float) - 1) / sizeof(float)]);
    if (!Inflate(file, values.get(), length))
    {
      return nullptr;
    }
    unsigned char * bytes = reinterpret_cast<unsigned char *>(values.get());
    std::memmove(bytes, bytes + layout.dataOffset, voxels * sizeof(float));
    ConvertAll(layout, bytes, values.get(), count);
    return values.release();
  }
  const std::unique_ptr<unsigned char[]> stream(new unsigned char[length]);
  if (!Inflate(file, stream.get(), length))
  {
    return nullptr;
  }
  std::unique_ptr<float[]> values(new float[voxels]);
  ConvertAll(layout, stream.get() + layout.dataOffset, values.get(), count);
  return values.release();
}

float *
CopyValues(const MappedFile & file, const NiftiLayout & layout, NonFiniteCount & count)
{
  const size_t voxels = static_cast<size_t>(layout.voxels);
  if (file.Size() < static_cast<size_t>(layout.dataOffset) + voxels * layout.valueBytes)
  {
    return nullptr;
  }
  std::unique_ptr<float[]> values(new float[voxels]);
  ConvertAll(layout, file.Bytes() + layout.dataOffset, values.get(), count);
  return values.release();
}

// The layout of `file`'s header, where it is plain (PlainLayout) and of `voxels` voxels.
bool
ReadPlainLayout(const MappedFile &   file,
                bool                 compressed,
                itk::IOComponentEnum componentType,
                size_t               voxels,
                NiftiLayout &        layout)
{
  unsigned char header[NiftiHeaderBytes];
  return file.Bytes() != nullptr &&
         (compressed ? InflateHeader(file, header)
                     : file.Size() >= NiftiHeaderBytes && std::memcpy(header, file.Bytes(), NiftiHeaderBytes)) &&
         PlainLayout(header, componentType, layout) && static_cast<size_t>(layout.voxels) == voxels;
}

// The integers of type T at `from` (in the file's byte order) as their ranks among the distinct values, into `to`,
// and the distinct values ascending into `values`; false past 256 distinct values. `to` may lie below `from` in the
// same buffer: each value is read before its code is written, and no code is written above the value it codes.
template <typename T>
bool
CodeIntegers(const unsigned char * from, uint8_t * to, size_t count, bool swap, std::vector<float> & values)
{
  static_assert(std::is_integral<T>::value && sizeof(T) <= 2, "a table entry for every value of T");
  using Unsigned = typename std::make_unsigned<T>::type;
  constexpr size_t range = size_t{ 1 } << (8 * sizeof(T));
  constexpr size_t flip = std::is_signed<T>::value ? range / 2 : 0;
  // A value's place among all values of T in ascending order.
  const auto           place = [](T value) { return static_cast<size_t>(static_cast<Unsigned>(value)) ^ flip; };
  std::vector<uint8_t> rank(range, 0); // first whether the value occurs, then its rank
  for (size_t v = 0; v < count; ++v)
  {
    rank[place(HeaderValue<T>(from, v * sizeof(T), swap))] = 1;
  }
  values.clear();
  for (size_t p = 0; p < range; ++p)
  {
    if (rank[p] != 0)
    {
      if (values.size() == 256)
      {
        return false;
      }
      rank[p] = static_cast<uint8_t>(values.size());
      values.push_back(static_cast<float>(static_cast<T>(static_cast<Unsigned>(p ^ flip))));
    }
  }
  for (size_t v = 0; v < count; ++v)
  {
    to[v] = rank[place(HeaderValue<T>(from, v * sizeof(T), swap))];
  }
  return true;
}

bool
CodeAll(const NiftiLayout & layout, const unsigned char * from, uint8_t * to, std::vector<float> & values)
{
  return WithValueType(layout.dataType,
                       [&](auto value)
                       {
                         using T = decltype(value);
                         if constexpr (std::is_integral<T>::value && sizeof(T) <= 2)
                         {
                           return CodeIntegers<T>(from, to, static_cast<size_t>(layout.voxels), layout.swap, values);
                         }
                         return false;
                       });
}
} // namespace

std::string
NiftiHeaderKey(const std::string & filename)
{
  const bool compressed = EndsWith(filename, ".nii.gz");
  if (!compressed && !EndsWith(filename, ".nii"))
  {
    return {};
  }
  constexpr size_t bytes = NiftiHeaderBytes + 4;
  std::string      key;
  if (!ReadFileStart(filename, bytes, key) || key.size() != bytes)
  {
    return {};
  }
  key += compressed ? 'z' : 'n';
  const bool swap = HeaderValue<int32_t>(reinterpret_cast<const unsigned char *>(key.data()), 0, false) !=
                    static_cast<int32_t>(NiftiHeaderBytes);
  const bool nifti1 = HeaderValue<int32_t>(reinterpret_cast<const unsigned char *>(key.data()), 0, swap) ==
                        static_cast<int32_t>(NiftiHeaderBytes) &&
                      key.compare(344, 4, std::string("n+1\0", 4)) == 0;
  return nifti1 && key[NiftiHeaderBytes] == 0 ? key : std::string();
}

size_t
NiftiFloatBytes(const std::string & filename)
{
  const std::string key = NiftiHeaderKey(filename);
  if (key.empty())
  {
    return 0;
  }
  const unsigned char * header = reinterpret_cast<const unsigned char *>(key.data());
  const bool            swap = HeaderValue<int32_t>(header, 0, false) != static_cast<int32_t>(NiftiHeaderBytes);
  const int             axes = HeaderValue<int16_t>(header, 40, swap);
  size_t                values = axes >= 1 && axes <= 7 ? sizeof(float) : 0;
  for (int d = 1; d <= axes && values > 0; ++d)
  {
    const int16_t size = HeaderValue<int16_t>(header, 40 + 2 * static_cast<size_t>(d), swap);
    // Sizes that would not fit in memory count as not known.
    values = size < 1 || values > (size_t(1) << 48) ? 0 : values * static_cast<size_t>(size);
  }
  return values;
}

itk::ImageIOBase::Pointer
NiftiImageIOFor(const std::string & filename)
{
  if (!EndsWith(filename, ".nii") && !EndsWith(filename, ".nii.gz"))
  {
    return nullptr;
  }
  const itk::NiftiImageIO::Pointer io = itk::NiftiImageIO::New();
  return io->CanReadFile(filename.c_str()) ? itk::ImageIOBase::Pointer(io) : nullptr;
}

bool
NiftiFileHoldsFloats(const std::string & filename, const float * values, const std::vector<size_t> & size)
{
  if (!EndsWith(filename, ".nii") || size.empty() || size.size() > 7)
  {
    return false;
  }
  // Read in pieces into one small buffer: mapping the file, or a buffer of its size, would cost more page faults
  // than the comparison takes.
  std::vector<unsigned char> piece(size_t{ 1 } << 18);
  const int                  descriptor = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
  {
    return false;
  }
  auto readAt = [descriptor, &piece](size_t at, size_t bytes)
  {
    size_t got = 0;
    while (got < bytes)
    {
      const ssize_t count = pread(descriptor, piece.data() + got, bytes - got, static_cast<off_t>(at + got));
      if (count <= 0)
      {
        return false;
      }
      got += static_cast<size_t>(count);
    }
    return true;
  };
  NiftiLayout layout;
  bool        same = readAt(0, NiftiHeaderBytes) && PlainLayout(piece.data(), itk::IOComponentEnum::FLOAT, layout) &&
              !layout.swap && layout.dataType == 16 &&
              HeaderValue<int16_t>(piece.data(), 40, false) == static_cast<int16_t>(size.size());
  size_t count = 1;
  for (size_t d = 0; same && d < size.size(); ++d)
  {
    same = HeaderValue<int16_t>(piece.data(), 42 + 2 * d, false) == static_cast<int64_t>(size[d]);
    count *= size[d];
  }
  const unsigned char * expected = reinterpret_cast<const unsigned char *>(values);
  const size_t          bytes = count * sizeof(float);
  const size_t          offset = same ? static_cast<size_t>(layout.dataOffset) : 0;
  for (size_t at = 0; same && at < bytes; at += piece.size())
  {
    const size_t length = std::min(piece.size(), bytes - at);
    same = readAt(offset + at, length) && std::memcmp(piece.data(), expected + at, length) == 0;
  }
  close(descriptor);
  return same;
}

float *
ReadNiftiFloats(const std::string & filename, itk::IOComponentEnum componentType, size_t voxels)
{
  const bool compressed = EndsWith(filename, ".nii.gz");
  if (!compressed && !EndsWith(filename, ".nii"))
  {
    return nullptr;
  }
  const MappedFile file(filename);
  NiftiLayout      layout;
  if (!ReadPlainLayout(file, compressed, componentType, voxels, layout))
  {
    return nullptr;
  }
  NonFiniteCount count;
  float *        values = compressed ? InflateValues(file, layout, count) : CopyValues(file, layout, count);
  if (values != nullptr)
  {
    RememberNonFiniteCount(filename, file.Stamp(), count);
  }
  return values;
}

bool
ReadNiftiLabelCodes(const std::string &  filename,
                    itk::IOComponentEnum componentType,
                    size_t               voxels,
                    NiftiLabelCodes &    codes)
{
  const bool compressed = EndsWith(filename, ".nii.gz");
  if (!compressed && !EndsWith(filename, ".nii"))
  {
    return false;
  }
  const MappedFile file(filename);
  NiftiLayout      layout;
  if (!ReadPlainLayout(file, compressed, componentType, voxels, layout) || layout.valueBytes > 2)
  {
    return false;
  }
  const size_t                     length = static_cast<size_t>(layout.dataOffset) + voxels * layout.valueBytes;
  std::unique_ptr<unsigned char[]> stream;
  const unsigned char *            values = nullptr;
  std::unique_ptr<uint8_t[]>       out;
  std::vector<float>               distinct;
  if (compressed)
  {
    stream.reset(new unsigned char[length]);
    if (!Inflate(file, stream.get(), length))
    {
      return false;
    }
    values = stream.get() + layout.dataOffset;
    // Byte values are coded where they were inflated, each code a header's length below its value.
    if (layout.valueBytes == 1)
    {
      out.reset(stream.release());
    }
  }
  else
  {
    if (file.Size() < length)
    {
      return false;
    }
    values = file.Bytes() + layout.dataOffset;
  }
  if (!out)
  {
    out.reset(new uint8_t[voxels]);
  }
  if (!CodeAll(layout, values, out.get(), distinct))
  {
    return false;
  }
  codes.codes = std::move(out);
  codes.values = std::move(distinct);
  return true;
}

} // namespace detail
} // namespace grenvo
