#include "FastIsomapEmbedder.h"

#include "SearchKernel.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define GRENVO_EMBEDDER_HAS_AVX2_PATH 1
#endif

namespace grenvo
{
namespace
{

// Checked before any member is made from it.
int
CheckedDims(unsigned int numberOfPoints, int dims)
{
  assert(dims >= 0 && static_cast<unsigned int>(dims) <= numberOfPoints);
  (void)numberOfPoints;
  return dims;
}

// One step of the shortest paths: every row i of the lower triangle (rows `stride` doubles apart, padded to whole
// vectors of four) except row k and the rows whose element in column k is not below neverShorter takes
// min(D(i,k) + D(k,j), D(i,j)) for j <= i, the sum in that order. The min instructions return their second operand
// unless the first is below it, which is `sum < current ? sum : current` exactly. A row's last vector may reach past
// the diagonal; those elements are never read.
#ifdef GRENVO_EMBEDDER_HAS_AVX2_PATH
void
RelaxThroughSSE2(double *       paths,
                 unsigned int   stride,
                 const double * rowK,
                 unsigned int   n,
                 unsigned int   k,
                 double         neverShorter)
{
  for (unsigned int i = 0; i < n; ++i)
  {
    if (i == k || !(rowK[i] < neverShorter))
    {
      continue;
    }
    const __m128d dik = _mm_set1_pd(rowK[i]);
    double *      row = paths + static_cast<size_t>(i) * stride;
    for (unsigned int j = 0; j <= i; j += 2)
    {
      _mm_storeu_pd(row + j, _mm_min_pd(_mm_add_pd(dik, _mm_loadu_pd(rowK + j)), _mm_loadu_pd(row + j)));
    }
  }
}

__attribute__((target("avx2"))) void
RelaxThroughAVX2(double *       paths,
                 unsigned int   stride,
                 const double * rowK,
                 unsigned int   n,
                 unsigned int   k,
                 double         neverShorter)
{
  for (unsigned int i = 0; i < n; ++i)
  {
    if (i == k || !(rowK[i] < neverShorter))
    {
      continue;
    }
    const __m256d dik = _mm256_set1_pd(rowK[i]);
    double *      row = paths + static_cast<size_t>(i) * stride;
    for (unsigned int j = 0; j <= i; j += 4)
    {
      _mm256_storeu_pd(row + j, _mm256_min_pd(_mm256_add_pd(dik, _mm256_loadu_pd(rowK + j)), _mm256_loadu_pd(row + j)));
    }
  }
}
#else
void
RelaxThroughPlain(double *       paths,
                  unsigned int   stride,
                  const double * rowK,
                  unsigned int   n,
                  unsigned int   k,
                  double         neverShorter)
{
  for (unsigned int i = 0; i < n; ++i)
  {
    if (i == k || !(rowK[i] < neverShorter))
    {
      continue;
    }
    double * row = paths + static_cast<size_t>(i) * stride;
    for (unsigned int j = 0; j <= i; ++j)
    {
      const double sum = rowK[i] + rowK[j];
      row[j] = sum < row[j] ? sum : row[j];
    }
  }
}
#endif

void
RelaxThrough(double *       paths,
             unsigned int   stride,
             const double * rowK,
             unsigned int   n,
             unsigned int   k,
             double         neverShorter)
{
#ifdef GRENVO_EMBEDDER_HAS_AVX2_PATH
  if (ProcessorHasAVX2())
  {
    RelaxThroughAVX2(paths, stride, rowK, n, k, neverShorter);
    return;
  }
  RelaxThroughSSE2(paths, stride, rowK, n, k, neverShorter);
#else
  RelaxThroughPlain(paths, stride, rowK, n, k, neverShorter);
#endif
}

// Two neighbouring columns of the neighbour cut, one to a lane.
using SelectionLanes = double __attribute__((vector_size(2 * sizeof(double))));

// The Keep smallest values of two neighbouring columns (rows `stride` doubles apart from `column`), one column to a
// lane, kept sorted by a branchless insertion (every slot takes min(itself, max(the slot before, x))), which a sort
// or a selection would spend on mispredicted branches; the largest of them goes to atCut. Keep is a constant, so
// that the slots stay in registers.
template <size_t Keep>
void
KeepSmallest(const double * column, unsigned int stride, unsigned int n, double * atCut)
{
  SelectionLanes smallest[Keep];
  for (size_t t = 0; t < Keep; ++t)
  {
    smallest[t] = SelectionLanes{} + std::numeric_limits<double>::infinity();
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    SelectionLanes x;
    std::memcpy(&x, column + static_cast<size_t>(i) * stride, sizeof x);
    for (size_t t = Keep - 1; t > 0; --t)
    {
      const SelectionLanes larger = smallest[t - 1] < x ? x : smallest[t - 1];
      smallest[t] = larger < smallest[t] ? larger : smallest[t];
    }
    smallest[0] = x < smallest[0] ? x : smallest[0];
  }
  std::memcpy(atCut, &smallest[Keep - 1], sizeof(SelectionLanes));
}

using KeepSmallestFunction = void (*)(const double *, unsigned int, unsigned int, double *);

// KeepSmallest for Keep = 1 .. the length of the sequence, by Keep - 1.
template <size_t... Positions>
constexpr std::array<KeepSmallestFunction, sizeof...(Positions)>
KeepSmallestTable(std::index_sequence<Positions...>)
{
  return { { &KeepSmallest<Positions + 1>... } };
}

} // namespace

FastIsomapEmbedder::FastIsomapEmbedder(unsigned int numberOfPoints, int dims)
  : m_N(numberOfPoints)
  , m_dims(CheckedDims(numberOfPoints, dims))
  , m_Geodesic(numberOfPoints, numberOfPoints)
  , m_Centred(static_cast<size_t>(numberOfPoints) * numberOfPoints)
  , m_Centres(numberOfPoints)
  , m_Ycoords(static_cast<unsigned int>(dims), numberOfPoints)
  , m_PaddedStride((numberOfPoints + kSelectionLanes - 1) / kSelectionLanes * kSelectionLanes)
  , m_Padded(static_cast<size_t>(numberOfPoints) * m_PaddedStride)
  , m_Transposed(static_cast<size_t>(numberOfPoints) * numberOfPoints)
  , m_Column(numberOfPoints)
  , m_SortedIndices(numberOfPoints)
  , m_PathStride((numberOfPoints + 3) / 4 * 4)
  , m_Paths(static_cast<size_t>(numberOfPoints) * m_PathStride, 0.0)
  , m_PathRow(m_PathStride, std::numeric_limits<double>::infinity())
  , m_Eigen(numberOfPoints, static_cast<unsigned int>(dims))
  , m_Exact(numberOfPoints, dims)
{
}

const MatrixType &
FastIsomapEmbedder::Embed(const MatrixType & DValM, int K)
{
  assert(K >= 0);
  assert(DValM.rows() == m_N && DValM.cols() == m_N);
  if (m_N == 0)
  {
    return m_Ycoords;
  }
  double smallestDistance = DValM.data_block()[0];
  double largestDistance = smallestDistance;
  for (const double distance : DValM)
  {
    smallestDistance = std::min(smallestDistance, distance);
    largestDistance = std::max(largestDistance, distance);
  }
  const int INF = missingEdgeDistance(largestDistance, m_N);
  std::copy(DValM.begin(), DValM.end(), m_Geodesic.begin());
  CutToNearestNeighbours(DValM, K, INF);
  // Every element is then a distance or INF and only decreases, so when no distance exceeds INF nor is negative, a
  // path through a missing edge (INF + a non-negative term) never beats an element.
  ShortestPaths(smallestDistance >= 0.0 && largestDistance <= INF ? INF : std::numeric_limits<double>::infinity());
  m_Geodesic.fill_diagonal(0);
  m_Connected = EveryPathFound(INF);
  if (!m_Connected)
  {
    // Across the groups every distance is INF, so within the target's group the embedded distances are rounding of
    // that size: they are left exactly as IsomapEmbedder rounds them.
    m_Ycoords = m_Exact.EmbedGeodesic(m_Geodesic);
    return m_Ycoords;
  }
  if (m_dims > 0)
  {
    DoubleCentre();
    // As in run_isomap, the decomposition is used as delivered; it fails only on input outside the limits.
    m_Eigen.Compute(m_Centred.data());
    Coordinates();
  }
  return m_Ycoords;
}

namespace
{

// Two copies of the n x n matrix `in`: its rows padded to `stride` with +infinity, so that neighbouring columns lie
// side by side in lanes; and its columns laid out as rows, so that each column's cut runs over contiguous elements.
void
CopyPaddedAndTransposed(const double * const * in,
                        unsigned int           n,
                        unsigned int           stride,
                        double *               padded,
                        double *               columns)
{
  const double infinity = std::numeric_limits<double>::infinity();
  for (unsigned int i = 0; i < n; ++i)
  {
    std::copy(in[i], in[i] + n, padded + static_cast<size_t>(i) * stride);
    std::fill(padded + static_cast<size_t>(i) * stride + n, padded + static_cast<size_t>(i + 1) * stride, infinity);
    for (unsigned int r = 0; r < n; ++r)
    {
      columns[static_cast<size_t>(r) * n + i] = in[i][r];
    }
  }
}

} // namespace

void
FastIsomapEmbedder::CutToNearestNeighbours(const MatrixType & DValM, int K, double INF)
{
  const size_t keep = static_cast<size_t>(K) + 1;
  if (keep >= m_N)
  {
    return;
  }
  const unsigned int n = m_N;
  const unsigned int stride = m_PaddedStride;
  const double       infinity = std::numeric_limits<double>::infinity();
  double *           padded = m_Padded.data();
  double *           columns = m_Transposed.data();
  CopyPaddedAndTransposed(DValM.data_array(), n, stride, padded, columns);

  constexpr unsigned int lanes = kSelectionLanes;
  static_assert(sizeof(SelectionLanes) == lanes * sizeof(double), "one selection lane per column");
  for (unsigned int first = 0; first < n; first += lanes)
  {
    // The K+1 smallest values of each column (KeepSmallest). The largest of them is the value at sorted position K:
    // every smaller value is kept and every larger one cut, whatever the sort.
    double atCut[lanes];
    std::fill(atCut, atCut + lanes, infinity);
    if (keep <= kMostSelected)
    {
      static constexpr auto keepSmallest = KeepSmallestTable(std::make_index_sequence<kMostSelected>());
      keepSmallest[keep - 1](padded + first, stride, n, atCut);
    }
    else
    {
      // Many neighbours: a plain selection per column.
      for (unsigned int l = 0; l < lanes && first + l < n; ++l)
      {
        const double * column = columns + static_cast<size_t>(first + l) * n;
        std::copy(column, column + n, m_Column.begin());
        std::nth_element(m_Column.begin(), m_Column.begin() + K, m_Column.end());
        atCut[l] = m_Column[K];
      }
    }
    // How many values of each column are not above its cut value: the K+1 kept ones, unless equal values straddle
    // the cut.
    double notAbove[lanes] = {};
    for (unsigned int i = 0; i < n; ++i)
    {
      const double * x = padded + static_cast<size_t>(i) * stride + first;
      for (unsigned int l = 0; l < lanes; ++l)
      {
        notAbove[l] += x[l] > atCut[l] ? 0.0 : 1.0;
      }
    }
    for (unsigned int l = 0; l < lanes && first + l < n; ++l)
    {
      const unsigned int r = first + l;
      const double *     column = columns + static_cast<size_t>(r) * n;
      double *           row = m_Geodesic[r];
      if (notAbove[l] == static_cast<double>(keep))
      {
        const double cut = atCut[l];
        for (unsigned int i = 0; i < n; ++i)
        {
          row[i] = column[i] > cut ? INF : row[i];
        }
        continue;
      }
      // Equal values straddle the cut: which of them stay is what run_isomap's index sort (std::sort of the indices
      // by value) makes of them, so the same sort decides.
      int * indices = m_SortedIndices.data();
      std::iota(indices, indices + n, 0);
      std::sort(indices, indices + n, [column](int a, int b) { return column[a] < column[b]; });
      for (size_t t = keep; t < n; ++t)
      {
        row[indices[t]] = INF;
      }
    }
  }
}

void
FastIsomapEmbedder::ShortestPaths(double neverShorter)
{
  // Floyd-Warshall on the lower triangle, which is all that run_isomap's step reads and writes before it mirrors,
  // in rows of a padded copy (RelaxThrough). With a non-negative diagonal, step k changes neither row k nor column k,
  // so the whole row k of the symmetric matrix (its own lower part, then column k below the diagonal) is gathered
  // once per step, and every element takes the value of run_isomap's whole-matrix step: D(i,k) + D(k,j), added in
  // that order.
  const unsigned int     n = m_N;
  const unsigned int     stride = m_PathStride;
  const double * const * D = m_Geodesic.data_array();
  double *               paths = m_Paths.data();
  // An edge stays when either end point kept it.
  for (unsigned int i = 0; i < n; ++i)
  {
    double * row = paths + static_cast<size_t>(i) * stride;
    for (unsigned int j = 0; j <= i; ++j)
    {
      row[j] = D[j][i] < D[i][j] ? D[j][i] : D[i][j];
    }
  }
  double * rowK = m_PathRow.data();
  for (unsigned int k = 0; k < n; ++k)
  {
    const double * ownRow = paths + static_cast<size_t>(k) * stride;
    for (unsigned int j = 0; j <= k; ++j)
    {
      rowK[j] = ownRow[j];
    }
    for (unsigned int j = k + 1; j < n; ++j)
    {
      rowK[j] = paths[static_cast<size_t>(j) * stride + k];
    }
    RelaxThrough(paths, stride, rowK, n, k, neverShorter);
  }
  double ** G = m_Geodesic.data_array();
  for (unsigned int i = 0; i < n; ++i)
  {
    const double * row = paths + static_cast<size_t>(i) * stride;
    for (unsigned int j = 0; j <= i; ++j)
    {
      G[i][j] = row[j];
      G[j][i] = row[j];
    }
  }
}

bool
FastIsomapEmbedder::EveryPathFound(double INF) const
{
  // A missing edge is INF and every path through one is longer, so an element of INF is a pair without a path.
  const double * geodesic = m_Geodesic.data_block();
  for (size_t e = 0; e < static_cast<size_t>(m_N) * m_N; ++e)
  {
    if (geodesic[e] == INF)
    {
      return false;
    }
  }
  return true;
}

void
FastIsomapEmbedder::DoubleCentre()
{
  // -J G J / 2 for the squared geodesic distances G and the centring matrix J, element by element: G_ij less the
  // means of row i and column j, plus the total mean. G is symmetric, so column means are row means; pairing the
  // two means first keeps the result exactly symmetric, as the eigen-solver expects.
  const unsigned int n = m_N;
  const double *     geodesic = m_Geodesic.data_block();
  double *           centred = m_Centred.data();
  double             total = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    const double * in = geodesic + static_cast<size_t>(i) * n;
    double *       out = centred + static_cast<size_t>(i) * n;
    double         sum = 0.0;
    for (unsigned int j = 0; j < n; ++j)
    {
      out[j] = in[j] * in[j];
      sum += out[j];
    }
    m_Centres[i] = sum / n;
    total += m_Centres[i];
  }
  const double halfTotalMean = 0.5 * (total / n);
  for (unsigned int i = 0; i < n; ++i)
  {
    m_Centres[i] -= halfTotalMean;
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    double *     row = centred + static_cast<size_t>(i) * n;
    const double ci = m_Centres[i];
    for (unsigned int j = 0; j < n; ++j)
    {
      row[j] = -0.5 * (row[j] - (ci + m_Centres[j]));
    }
  }
}

void
FastIsomapEmbedder::Coordinates()
{
  for (int i = 0; i < m_dims; ++i)
  {
    const unsigned int axis = static_cast<unsigned int>(i);
    const double       scale = std::sqrt(std::fabs(m_Eigen.Value(axis)));
    const double *     eigenvector = m_Eigen.Vector(axis);
    double *           row = m_Ycoords[axis];
    for (unsigned int p = 0; p < m_N; ++p)
    {
      row[p] = eigenvector[p] * scale;
    }
  }
}

} // namespace grenvo
