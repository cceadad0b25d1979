#ifndef grenvo_TypedWrites_h
#define grenvo_TypedWrites_h

#include "OutputFiles.h"

#include "itkImage.h"

#include <mutex>
#include <string>
#include <vector>

// Writes of images of each label pixel type, compiled in four files of two
// types each, so that the toolkit's readers and writers for all of them
// compile in parallel.

namespace grenvo
{
namespace detail
{

/** Why an image of TPixel holding `values` cannot be written as `filename` and read back as written, by a trial
 * write of a tiny image into a scratch folder beside it; empty when it can. */
template <typename TPixel, unsigned int D>
std::string
TrialWrite(const std::string & filename, const std::vector<float> & values);

/** WriteIntoScratch of `labels` converted to TPixel. */
template <typename TPixel, unsigned int D>
std::string
WriteAsPixelsIntoScratch(const itk::Image<float, D> * labels,
                         const ScratchWrite &         write,
                         itk::ImageIOBase *           io,
                         std::mutex *                 probeLock);

} // namespace detail
} // namespace grenvo

#endif
