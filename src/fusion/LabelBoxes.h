#ifndef LabelBoxes_h
#define LabelBoxes_h

#include "itkImageRegion.h"
#include "itkIndex.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>

namespace grenvo
{

/** Grows `box` to hold the box from corner `first` to corner `last`. */
template <unsigned int D>
void
GrowBox(itk::ImageRegion<D> & box, const itk::Index<D> & first, const itk::Index<D> & last)
{
  for (unsigned int d = 0; d < D; ++d)
  {
    const itk::IndexValueType lo = std::min(box.GetIndex(d), first[d]);
    const itk::IndexValueType hi = std::max(box.GetUpperIndex()[d], last[d]);
    box.SetIndex(d, lo);
    box.SetSize(d, static_cast<itk::SizeValueType>(hi - lo + 1));
  }
}

/** Adds the labels of `region` of `image` to `boxes`, each with the smallest
 * box that holds its voxels. The voxels of a line that carry one label in a
 * row are looked up once. A label already in `boxes` keeps its key. Returns
 * false at the first label value that is not a number (which no map can
 * hold): `boxes` is then partly filled and of no use. */
template <typename TImage>
bool
AddLabelBoxes(const TImage *                                                                   image,
              const itk::ImageRegion<TImage::ImageDimension> &                                 region,
              std::map<typename TImage::PixelType, itk::ImageRegion<TImage::ImageDimension>> & boxes)
{
  constexpr unsigned int D = TImage::ImageDimension;
  using IndexType = itk::Index<D>;
  const size_t lineLength = region.GetSize(0);
  if (lineLength == 0)
  {
    return true;
  }
  const size_t lines = region.GetNumberOfPixels() / lineLength;
  for (size_t line = 0; line < lines; ++line)
  {
    IndexType lineStart = region.GetIndex();
    size_t    rest = line;
    for (unsigned int d = 1; d < D; ++d)
    {
      lineStart[d] += static_cast<itk::IndexValueType>(rest % region.GetSize(d));
      rest /= region.GetSize(d);
    }
    const typename TImage::PixelType * values = image->GetBufferPointer() + image->ComputeOffset(lineStart);
    for (size_t x = 0; x < lineLength;)
    {
      const typename TImage::PixelType label = values[x];
      if (std::isnan(label))
      {
        return false;
      }
      size_t end = x + 1;
      while (end < lineLength && values[end] == label)
      {
        ++end;
      }
      IndexType first = lineStart;
      IndexType last = lineStart;
      first[0] += static_cast<itk::IndexValueType>(x);
      last[0] += static_cast<itk::IndexValueType>(end - 1);
      const auto found = boxes.find(label);
      if (found == boxes.end())
      {
        itk::ImageRegion<D> box(first, itk::Size<D>::Filled(1));
        GrowBox<D>(box, first, last);
        boxes.emplace(label, box);
      }
      else
      {
        GrowBox<D>(found->second, first, last);
      }
      x = end;
    }
  }
  return true;
}

/** Adds every box of `more` to `boxes`: a label in both gets the smallest box
 * holding both boxes, and keeps its key in `boxes`. */
template <typename TPixel, unsigned int D>
void
MergeLabelBoxes(std::map<TPixel, itk::ImageRegion<D>> & boxes, const std::map<TPixel, itk::ImageRegion<D>> & more)
{
  for (const auto & [label, box] : more)
  {
    const auto found = boxes.find(label);
    if (found == boxes.end())
    {
      boxes.emplace(label, box);
    }
    else
    {
      GrowBox<D>(found->second, box.GetIndex(), box.GetUpperIndex());
    }
  }
}

} // namespace grenvo

#endif
