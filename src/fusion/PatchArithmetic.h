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
void
PatchStats(const float * p, size_t n, const int * offsets, float & mean, float & std);

/** Final step of the match score, shared by every search kernel: a positive
 * correlation gives a negative (better) score. */
double
MatchScore(float sum_uv, float sum_psearch, float ssq_psearch, size_t n);

/** Match score of the candidate patch around `psearch` against the normalised
 * target patch `normtrg` (lower is better). Adds the candidate's intensities
 * and their squares to `sum_psearch` and `ssq_psearch`, which the caller
 * resets before each call. */
double
PatchSimilarity(const float * psearch,
                const float * normtrg,
                size_t        n,
                const int *   offsets,
                float &       sum_psearch,
                float &       ssq_psearch);

} // namespace grenvo

#endif
