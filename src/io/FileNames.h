#ifndef grenvo_FileNames_h
#define grenvo_FileNames_h

// The names of the files a run writes: the posterior pattern and its
// formatting, and a name's folder and base name.

#include <cstddef>
#include <string>

namespace grenvo
{

constexpr size_t MaxFileNameLength = 4096;

/** True when `pattern` holds exactly one integer conversion (%d or %i with
 * optional flags, width and precision) and otherwise only literal text, where
 * "%%" is a literal percent sign. Anything else could make printf read an
 * argument that is not there. */
bool
IsValidPosteriorPattern(const std::string & pattern);

/** Formats a validated pattern with one int. Returns false when the name
 * would not fit in MaxFileNameLength characters with its terminating NUL, or
 * when the pattern is not valid. */
bool
FormatPosteriorName(const std::string & pattern, int value, std::string & name);

/** The folder part of `filename`: "." for a bare name, "/" for one in the root. */
std::string
DirectoryOf(const std::string & filename);

/** What follows the last '/' of `filename`. */
std::string
BaseNameOf(const std::string & filename);

/** What follows the base name's last dot, the dot included; empty when it
 * has none (a leading dot marks a hidden name, not an extension). */
std::string
ExtensionOf(const std::string & filename);

/** True when ExtensionOf(filename) is not empty. */
bool
HasExtension(const std::string & filename);

} // namespace grenvo

#endif
