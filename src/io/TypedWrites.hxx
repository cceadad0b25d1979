#ifndef grenvo_TypedWrites_hxx
#define grenvo_TypedWrites_hxx

#include "TypedWrites.h"

#include "FileNames.h"
#include "OutputFiles.h"

#include <algorithm>

namespace grenvo
{
namespace detail
{

// A line of the values, one voxel each (at least two, so that no format
// takes it for a single value), on a grid of two voxels along every further
// axis: a format that drops axes of size 1 would read it back with fewer.
template <typename TPixel, unsigned int D>
typename itk::Image<TPixel, D>::Pointer
TrialImage(const std::vector<float> & values)
{
  using ImageType = itk::Image<TPixel, D>;
  typename ImageType::SizeType size;
  size.Fill(2);
  size[0] = std::max<size_t>(2, values.size());
  auto image = ImageType::New();
  image->SetRegions(typename ImageType::RegionType(size));
  image->Allocate(true);
  TPixel * pixel = image->GetBufferPointer();
  for (size_t v = 0; v < values.size(); ++v)
  {
    pixel[v] = static_cast<TPixel>(values[v]);
  }
  return image;
}

template <typename TPixel, unsigned int D>
std::string
TrialWrite(const std::string & filename, const std::vector<float> & values)
{
  // Beside the output, where the real write goes: the same file system, so a
  // full temporary folder elsewhere does not matter, and a full disk here is
  // found before the fusion.
  ScratchWrite write;
  std::string  failure;
  if (!BeginScratchWrite(filename, 0, write, failure))
  {
    return failure;
  }
  const auto image = TrialImage<TPixel, D>(values);
  failure = WriteIntoScratch(image.GetPointer(), write);
  FinishScratchWrite(write, false);
  return failure;
}

template <typename TPixel, unsigned int D>
std::string
WriteAsPixelsIntoScratch(const itk::Image<float, D> * labels,
                         const ScratchWrite &         write,
                         itk::ImageIOBase *           io,
                         std::mutex *                 probeLock)
{
  using TypedImage = itk::Image<TPixel, D>;
  const auto typed = TypedImage::New();
  typed->CopyInformation(labels);
  typed->SetRegions(labels->GetBufferedRegion());
  typed->Allocate();
  const float * from = labels->GetBufferPointer();
  TPixel *      to = typed->GetBufferPointer();
  const size_t  count = labels->GetBufferedRegion().GetNumberOfPixels();
  for (size_t v = 0; v < count; ++v)
  {
    to[v] = static_cast<TPixel>(from[v]);
  }
  return WriteIntoScratch(typed.GetPointer(), write, io, probeLock);
}

} // namespace detail
} // namespace grenvo

// Each file of the typed writes instantiates them for its two pixel types.
#define grenvoInstantiateTypedWrites(TPixel)                                                                           \
  template std::string grenvo::detail::TrialWrite<TPixel, 2>(const std::string &, const std::vector<float> &);         \
  template std::string grenvo::detail::TrialWrite<TPixel, 3>(const std::string &, const std::vector<float> &);         \
  template std::string grenvo::detail::WriteAsPixelsIntoScratch<TPixel, 2>(                                            \
    const itk::Image<float, 2> *, const ScratchWrite &, itk::ImageIOBase *, std::mutex *);                             \
  template std::string grenvo::detail::WriteAsPixelsIntoScratch<TPixel, 3>(                                            \
    const itk::Image<float, 3> *, const ScratchWrite &, itk::ImageIOBase *, std::mutex *)

#endif
