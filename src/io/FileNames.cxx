/*
 * Turns a printf-style pattern and one integer into a file name, and takes names apart into
 * folder, base name and extension by text search alone, without touching the disk.
 * FormatPosteriorName runs IsValidPosteriorPattern first, so a pattern reaches snprintf only once
 * its conversions match the single int passed with it. ExtensionOf searches what BaseNameOf
 * returns, so a dot in a folder's name is not taken for an extension.
 */
#include "FileNames.h"

#include <cstdio>
#include <cstring>

namespace grenvo
{
namespace
{

// Moves `i` past the decimal digits at it; false when their value exceeds
// MaxFileNameLength.
bool
SkipFieldLength(const std::string & pattern, size_t & i)
{
  size_t value = 0;
  while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9')
  {
    value = value * 10 + static_cast<size_t>(pattern[i] - '0');
    // Testing after each digit keeps the value from overflowing: it is at most 4096 before a step,
    // so at most 40969 after it.
    if (value > MaxFileNameLength)
    {
      return false;
    }
    ++i;
  }
  return true;
}

} // namespace

bool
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
    if (!SkipFieldLength(pattern, i))
    {
      return false;
    }
    if (i < pattern.size() && pattern[i] == '.')
    {
      ++i;
      if (!SkipFieldLength(pattern, i))
      {
        return false;
      }
    }
    // A length modifier ("%ld") or a "*" width stops here too: either would make snprintf read an
    // argument other than the one int.
    if (i >= pattern.size() || (pattern[i] != 'd' && pattern[i] != 'i'))
    {
      return false;
    }
    ++i;
    ++conversions;
  }
  // "p%03d.nii" counts 1 and passes; "p%%d" counts 0 and "%d_%d" counts 2, so both are refused.
  return conversions == 1;
}

bool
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
  // snprintf returns the length it wanted to write, so 4096 or more means that the buffer holds a
  // truncated name.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer))
  {
    return false;
  }
  name.assign(buffer, static_cast<size_t>(length));
  return name != pattern;
}

std::string
DirectoryOf(const std::string & filename)
{
  const size_t slash = filename.find_last_of('/');
  if (slash == std::string::npos)
  {
    return ".";
  }
  // For "/a.nii" the text before the slash is empty, hence the separate root case; "x/a.nii" gives
  // "x".
  return slash == 0 ? "/" : filename.substr(0, slash);
}

std::string
BaseNameOf(const std::string & filename)
{
  const size_t slash = filename.find_last_of('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

std::string
ExtensionOf(const std::string & filename)
{
  const std::string base = BaseNameOf(filename);
  const size_t      dot = base.find_last_of('.');
  // "scan.nii.gz" gives ".gz", not ".nii.gz".
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

bool
HasExtension(const std::string & filename)
{
  return !ExtensionOf(filename).empty();
}

} // namespace grenvo
