/*
 * Picks, at run time, the widest vector path for scoring candidate patches, and supplies the
 * four-lane SSE2 path. The dispatchers ask ProcessorHasAVX2 and pass their arguments unchanged to
 * an AVX2 or an SSE2 function. The SSE2 search functions hand SSE2Lanes to the templates of
 * SearchKernelLanes.h, or fall back on the scalar forms when fewer than four neighbours are
 * available. Without x86-64 the same entry points end in the scalar code.
 */
#include "SearchKernel.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define GRENVO_HAVE_SSE2 1
#include "SearchKernelLanes.h"
#endif

namespace grenvo
{

#ifdef GRENVO_HAVE_SSE2
namespace
{
// The lane operations that the templates call, without state. Comparisons give all ones or all
// zeros per lane, and false for NaN, so their results serve as bit masks for And, Or, Xor and
// Select.
struct SSE2Lanes
{
  using Vector = __m128;
  size_t
  Width() const
  {
    return 4;
  }
  Vector
  Zero() const
  {
    return _mm_setzero_ps();
  }
  Vector
  Broadcast(float v) const
  {
    return _mm_set1_ps(v);
  }
  Vector
  Load(const float * p) const
  {
    // Unaligned, because a candidate plus a patch offset can land on any float of the buffer.
    return _mm_loadu_ps(p);
  }
  void
  Store(float * p, Vector v) const
  {
    _mm_storeu_ps(p, v);
  }
  Vector
  Add(Vector a, Vector b) const
  {
    return _mm_add_ps(a, b);
  }
  Vector
  Mul(Vector a, Vector b) const
  {
    return _mm_mul_ps(a, b);
  }
  Vector
  Sub(Vector a, Vector b) const
  {
    return _mm_sub_ps(a, b);
  }
  Vector
  Div(Vector a, Vector b) const
  {
    return _mm_div_ps(a, b);
  }
  Vector
  Less(Vector a, Vector b) const
  {
    return _mm_cmplt_ps(a, b);
  }
  Vector
  LessEqual(Vector a, Vector b) const
  {
    return _mm_cmple_ps(a, b);
  }
  Vector
  Equal(Vector a, Vector b) const
  {
    return _mm_cmpeq_ps(a, b);
  }
  Vector
  Greater(Vector a, Vector b) const
  {
    return _mm_cmpgt_ps(a, b);
  }
  Vector
  And(Vector a, Vector b) const
  {
    return _mm_and_ps(a, b);
  }
  Vector
  Or(Vector a, Vector b) const
  {
    return _mm_or_ps(a, b);
  }
  Vector
  Xor(Vector a, Vector b) const
  {
    return _mm_xor_ps(a, b);
  }
  // `a` where `mask` is set, else `b`.
  Vector
  Select(Vector mask, Vector a, Vector b) const
  {
    // SSE2 has no blend instruction, so the two halves are merged bitwise; this needs whole-lane
    // masks.
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
  }
  Vector
  Indices() const
  {
    // Lane 0 holds 0, matching the order in which loads fill the lanes: a block starting at
    // candidate 8 gets 8, 9, 10, 11.
    return _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
  }
  Vector
  LoadRow(const float * p) const
  {
    return _mm_loadu_ps(p);
  }
  void
  StoreAll(float * p, Vector v) const
  {
    _mm_storeu_ps(p, v);
  }
};
} // namespace
#endif

namespace reference
{
// Only the tests and benchmarks call it: the fusion forms a window's sums apart (PatchSums, CrossSearchWindow).
void
ScoreSearchWindowSSE2(const SearchWindow & w, float * sum, float * ssq, float * suv)
{
#ifdef GRENVO_HAVE_SSE2
  // A shorter row would wrap the unsigned rowLength - 4 that places a row's last block. With six
  // candidates the blocks start at 0 and 2.
  if (w.rowLength >= 4)
  {
    ScoreWindowWithLanes(SSE2Lanes(), w, sum, ssq, suv);
    return;
  }
#endif
  ScoreSearchWindowScalar(w, sum, ssq, suv);
}
} // namespace reference

void
CrossSearchWindowSSE2(const SearchWindow & w, float * suv)
{
#ifdef GRENVO_HAVE_SSE2
  if (w.rowLength >= 4)
  {
    // With Sums false, ScoreBlock returns before it touches the two null pointers.
    ScoreWindowWithLanes<SSE2Lanes, false>(SSE2Lanes(), w, nullptr, nullptr, suv);
    return;
  }
#endif
  CrossSearchWindowScalar(w, suv);
}

void
PatchSumsSSE2(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq)
{
#ifdef GRENVO_HAVE_SSE2
  // The last vector starts at count - 4, which would wrap below four centres. For 18 centres, one
  // block covers 0 to 15 and the last vector 14 to 17.
  if (count >= 4)
  {
    PatchSumsWithLanes(SSE2Lanes(), first, offPatch, nPatch, count, sum, ssq);
    return;
  }
#endif
  PatchSumsScalar(first, offPatch, nPatch, count, sum, ssq);
}

size_t
BestCandidateSSE2(const SearchWindow & w, const WindowRowSums & rows)
{
#ifdef GRENVO_HAVE_SSE2
  if (w.rowLength >= 4)
  {
    return BestCandidateWithLanes(SSE2Lanes(), w, rows);
  }
#endif
  return BestCandidateScalar(w, rows);
}

void
ScoreMatchesAVX2(const float * sum, const float * ssq, const float * suv, size_t count, size_t nPatch, float * score);
void
SquaredPatchDistancesAVX2(const float * columns,
                          size_t        stride,
                          size_t        count,
                          const float * query,
                          size_t        nPatch,
                          float *       out);

#ifdef GRENVO_HAVE_SSE2
namespace
{
// With sum 6, ssq 14, suv 2 and nPatch 3, var is 14 - 36 / 3 = 2 and the score -(2 * 2) / 2 = -2;
// suv -2 would give +2. Lower is therefore better.
void
ScoreMatchesSSE2(const float * sum, const float * ssq, const float * suv, size_t count, size_t nPatch, float * score)
{
  const __m128 n = _mm_set1_ps(static_cast<float>(nPatch));
  // (double)var < 1e-6 holds exactly for the floats up to (float)1e-6.
  const __m128 floor = _mm_set1_ps(static_cast<float>(1e-6));
  const __m128 zero = _mm_setzero_ps();
  // Only the sign bit is set, so the xor below negates a lane and leaves its magnitude alone.
  const __m128 sign = _mm_set1_ps(-0.0f);
  size_t       k = 0;
  for (; k + 4 <= count; k += 4)
  {
    const __m128 s = _mm_loadu_ps(sum + k);
    const __m128 x = _mm_loadu_ps(suv + k);
    __m128       var = _mm_sub_ps(_mm_loadu_ps(ssq + k), _mm_div_ps(_mm_mul_ps(s, s), n));
    const __m128 low = _mm_cmple_ps(var, floor);
    // A flat patch has no variance; the floor keeps the division finite for it. A NaN variance
    // fails the comparison and stays NaN.
    var = _mm_or_ps(_mm_and_ps(low, floor), _mm_andnot_ps(low, var));
    const __m128 q = _mm_div_ps(_mm_mul_ps(x, x), var);
    const __m128 positive = _mm_cmpgt_ps(x, zero);
    _mm_storeu_ps(score + k, _mm_xor_ps(q, _mm_and_ps(positive, sign)));
  }
  // Takes the last zero to three candidates: for a count of 10, candidates 8 and 9.
  ScoreMatchesScalar(sum + k, ssq + k, suv + k, count - k, nPatch, score + k);
}

void
SquaredPatchDistancesSSE2(const float * columns,
                          size_t        stride,
                          size_t        count,
                          const float * query,
                          size_t        nPatch,
                          float *       out)
{
  // Needs no minimum count, as the padded rows allow whole loads: five columns load eight, and
  // only five results are copied to out.
  SquaredDistancesWithLanes(SSE2Lanes(), columns, stride, count, query, nPatch, out);
}
} // namespace
#endif

void
ScoreMatches(const float * sum, const float * ssq, const float * suv, size_t count, size_t nPatch, float * score)
{
#ifdef GRENVO_HAVE_SSE2
  if (ProcessorHasAVX2())
  {
    ScoreMatchesAVX2(sum, ssq, suv, count, nPatch, score);
    return;
  }
  ScoreMatchesSSE2(sum, ssq, suv, count, nPatch, score);
#else
  ScoreMatchesScalar(sum, ssq, suv, count, nPatch, score);
#endif
}

void
SquaredPatchDistances(const float * columns,
                      size_t        stride,
                      size_t        count,
                      const float * query,
                      size_t        nPatch,
                      float *       out)
{
#ifdef GRENVO_HAVE_SSE2
  if (ProcessorHasAVX2())
  {
    SquaredPatchDistancesAVX2(columns, stride, count, query, nPatch, out);
    return;
  }
  SquaredPatchDistancesSSE2(columns, stride, count, query, nPatch, out);
#else
  SquaredPatchDistancesScalar(columns, stride, count, query, nPatch, out);
#endif
}

bool
ProcessorHasAVX2()
{
#if defined(GRENVO_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
  // Queried once, on the first call; later calls read the stored answer.
  static const bool hasAVX2 = __builtin_cpu_supports("avx2");
  return hasAVX2;
#else
  return false;
#endif
}

void
CrossSearchWindow(const SearchWindow & w, float * suv)
{
  // Needs no platform guard, unlike ScoreMatches: CrossSearchWindowSSE2 exists on every platform,
  // whereas ScoreMatchesSSE2 is compiled only for x86-64.
  if (ProcessorHasAVX2())
  {
    CrossSearchWindowAVX2(w, suv);
  }
  else
  {
    CrossSearchWindowSSE2(w, suv);
  }
}

void
PatchSums(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq)
{
  if (ProcessorHasAVX2())
  {
    PatchSumsAVX2(first, offPatch, nPatch, count, sum, ssq);
  }
  else
  {
    PatchSumsSSE2(first, offPatch, nPatch, count, sum, ssq);
  }
}

size_t
BestCandidate(const SearchWindow & w, const WindowRowSums & rows)
{
  // Row width is not checked here: the AVX2 path masks narrow rows, and the SSE2 path turns to the
  // scalar form.
  return ProcessorHasAVX2() ? BestCandidateAVX2(w, rows) : BestCandidateSSE2(w, rows);
}

namespace reference
{
// Only the tests and benchmarks call it: the fusion forms a window's sums apart (PatchSums, CrossSearchWindow).
void
ScoreSearchWindow(const SearchWindow & w, float * sum, float * ssq, float * suv)
{
  if (ProcessorHasAVX2())
  {
    ScoreSearchWindowAVX2(w, sum, ssq, suv);
  }
  else
  {
    ScoreSearchWindowSSE2(w, sum, ssq, suv);
  }
}
} // namespace reference

} // namespace grenvo
