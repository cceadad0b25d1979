#ifndef SearchKernelLanes_h
#define SearchKernelLanes_h

// The vector search kernel, written once over a lane type. Each source file
// that includes this compiles it for one instruction set; the anonymous
// namespace keeps those instantiations apart, so that code built for AVX2
// never stands in for the SSE2 build at link time.

#include "SearchKernel.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace
{

// The cross products with the target of `R` rows of the window, `lanes.Width()` neighbouring candidates of each row
// starting at `first`, every lane running the scalar sequence.
template <typename Lanes, int R>
inline void
CrossBlock(const Lanes &                lanes,
           const grenvo::SearchWindow & w,
           size_t                       firstRow,
           size_t                       first,
           typename Lanes::Vector *     x)
{
  using V = typename Lanes::Vector;
  const float * bases[R];
  // Accumulated in locals, so that they stay in registers through the loop.
  V cross[R];
  for (int r = 0; r < R; ++r)
  {
    bases[r] = w.atlasCentre + w.offSearch[(firstRow + r) * w.rowLength + first];
    cross[r] = lanes.Zero();
  }
  // Two elements a turn: the loop's own instructions are shared; every sum still takes its elements in order.
  size_t i = 0;
  for (; i + 2 <= w.nPatch; i += 2)
  {
    const V   v0 = lanes.Broadcast(w.normTarget[i]);
    const V   v1 = lanes.Broadcast(w.normTarget[i + 1]);
    const int o0 = w.offPatch[i];
    const int o1 = w.offPatch[i + 1];
    for (int r = 0; r < R; ++r)
    {
      cross[r] = lanes.Add(lanes.Mul(lanes.Load(bases[r] + o0), v0), cross[r]);
      cross[r] = lanes.Add(lanes.Mul(lanes.Load(bases[r] + o1), v1), cross[r]);
    }
  }
  for (; i < w.nPatch; ++i)
  {
    const V   v = lanes.Broadcast(w.normTarget[i]);
    const int o = w.offPatch[i];
    for (int r = 0; r < R; ++r)
    {
      cross[r] = lanes.Add(lanes.Mul(lanes.Load(bases[r] + o), v), cross[r]);
    }
  }
  for (int r = 0; r < R; ++r)
  {
    x[r] = cross[r];
  }
}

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
  V x[R];
  if constexpr (!Sums)
  {
    CrossBlock<Lanes, R>(lanes, w, firstRow, first, x);
    for (int r = 0; r < R; ++r)
    {
      lanes.Store(suv + (firstRow + r) * w.rowLength + first, x[r]);
    }
    return;
  }
  const float * bases[R];
  for (int r = 0; r < R; ++r)
  {
    bases[r] = w.atlasCentre + w.offSearch[(firstRow + r) * w.rowLength + first];
  }
  V s[R];
  V q[R];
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

// The lowest score seen in each lane and its candidate (as a float: exact below 2^24), the first in search order of
// those that score the same.
template <typename Lanes>
struct LaneBest
{
  typename Lanes::Vector score;
  typename Lanes::Vector candidate;
};

// The match score of ScoreMatches, lane by lane, from a candidate's sum, sum of squares and cross product.
template <typename Lanes>
inline typename Lanes::Vector
LaneScores(const Lanes &          lanes,
           typename Lanes::Vector sum,
           typename Lanes::Vector squares,
           typename Lanes::Vector cross,
           typename Lanes::Vector n)
{
  using V = typename Lanes::Vector;
  // (double)var < 1e-6 holds exactly for the floats up to (float)1e-6.
  const V floor = lanes.Broadcast(static_cast<float>(1e-6));
  V       var = lanes.Sub(squares, lanes.Div(lanes.Mul(sum, sum), n));
  var = lanes.Select(lanes.LessEqual(var, floor), floor, var);
  const V q = lanes.Div(lanes.Mul(cross, cross), var);
  return lanes.Xor(q, lanes.And(lanes.Greater(cross, lanes.Zero()), lanes.Broadcast(-0.0f)));
}

// Scores `R` rows of candidates from `first` (BestCandidate) and keeps each lane's best. Lanes past the row's end
// score +infinity, which never wins.
template <typename Lanes, int R>
inline void
BestOfBlock(const Lanes &                 lanes,
            const grenvo::SearchWindow &  w,
            const grenvo::WindowRowSums & rows,
            size_t                        firstRow,
            size_t                        first,
            LaneBest<Lanes> &             best)
{
  using V = typename Lanes::Vector;
  V x[R];
  CrossBlock<Lanes, R>(lanes, w, firstRow, first, x);
  const V n = lanes.Broadcast(static_cast<float>(w.nPatch));
  const V indices = lanes.Indices();
  const V inRow = lanes.Less(lanes.Add(lanes.Broadcast(static_cast<float>(static_cast<int>(first))), indices),
                             lanes.Broadcast(static_cast<float>(static_cast<int>(w.rowLength))));
  const V infinity = lanes.Broadcast(std::numeric_limits<float>::infinity());
  for (int r = 0; r < R; ++r)
  {
    const size_t row = firstRow + r;
    const size_t at = rows.column + first;
    V score = LaneScores(lanes, lanes.LoadRow(rows.sums[row] + at), lanes.LoadRow(rows.squares[row] + at), x[r], n);
    score = lanes.Select(inRow, score, infinity);
    const V candidate =
      lanes.Add(lanes.Broadcast(static_cast<float>(static_cast<int>(row * w.rowLength + first))), indices);
    const V take = lanes.Or(lanes.Less(score, best.score),
                            lanes.And(lanes.Equal(score, best.score), lanes.Less(candidate, best.candidate)));
    best.score = lanes.Select(take, score, best.score);
    best.candidate = lanes.Select(take, candidate, best.candidate);
  }
}

// BestCandidate over a window with rows at least one vector wide (or lanes that mask the rest).
template <typename Lanes>
inline size_t
BestCandidateWithLanes(const Lanes & lanes, const grenvo::SearchWindow & w, const grenvo::WindowRowSums & rows)
{
  using V = typename Lanes::Vector;
  constexpr int   rowsPerBlock = 7;
  const size_t    L = lanes.Width();
  const size_t    nRows = w.nSearch / w.rowLength;
  LaneBest<Lanes> best{ lanes.Broadcast(std::numeric_limits<float>::infinity()),
                        lanes.Broadcast(static_cast<float>(w.nSearch)) };
  auto            rowBlock = [&](auto rowsInBlock, size_t row)
  {
    // The last block of a row is moved back to end at the row's end; lanes that overlap the block before it score
    // the same candidates again, which changes no choice.
    for (size_t first = 0; first < w.rowLength; first += L)
    {
      const size_t start = first + L <= w.rowLength ? first : w.rowLength - L;
      BestOfBlock<Lanes, decltype(rowsInBlock)::value>(lanes, w, rows, row, start, best);
    }
  };
  size_t row = 0;
  for (; row + rowsPerBlock <= nRows; row += rowsPerBlock)
  {
    rowBlock(std::integral_constant<int, rowsPerBlock>(), row);
  }
  for (; row < nRows; ++row)
  {
    rowBlock(std::integral_constant<int, 1>(), row);
  }
  constexpr size_t registerLanes = sizeof(V) / sizeof(float);
  float            scores[registerLanes];
  float            candidates[registerLanes];
  lanes.StoreAll(scores, best.score);
  lanes.StoreAll(candidates, best.candidate);
  size_t chosen = w.nSearch;
  float  chosenScore = std::numeric_limits<float>::infinity();
  for (size_t l = 0; l < registerLanes; ++l)
  {
    const size_t candidate = static_cast<size_t>(candidates[l]);
    if (static_cast<double>(scores[l]) < 1e100 &&
        (chosen == w.nSearch || scores[l] < chosenScore || (scores[l] == chosenScore && candidate < chosen)))
    {
      chosen = candidate;
      chosenScore = scores[l];
    }
  }
  return chosen;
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
  // Two elements a turn, each sum taking them in order, as in CrossBlock.
  size_t i = 0;
  for (; i + 2 <= nPatch; i += 2)
  {
    const int o0 = offPatch[i];
    const int o1 = offPatch[i + 1];
    for (int r = 0; r < R; ++r)
    {
      const V u0 = lanes.Load(first + r * step + o0);
      s[r] = lanes.Add(s[r], u0);
      q[r] = lanes.Add(lanes.Mul(u0, u0), q[r]);
      const V u1 = lanes.Load(first + r * step + o1);
      s[r] = lanes.Add(s[r], u1);
      q[r] = lanes.Add(lanes.Mul(u1, u1), q[r]);
    }
  }
  for (; i < nPatch; ++i)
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

// The squared distances of `R` vectors of neighbouring columns from column `first`: the query's elements are
// broadcast once for all of them.
template <typename Lanes, int R>
inline void
SquaredDistanceBlock(const Lanes & lanes,
                     const float * columns,
                     size_t        stride,
                     size_t        first,
                     const float * query,
                     size_t        nPatch,
                     float *       out)
{
  using V = typename Lanes::Vector;
  const size_t L = lanes.Width();
  V            s[R];
  for (int r = 0; r < R; ++r)
  {
    s[r] = lanes.Zero();
  }
  // Two elements a turn, each sum taking them in order.
  size_t m = 0;
  for (; m + 2 <= nPatch; m += 2)
  {
    const V       q0 = lanes.Broadcast(query[m]);
    const V       q1 = lanes.Broadcast(query[m + 1]);
    const float * row0 = columns + m * stride + first;
    const float * row1 = row0 + stride;
    for (int r = 0; r < R; ++r)
    {
      const V d0 = lanes.Sub(lanes.Load(row0 + r * L), q0);
      s[r] = lanes.Add(s[r], lanes.Mul(d0, d0));
      const V d1 = lanes.Sub(lanes.Load(row1 + r * L), q1);
      s[r] = lanes.Add(s[r], lanes.Mul(d1, d1));
    }
  }
  for (; m < nPatch; ++m)
  {
    const V       q = lanes.Broadcast(query[m]);
    const float * row = columns + m * stride + first;
    for (int r = 0; r < R; ++r)
    {
      const V d = lanes.Sub(lanes.Load(row + r * L), q);
      s[r] = lanes.Add(s[r], lanes.Mul(d, d));
    }
  }
  for (int r = 0; r < R; ++r)
  {
    lanes.Store(out + r * L, s[r]);
  }
}

// SquaredPatchDistances, up to four vectors of `lanes.Width()` columns at a time; the rows of `columns` are padded
// to a multiple of the width.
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
  const size_t L = lanes.Width();
  float        values[4 * 8];
  for (size_t k = 0; k < count; k += 4 * L)
  {
    switch (std::min<size_t>(4, (count - k + L - 1) / L))
    {
      case 4:
        SquaredDistanceBlock<Lanes, 4>(lanes, columns, stride, k, query, nPatch, values);
        break;
      case 3:
        SquaredDistanceBlock<Lanes, 3>(lanes, columns, stride, k, query, nPatch, values);
        break;
      case 2:
        SquaredDistanceBlock<Lanes, 2>(lanes, columns, stride, k, query, nPatch, values);
        break;
      default:
        SquaredDistanceBlock<Lanes, 1>(lanes, columns, stride, k, query, nPatch, values);
        break;
    }
    for (size_t l = 0; l < 4 * L && k + l < count; ++l)
    {
      out[k + l] = values[l];
    }
  }
}

} // namespace

#endif
