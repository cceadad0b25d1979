#ifndef SearchKernelLanes_h
#define SearchKernelLanes_h

// The vector search kernel, written once over a lane type. Each source file
// that includes this compiles it for one instruction set; the anonymous
// namespace keeps those instantiations apart, so that code built for AVX2
// never stands in for the SSE2 build at link time.

#include "SearchKernel.h"

namespace
{

// One block: `R` rows of the window, `lanes.Width()` neighbouring candidates of
// each row starting at `first`, every lane running the scalar sequence.
template <typename Lanes, int R>
inline void
ScoreBlock(const Lanes &                lanes,
           const grenvo::SearchWindow & w,
           size_t                       firstRow,
           size_t                       first,
           float *                      sum,
           float *                      ssq,
           float *                      suv)
{
  using V = typename Lanes::Vector;
  const float * bases[R];
  for (int r = 0; r < R; ++r)
  {
    bases[r] = w.atlasCentre + w.offSearch[(firstRow + r) * w.rowLength + first];
  }
  V s[R];
  V q[R];
  V x[R];
  for (int r = 0; r < R; ++r)
  {
    s[r] = lanes.Zero();
    q[r] = lanes.Zero();
    x[r] = lanes.Zero();
  }
  for (size_t i = 0; i < w.nPatch; ++i)
  {
    const V   v = lanes.Broadcast(w.normTarget[i]);
    const int o = w.offPatch[i];
    for (int r = 0; r < R; ++r)
    {
      const V u = lanes.Load(bases[r] + o);
      s[r] = lanes.Add(s[r], u);
      q[r] = lanes.Add(lanes.Mul(u, u), q[r]);
      x[r] = lanes.Add(lanes.Mul(u, v), x[r]);
    }
  }
  for (int r = 0; r < R; ++r)
  {
    const size_t k = (firstRow + r) * w.rowLength + first;
    lanes.Store(sum + k, s[r]);
    lanes.Store(ssq + k, q[r]);
    lanes.Store(suv + k, x[r]);
  }
}

template <typename Lanes, int R>
inline void
ScoreRowBlock(const Lanes &                lanes,
              const grenvo::SearchWindow & w,
              size_t                       firstRow,
              float *                      sum,
              float *                      ssq,
              float *                      suv)
{
  const size_t L = lanes.Width();
  // The last block of a row is moved back to end at the row's end; lanes
  // that overlap the block before it compute the same values again.
  for (size_t first = 0; first < w.rowLength; first += L)
  {
    const size_t start = first + L <= w.rowLength ? first : w.rowLength - L;
    ScoreBlock<Lanes, R>(lanes, w, firstRow, start, sum, ssq, suv);
  }
}

// Scores the whole window with rows at least one vector wide.
template <typename Lanes>
inline void
ScoreWindowWithLanes(const Lanes & lanes, const grenvo::SearchWindow & w, float * sum, float * ssq, float * suv)
{
  const size_t nRows = w.nSearch / w.rowLength;
  size_t       row = 0;
  for (; row + 4 <= nRows; row += 4)
  {
    ScoreRowBlock<Lanes, 4>(lanes, w, row, sum, ssq, suv);
  }
  for (; row < nRows; ++row)
  {
    ScoreRowBlock<Lanes, 1>(lanes, w, row, sum, ssq, suv);
  }
}

} // namespace

#endif
