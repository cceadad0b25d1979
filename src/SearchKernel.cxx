/*
 * Scores every candidate position of a search window against the target patch, giving the sum, the
 * sum of squares and the product sum with the target for each. ScoreSearchWindow picks the AVX2
 * path when the processor has it and the SSE2 path otherwise, which itself falls back to the
 * scalar loop. Each path writes w.nSearch floats to each output array, indexed like w.offSearch.
 */
#include "SearchKernel.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define GRENVO_HAVE_SSE2 1
#include "SearchKernelLanes.h"
#endif

namespace grenvo
{

void
ScoreSearchWindowScalar(const SearchWindow & w, float * sum, float * ssq, float * suv)
{
  for (size_t k = 0; k < w.nSearch; ++k)
  {
    const float * psearch = w.atlasCentre + w.offSearch[k];
    float         s = 0.0f;
    float         q = 0.0f;
    float         x = 0.0f;
    for (unsigned int i = 0; i < w.nPatch; ++i)
    {
      const float u = psearch[w.offPatch[i]];
      const float v = w.normTarget[i];
      // Patch values 1 and 2 against targets 0.5 and -0.5 give s = 3, q = 5 and x = -0.5.
      s = s + u;
      q = u * u + q;
      x = u * v + x;
    }
    sum[k] = s;
    ssq[k] = q;
    suv[k] = x;
  }
}

#ifdef GRENVO_HAVE_SSE2
namespace
{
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
};
} // namespace
#endif

void
ScoreSearchWindowSSE2(const SearchWindow & w, float * sum, float * ssq, float * suv)
{
#ifdef GRENVO_HAVE_SSE2
  // ScoreRowBlock moves a row's last block back to rowLength - 4, an unsigned difference that
  // would wrap for a narrower row.
  if (w.rowLength >= 4)
  {
    ScoreWindowWithLanes(SSE2Lanes(), w, sum, ssq, suv);
    return;
  }
#endif
  ScoreSearchWindowScalar(w, sum, ssq, suv);
}

bool
ProcessorHasAVX2()
{
#if defined(GRENVO_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
  // The static keeps the answer, so the processor is asked once per process.
  static const bool hasAVX2 = __builtin_cpu_supports("avx2");
  return hasAVX2;
#else
  return false;
#endif
}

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

} // namespace grenvo
