#ifndef QualityPicture_h
#define QualityPicture_h

#include "itkImage.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkRGBPixel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace grenvo
{

using PicturePixel = itk::RGBPixel<unsigned char>;
using PictureType = itk::Image<PicturePixel, 2>;

/** A distinct, saturated colour for the k-th label (golden-angle hues). */
inline PicturePixel
LabelColour(size_t k)
{
  const double hue = std::fmod(static_cast<double>(k) * 137.50776405, 360.0) / 60.0;
  const double x = 1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0);
  double       rgb[3] = { 0.0, 0.0, 0.0 };
  const int    sector = static_cast<int>(hue);
  const int    order[6][3] = { { 0, 1, 2 }, { 1, 0, 2 }, { 2, 0, 1 }, { 2, 1, 0 }, { 1, 2, 0 }, { 0, 2, 1 } };
  rgb[order[sector][0]] = 1.0;
  rgb[order[sector][1]] = x;
  PicturePixel colour;
  for (unsigned int c = 0; c < 3; ++c)
  {
    colour[c] = static_cast<unsigned char>(std::lround(40.0 + 215.0 * rgb[c]));
  }
  return colour;
}

/** One 2-D view of a slice: its grey values and labels, row-major. */
struct SliceView
{
  size_t             width = 0;
  size_t             height = 0;
  std::vector<float> grey;
  std::vector<float> labels;
};

/** The slice of `image` through `centre` spanned by axes `u` (across) and
 * `v` (down). A 2-D image is its own slice. */
template <typename TImage>
std::vector<float>
ExtractSlice(const TImage * image, const typename TImage::IndexType & centre, unsigned int u, unsigned int v)
{
  const typename TImage::RegionType & region = image->GetBufferedRegion();
  const size_t                        width = region.GetSize(u);
  const size_t                        height = region.GetSize(v);
  std::vector<float>                  values(width * height);
  typename TImage::IndexType          index = centre;
  for (size_t row = 0; row < height; ++row)
  {
    for (size_t column = 0; column < width; ++column)
    {
      index[u] = region.GetIndex(u) + static_cast<itk::IndexValueType>(column);
      index[v] = region.GetIndex(v) + static_cast<itk::IndexValueType>(row);
      values[row * width + column] = image->GetPixel(index);
    }
  }
  return values;
}

/** A picture to check a fusion by eye: the target in grey (1st to 99th
 * percentile of the views), each label filled half-transparently in its own
 * colour with a solid outline. For a 3-D target, the three orthogonal slices
 * through the centre of the labelled region stand side by side. `labels` has
 * the target's buffered region. */
template <typename TImage>
PictureType::Pointer
MakeQualityPicture(const TImage * target, const TImage * labels)
{
  constexpr unsigned int            D = TImage::ImageDimension;
  const typename TImage::RegionType region = labels->GetBufferedRegion();

  // Centre of the box of non-zero labels; the image's centre when none.
  typename TImage::IndexType low = region.GetUpperIndex();
  typename TImage::IndexType high = region.GetIndex();
  bool                       any = false;
  std::vector<float>         labelValues;
  for (itk::ImageRegionConstIteratorWithIndex<TImage> it(labels, region); !it.IsAtEnd(); ++it)
  {
    if (it.Get() != 0.0f)
    {
      any = true;
      for (unsigned int d = 0; d < D; ++d)
      {
        low[d] = std::min(low[d], it.GetIndex()[d]);
        high[d] = std::max(high[d], it.GetIndex()[d]);
      }
      if (std::find(labelValues.begin(), labelValues.end(), it.Get()) == labelValues.end())
      {
        labelValues.push_back(it.Get());
      }
    }
  }
  std::sort(labelValues.begin(), labelValues.end());
  typename TImage::IndexType centre;
  for (unsigned int d = 0; d < D; ++d)
  {
    centre[d] =
      any ? (low[d] + high[d]) / 2 : region.GetIndex(d) + static_cast<itk::IndexValueType>(region.GetSize(d) / 2);
  }

  std::vector<SliceView> views;
  const unsigned int     axes[3][2] = { { 0, 1 }, { 0, D - 1 }, { 1, D - 1 } };
  for (unsigned int k = 0; k < (D == 2 ? 1u : 3u); ++k)
  {
    SliceView view;
    view.width = region.GetSize(axes[k][0]);
    view.height = region.GetSize(axes[k][1]);
    view.grey = ExtractSlice(target, centre, axes[k][0], axes[k][1]);
    view.labels = ExtractSlice(labels, centre, axes[k][0], axes[k][1]);
    views.push_back(view);
  }

  std::vector<float> finite;
  for (const SliceView & view : views)
  {
    for (const float g : view.grey)
    {
      if (std::isfinite(g))
      {
        finite.push_back(g);
      }
    }
  }
  float lo = 0.0f;
  float hi = 1.0f;
  if (!finite.empty())
  {
    std::sort(finite.begin(), finite.end());
    lo = finite[finite.size() / 100];
    hi = finite[finite.size() - 1 - finite.size() / 100];
  }
  const float range = hi > lo ? hi - lo : 1.0f;

  size_t width = 0;
  size_t height = 0;
  for (const SliceView & view : views)
  {
    width += view.width;
    height = std::max(height, view.height);
  }
  PictureType::Pointer    picture = PictureType::New();
  PictureType::RegionType pictureRegion;
  pictureRegion.SetSize(0, width);
  pictureRegion.SetSize(1, height);
  picture->SetRegions(pictureRegion);
  picture->Allocate();
  picture->FillBuffer(PicturePixel(static_cast<unsigned char>(0)));

  size_t left = 0;
  for (const SliceView & view : views)
  {
    for (size_t row = 0; row < view.height; ++row)
    {
      for (size_t column = 0; column < view.width; ++column)
      {
        const size_t at = row * view.width + column;
        const float  g = view.grey[at];
        const double level = std::isfinite(g) ? std::clamp((g - lo) / range, 0.0f, 1.0f) * 255.0 : 0.0;
        PicturePixel pixel(static_cast<unsigned char>(std::lround(level)));
        const float  label = view.labels[at];
        if (label != 0.0f)
        {
          const size_t k =
            static_cast<size_t>(std::lower_bound(labelValues.begin(), labelValues.end(), label) - labelValues.begin());
          const PicturePixel colour = LabelColour(k);
          bool               edge = false;
          const long         dr[4] = { -1, 1, 0, 0 };
          const long         dc[4] = { 0, 0, -1, 1 };
          for (unsigned int e = 0; e < 4; ++e)
          {
            const long r = static_cast<long>(row) + dr[e];
            const long c = static_cast<long>(column) + dc[e];
            edge = edge || r < 0 || c < 0 || r >= static_cast<long>(view.height) ||
                   c >= static_cast<long>(view.width) || view.labels[r * view.width + c] != label;
          }
          for (unsigned int c = 0; c < 3; ++c)
          {
            pixel[c] = edge ? colour[c] : static_cast<unsigned char>((pixel[c] + colour[c] + 1) / 2);
          }
        }
        PictureType::IndexType index;
        index[0] = static_cast<itk::IndexValueType>(left + column);
        index[1] = static_cast<itk::IndexValueType>(row);
        picture->SetPixel(index, pixel);
      }
    }
    left += view.width;
  }
  return picture;
}

} // namespace grenvo

#endif
