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
// each row starting at `first`, every lane running the scalar sequence. Without
// `Sums`, only the cross products are formed (and `sum`, `ssq` are unused).
template <typename Lanes, int R, bool Sums>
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
      if (Sums)
      {
        s[r] = lanes.Add(s[r], u);
        q[r] = lanes.Add(lanes.Mul(u, u), q[r]);
      }
      x[r] = lanes.Add(lanes.Mul(u, v), x[r]);
    }
  }
  for (int r = 0; r < R; ++r)
  {
    const size_t k = (firstRow + r) * w.rowLength + first;
    if (Sums)
    {
      lanes.Store(sum + k, s[r]);
      lanes.Store(ssq + k, q[r]);
    }
    lanes.Store(suv + k, x[r]);
  }
}

template <typename Lanes, int R, bool Sums>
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
    ScoreBlock<Lanes, R, Sums>(lanes, w, firstRow, start, sum, ssq, suv);
  }
}

// Scores the whole window with rows at least one vector wide.
template <typename Lanes, bool Sums = true>
inline void
ScoreWindowWithLanes(const Lanes & lanes, const grenvo::SearchWindow & w, float * sum, float * ssq, float * suv)
{
  // Without the sums a block's rows need a third of the registers: more rows
  // share each load of the target value and patch offset.
  constexpr int rowsPerBlock = Sums ? 4 : 7;
  const size_t  nRows = w.nSearch / w.rowLength;
  size_t        row = 0;
  for (; row + rowsPerBlock <= nRows; row += rowsPerBlock)
  {
    ScoreRowBlock<Lanes, rowsPerBlock, Sums>(lanes, w, row, sum, ssq, suv);
  }
  for (; row < nRows; ++row)
  {
    ScoreRowBlock<Lanes, 1, Sums>(lanes, w, row, sum, ssq, suv);
  }
}

// Sums and squares of `R` vectors of neighbouring patch centres, `step`
// centres apart, from `first`.
template <typename Lanes, int R>
inline void
SumBlocks(const Lanes & lanes,
          const float * first,
          size_t        step,
          const int *   offPatch,
          size_t        nPatch,
          float *       sum,
          float *       ssq)
{
  using V = typename Lanes::Vector;
  V s[R];
  V q[R];
  for (int r = 0; r < R; ++r)
  {
    s[r] = lanes.Zero();
    q[r] = lanes.Zero();
  }
  for (size_t i = 0; i < nPatch; ++i)
  {
    const int o = offPatch[i];
    for (int r = 0; r < R; ++r)
    {
      const V u = lanes.Load(first + r * step + o);
      s[r] = lanes.Add(s[r], u);
      q[r] = lanes.Add(lanes.Mul(u, u), q[r]);
    }
  }
  for (int r = 0; r < R; ++r)
  {
    lanes.Store(sum + r * step, s[r]);
    lanes.Store(ssq + r * step, q[r]);
  }
}

// PatchSums over `count` centres, at least one vector of them.
template <typename Lanes>
inline void
PatchSumsWithLanes(const Lanes & lanes,
                   const float * first,
                   const int *   offPatch,
                   size_t        nPatch,
                   size_t        count,
                   float *       sum,
                   float *       ssq)
{
  const size_t L = lanes.Width();
  size_t       start = 0;
  for (; start + 4 * L <= count; start += 4 * L)
  {
    SumBlocks<Lanes, 4>(lanes, first + start, L, offPatch, nPatch, sum + start, ssq + start);
  }
  // The last vectors end at the last centre; lanes that overlap the ones
  // before compute the same values again.
  for (; start < count; start += L)
  {
    const size_t at = start + L <= count ? start : count - L;
    SumBlocks<Lanes, 1>(lanes, first + at, L, offPatch, nPatch, sum + at, ssq + at);
  }
}

// SquaredPatchDistances, `lanes.Width()` columns at a time; the rows of
// `columns` are padded to a multiple of the width.
template <typename Lanes>
inline void
SquaredDistancesWithLanes(const Lanes & lanes,
                          const float * columns,
                          size_t        stride,
                          size_t        count,
                          const float * query,
                          size_t        nPatch,
                          float *       out)
{
  using V = typename Lanes::Vector;
  const size_t L = lanes.Width();
  for (size_t k = 0; k < count; k += L)
  {
    V s = lanes.Zero();
    for (size_t m = 0; m < nPatch; ++m)
    {
      const V d = lanes.Sub(lanes.Load(columns + m * stride + k), lanes.Broadcast(query[m]));
      s = lanes.Add(s, lanes.Mul(d, d));
    }
    float values[8];
    lanes.Store(values, s);
    for (size_t l = 0; l < L && k + l < count; ++l)
    {
      out[k + l] = values[l];
    }
  }
}

} // namespace

#endif
