#ifndef SyntheticImages_h
#define SyntheticImages_h

// Images built in code for the tests: every voxel a function of its index, so that no two voxels need look alike (a
// constant image hides indexing faults).

#include "itkImage.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <utility>
#include <vector>

namespace grenvo_test
{

template <unsigned int D>
using FloatImage = itk::Image<float, D>;

// An image over `region` (its start and size) with the given voxel spacing, whose voxel at index i holds value(i)
// converted to the pixel type. `value` is called once per voxel in the order of the buffer (axis 0 fastest), so that
// a function with a state of its own, such as a random generator, makes the same image every time.
template <typename TImage, typename Function>
typename TImage::Pointer
MakeImageOf(const typename TImage::RegionType &  region,
            Function &&                          value,
            const typename TImage::SpacingType & spacing = typename TImage::SpacingType(1.0))
{
  auto image = TImage::New();
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<TImage> it(image, region); !it.IsAtEnd(); ++it)
  {
    it.Set(static_cast<typename TImage::PixelType>(value(it.GetIndex())));
  }
  return image;
}

// A float image of D dimensions over `region`, as MakeImageOf.
template <unsigned int D, typename Function>
typename FloatImage<D>::Pointer
MakeImage(const itk::ImageRegion<D> &                 region,
          Function &&                                 value,
          const typename FloatImage<D>::SpacingType & spacing = typename FloatImage<D>::SpacingType(1.0))
{
  return MakeImageOf<FloatImage<D>>(region, std::forward<Function>(value), spacing);
}

// A float image of D dimensions of the given size that starts at index 0, as MakeImageOf.
template <unsigned int D, typename Function>
typename FloatImage<D>::Pointer
MakeImage(const itk::Size<D> &                        size,
          Function &&                                 value,
          const typename FloatImage<D>::SpacingType & spacing = typename FloatImage<D>::SpacingType(1.0))
{
  return MakeImageOf<FloatImage<D>>(itk::ImageRegion<D>(size), std::forward<Function>(value), spacing);
}

// The voxels of an image's buffer, axis 0 fastest.
template <typename TImage>
std::vector<typename TImage::PixelType>
Voxels(const TImage * image)
{
  const auto * first = image->GetBufferPointer();
  return std::vector<typename TImage::PixelType>(first, first + image->GetBufferedRegion().GetNumberOfPixels());
}

template <typename TImage>
std::vector<typename TImage::PixelType>
Voxels(const itk::SmartPointer<TImage> & image)
{
  return Voxels<TImage>(image.GetPointer());
}

} // namespace grenvo_test

#endif
