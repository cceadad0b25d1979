#include "FastIsomapEmbedder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

namespace grenvo
{
namespace
{

// One row of a shortest-path step: row[j] <- min(row[j], dik + through[j]). The rows never overlap (the step skips
// row k itself, which it would not change), so the loop runs in vector lanes; a minimum and a sum round the same in
// every lane width.
inline void
RelaxRow(double * __restrict row, const double * __restrict through, double dik, unsigned int n)
{
  for (unsigned int j = 0; j < n; ++j)
  {
    const double s = dik + through[j];
    row[j] = s < row[j] ? s : row[j];
  }
}

} // namespace

FastIsomapEmbedder::FastIsomapEmbedder(unsigned int numberOfPoints, int dims)
  : m_N(numberOfPoints)
  , m_dims(dims)
  , m_Geodesic(numberOfPoints, numberOfPoints)
  , m_Centred(static_cast<size_t>(numberOfPoints) * numberOfPoints)
  , m_Centres(numberOfPoints)
  , m_Ycoords(static_cast<unsigned int>(dims), numberOfPoints)
  , m_Column(numberOfPoints)
  , m_SortedIndices(numberOfPoints)
  , m_Eigen(numberOfPoints, static_cast<unsigned int>(dims))
{
  assert(dims >= 0 && static_cast<unsigned int>(dims) <= numberOfPoints);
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
  if (m_dims > 0)
  {
    DoubleCentre();
    // As in run_isomap, the decomposition is used as delivered; it fails only on input outside the limits.
    m_Eigen.Compute(m_Centred.data());
    Coordinates();
  }
  return m_Ycoords;
}

void
FastIsomapEmbedder::CutToNearestNeighbours(const MatrixType & DValM, int K, double INF)
{
  const size_t keep = static_cast<size_t>(K) + 1;
  if (keep >= m_N)
  {
    return;
  }
  const double * const * in = DValM.data_array();
  // Columns kSelectionLanes at a time, one to a lane: the K+1 smallest values of each, kept sorted by a branchless
  // insertion (every slot takes min(itself, max(the slot before, x))), which a sort or a selection would spend on
  // mispredicted branches. The largest of them is the value at sorted position K: every smaller value is kept and
  // every larger one cut, whatever the sort.
  constexpr unsigned int lanes = kSelectionLanes;
  const double           infinity = std::numeric_limits<double>::infinity();
  for (unsigned int first = 0; first < m_N; first += lanes)
  {
    const unsigned int used = std::min(lanes, m_N - first);
    double             atCut[lanes];
    if (keep <= kMostSelected)
    {
      double smallest[kMostSelected][lanes];
      for (size_t t = 0; t < keep; ++t)
      {
        std::fill(smallest[t], smallest[t] + lanes, infinity);
      }
      for (unsigned int i = 0; i < m_N; ++i)
      {
        double x[lanes];
        for (unsigned int l = 0; l < lanes; ++l)
        {
          x[l] = l < used ? in[i][first + l] : infinity;
        }
        for (size_t t = keep - 1; t > 0; --t)
        {
          for (unsigned int l = 0; l < lanes; ++l)
          {
            smallest[t][l] = std::min(smallest[t][l], std::max(smallest[t - 1][l], x[l]));
          }
        }
        for (unsigned int l = 0; l < lanes; ++l)
        {
          smallest[0][l] = std::min(smallest[0][l], x[l]);
        }
      }
      std::copy(smallest[keep - 1], smallest[keep - 1] + lanes, atCut);
    }
    else
    {
      // Many neighbours: the plain selection per column.
      for (unsigned int l = 0; l < used; ++l)
      {
        for (unsigned int i = 0; i < m_N; ++i)
        {
          m_Column[i] = in[i][first + l];
        }
        std::nth_element(m_Column.begin(), m_Column.begin() + K, m_Column.end());
        atCut[l] = m_Column[K];
      }
    }
    // Rows of the block's columns, in lanes again: how many values of each column are not above its cut value.
    double notAbove[lanes] = {};
    for (unsigned int i = 0; i < m_N; ++i)
    {
      for (unsigned int l = 0; l < lanes; ++l)
      {
        notAbove[l] += l < used && !(in[i][first + l] > atCut[l]) ? 1.0 : 0.0;
      }
    }
    for (unsigned int l = 0; l < used; ++l)
    {
      const unsigned int r = first + l;
      double *           row = m_Geodesic[r];
      if (notAbove[l] == static_cast<double>(keep))
      {
        const double cut = atCut[l];
        for (unsigned int i = 0; i < m_N; ++i)
        {
          row[i] = in[i][r] > cut ? INF : row[i];
        }
        continue;
      }
      // Equal values straddle the cut: which of them stay is what run_isomap's index sort (std::sort of the indices
      // by value) makes of them, so the same sort decides.
      double * column = m_Column.data();
      for (unsigned int i = 0; i < m_N; ++i)
      {
        column[i] = in[i][r];
      }
      int * indices = m_SortedIndices.data();
      std::iota(indices, indices + m_N, 0);
      std::sort(indices, indices + m_N, [column](int a, int b) { return column[a] < column[b]; });
      for (size_t t = keep; t < m_N; ++t)
      {
        row[indices[t]] = INF;
      }
    }
  }
}

void
FastIsomapEmbedder::ShortestPaths(double neverShorter)
{
  double ** D = m_Geodesic.data_array();
  // An edge stays when either end point kept it.
  for (unsigned int i = 0; i < m_N; ++i)
  {
    for (unsigned int j = 0; j < i; ++j)
    {
      const double m = D[j][i] < D[i][j] ? D[j][i] : D[i][j];
      D[i][j] = m;
      D[j][i] = m;
    }
  }
  // Floyd-Warshall in place over whole rows. With a non-negative diagonal, step k changes neither row k nor
  // column k, and the matrix stays exactly symmetric (each sum of a pair is the sum of its mirror, added the other
  // way round), so every element takes the value of run_isomap's whole-matrix step.
  for (unsigned int k = 0; k < m_N; ++k)
  {
    const double * rowK = D[k];
    for (unsigned int i = 0; i < m_N; ++i)
    {
      if (i != k && D[i][k] < neverShorter)
      {
        RelaxRow(D[i], rowK, D[i][k], m_N);
      }
    }
  }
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
