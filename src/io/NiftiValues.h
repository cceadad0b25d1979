#ifndef grenvo_NiftiValues_h
#define grenvo_NiftiValues_h

#include <cstdint>
#include <string>

namespace grenvo
{

/** How many voxel values of a file's data are not finite. */
struct NonFiniteCount
{
  int64_t notANumber = 0;
  int64_t infinite = 0;
};

/** Counts the non-finite voxel values of a NIfTI file (.nii, .nii.gz, or an .hdr/.img pair) from the file's own
 * data: the toolkit's NIfTI reader turns them into 0, so the read image cannot tell. Files whose data type cannot
 * hold such values, and files that are no NIfTI, count none. False when the data cannot be read. */
bool
CountNonFiniteNiftiValues(const std::string & filename, NonFiniteCount & count);

} // namespace grenvo

#endif
