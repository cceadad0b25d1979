#ifndef grenvo_IsolatedRead_h
#define grenvo_IsolatedRead_h

// Reading a file in a child process, for the formats whose readers in the toolkit abort, crash or loop on a damaged
// file: the child reads the file as this process would and hands the voxels back through a pipe; its death, a read
// that does not end, or a cancel request becomes a one-line reason.

#include "itkImage.h"

#include <atomic>
#include <string>

namespace grenvo
{
namespace detail
{

/** Reads `filename` as ReadImageFile does, in a child process. Null, with a one-line reason in `error`, when the
 * child refuses the file, dies, runs past its time, or `cancel` (when given) is raised meanwhile. */
template <unsigned int D>
typename itk::Image<float, D>::Pointer
ReadInChildProcess(const std::string & filename, std::string & error, const std::atomic<bool> * cancel);

/** The dimension of the image in `filename` as the toolkit reads its header (trailing axes of size 1 dropped down
 * to 2), found in a child process; 0 when the child cannot tell. */
unsigned int
FileDimensionInChildProcess(const std::string & filename);

extern template itk::Image<float, 2>::Pointer
ReadInChildProcess<2>(const std::string &, std::string &, const std::atomic<bool> *);
extern template itk::Image<float, 3>::Pointer
ReadInChildProcess<3>(const std::string &, std::string &, const std::atomic<bool> *);

} // namespace detail
} // namespace grenvo

#endif
