/*
 * Judges whether an image file can hold the voxel data that its header announces, and words the
 * reason when it cannot. ClaimProblem picks a check by the file name's ending; each check returns
 * an empty string when it has no objection, and the ReadPlace starts as isolated and turns to
 * in-process only in the NIfTI, NRRD and MetaImage checks. AnnouncedSizeProblem and
 * GeometryProblem apply similar limits to numbers that were already read from a header, and
 * ToolkitReason turns the toolkit's own error text into words for the user.
 */
#include "FileClaims.h"

#include "ImageFiles.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace grenvo
{
namespace detail
{

// zlib hands a file that is not gzipped through unchanged, so one call serves plain and compressed
// headers. False means only that the file could not be opened; a short file gives true with fewer
// bytes than asked for, so callers must look at the length.
bool
ReadFileStart(const std::string & filename, size_t count, std::string & bytes)
{
  bytes.assign(count, '\0');
  gzFile file = gzopen(filename.c_str(), "rb");
  if (file == nullptr)
  {
    bytes.clear();
    return false;
  }
  // The library's own buffers (8 KiB in, 16 KiB out) would inflate that much for a header of a few hundred bytes.
  gzbuffer(file, 1024);
  const int length = gzread(file, &bytes[0], static_cast<unsigned int>(count));
  gzclose(file);
  // gzread answers -1 for a damaged stream; taken as 0, it leaves `bytes` empty while the result
  // is still true.
  bytes.resize(static_cast<size_t>(std::max(0, length)));
  return true;
}
namespace
{

// A header line longer than this is no header any reader here expects: such files go to the isolated reader.
constexpr size_t LongestHeaderLine = 1024;
// The most that the toolkit's compressed formats inflate a byte to (zlib's limit is about 1032).
constexpr double CompressionRatio = 1100.0;
// Coordinates (and spacings) beyond this, in millimetres, cannot be placed on a grid in single precision.
constexpr double LargestCoordinate = 1e30;

// The size of a regular file, or why there is none: missing, or no regular file (a FIFO or a device would block or
// never end, a folder holds no image).
std::string
RegularFileProblem(const std::string & filename, int64_t & size, const char * what = "it")
{
  // stat follows symbolic links, so a link to a regular file passes. `size` is written only on
  // success; on a problem it keeps the caller's value.
  struct stat info;
  if (stat(filename.c_str(), &info) != 0)
  {
    return std::string(what) + " does not exist";
  }
  if (S_ISDIR(info.st_mode))
  {
    return std::string(what) + " is a folder";
  }
  if (!S_ISREG(info.st_mode))
  {
    return std::string(what) + " is not a regular file (a FIFO, socket or device)";
  }
  size = static_cast<int64_t>(info.st_size);
  return {};
}

// Keeps the trailing slash, so that a name can be appended directly: "/a/b.nhdr" gives "/a/", and
// "b.nhdr" gives an empty string.
std::string
Folder(const std::string & filename)
{
  const size_t slash = filename.rfind('/');
  return slash == std::string::npos ? std::string() : filename.substr(0, slash + 1);
}

// The first `limit` bytes of a file.
std::string
Head(const std::string & filename, size_t limit)
{
  // Reads the bytes as they are stored, without inflating them as ReadFileStart does. A file that
  // cannot be opened gives an empty string, and a short one gives what it has.
  std::ifstream file(filename, std::ios::binary);
  std::string   bytes(limit, '\0');
  file.read(&bytes[0], static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(0, file.gcount())));
  return bytes;
}

// The carriage return counts as blank, so headers with CRLF line ends give plain values, and a
// line of only "\r" counts as empty where NrrdProblem looks for the end of its header.
std::string
Trimmed(const std::string & text)
{
  const size_t first = text.find_first_not_of(" \t\r");
  const size_t last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Runs of blanks separate only once, so no word is empty. An empty text gives an empty list, which
// Product answers with -1.
std::vector<std::string>
Words(const std::string & text)
{
  std::istringstream       in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
  {
    words.push_back(word);
  }
  return words;
}

// A whole positive count, or -1.
int64_t
Count(const std::string & word)
{
  // Twelve digits at most keep strtoll far from overflow. The digit test refuses signs and
  // fractions, so "-5", "1.5" and "0" all end as -1.
  if (word.empty() || word.size() > 12 || !std::all_of(word.begin(), word.end(), ::isdigit))
  {
    return -1;
  }
  const int64_t value = std::strtoll(word.c_str(), nullptr, 10);
  return value > 0 ? value : -1;
}

// The product of the counts, or -1 when one is no positive count or the product is beyond any file.
double
Product(const std::vector<std::string> & words, size_t count)
{
  if (words.size() < count || count == 0)
  {
    return -1;
  }
  // The product is kept in a double because damaged counts can pass 64 bits: three counts near
  // 1e12 give about 1e36. Words after the first `count` are ignored.
  double product = 1;
  for (size_t k = 0; k < count; ++k)
  {
    const int64_t value = Count(words[k]);
    if (value < 0)
    {
      return -1;
    }
    product *= static_cast<double>(value);
  }
  return product;
}

// Every number in `text` (separators: blanks, commas and brackets) finite.
bool
AllFinite(const std::string & text)
{
  std::string spaced = text;
  std::replace_if(
    spaced.begin(), spaced.end(), [](char c) { return c == ',' || c == '(' || c == ')'; }, ' ');
  for (const std::string & word : Words(spaced))
  {
    // An NRRD header writes "none" as the direction of an axis that does not lie in space.
    if (word == "none")
    {
      continue;
    }
    char *       end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // strtod reads "nan" and "inf" as numbers, so "(1,0,nan)" fails here. A word that does not
    // begin with a number is passed over, and an empty text passes, so a field that the header
    // lacks raises no objection.
    if (end != word.c_str() && (!std::isfinite(value) || std::abs(value) > LargestCoordinate))
    {
      return false;
    }
  }
  return true;
}

std::string
HoldsProblem(double needed, int64_t held, const std::string & what)
{
  // Only a shortage is a problem; bytes beyond the announced ones are accepted.
  if (needed > static_cast<double>(held))
  {
    std::ostringstream message;
    // With the default precision of 6 the stream would print 16777216 as 1.67772e+07; 15 digits
    // keep byte counts readable.
    message.precision(15);
    message << "its header announces " << needed << " bytes of voxel data, " << what << " holds only " << held;
    return message.str();
  }
  return {};
}

// A compressed stream of `compressed` bytes inflates to at most CompressionRatio times as many.
std::string
CompressedHoldsProblem(double needed, int64_t compressed)
{
  // 1000 compressed bytes may stand for up to 1100 * 1000 + 65536 = 1165536 bytes. The added 65536
  // keeps very small streams from being refused.
  if (needed > CompressionRatio * static_cast<double>(compressed) + 65536)
  {
    std::ostringstream message;
    message.precision(15);
    message << "its header announces " << needed << " bytes of voxel data, more than its " << compressed
            << " bytes of compressed data can hold";
    return message.str();
  }
  return {};
}

// Whitespace-separated numbers from byte `from` of a file, counted up to `needed`.
double
NumbersFrom(const std::string & filename, int64_t from, double needed)
{
  // Counts words without parsing them, one buffer at a time, so even an enormous `needed` costs no
  // memory. The count stops at the end of the file or after the buffer in which it reaches
  // `needed`, and so may pass it.
  std::ifstream file(filename, std::ios::binary);
  file.seekg(from);
  double numbers = 0;
  bool   inWord = false;
  char   buffer[1 << 16];
  while (numbers < needed)
  {
    file.read(buffer, sizeof(buffer));
    if (file.gcount() <= 0)
    {
      break;
    }
    for (std::streamsize k = 0; k < file.gcount(); ++k)
    {
      const bool blank = std::isspace(static_cast<unsigned char>(buffer[k])) != 0;
      // Only the step from a blank into a word counts: "12 7\n3" gives 3. `inWord` lives on
      // between buffers, so a number cut by the end of one buffer is not counted twice.
      numbers += !blank && !inWord ? 1 : 0;
      inWord = !blank;
    }
  }
  return numbers;
}

std::string
AsciiProblem(const std::string & filename, int64_t from, double values)
{
  const double found = NumbersFrom(filename, from, values);
  if (found < values)
  {
    std::ostringstream message;
    message.precision(15);
    message << "its header announces " << values << " voxel values, the file holds only " << found;
    return message.str();
  }
  return {};
}

// Bytes that a zlib or gzip stream of a file from `from` inflates to, read through at most `needed` bytes; -1 when
// it is cut short or corrupt before that.
double
InflatedLength(const std::string & filename, int64_t from, double needed)
{
  std::ifstream file(filename, std::ios::binary);
  file.seekg(from);
  z_stream stream{};
  // 15 is zlib's largest window; adding 32 makes it recognise a zlib or a gzip header by itself.
  if (inflateInit2(&stream, 15 + 32) != Z_OK)
  {
    return -1;
  }
  std::vector<unsigned char> in(1 << 16);
  std::vector<unsigned char> out(1 << 18);
  double                     total = 0;
  int                        status = Z_OK;
  while (status == Z_OK && total < needed)
  {
    // One block of input can inflate to more than `out` holds, so new bytes are read only once the
    // old ones are used up; refilling earlier would drop input.
    if (stream.avail_in == 0)
    {
      file.read(reinterpret_cast<char *>(in.data()), static_cast<std::streamsize>(in.size()));
      if (file.gcount() <= 0)
      {
        // The status is still Z_OK here, so a stream that the file cuts short gives its shorter
        // total rather than -1. MetaProblem compares the result with the needed bytes, and both
        // answers fall below them.
        break;
      }
      stream.next_in = in.data();
      stream.avail_in = static_cast<uInt>(file.gcount());
    }
    // The same output buffer is overwritten each time round, because only the lengths matter.
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    status = inflate(&stream, Z_NO_FLUSH);
    total += static_cast<double>(out.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_OK || status == Z_STREAM_END ? total : -1;
}

// Bytes of a voxel of the named type, 0 when unknown.
double
NrrdTypeBytes(const std::string & type)
{
  // Names must match exactly, case included. An unlisted one gives 0, which NrrdProblem takes as a
  // reason for the isolated reader and VtkProblem as a reason not to judge the size. VtkProblem
  // translates its own type names into these first.
  static const std::map<std::string, double> bytes = { { "signed char", 1 },
                                                       { "int8", 1 },
                                                       { "int8_t", 1 },
                                                       { "uchar", 1 },
                                                       { "unsigned char", 1 },
                                                       { "uint8", 1 },
                                                       { "uint8_t", 1 },
                                                       { "short", 2 },
                                                       { "short int", 2 },
                                                       { "signed short", 2 },
                                                       { "signed short int", 2 },
                                                       { "int16", 2 },
                                                       { "int16_t", 2 },
                                                       { "ushort", 2 },
                                                       { "unsigned short", 2 },
                                                       { "unsigned short int", 2 },
                                                       { "uint16", 2 },
                                                       { "uint16_t", 2 },
                                                       { "int", 4 },
                                                       { "signed int", 4 },
                                                       { "int32", 4 },
                                                       { "int32_t", 4 },
                                                       { "uint", 4 },
                                                       { "unsigned int", 4 },
                                                       { "uint32", 4 },
                                                       { "uint32_t", 4 },
                                                       { "longlong", 8 },
                                                       { "long long", 8 },
                                                       { "long long int", 8 },
                                                       { "signed long long", 8 },
                                                       { "signed long long int", 8 },
                                                       { "int64", 8 },
                                                       { "int64_t", 8 },
                                                       { "ulonglong", 8 },
                                                       { "unsigned long long", 8 },
                                                       { "unsigned long long int", 8 },
                                                       { "uint64", 8 },
                                                       { "uint64_t", 8 },
                                                       { "float", 4 },
                                                       { "double", 8 } };
  const auto                                 found = bytes.find(type);
  return found == bytes.end() ? 0 : found->second;
}

// A text header of "key<separator>value" lines, up to the line `last` answers true for (or the end of the bytes).
struct TextHeader
{
  // Keys and values are trimmed; when a key comes twice, the later value replaces the earlier one.
  std::map<std::string, std::string> fields;
  int64_t                            end = -1; // bytes up to and with the last line; -1 when it never came
  // Set when a line is longer than LongestHeaderLine. NrrdProblem and MetaProblem then leave the
  // file to the isolated reader.
  bool                               unusual = false;
};

// Walks the lines with `at`, which ends up on the first byte after the header, where attached
// voxel data begins. "NRRD0004\ntype: short\n\n" with ':' and a firstLine of 1 gives the field
// type = short and, with the empty line as the last, an end of 9 + 12 + 1 = 22. The lines before
// `firstLine` are not searched for fields, which keeps a magic line out of them.
template <typename Last>
TextHeader
ReadTextHeader(const std::string & bytes, char separator, size_t firstLine, Last last)
{
  TextHeader header;
  size_t     at = 0;
  for (size_t line = 0; at < bytes.size(); ++line)
  {
    const size_t newline = bytes.find('\n', at);
    if (newline == std::string::npos)
    {
      header.unusual = header.unusual || bytes.size() - at > LongestHeaderLine;
      break; // a header cut short: its last line never ends
    }
    const std::string text = bytes.substr(at, newline - at);
    at = newline + 1;
    header.unusual = header.unusual || text.size() > LongestHeaderLine;
    const size_t split = text.find(separator);
    // The line is split at its first separator, so a value may hold further ones. text[0] is
    // looked at only after a separator was found, when the line cannot be empty.
    if (line >= firstLine && split != std::string::npos && text[0] != '#')
    {
      header.fields[Trimmed(text.substr(0, split))] = Trimmed(text.substr(split + 1));
    }
    // Asked after the line's field was stored, so a closing line such as MetaImage's
    // ElementDataFile is among the fields too.
    if (last(text))
    {
      header.end = static_cast<int64_t>(at);
      break;
    }
  }
  return header;
}

// A key that is not there and a key with an empty value look the same to the callers.
std::string
Field(const TextHeader & header, const std::string & key)
{
  const auto found = header.fields.find(key);
  return found == header.fields.end() ? std::string() : found->second;
}

// The data file a header names, relative to the header's folder.
std::string
DataFile(const std::string & header, const std::string & name)
{
  // "/a/scan.nhdr" naming "scan.raw" gives "/a/scan.raw"; an absolute name is kept as it is.
  return !name.empty() && name[0] == '/' ? name : Folder(header) + name;
}

// NRRD: raw and gzip data are read here; ascii and every less common form, in a child process.
std::string
NrrdProblem(const std::string & filename, int64_t size, ReadPlace & place)
{
  // 64 KiB are taken to hold the header. If its closing empty line does not come within them,
  // `end` stays -1, and a file with attached data goes to the isolated reader.
  const std::string bytes = Head(filename, 1 << 16);
  if (bytes.compare(0, 4, "NRRD") != 0)
  {
    place = ReadPlace::Isolated;
    return {};
  }
  const TextHeader header =
    ReadTextHeader(bytes, ':', 1, [](const std::string & line) { return Trimmed(line).empty(); });
  // The field is accepted in both spellings, with and without the blank; a name in either one
  // means that the data lies in a file of its own.
  const std::string dataName =
    !Field(header, "data file").empty() ? Field(header, "data file") : Field(header, "datafile");
  const std::string              encoding = Field(header, "encoding");
  const std::vector<std::string> sizes = Words(Field(header, "sizes"));
  const double                   voxels = Product(sizes, sizes.size());
  const double                   typeBytes = NrrdTypeBytes(Field(header, "type"));
  const bool                     attached = dataName.empty();
  // In these cases the place or length of the data cannot be worked out from the fields read here:
  // an unknown type, a list or numbered pattern of data files, or lines and bytes to skip. They
  // are no error, so the isolated reader gets the file without an objection.
  if (header.unusual || voxels < 0 || typeBytes == 0 || (attached && header.end < 0) ||
      dataName.find_first_of("% ") != std::string::npos || dataName == "LIST" || !Field(header, "line skip").empty() ||
      !Field(header, "lineskip").empty() || (!Field(header, "byte skip").empty() && Field(header, "byte skip") != "0"))
  {
    place = ReadPlace::Isolated;
    return {};
  }
  if (!AllFinite(Field(header, "space directions")) || !AllFinite(Field(header, "space origin")))
  {
    return "its header's space directions or origin are not finite";
  }
  std::string data = filename;
  // Attached data starts right after the empty line that closes the header; a separate data file
  // is read from its first byte, and RegularFileProblem replaces `dataSize` with that file's size.
  int64_t     from = attached ? header.end : 0;
  int64_t     dataSize = size;
  if (!attached)
  {
    data = DataFile(filename, dataName);
    const std::string problem = RegularFileProblem(data, dataSize, ("its data file '" + data + "'").c_str());
    if (!problem.empty())
    {
      return problem;
    }
  }
  const double  needed = voxels * typeBytes;
  // Sizes of 256 256 128 with type short need 8388608 * 2 = 16777216 bytes. With an attached
  // header of 400 bytes, the raw file must then be at least 16777616 bytes long.
  const int64_t held = dataSize - from;
  if (encoding == "raw")
  {
    place = ReadPlace::InProcess;
    return HoldsProblem(needed, held, attached ? "the file" : "its data file");
  }
  if (encoding == "gzip" || encoding == "gz")
  {
    // The stream is not inflated here; only a claim beyond what its length could ever inflate to
    // is refused.
    place = ReadPlace::InProcess;
    return CompressedHoldsProblem(needed, held);
  }
  place = ReadPlace::Isolated;
  if (encoding == "ascii" || encoding == "text" || encoding == "txt")
  {
    // Text data has no fixed width, so the voxels are counted as words instead of bytes.
    return AsciiProblem(data, from, voxels);
  }
  return {};
}

double
MetaTypeBytes(const std::string & type)
{
  // MET_LONG and MET_ULONG count as 4 bytes whatever the machine's own long is. An unlisted name
  // gives 0, which leaves the file to the isolated reader.
  static const std::map<std::string, double> bytes = {
    { "MET_CHAR", 1 },      { "MET_UCHAR", 1 },      { "MET_SHORT", 2 }, { "MET_USHORT", 2 },
    { "MET_INT", 4 },       { "MET_UINT", 4 },       { "MET_LONG", 4 },  { "MET_ULONG", 4 },
    { "MET_LONG_LONG", 8 }, { "MET_ULONG_LONG", 8 }, { "MET_FLOAT", 4 }, { "MET_DOUBLE", 8 }
  };
  const auto found = bytes.find(type);
  return found == bytes.end() ? 0 : found->second;
}

bool
IsTrue(const std::string & value)
{
  // An absent field arrives as an empty string and so counts as false: without BinaryData the
  // voxels are taken for text, without CompressedData for raw.
  return value == "True" || value == "true" || value == "TRUE" || value == "1";
}

// MetaImage: binary data, raw or compressed, is read here; ascii data and every less common form, in a child
// process.
std::string
MetaProblem(const std::string & filename, int64_t size, ReadPlace & place)
{
  // Set first, so that each return before the binary branch keeps it, including those that find
  // nothing wrong.
  place = ReadPlace::Isolated;
  const std::string bytes = Head(filename, 1 << 16);
  // The header ends with the ElementDataFile line, because the data of a LOCAL file begins with
  // the very next byte.
  const TextHeader  header = ReadTextHeader(
    bytes, '=', 0, [](const std::string & line) { return Trimmed(line).compare(0, 15, "ElementDataFile") == 0; });
  if (header.fields.count("NDims") == 0 && header.fields.count("ObjectType") == 0)
  {
    return {}; // no MetaImage header: the isolated reader finds the file's format as the toolkit finds it
  }
  if (header.end < 0)
  {
    // A header that never reaches its last line is refused only if its lines were of ordinary
    // length; with an overlong one the isolated reader decides.
    return header.unusual ? std::string() : "its header ends before it names its voxel data (ElementDataFile)";
  }
  const int64_t                  dimensions = Count(Field(header, "NDims"));
  const std::vector<std::string> sizes = Words(Field(header, "DimSize"));
  const std::string              channelText = Field(header, "ElementNumberOfChannels");
  // An absent channel count means one channel. A malformed one becomes -1 and fails the range test
  // below, as a malformed or absent NDims does.
  const int64_t                  channels = channelText.empty() ? 1 : Count(channelText);
  const double                   typeBytes = MetaTypeBytes(Field(header, "ElementType"));
  const std::string              dataName = Field(header, "ElementDataFile");
  if (dimensions < 1 || dimensions > 10 || channels < 1 || channels > 4096)
  {
    return "its header's NDims or ElementNumberOfChannels is not a sensible count";
  }
  const double voxels = Product(sizes, static_cast<size_t>(dimensions));
  if (voxels < 0)
  {
    return "its header's DimSize is not a list of " + std::to_string(dimensions) + " sizes";
  }
  // A HeaderSize, a list or a numbered pattern of data files puts the voxels where the arithmetic
  // below does not look.
  if (header.unusual || typeBytes == 0 || !Field(header, "HeaderSize").empty() || dataName == "LIST" ||
      dataName.find_first_of("% ") != std::string::npos)
  {
    return {};
  }
  for (const char * key : { "ElementSpacing",
                            "Offset",
                            "Origin",
                            "Position",
                            "TransformMatrix",
                            "Rotation",
                            "Orientation",
                            "ElementSize" })
  {
    if (!AllFinite(Field(header, key)))
    {
      return std::string("its header's ") + key + " is not finite";
    }
  }
  const bool  local = dataName == "LOCAL";
  std::string data = filename;
  int64_t     dataSize = size;
  if (!local)
  {
    data = DataFile(filename, dataName);
    const std::string problem = RegularFileProblem(data, dataSize, ("its data file '" + data + "'").c_str());
    if (!problem.empty())
    {
      return problem;
    }
  }
  const int64_t from = local ? header.end : 0;
  // DimSize 10 10 10 with 3 channels of MET_FLOAT makes 3000 values and 12000 bytes. Text data is
  // held against the values, binary data against the bytes.
  const double  values = voxels * static_cast<double>(channels);
  const double  needed = values * typeBytes;
  if (!IsTrue(Field(header, "BinaryData")))
  {
    return AsciiProblem(data, from, values);
  }
  // Reached only by binary data whose header and data file passed the tests above; from here on
  // the place stays in-process, even when a problem is returned.
  place = ReadPlace::InProcess;
  if (IsTrue(Field(header, "CompressedData")))
  {
    // The toolkit's reader fills what a cut-short stream leaves with whatever the memory held.
    const std::string bound = CompressedHoldsProblem(needed, dataSize - from);
    // The bound needs only two numbers, so an absurd claim is refused before a byte is inflated.
    if (!bound.empty())
    {
      return bound;
    }
    const double inflated = InflatedLength(data, from, needed);
    // Covers both answers of InflatedLength, the total that falls short and the -1 of a corrupt
    // stream.
    return inflated < needed ? "its compressed voxel data is cut short or damaged" : std::string();
  }
  return HoldsProblem(needed, dataSize - from, local ? "the file" : "its data file");
}

// A value that would reach past the end of `bytes` reads as 0, so callers check the length
// wherever 0 would mislead them. memcpy is used because header fields need not be aligned, such as
// GIPL's floats at byte 10. With `swap` the bytes are reversed first: 00 00 01 5C then reads as
// 348 on a little-endian machine.
template <typename T>
T
ReadValue(const std::string & bytes, size_t at, bool swap)
{
  T value{};
  if (at + sizeof(T) <= bytes.size())
  {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, bytes.data() + at, sizeof(T));
    if (swap)
    {
      std::reverse(raw, raw + sizeof(T));
    }
    std::memcpy(&value, raw, sizeof(T));
  }
  return value;
}

// Checks `count` values of type T that lie side by side from byte `at`. Values past the end of
// `bytes` read as 0 and pass, so the callers make sure of the header's length first.
template <typename T>
bool
FiniteValues(const std::string & bytes, size_t at, size_t count, bool swap)
{
  for (size_t k = 0; k < count; ++k)
  {
    const double value = static_cast<double>(ReadValue<T>(bytes, at + k * sizeof(T), swap));
    if (!std::isfinite(value) || std::abs(value) > LargestCoordinate)
    {
      return false;
    }
  }
  return true;
}

// True when a value is not 0 but below the smallest normal single-precision number.
template <typename T>
bool
SubnormalValues(const std::string & bytes, size_t at, size_t count, bool swap)
{
  for (size_t k = 0; k < count; ++k)
  {
    // The bound is that of float even when T is double: 1e-40 is an ordinary double but turns
    // subnormal once it is taken in single precision. NaN fails both comparisons and is left to
    // FiniteValues.
    const double value = std::abs(static_cast<double>(ReadValue<T>(bytes, at + k * sizeof(T), swap)));
    if (value != 0.0 && value < static_cast<double>(std::numeric_limits<float>::min()))
    {
      return true;
    }
  }
  return false;
}

// True when the numbers that the toolkit's NIfTI reader makes the orientation matrix of hold a subnormal one: the
// spacing, the quaternion with the qform, the matrix part of the sform rows (not the origin). The reader takes them
// in single precision, and its singular value decomposition of such a matrix never ends when the subnormal number
// stands beside a large one.
template <typename T>
bool
SubnormalOrientation(const std::string & bytes, size_t pixdim, size_t axes, size_t quatern, size_t srow, bool swap)
{
  bool subnormal = SubnormalValues<T>(bytes, pixdim, std::min<size_t>(axes, 3), swap);
  // An offset of 0 for `quatern` or `srow` says that the header does not use that form, so its
  // bytes are left out.
  subnormal = subnormal || (quatern > 0 && SubnormalValues<T>(bytes, quatern, 3, swap));
  for (size_t row = 0; row < 3 && srow > 0; ++row)
  {
    // A row holds four numbers, three of the matrix and one of the origin. The step is therefore
    // four values while only three are read: float rows from byte 280 are read at 280, 296 and
    // 312.
    subnormal = subnormal || SubnormalValues<T>(bytes, srow + row * 4 * sizeof(T), 3, swap);
  }
  return subnormal;
}

// The count of a NIfTI header's dim[0], kept to the 1 to 7 axes that the format has.
size_t
NiftiAxes(int64_t count)
{
  // A damaged count would otherwise carry the spacing check past the seven spacings that the
  // header holds; 0 and negative counts become 1.
  return static_cast<size_t>(std::min<int64_t>(7, std::max<int64_t>(1, count)));
}

// NIfTI-1 and -2 (and Analyze): the geometry fields that the header uses must be finite, the data file of a pair a
// regular file; the data length is checked once the toolkit has read the header. A file whose header is of neither
// kind goes to the isolated reader, which finds its format as the toolkit finds it.
std::string
NiftiProblem(const std::string & filename, ReadPlace & place)
{
  place = ReadPlace::Isolated;
  std::string header = filename;
  std::string data = filename;
  for (const auto & pair : { std::make_pair(".img", ".hdr"),
                             std::make_pair(".img.gz", ".hdr.gz"),
                             std::make_pair(".hdr", ".img"),
                             std::make_pair(".hdr.gz", ".img.gz") })
  {
    // Works out the other half of a pair: for "a.img" the header is "a.hdr", for "a.hdr" the data
    // is "a.img". The letter after the dot tells which of the two was given. A name with none of
    // these endings keeps header and data in one file.
    if (EndsWith(filename, pair.first))
    {
      const std::string other = filename.substr(0, filename.size() - std::strlen(pair.first)) + pair.second;
      (pair.first[1] == 'i' ? header : data) = other;
    }
  }
  int64_t size = 0;
  for (const std::string & file : { header, data })
  {
    // Only the other half is looked up, since ClaimProblem has already found `filename` to be a
    // regular file.
    const std::string problem =
      file == filename ? std::string() : RegularFileProblem(file, size, ("its other file '" + file + "'").c_str());
    if (!problem.empty())
    {
      return problem;
    }
  }
  std::string bytes;
  // 540 bytes cover the longer NIfTI-2 header as well as the 348 of NIfTI-1, and ReadFileStart
  // inflates them if need be.
  if (!ReadFileStart(header, 540, bytes))
  {
    return {};
  }
  // The header's first number is its own size, so the byte order is the one in which it reads as
  // 348 or 540.
  for (const bool swap : { false, true })
  {
    const int32_t headerSize = ReadValue<int32_t>(bytes, 0, swap);
    bool          finite = true;
    bool          subnormal = false;
    if (headerSize == 348 && bytes.size() >= 348)
    {
      const bool   qform = ReadValue<int16_t>(bytes, 252, swap) > 0;
      const bool   sform = ReadValue<int16_t>(bytes, 254, swap) > 0;
      const size_t axes = NiftiAxes(ReadValue<int16_t>(bytes, 40, swap));
      // The qform and sform numbers are tested only when their code is positive, so leftovers in a
      // form that the header does not use refuse no file. The spacing is always tested, for as
      // many axes as the header counts.
      finite = FiniteValues<float>(bytes, 80, axes, swap) && (!qform || FiniteValues<float>(bytes, 256, 6, swap)) &&
               (!sform || FiniteValues<float>(bytes, 280, 12, swap));
      subnormal = SubnormalOrientation<float>(bytes, 80, axes, qform ? 256 : 0, sform ? 280 : 0, swap);
      const float offset = ReadValue<float>(bytes, 108, swap);
      // NIfTI-1 stores this byte offset as a float, so it can be NaN or infinite, which no file
      // position can be.
      if (!std::isfinite(offset) || offset > 1e15f)
      {
        return "its header's voxel data offset is damaged";
      }
    }
    else if (headerSize == 540 && bytes.size() >= 540)
    {
      const bool   qform = ReadValue<int32_t>(bytes, 344, swap) > 0;
      const bool   sform = ReadValue<int32_t>(bytes, 348, swap) > 0;
      const size_t axes = NiftiAxes(ReadValue<int64_t>(bytes, 16, swap));
      finite = FiniteValues<double>(bytes, 112, axes, swap) && (!qform || FiniteValues<double>(bytes, 352, 6, swap)) &&
               (!sform || FiniteValues<double>(bytes, 400, 12, swap));
      subnormal = SubnormalOrientation<double>(bytes, 112, axes, qform ? 352 : 0, sform ? 400 : 0, swap);
    }
    else
    {
      // Not a header in this byte order; when the other order fails too, the loop ends and the
      // file stays with the isolated reader.
      continue;
    }
    // The header is recognised, so the toolkit may read the file in this process; a reason
    // returned below still refuses it.
    place = ReadPlace::InProcess;
    if (!finite)
    {
      return "its header's voxel spacing or position in space is not finite";
    }
    return subnormal ? "its header's voxel spacing or orientation holds a number too small for single precision"
                     : std::string();
  }
  return {};
}

// VTK structured points: the header's claim against the data that follows it.
std::string
VtkProblem(const std::string & filename, int64_t size)
{
  // Sets no place, so the file stays with the isolated reader that ClaimProblem chose. The first
  // word of each line is its key, and the voxels begin after the LOOKUP_TABLE line; without that
  // line the size is not judged.
  const std::string bytes = Head(filename, 1 << 16);
  const TextHeader  header =
    ReadTextHeader(bytes, ' ', 0, [](const std::string & line) { return line.compare(0, 12, "LOOKUP_TABLE") == 0; });
  if (!AllFinite(Field(header, "SPACING")) || !AllFinite(Field(header, "ORIGIN")) ||
      !AllFinite(Field(header, "ASPECT_RATIO")))
  {
    return "its header's SPACING or ORIGIN is not finite";
  }
  const std::vector<std::string> dimensions = Words(Field(header, "DIMENSIONS"));
  const std::vector<std::string> scalars = Words(Field(header, "SCALARS"));
  const double                   voxels = Product(dimensions, 3);
  if (header.end < 0 || voxels < 0 || scalars.size() < 2)
  {
    return {};
  }
  // The SCALARS line gives a name, a type and perhaps a number of components, which is 1 when left
  // out.
  const int64_t components = scalars.size() > 2 ? Count(scalars[2]) : 1;
  // VTK's names that the NRRD table lacks are translated first; long and unsigned_long count as 8
  // bytes.
  const double  typeBytes = NrrdTypeBytes(scalars[1] == "unsigned_char"    ? "uchar"
                                         : scalars[1] == "unsigned_short" ? "ushort"
                                         : scalars[1] == "unsigned_int"   ? "uint"
                                         : scalars[1] == "unsigned_long"  ? "uint64"
                                         : scalars[1] == "long"           ? "int64"
                                         : scalars[1] == "char"           ? "int8"
                                                                          : scalars[1]);
  if (components < 1 || typeBytes == 0)
  {
    return {};
  }
  const std::string points = Field(header, "POINT_DATA");
  // The two fields describe the same voxels: DIMENSIONS 64 64 32 calls for POINT_DATA 131072. A
  // header without POINT_DATA is not held to this.
  if (!points.empty() && Product(Words(points), 1) != voxels)
  {
    return "its header's POINT_DATA does not match its DIMENSIONS";
  }
  const double values = voxels * static_cast<double>(components);
  // ASCII has to begin a line to count, so the word within a title does not turn binary data into
  // text.
  if (bytes.find("\nASCII") != std::string::npos)
  {
    return AsciiProblem(filename, header.end, values);
  }
  return HoldsProblem(values * typeBytes, size - header.end, "the file");
}

// GIPL (big-endian, a 256-byte header): geometry and claim.
std::string
GiplProblem(const std::string & filename, int64_t size)
{
  const std::string bytes = Head(filename, 256);
  // Head does not inflate, so the bytes of a .gz file are no header yet; such a file and one
  // shorter than a header are left to the reader.
  if (bytes.size() < 256 || EndsWith(filename, ".gz"))
  {
    return {};
  }
  const bool swap = true; // the file is big-endian; this machine is not
  double     voxels = 1;
  for (size_t d = 0; d < 4; ++d)
  {
    // An unused axis may hold 0; counted as 1, it does not wipe out the product: 128, 128, 64 and
    // 0 give 1048576 voxels.
    voxels *= std::max<uint16_t>(1, ReadValue<uint16_t>(bytes, 2 * d, swap));
  }
  if (!FiniteValues<float>(bytes, 10, 4, swap) || !FiniteValues<double>(bytes, 204, 4, swap))
  {
    return "its header's spacing or origin is not finite";
  }
  const uint16_t type = ReadValue<uint16_t>(bytes, 8, swap);
  const double   typeBytes = type == 7 || type == 8                   ? 1
                             : type == 15 || type == 16               ? 2
                             : type == 31 || type == 32 || type == 64 ? 4
                             : type == 65                             ? 8
                                                                      : 0;
  // A type code that is not listed gives 0 bytes, and then the size is not judged.
  return typeBytes == 0 ? std::string() : HoldsProblem(voxels * typeBytes, size - 256, "the file");
}

// MRC (a 1024-byte header, then the extended header of nsymbt bytes, then the voxels).
std::string
MrcProblem(const std::string & filename, int64_t size)
{
  const std::string bytes = Head(filename, 1024);
  if (bytes.size() < 1024)
  {
    return {};
  }
  // The machine stamp at byte 212 begins with 0x11 in a big-endian file, whose numbers have to be
  // reversed here.
  const bool    swap = static_cast<unsigned char>(bytes[212]) == 0x11;
  const int32_t extended = ReadValue<int32_t>(bytes, 92, swap);
  // Refused before the last step, where subtracting a negative length would make the file seem to
  // hold more voxel data than it does.
  if (extended < 0)
  {
    return "its header's extended header length is negative";
  }
  if (!FiniteValues<float>(bytes, 40, 6, swap) || !FiniteValues<float>(bytes, 196, 3, swap))
  {
    return "its header's cell size or origin is not finite";
  }
  double voxels = 1;
  for (size_t d = 0; d < 3; ++d)
  {
    const int32_t count = ReadValue<int32_t>(bytes, 4 * d, swap);
    if (count < 1)
    {
      return "its header's size is not a positive count";
    }
    voxels *= count;
  }
  const int32_t mode = ReadValue<int32_t>(bytes, 12, swap);
  const double  typeBytes = mode == 0 ? 1 : mode == 1 || mode == 6 ? 2 : mode == 2 || mode == 3 ? 4 : mode == 4 ? 8 : 0;
  // 100 x 100 x 50 voxels of mode 2 need 2000000 bytes; with an extended header of 512 bytes the
  // file must have at least 2001536. A mode that is not listed is not judged.
  return typeBytes == 0 ? std::string() : HoldsProblem(voxels * typeBytes, size - 1024 - extended, "the file");
}

// Stimulate: a text header (.spr) and its data file (.sdt).
std::string
StimulateProblem(const std::string & filename)
{
  // No line ends this header, so every complete line in the first 64 KiB is searched for fields.
  // `end` stays -1 and is not needed, because the voxels lie in another file.
  const TextHeader header = ReadTextHeader(Head(filename, 1 << 16), ':', 0, [](const std::string &) { return false; });
  const int64_t    dimensions = Count(Field(header, "numDim"));
  if (dimensions < 1 || dimensions > 4)
  {
    return "its header's numDim is not a count of 1 to 4";
  }
  const std::vector<std::string> sizes = Words(Field(header, "dim"));
  const double                   voxels = Product(sizes, static_cast<size_t>(dimensions));
  // Product ignores surplus words, so the number of sizes is compared separately: numDim 3 with
  // four sizes is refused.
  if (voxels < 0 || sizes.size() != static_cast<size_t>(dimensions))
  {
    return "its header's dim is not a list of " + std::to_string(dimensions) + " sizes";
  }
  for (const char * key : { "origin", "fov", "interval" })
  {
    if (!AllFinite(Field(header, key)))
    {
      return std::string("its header's ") + key + " is not finite";
    }
  }
  const std::string type = Field(header, "dataType");
  const double      typeBytes = type == "BYTE"                      ? 1
                                : type == "WORD"                    ? 2
                                : type == "LWORD" || type == "REAL" ? 4
                                : type == "COMPLEX"                 ? 8
                                                                    : 0;
  std::string       data = Field(header, "stimFileName");
  // Without a stimFileName the data file is the header's name with its last four characters
  // replaced. ClaimProblem calls this only for names that end in ".spr", so there are always four
  // to cut.
  data = data.empty() ? filename.substr(0, filename.size() - 4) + ".sdt" : data;
  int64_t           dataSize = 0;
  const std::string problem = RegularFileProblem(data, dataSize, ("its data file '" + data + "'").c_str());
  if (!problem.empty())
  {
    return problem;
  }
  return typeBytes == 0 ? std::string() : HoldsProblem(voxels * typeBytes, dataSize, "its data file");
}

// TIFF (and LSM, a TIFF): the chain of image directories must end, inside the file; the toolkit's reader follows
// a chain that loops for ever.
std::string
TiffProblem(const std::string & filename, int64_t size)
{
  const std::string head = Head(filename, 8);
  if (head.size() < 8 || !(head.compare(0, 2, "II") == 0 || head.compare(0, 2, "MM") == 0))
  {
    return {};
  }
  // "MM" marks big-endian numbers and "II" little-endian ones, which are read as they stand.
  const bool    swap = head[0] == 'M';
  std::ifstream file(filename, std::ios::binary);
  if (ReadValue<uint16_t>(head, 2, swap) != 42)
  {
    return {}; // BigTIFF, or none: the reader judges it
  }
  std::vector<uint32_t> seen;
  // Follows the links from directory to directory without reading any image; a link of 0 ends the
  // chain.
  for (uint32_t at = ReadValue<uint32_t>(head, 4, swap); at != 0;)
  {
    // An offset met before means that the chain would never end. The cap on the number of
    // directories also bounds the cost of this linear search.
    if (std::find(seen.begin(), seen.end(), at) != seen.end() || seen.size() > 100000)
    {
      return "its chain of image directories loops";
    }
    // Widened to 64 bits, since an offset close to 4 GiB would wrap around in 32 when 2 is added
    // and seem to lie inside the file.
    if (static_cast<int64_t>(at) + 2 > size)
    {
      return "its image directory lies beyond the end of the file";
    }
    seen.push_back(at);
    std::string entry(2, '\0');
    file.seekg(at);
    file.read(&entry[0], 2);
    const uint16_t entries = ReadValue<uint16_t>(entry, 0, swap);
    // A directory is a 2-byte count, 12 bytes for each entry and a 4-byte link to the next one. At
    // byte 8 with 10 entries the link lies at 8 + 2 + 120 = 130, so the file must have at least
    // 134 bytes.
    const int64_t  next = static_cast<int64_t>(at) + 2 + 12 * static_cast<int64_t>(entries);
    if (next + 4 > size)
    {
      return "its image directory is cut short";
    }
    std::string link(4, '\0');
    file.seekg(next);
    file.read(&link[0], 4);
    at = ReadValue<uint32_t>(link, 0, swap);
  }
  return {};
}

// BMP: uncompressed rows (each padded to 4 bytes) after the data offset; the toolkit's reader leaves whatever the
// memory held where the file ends early.
std::string
BmpProblem(const std::string & filename, int64_t size)
{
  // 54 bytes are the 14 of the file header and the 40 of the common information header after it.
  const std::string bytes = Head(filename, 54);
  if (bytes.compare(0, 2, "BM") == 0 && bytes.size() < 54)
  {
    return "its header is cut short";
  }
  if (bytes.size() < 54 || bytes.compare(0, 2, "BM") != 0 || ReadValue<uint32_t>(bytes, 30, false) != 0)
  {
    return {}; // no BMP, or a compressed one: the reader judges it
  }
  // A negative height marks rows stored from top to bottom, so only its magnitude counts. Going
  // through double first gives even the most negative 32-bit number a magnitude.
  const double width = std::abs(static_cast<double>(ReadValue<int32_t>(bytes, 18, false)));
  const double height = std::abs(static_cast<double>(ReadValue<int32_t>(bytes, 22, false)));
  const double bits = ReadValue<uint16_t>(bytes, 28, false);
  // Rounds a row up to whole groups of 32 bits: 5 pixels of 24 bits give (120 + 31) / 32, rounded
  // down to 4, so 16 bytes for 15 bytes of pixels.
  const double row = std::floor((bits * width + 31) / 32) * 4;
  return HoldsProblem(row * height, size - ReadValue<uint32_t>(bytes, 10, false), "the file");
}

// JPEG: the compressed data must reach its end-of-image marker, which cannot occur inside it; the toolkit's reader
// fills what a file cut short lacks with grey.
std::string
JpegProblem(const std::string & filename, int64_t size)
{
  const std::string bytes = Head(filename, static_cast<size_t>(std::min<int64_t>(size, int64_t{ 1 } << 28)));
  const size_t      scan = bytes.find("\xFF\xDA");
  // A file that does not begin with JPEG's start marker is left to the reader rather than refused.
  if (bytes.compare(0, 2, "\xFF\xD8") != 0)
  {
    return {};
  }
  // A file without a start-of-scan marker has no compressed data at all and is refused with the
  // same words.
  return scan != std::string::npos && bytes.find("\xFF\xD9", scan) != std::string::npos
           ? std::string()
           : "its compressed data is cut short (it has no end-of-image marker)";
}

} // namespace

// Chooses the check by the name alone, while most checks still look at the file's first bytes and
// step aside when these do not fit. An ending that is not listed gets only the test for a regular
// file and stays isolated. An empty answer therefore means that no objection was found, not that
// the file will read.
std::string
ClaimProblem(const std::string & filename, ReadPlace & place)
{
  place = ReadPlace::Isolated;
  int64_t           size = 0;
  // Comes before the checks, because they open the file and take its size as given.
  const std::string problem = RegularFileProblem(filename, size);
  if (!problem.empty())
  {
    return problem;
  }
  if (CanReadConcurrently(filename))
  {
    return NiftiProblem(filename, place);
  }
  if (EndsWith(filename, ".nrrd") || EndsWith(filename, ".nhdr"))
  {
    return NrrdProblem(filename, size, place);
  }
  if (EndsWith(filename, ".mha") || EndsWith(filename, ".mhd"))
  {
    return MetaProblem(filename, size, place);
  }
  if (EndsWith(filename, ".vtk"))
  {
    return VtkProblem(filename, size);
  }
  if (EndsWith(filename, ".gipl") || EndsWith(filename, ".gipl.gz"))
  {
    return GiplProblem(filename, size);
  }
  if (EndsWith(filename, ".mrc") || EndsWith(filename, ".rec"))
  {
    return MrcProblem(filename, size);
  }
  if (EndsWith(filename, ".spr"))
  {
    return StimulateProblem(filename);
  }
  if (EndsWith(filename, ".bmp"))
  {
    return BmpProblem(filename, size);
  }
  if (EndsWith(filename, ".jpg") || EndsWith(filename, ".jpeg"))
  {
    return JpegProblem(filename, size);
  }
  if (EndsWith(filename, ".tif") || EndsWith(filename, ".tiff") || EndsWith(filename, ".lsm"))
  {
    return TiffProblem(filename, size);
  }
  return {};
}

// Multiplies out the image that `io` describes, whatever its format, and holds it against the
// file's length. The file may be compressed, so the generous compressed bound applies: 512 x 512 x
// 300 voxels of 2 bytes are 157286400 bytes, more than the 110065536 that a file of 100000 bytes
// may claim. `io` must already know its dimensions and component type.
std::string
AnnouncedSizeProblem(const std::string & filename, const itk::ImageIOBase * io)
{
  int64_t size = 0;
  if (EndsWith(filename, ".spr") || !RegularFileProblem(filename, size).empty())
  {
    return {}; // checked against its data file before
  }
  double bytes = static_cast<double>(io->GetComponentSize()) * static_cast<double>(io->GetNumberOfComponents());
  for (unsigned int d = 0; d < io->GetNumberOfDimensions(); ++d)
  {
    bytes *= static_cast<double>(io->GetDimensions(d));
  }
  return CompressedHoldsProblem(bytes, size);
}

// Checks that the whole grid, not just its first voxel, lies within LargestCoordinate. `direction`
// holds dimension * dimension numbers row by row, and the other arrays one number for each axis.
// The tests run from the simplest to the combined one, so the reason returned names the most basic
// trouble.
std::string
GeometryProblem(const double *   spacing,
                const double *   origin,
                const double *   direction,
                const uint64_t * size,
                unsigned int     dimension)
{
  for (unsigned int d = 0; d < dimension; ++d)
  {
    if (!std::isfinite(spacing[d]) || !std::isfinite(origin[d]))
    {
      return "its voxel spacing or origin is not finite";
    }
  }
  for (unsigned int d = 0; d < dimension; ++d)
  {
    // Also sets a lower limit of 1e-30, the counterpart of the largest coordinate.
    if (!(spacing[d] > 1.0 / LargestCoordinate))
    {
      return "its voxel spacing is 0, negative or too small for single precision";
    }
  }
  for (unsigned int d = 0; d < dimension; ++d)
  {
    double corner = origin[d];
    for (unsigned int e = 0; e < dimension; ++e)
    {
      const double step = direction[d * dimension + e];
      if (!std::isfinite(step) || std::abs(step) > LargestCoordinate)
      {
        return "its direction cosines are not finite";
      }
      // Adds the way along each axis to the origin, which gives the grid's far corner. With an
      // origin of 0, an identity direction, a spacing of 1e28 and 200 voxels the corner lies at
      // 2e30 and is refused, although the spacing alone would pass.
      corner += step * spacing[e] * static_cast<double>(size[e]);
    }
    // Written as a negation so that a corner that overflowed to infinity or became NaN is refused
    // too; NaN would slip through a plain "greater than" test.
    if (!(std::abs(origin[d]) < LargestCoordinate && std::abs(corner) < LargestCoordinate))
    {
      return "its origin or spacing places it beyond the coordinates that single precision holds";
    }
  }
  return {};
}

namespace
{

// The user's words for the toolkit's descriptions that have them; empty for any other.
std::string
KnownReason(const std::string & line)
{
  // The first match wins, so the particular phrases come before the broad search for "H5". The
  // phrases are the toolkit's own wording, and a text that matches none falls back to
  // ToolkitReason.
  if (line.find("Unknown component type") != std::string::npos)
  {
    return "its voxel type is unknown or damaged";
  }
  if (line.find("A spacing of 0 is not allowed") != std::string::npos)
  {
    return "its voxel spacing is 0, negative or too small for single precision";
  }
  if (line.find("Could not create IO object") != std::string::npos)
  {
    // The toolkit gives this message both for a file that is not there and for one that no reader
    // accepts; its further text tells them apart.
    return line.find("doesn't exist") != std::string::npos ? "it does not exist"
                                                           : "it is damaged, or in none of the formats grenvo reads";
  }
  // The NRRD library's chain of "[nrrd] function: trouble" ends with the reason.
  const size_t nrrd = line.rfind("[nrrd] ");
  if (nrrd != std::string::npos)
  {
    const size_t colon = line.find(": ", nrrd);
    // "[nrrd] a: trouble [nrrd] b: bad type" gives "bad type", the text after the last link's
    // colon. Without a colon, everything after the 7 characters of "[nrrd] " is kept.
    return "its NRRD header or data is damaged: " + line.substr(colon == std::string::npos ? nrrd + 7 : colon + 2);
  }
  const size_t metaReason = line.find("for reading. Reason: ");
  if (line.compare(0, 20, "File cannot be read:") == 0 && metaReason != std::string::npos)
  {
    // 21 is the length of "for reading. Reason: ", as 20 above is that of "File cannot be read:";
    // a changed phrase needs its number changed with it.
    return "its MetaImage header or data is damaged (" + line.substr(metaReason + 21) + ")";
  }
  if (line.find("H5") != std::string::npos)
  {
    return "its HDF5 structure is damaged (" + line + ")";
  }
  return {};
}

// "ITK ERROR: SomeImageIO(0x55d0c0ffee00): why" and "SomeImageIO(0x...): why" give only the why.
std::string
WithoutObjects(const std::string & line)
{
  // Copies the line piece by piece and leaves out each object's name, address and the "): " after
  // it. "ITK ERROR: SomeImageIO(0x55): why" becomes "ITK ERROR: why" in the first loop and "why"
  // in the second.
  std::string reason;
  size_t      at = 0;
  while (at < line.size())
  {
    const size_t address = line.find("(0x", at);
    const size_t close = address == std::string::npos ? std::string::npos : line.find("): ", address);
    // No further object, so the rest of the line is copied whole.
    if (close == std::string::npos)
    {
      reason += line.substr(at);
      break;
    }
    size_t name = address;
    // Walks back over the class name, with the colons of a namespace such as "itk::". It stops at
    // `at`, so that it never reaches into text that was already dealt with.
    while (name > at && (std::isalnum(static_cast<unsigned char>(line[name - 1])) || line[name - 1] == ':'))
    {
      --name;
    }
    reason += line.substr(at, name - at);
    at = close + 3;
  }
  for (const char * prefix : { "ITK ERROR: ", "itk::ERROR: " })
  {
    // Nested errors can repeat a prefix, so it is searched for again until none is left, wherever
    // in the line it stands.
    for (size_t found = reason.find(prefix); found != std::string::npos; found = reason.find(prefix))
    {
      reason.erase(found, std::strlen(prefix));
    }
  }
  return Trimmed(reason);
}

} // namespace

// Objects and addresses are taken out before the known phrases are looked for, because KnownReason
// quotes parts of the line to the user. With no known phrase the tidied line itself is the reason,
// and when nothing is left of it a general one stands in, so the answer is never empty.
std::string
ToolkitReason(const std::string & description)
{
  const std::string line = WithoutObjects(OneLine(description));
  const std::string known = KnownReason(line);
  return !known.empty() ? known : line.empty() ? "it is damaged" : line;
}

} // namespace detail
} // namespace grenvo
