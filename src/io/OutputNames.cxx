#include "OutputNames.h"

#include "ErrorStreams.h"
#include "FileNames.h"
#include "ImageFiles.h"
#include "ImageFormats.h"

#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "itkObjectFactoryBase.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

namespace grenvo
{
namespace
{

// The toolkit's NIfTI writer takes the library's text form, which its reader
// does not read back.
const char * const UnreadableExtension = ".nia";

// The writers whose formats hold 2-D images only, and the lossy one.
bool
IsTwoDimensionalOnly(const std::string & ioClass)
{
  return ioClass == "PNGImageIO" || ioClass == "BMPImageIO" || ioClass == "JPEGImageIO";
}

bool
IsLossy(const std::string & ioClass)
{
  return ioClass == "JPEGImageIO";
}

std::string
Lowered(std::string text)
{
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The writer the toolkit picks for the name; null when none takes it. The
// NIfTI library says on standard error why it does not.
itk::ImageIOBase::Pointer
WriterFor(const std::string & filename)
{
  const detail::CapturedErrorStream quiet;
  if (itk::ImageIOBase::Pointer nifti = NiftiWriterFor(filename))
  {
    return nifti;
  }
  return itk::ImageIOFactory::CreateImageIO(filename.c_str(), itk::ImageIOFactory::IOFileModeEnum::WriteMode);
}

std::string
ExtensionList()
{
  std::string list;
  for (const std::string & extension : WrittenExtensions())
  {
    list += (list.empty() ? "" : ", ") + extension;
  }
  return list;
}

// The other file of a two-file format, by the ending that names its header
// or data file; empty for a one-file name.
std::string
OtherFileOfPair(const std::string & filename)
{
  static const char * const pairs[][2] = { { ".hdr", ".img" },       { ".img", ".hdr" }, { ".hdr.gz", ".img.gz" },
                                           { ".img.gz", ".hdr.gz" }, { ".mhd", ".raw" }, { ".nhdr", ".raw" },
                                           { ".spr", ".sdt" } };
  for (const auto & pair : pairs)
  {
    const size_t length = std::strlen(pair[0]);
    if (filename.size() > length && filename.compare(filename.size() - length, length, pair[0]) == 0 &&
        filename[filename.size() - length - 1] != '/')
    {
      return filename.substr(0, filename.size() - length) + pair[1];
    }
  }
  return {};
}

// The data file that a MetaImage or detached NRRD header names, beside the
// header; empty when it names none or a list of files. Only regular files are
// opened: a FIFO would wait for a writer.
std::string
DataFileNamedBy(const std::string & header)
{
  const bool  meta = EndsWith(header, ".mhd") || EndsWith(header, ".mha");
  const bool  nrrd = EndsWith(header, ".nhdr") || EndsWith(header, ".nrrd");
  struct stat info;
  if ((!meta && !nrrd) || stat(header.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
  {
    return {};
  }
  const std::string key = meta ? "ElementDataFile" : "data file:";
  std::ifstream     in(header, std::ios::binary);
  std::string       line;
  for (int count = 0; count < 200 && std::getline(in, line); ++count)
  {
    if (line.compare(0, key.size(), key) != 0)
    {
      continue;
    }
    std::string  value = line.substr(key.size());
    const size_t equals = meta ? value.find('=') : 0;
    value = equals == std::string::npos ? std::string() : value.substr(meta ? equals + 1 : 0);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (value.empty() || value == "LOCAL" || value.find(' ') != std::string::npos || value.rfind("LIST", 0) == 0)
    {
      return {};
    }
    return value[0] == '/' ? value : DirectoryOf(header) + "/" + value;
  }
  return {};
}

// A name made comparable: the same file as another, existing or not, gives
// the same text. The folder is resolved when it exists (symbolic links, ".."),
// the name kept as written.
std::string
ComparableName(const std::string & filename)
{
  char resolved[PATH_MAX];
  if (realpath(filename.c_str(), resolved) != nullptr)
  {
    return resolved;
  }
  const std::string base = BaseNameOf(filename);
  if (realpath(DirectoryOf(filename).c_str(), resolved) != nullptr)
  {
    return std::string(resolved) + "/" + base;
  }
  return filename;
}

// A file name with what SameFile compares of it, each found once: the file it names, when there is one, and the name
// that stands for it otherwise (ComparableName).
class NamedFile
{
public:
  explicit NamedFile(const std::string & name)
    : m_Name(name)
    , m_Found(stat(name.c_str(), &m_Status) == 0)
  {
  }

  // Whether both name one file: the same device and inode where both exist, else the same comparable name.
  bool
  SameFile(const std::string & other)
  {
    struct stat status;
    if (m_Found && stat(other.c_str(), &status) == 0)
    {
      return m_Status.st_dev == status.st_dev && m_Status.st_ino == status.st_ino;
    }
    if (!m_HasComparable)
    {
      m_Comparable = ComparableName(m_Name);
      m_HasComparable = true;
    }
    return m_Comparable == ComparableName(other);
  }

private:
  std::string m_Name;
  struct stat m_Status = {};
  bool        m_Found;
  std::string m_Comparable;
  bool        m_HasComparable = false;
};

} // namespace

const std::vector<std::string> &
WrittenExtensions()
{
  static const std::vector<std::string> extensions = []()
  {
    std::vector<std::string> found;
    for (const itk::LightObject::Pointer & object : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase"))
    {
      const auto * io = dynamic_cast<const itk::ImageIOBase *>(object.GetPointer());
      if (io == nullptr || IsLossy(io->GetNameOfClass()))
      {
        continue;
      }
      std::vector<std::string> own(io->GetSupportedWriteExtensions().begin(), io->GetSupportedWriteExtensions().end());
      // The GIPL writer lists no extensions, though it takes these.
      if (std::strcmp(io->GetNameOfClass(), "GiplImageIO") == 0)
      {
        own = { ".gipl", ".gipl.gz" };
      }
      for (const std::string & extension : own)
      {
        const std::string lowered = Lowered(extension);
        if (lowered != UnreadableExtension && std::find(found.begin(), found.end(), lowered) == found.end())
        {
          found.push_back(lowered);
        }
      }
    }
    return found;
  }();
  return extensions;
}

std::string
OutputNameProblem(const std::string & filename, unsigned int dimension)
{
  struct stat info;
  if ((!filename.empty() && filename.back() == '/') || (stat(filename.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
  {
    return "it is a directory";
  }
  return OutputFormatProblem(filename, dimension);
}

std::string
OutputFormatProblem(const std::string & filename, unsigned int dimension)
{
  const std::string extension = ExtensionOf(filename);
  if (extension.empty())
  {
    return "the name has no extension; the extensions written are " + ExtensionList();
  }
  const itk::ImageIOBase::Pointer io = WriterFor(filename);
  if (!io)
  {
    return "unknown extension '" + extension + "'; the extensions written are " + ExtensionList();
  }
  const std::string ioClass = io->GetNameOfClass();
  const std::string format = ioClass.substr(0, ioClass.size() - std::strlen("ImageIO"));
  if (IsLossy(ioClass))
  {
    return "its format (" + format + ") is lossy: labels cannot survive it";
  }
  if (dimension > 2 && IsTwoDimensionalOnly(ioClass))
  {
    return "its format (" + format + ") is 2-D only, this run is " + std::to_string(dimension) + "-D";
  }
  if (Lowered(extension) == UnreadableExtension)
  {
    return "its format (NIfTI text) is written but not read back, so the written file cannot be checked";
  }
  return {};
}

std::vector<std::string>
FilesWrittenAs(const std::string & filename)
{
  std::vector<std::string> files = { filename };
  const std::string        other = OtherFileOfPair(filename);
  if (!other.empty())
  {
    files.push_back(other);
  }
  return files;
}

std::vector<std::string>
FilesReadAs(const std::string & filename)
{
  std::vector<std::string> files = FilesWrittenAs(filename);
  const std::string        data = DataFileNamedBy(filename);
  if (!data.empty() && std::find(files.begin(), files.end(), data) == files.end())
  {
    files.push_back(data);
  }
  return files;
}

std::string
FindSharedFile(const std::string &           outputRole,
               const std::string &           output,
               const std::vector<RoleFile> & others,
               bool                          othersWritten)
{
  for (const std::string & written : FilesWrittenAs(output))
  {
    NamedFile writtenFile(written);
    for (const RoleFile & other : others)
    {
      if (other.name.empty())
      {
        continue;
      }
      for (const std::string & file : othersWritten ? FilesWrittenAs(other.name) : FilesReadAs(other.name))
      {
        if (!writtenFile.SameFile(file))
        {
          continue;
        }
        std::string line = outputRole + " '" + output + "'";
        line += written == output ? " is" : " writes '" + written + "', which is";
        line += " the same file as ";
        line += file == other.name ? other.role + " '" + other.name + "'"
                                   : "'" + file + "' of " + other.role + " '" + other.name + "'";
        return line;
      }
    }
  }
  return {};
}

} // namespace grenvo
