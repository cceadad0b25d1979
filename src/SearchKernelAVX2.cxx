// Built with AVX2 enabled; only reached after ProcessorHasAVX2() said yes.
// Nothing else lives here, so no AVX2 code can leak into shared symbols.

#include "SearchKernel.h"

#if defined(__AVX2__)
#include <immintrin.h>
#include "SearchKernelLanes.h"

namespace
{
struct AVX2Lanes
{
  using Vector = __m256;
  size_t
  Width() const
  {
    return 8;
  }
  Vector
  Zero() const
  {
    return _mm256_setzero_ps();
  }
  Vector
  Broadcast(float v) const
  {
    return _mm256_set1_ps(v);
  }
  Vector
  Load(const float * p) const
  {
    return _mm256_loadu_ps(p);
  }
  void
  Store(float * p, Vector v) const
  {
    _mm256_storeu_ps(p, v);
  }
  Vector
  Add(Vector a, Vector b) const
  {
    return _mm256_add_ps(a, b);
  }
  Vector
  Mul(Vector a, Vector b) const
  {
    return _mm256_mul_ps(a, b);
  }
};

// Rows narrower than eight candidates where loading whole vectors stays
// inside the buffer: the lanes past the row's end compute values that the
// masked stores drop.
struct NarrowAVX2Lanes : AVX2Lanes
{
  explicit NarrowAVX2Lanes(size_t rowLength)
    : width(rowLength)
    , mask(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rowLength)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)))
  {
  }
  size_t
  Width() const
  {
    return width;
  }
  void
  Store(float * p, Vector v) const
  {
    _mm256_maskstore_ps(p, mask, v);
  }
  size_t  width;
  __m256i mask;
};

// Rows narrower than eight candidates: the lanes past the row's end are
// masked, so they read and write nothing.
struct MaskedAVX2Lanes : AVX2Lanes
{
  explicit MaskedAVX2Lanes(size_t rowLength)
    : width(rowLength)
    , mask(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rowLength)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)))
  {
  }
  size_t
  Width() const
  {
    return width;
  }
  Vector
  Load(const float * p) const
  {
    return _mm256_maskload_ps(p, mask);
  }
  void
  Store(float * p, Vector v) const
  {
    _mm256_maskstore_ps(p, mask, v);
  }
  size_t  width;
  __m256i mask;
};
} // namespace
#endif

namespace grenvo
{

void
ScoreSearchWindowAVX2(const SearchWindow & w, float * sum, float * ssq, float * suv)
{
#if defined(__AVX2__)
  if (w.rowLength >= 8)
  {
    ScoreWindowWithLanes(AVX2Lanes(), w, sum, ssq, suv);
  }
  else if (w.bufferEnd != nullptr &&
           w.atlasCentre + w.offSearch[w.nSearch - 1] + w.offPatch[w.nPatch - 1] + (8 - w.rowLength) < w.bufferEnd)
  {
    ScoreWindowWithLanes(NarrowAVX2Lanes(w.rowLength), w, sum, ssq, suv);
  }
  else
  {
    ScoreWindowWithLanes(MaskedAVX2Lanes(w.rowLength), w, sum, ssq, suv);
  }
#else
  ScoreSearchWindowSSE2(w, sum, ssq, suv);
#endif
}

} // namespace grenvo
