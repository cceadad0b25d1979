#ifndef PatchArithmetic_h
#define PatchArithmetic_h

#include "itkConstNeighborhoodIterator.h"
#include "itkZeroFluxNeumannBoundaryCondition.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace grenvo
{

/** Buffer offsets (in pixels, relative to the centre) of the neighbourhood of
 * `radius` in `image`'s buffer, in neighbourhood order (axis 0 fastest). Only
 * the buffered region's size matters, so one table serves every buffer of that
 * size. `offset` and, when not null, `manhattan` receive new arrays of
 * `nPatch` ints that the caller releases with delete[]. */
template <typename TImage>
void
ComputeNeighborhoodOffsets(const TImage *                    image,
                           const typename TImage::SizeType & radius,
                           int **                            offset,
                           size_t &                          nPatch,
                           int **                            manhattan)
{
  using BoundaryType = itk::ZeroFluxNeumannBoundaryCondition<TImage, TImage>;
  using IteratorType = itk::ConstNeighborhoodIterator<TImage, BoundaryType>;
  constexpr unsigned int Dimension = TImage::ImageDimension;

  const typename TImage::RegionType region = image->GetBufferedRegion();
  IteratorType                      it(radius, image, region);

  typename TImage::IndexType centre;
  for (unsigned int d = 0; d < Dimension; ++d)
  {
    centre[d] = region.GetIndex(d) + static_cast<typename TImage::IndexValueType>(region.GetSize(d) / 2);
  }
  it.SetLocation(centre);

  nPatch = it.Size();
  *offset = new int[nPatch]();
  if (manhattan != nullptr)
  {
    *manhattan = new int[nPatch]();
  }

  const typename TImage::PixelType * centrePointer = it.GetCenterPointer();
  for (size_t i = 0; i < nPatch; ++i)
  {
    (*offset)[i] = static_cast<int>(it.GetElement(i) - centrePointer);
    if (manhattan != nullptr)
    {
      const typename IteratorType::OffsetType o = it.GetOffset(i);
      for (unsigned int d = 0; d < Dimension; ++d)
      {
        (*manhattan)[i] += static_cast<int>(std::abs(o[d]));
      }
    }
  }
}

/** Mean and sample deviation of the patch read through `offsets` around `p`,
 * in single precision and element order. The variance is floored at 1e-6 so
 * that a flat patch still has a usable deviation. */
inline void
PatchStats(const float * p, size_t n, const int * offsets, float & mean, float & std)
{
  float sum = 0.0f;
  float ssq = 0.0f;
  for (unsigned int i = 0; i < n; ++i)
  {
    const float v = p[offsets[i]];
    sum = sum + v;
    ssq = v * v + ssq;
  }
  mean = sum / static_cast<float>(n);
  float variance = (ssq - static_cast<float>(n) * mean * mean) / static_cast<float>(n - 1);
  if (static_cast<double>(variance) < 1e-6)
  {
    variance = static_cast<float>(1e-6);
  }
  std = std::sqrt(variance);
}

/** Final step of the match score, shared by every search kernel: a positive
 * correlation gives a negative (better) score. */
inline double
MatchScore(float sum_uv, float sum_psearch, float ssq_psearch, size_t n)
{
  float var_u_unnorm = ssq_psearch - sum_psearch * sum_psearch / static_cast<float>(n);
  if (static_cast<double>(var_u_unnorm) < 1e-6)
  {
    var_u_unnorm = static_cast<float>(1e-6);
  }
  float score;
  if (sum_uv > 0.0f)
  {
    score = -(sum_uv * sum_uv) / var_u_unnorm;
  }
  else
  {
    score = (sum_uv * sum_uv) / var_u_unnorm;
  }
  return static_cast<double>(score);
}

/** Match score of the candidate patch around `psearch` against the normalised
 * target patch `normtrg` (lower is better). Adds the candidate's intensities
 * and their squares to `sum_psearch` and `ssq_psearch`, which the caller
 * resets before each call. */
inline double
PatchSimilarity(const float * psearch,
                const float * normtrg,
                size_t        n,
                const int *   offsets,
                float &       sum_psearch,
                float &       ssq_psearch)
{
  float sum_uv = 0.0f;
  for (unsigned int i = 0; i < n; ++i)
  {
    const float u = psearch[offsets[i]];
    const float v = normtrg[i];
    sum_psearch = sum_psearch + u;
    ssq_psearch = u * u + ssq_psearch;
    sum_uv = u * v + sum_uv;
  }
  return MatchScore(sum_uv, sum_psearch, ssq_psearch, n);
}

} // namespace grenvo

#endif
