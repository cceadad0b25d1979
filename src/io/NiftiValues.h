#ifndef grenvo_NiftiValues_h
#define grenvo_NiftiValues_h

#include <cstdint>
#include <string>

struct stat;

namespace grenvo
{

/** How many voxel values of a file's data are not finite. */
struct NonFiniteCount
{
  int64_t notANumber = 0;
  int64_t infinite = 0;
};

/** Which file a name named when its data was read: a count kept for a name holds while this is unchanged. */
struct FileStamp
{
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t  size = 0;
  int64_t  modified = 0; // nanoseconds
  int64_t  changed = 0;  // nanoseconds

  bool
  operator==(const FileStamp & other) const
  {
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
           changed == other.changed;
  }
};

FileStamp
StampOf(const struct stat & status);

/** Keeps the count that a reader of `filename`'s data (of the file `stamp`) made while it read, for the next
 * CountNonFiniteNiftiValues of that name, which takes it instead of reading the data again if the name still
 * names the same unchanged file. */
void
RememberNonFiniteCount(const std::string & filename, const FileStamp & stamp, const NonFiniteCount & count);

/** Counts the non-finite voxel values of a NIfTI file (.nii, .nii.gz, or an .hdr/.img pair) from the file's own
 * data: the toolkit's NIfTI reader turns them into 0, so the read image cannot tell. Files whose data type cannot
 * hold such values, and files that are no NIfTI, count none. False when the data cannot be read. */
bool
CountNonFiniteNiftiValues(const std::string & filename, NonFiniteCount & count);

} // namespace grenvo

#endif
