#ifndef OutputFiles_h
#define OutputFiles_h

#include "itkImageFileWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace grenvo
{

constexpr size_t MaxFileNameLength = 4096;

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
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9')
    {
      ++i;
    }
    if (i < pattern.size() && pattern[i] == '.')
    {
      ++i;
      while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9')
      {
        ++i;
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

/** Writes `image` to `filename` so that the name only ever holds a complete
 * file: the writer works in a scratch folder beside the target (so that
 * companion files such as a MetaImage's .raw get their final names), and
 * every file it made is then renamed into place, the named file last. An
 * earlier file of that name survives a failed write. Reports a failure on
 * one line and returns false. */
template <typename TImage>
bool
WriteImageAtomically(const TImage * image, const std::string & filename)
{
  const std::string folder = DirectoryOf(filename);
  const std::string base = BaseNameOf(filename);
  std::string       scratchTemplate = folder + "/.grenvo-XXXXXX";
  std::vector<char> scratchName(scratchTemplate.begin(), scratchTemplate.end());
  scratchName.push_back('\0');
  if (base.empty() || mkdtemp(scratchName.data()) == nullptr)
  {
    std::cerr << "Cannot write image '" << filename
              << "': " << (base.empty() ? "the name is a folder" : std::strerror(errno)) << std::endl;
    return false;
  }
  const std::string scratch(scratchName.data());

  using WriterType = itk::ImageFileWriter<TImage>;
  typename WriterType::Pointer writer = WriterType::New();
  writer->SetInput(image);
  writer->SetFileName(scratch + "/" + base);
  try
  {
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    std::string description = e.GetDescription();
    for (char & c : description)
    {
      if (c == '\n' || c == '\r')
      {
        c = ' ';
      }
    }
    std::cerr << "Cannot write image '" << filename << "': " << description << std::endl;
    RemoveScratchDirectory(scratch);
    return false;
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
  for (const std::string & name : companions)
  {
    if (std::rename((scratch + "/" + name).c_str(), (folder + "/" + name).c_str()) != 0)
    {
      std::cerr << "Cannot write image '" << filename << "': " << std::strerror(errno) << std::endl;
      RemoveScratchDirectory(scratch);
      return false;
    }
  }
  rmdir(scratch.c_str());
  return true;
}

} // namespace grenvo

#endif
