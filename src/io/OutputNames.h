#ifndef grenvo_OutputNames_h
#define grenvo_OutputNames_h

// What an output's name alone tells before anything is read: whether a format
// the tool writes and reads back takes it, and which files its write puts in
// place, so that no output replaces an input or another output.

#include <string>
#include <vector>

namespace grenvo
{

/** The extensions of the formats the tool writes and reads back exactly, in
 * the order the toolkit offers the formats. */
const std::vector<std::string> &
WrittenExtensions();

/** Why `filename` cannot name a `dimension`-D image to write, by its name
 * alone: a directory, a name without an extension or with one that no format
 * writes, a format that holds 2-D images only, a lossy format. Empty when the
 * name is fine. */
std::string
OutputNameProblem(const std::string & filename, unsigned int dimension);

/** OutputNameProblem without looking at the file system: what the name's
 * extension says, the same for every name of a posterior pattern. */
std::string
OutputFormatProblem(const std::string & filename, unsigned int dimension);

/** The files that writing `filename` puts in place: the named one, and for a
 * two-file format the other one (data file or header). */
std::vector<std::string>
FilesWrittenAs(const std::string & filename);

/** The files that reading `filename` opens: the named one, the other file of a
 * two-file pair, and the data file a MetaImage or NRRD header names. */
std::vector<std::string>
FilesReadAs(const std::string & filename);

/** A file with its role in the run, for the messages ("the mask image"). */
struct RoleFile
{
  std::string role;
  std::string name;
};

/** When one of the files that writing `output` puts in place is one of the
 * files of `others` (each written or read, as `othersWritten` says), the one
 * line that names both; empty when none is. `outputRole` begins the line
 * ("Output file"). */
std::string
FindSharedFile(const std::string &           outputRole,
               const std::string &           output,
               const std::vector<RoleFile> & others,
               bool                          othersWritten);

} // namespace grenvo

#endif
