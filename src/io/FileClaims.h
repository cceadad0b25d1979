#ifndef grenvo_FileClaims_h
#define grenvo_FileClaims_h

// What an image file claims, checked against what it holds before any of the toolkit's readers opens it: the
// readers trust their headers, allocate what a header announces and read past what a file holds.

#include "itkImageIOBase.h"

#include <cstdint>
#include <string>

namespace grenvo
{
namespace detail
{

/** The first `count` bytes of `filename` into `bytes`, inflated if the file is gzip-compressed (fewer if it holds
 * fewer, none on a read error); false when it cannot be opened. Inflates little more than those bytes: a header is
 * looked at several times before the file is read. */
bool
ReadFileStart(const std::string & filename, size_t count, std::string & bytes);

/** Where a file may be read: in this process, by the toolkit's reader of its format, which the checks here make
 * safe; or in a child process, for the formats (and unusual encodings) whose readers cannot be made safe from
 * outside. */
enum class ReadPlace
{
  InProcess,
  Isolated
};

/** Looks at `filename` (and its data file) before it is read: refuses a name that is no regular file, a header
 * that announces more voxel data than the file can hold, or a geometry that is not finite, with a one-line reason;
 * empty when the file may be read, at `place`. */
std::string
ClaimProblem(const std::string & filename, ReadPlace & place);

/** After the toolkit has read the header into `io`: empty when the voxel data it announces can be held by the
 * file's bytes (at most a compression ratio's worth for formats that may compress); otherwise why not. */
std::string
AnnouncedSizeProblem(const std::string & filename, const itk::ImageIOBase * io);

/** Why an image with this spacing, origin and direction (row-major) and `size` voxels per axis cannot be placed in
 * space: a value that is not finite, a spacing that is 0 or negative, or coordinates that single precision cannot
 * hold. Empty when it can. */
std::string
GeometryProblem(const double *   spacing,
                const double *   origin,
                const double *   direction,
                const uint64_t * size,
                unsigned int     dimension);

/** The toolkit's description of a failure as one line for the user: no class names, object addresses, or advice
 * about file suffixes for a file that is there. */
std::string
ToolkitReason(const std::string & description);

} // namespace detail
} // namespace grenvo

#endif
