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
  Vector
  Sub(Vector a, Vector b) const
  {
    return _mm256_sub_ps(a, b);
  }
  Vector
  Div(Vector a, Vector b) const
  {
    return _mm256_div_ps(a, b);
  }
  Vector
  Less(Vector a, Vector b) const
  {
    return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
  }
  Vector
  LessEqual(Vector a, Vector b) const
  {
    return _mm256_cmp_ps(a, b, _CMP_LE_OQ);
  }
  Vector
  Equal(Vector a, Vector b) const
  {
    return _mm256_cmp_ps(a, b, _CMP_EQ_OQ);
  }
  Vector
  Greater(Vector a, Vector b) const
  {
    return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
  }
  Vector
  And(Vector a, Vector b) const
  {
    return _mm256_and_ps(a, b);
  }
  Vector
  Or(Vector a, Vector b) const
  {
    return _mm256_or_ps(a, b);
  }
  Vector
  Xor(Vector a, Vector b) const
  {
    return _mm256_xor_ps(a, b);
  }
  // `a` where `mask` is set, else `b`.
  Vector
  Select(Vector mask, Vector a, Vector b) const
  {
    return _mm256_blendv_ps(b, a, mask);
  }
  Vector
  Indices() const
  {
    return _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  }
  // A row of sums or squares, BestCandidate's: as Load where whole vectors fit the row.
  Vector
  LoadRow(const float * p) const
  {
    return _mm256_loadu_ps(p);
  }
  void
  StoreAll(float * p, Vector v) const
  {
    _mm256_storeu_ps(p, v);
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
  // The rows of sums end with the window's row.
  Vector
  LoadRow(const float * p) const
  {
    return _mm256_maskload_ps(p, mask);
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
  Vector
  LoadRow(const float * p) const
  {
    return _mm256_maskload_ps(p, mask);
  }
  size_t  width;
  __m256i mask;
};

// Whether the narrow rows of the window may be loaded as whole vectors: the last candidate's patch ends far enough
// inside the buffer.
bool
NarrowRowsFitBuffer(const grenvo::SearchWindow & w)
{
  return w.bufferEnd != nullptr &&
         w.atlasCentre + w.offSearch[w.nSearch - 1] + w.offPatch[w.nPatch - 1] + (8 - w.rowLength) < w.bufferEnd;
}

// The window's sums (without `Sums`, its cross products alone) with the
// widest lanes its rows allow.
template <bool Sums>
void
ScoreWindowAVX2(const grenvo::SearchWindow & w, float * sum, float * ssq, float * suv)
{
  if (w.rowLength >= 8)
  {
    ScoreWindowWithLanes<AVX2Lanes, Sums>(AVX2Lanes(), w, sum, ssq, suv);
  }
  else if (NarrowRowsFitBuffer(w))
  {
    ScoreWindowWithLanes<NarrowAVX2Lanes, Sums>(NarrowAVX2Lanes(w.rowLength), w, sum, ssq, suv);
  }
  else
  {
    ScoreWindowWithLanes<MaskedAVX2Lanes, Sums>(MaskedAVX2Lanes(w.rowLength), w, sum, ssq, suv);
  }
}

size_t
BestCandidateWithAVX2(const grenvo::SearchWindow & w, const grenvo::WindowRowSums & rows)
{
  if (w.rowLength >= 8)
  {
    return BestCandidateWithLanes(AVX2Lanes(), w, rows);
  }
  if (NarrowRowsFitBuffer(w))
  {
    return BestCandidateWithLanes(NarrowAVX2Lanes(w.rowLength), w, rows);
  }
  return BestCandidateWithLanes(MaskedAVX2Lanes(w.rowLength), w, rows);
}
} // namespace
#endif

namespace grenvo
{

size_t
BestCandidateAVX2(const SearchWindow & w, const WindowRowSums & rows)
{
#if defined(__AVX2__)
  return BestCandidateWithAVX2(w, rows);
#else
  return BestCandidateSSE2(w, rows);
#endif
}

namespace reference
{
// Only the tests and benchmarks call it: the fusion forms a window's sums apart (PatchSums, CrossSearchWindow).
void
ScoreSearchWindowAVX2(const SearchWindow & w, float * sum, float * ssq, float * suv)
{
#if defined(__AVX2__)
  ScoreWindowAVX2<true>(w, sum, ssq, suv);
#else
  ScoreSearchWindowSSE2(w, sum, ssq, suv);
#endif
}
} // namespace reference

void
CrossSearchWindowAVX2(const SearchWindow & w, float * suv)
{
#if defined(__AVX2__)
  ScoreWindowAVX2<false>(w, nullptr, nullptr, suv);
#else
  CrossSearchWindowSSE2(w, suv);
#endif
}

void
PatchSumsAVX2(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq)
{
#if defined(__AVX2__)
  if (count >= 8)
  {
    PatchSumsWithLanes(AVX2Lanes(), first, offPatch, nPatch, count, sum, ssq);
    return;
  }
#endif
  PatchSumsSSE2(first, offPatch, nPatch, count, sum, ssq);
}

void
ScoreMatchesAVX2(const float * sum, const float * ssq, const float * suv, size_t count, size_t nPatch, float * score)
{
  size_t k = 0;
#if defined(__AVX2__)
  const __m256 n = _mm256_set1_ps(static_cast<float>(nPatch));
  // (double)var < 1e-6 holds exactly for the floats up to (float)1e-6.
  const __m256 floor = _mm256_set1_ps(static_cast<float>(1e-6));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (; k + 8 <= count; k += 8)
  {
    const __m256 s = _mm256_loadu_ps(sum + k);
    const __m256 x = _mm256_loadu_ps(suv + k);
    __m256       var = _mm256_sub_ps(_mm256_loadu_ps(ssq + k), _mm256_div_ps(_mm256_mul_ps(s, s), n));
    var = _mm256_blendv_ps(var, floor, _mm256_cmp_ps(var, floor, _CMP_LE_OQ));
    const __m256 q = _mm256_div_ps(_mm256_mul_ps(x, x), var);
    const __m256 positive = _mm256_cmp_ps(x, zero, _CMP_GT_OQ);
    _mm256_storeu_ps(score + k, _mm256_xor_ps(q, _mm256_and_ps(positive, sign)));
  }
#endif
  ScoreMatchesScalar(sum + k, ssq + k, suv + k, count - k, nPatch, score + k);
}

void
SquaredPatchDistancesAVX2(const float * columns,
                          size_t        stride,
                          size_t        count,
                          const float * query,
                          size_t        nPatch,
                          float *       out)
{
#if defined(__AVX2__)
  SquaredDistancesWithLanes(AVX2Lanes(), columns, stride, count, query, nPatch, out);
#else
  SquaredPatchDistancesScalar(columns, stride, count, query, nPatch, out);
#endif
}

} // namespace grenvo
