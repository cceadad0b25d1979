#ifndef grenvo_ImagePieces_h
#define grenvo_ImagePieces_h

// Work on images cut into pieces that threads take side by side, and the slices of an image placed on a larger grid.

#include "itkImage.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace grenvo
{

/** Calls work(i, k) for every piece k < pieces[i] of every item i, all of them on the threader's threads at once. */
template <typename Work>
void
ParallelizePieces(itk::MultiThreaderBase * threader, const std::vector<size_t> & pieces, const Work & work)
{
  std::vector<size_t> firstPiece(1, 0);
  for (const size_t count : pieces)
  {
    firstPiece.push_back(firstPiece.back() + count);
  }
  threader->ParallelizeArray(
    0,
    firstPiece.back(),
    [&](itk::SizeValueType piece)
    {
      const size_t i =
        static_cast<size_t>(std::upper_bound(firstPiece.begin(), firstPiece.end(), piece) - firstPiece.begin()) - 1;
      work(i, piece - firstPiece[i]);
    },
    nullptr);
}

/** Slice `slice` (along the last axis) of `image`'s buffered region: `source` over `box` where the slice meets it,
 * 0 elsewhere. `box` lies inside both images' buffered regions. */
template <typename TImage>
void
PlaceSliceOnGrid(const TImage * source, const typename TImage::RegionType & box, TImage * image, size_t slice)
{
  constexpr unsigned int            D = TImage::ImageDimension;
  const typename TImage::RegionType whole = image->GetBufferedRegion();
  const size_t                      sliceVoxels = whole.GetNumberOfPixels() / std::max<size_t>(1, whole.GetSize(D - 1));
  std::fill_n(image->GetBufferPointer() + slice * sliceVoxels, sliceVoxels, typename TImage::PixelType{});
  const itk::IndexValueType z = whole.GetIndex(D - 1) + static_cast<itk::IndexValueType>(slice);
  if (box.GetNumberOfPixels() == 0 || z < box.GetIndex(D - 1) ||
      z >= box.GetIndex(D - 1) + static_cast<itk::IndexValueType>(box.GetSize(D - 1)))
  {
    return;
  }
  typename TImage::RegionType part = box;
  part.SetIndex(D - 1, z);
  part.SetSize(D - 1, 1);
  itk::ImageRegionConstIterator<TImage> from(source, part);
  itk::ImageRegionIterator<TImage>      to(image, part);
  for (; !from.IsAtEnd(); ++from, ++to)
  {
    to.Set(from.Get());
  }
}

/** A new image with the information of `grid` over `region`, its buffer not yet written. */
template <typename TImage>
typename TImage::Pointer
NewImageOnGrid(const itk::ImageBase<TImage::ImageDimension> * grid, const typename TImage::RegionType & region)
{
  const typename TImage::Pointer image = TImage::New();
  image->CopyInformation(grid);
  image->SetRegions(region);
  image->Allocate();
  return image;
}

/** A new image with the information of `grid` over `region`, holding `source` over `box` (inside `source`'s buffer
 * and `region`) and 0 elsewhere. */
template <typename TImage>
typename TImage::Pointer
ImageOnGrid(const itk::ImageBase<TImage::ImageDimension> * grid,
            const typename TImage::RegionType &            region,
            const TImage *                                 source,
            const typename TImage::RegionType &            box)
{
  const typename TImage::Pointer image = NewImageOnGrid<TImage>(grid, region);
  for (size_t slice = 0; slice < region.GetSize(TImage::ImageDimension - 1); ++slice)
  {
    PlaceSliceOnGrid<TImage>(source, box, image, slice);
  }
  return image;
}

} // namespace grenvo

#endif
