#define GRENVO_ISOMAP_IMPLEMENTATION
#include "isomap.h"

#include "vnl/algo/vnl_netlib.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

namespace grenvo
{
namespace reference
{

template MatrixType
min2<MatrixType>(const MatrixType &, const MatrixType &);
template MatrixType
L2_distance<MatrixType>(const MatrixType &, const MatrixType &, int);
template MatrixType
run_isomap<MatrixType>(MatrixType, int, int, VectorType &);

VectorType
MtoV(MatrixType D)
{
  return VectorType(D.data_block(), D.rows() * D.cols());
}

MatrixType
repmatRow(VectorType v, int N)
{
  const unsigned int M = v.size();
  MatrixType         result(static_cast<unsigned int>(N), M);
  for (unsigned int i = 0; i < static_cast<unsigned int>(N); ++i)
  {
    result.set_row(i, v);
  }
  return result;
}

MatrixType
repmatColumn(VectorType v, int N)
{
  const unsigned int M = v.size();
  MatrixType         result(M, static_cast<unsigned int>(N));
  for (unsigned int i = 0; i < static_cast<unsigned int>(N); ++i)
  {
    result.set_column(i, v);
  }
  return result;
}

VectorType
SumM(MatrixType M)
{
  VectorType result(M.cols());
  for (unsigned int j = 0; j < M.cols(); ++j)
  {
    result(j) = M.get_column(j).sum();
  }
  return result;
}

double
computePearsonCorrelation(VectorType x, VectorType y)
{
  const unsigned int n = x.size();

  double sumX = 0.0;
  double sumY = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    sumX += x[i];
    sumY += y[i];
  }
  const double mx = sumX / n;
  const double my = sumY / n;

  double ssX = 0.0;
  double ssY = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    ssX += (x[i] - mx) * (x[i] - mx);
    ssY += (y[i] - my) * (y[i] - my);
  }
  const double sx = std::sqrt(ssX / (n - 1));
  const double sy = std::sqrt(ssY / (n - 1));

  double sxy = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    sxy += (x[i] - mx) * (y[i] - my);
  }
  return sxy / ((n - 1) * sx * sy);
}

} // namespace reference
} // namespace grenvo

int
missingEdgeDistance(double largestDistance, unsigned int N)
{
  constexpr std::int64_t upper = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t lower = std::numeric_limits<std::int32_t>::min();

  const double product = N * (largestDistance * 1000.0);
  // Compared in double first: converting a value beyond the 64-bit range (or not-a-number) is undefined.
  if (!(product < static_cast<double>(upper) + 1.0))
  {
    return static_cast<int>(upper);
  }
  if (product < static_cast<double>(lower))
  {
    return static_cast<int>(lower);
  }
  const std::int64_t truncated = static_cast<std::int64_t>(product);
  return static_cast<int>(std::min(std::max(truncated, lower), upper));
}

IsomapEmbedder::IsomapEmbedder(unsigned int numberOfPoints, int dims)
  : m_N(numberOfPoints)
  , m_dims(dims)
  , m_Geodesic(numberOfPoints, numberOfPoints)
  , m_Squared(numberOfPoints, numberOfPoints)
  , m_NegatedCentring(numberOfPoints, numberOfPoints)
  , m_Centring(numberOfPoints, numberOfPoints)
  , m_Product(numberOfPoints, numberOfPoints)
  , m_Centred(numberOfPoints, numberOfPoints)
  , m_Ycoords(static_cast<unsigned int>(dims), numberOfPoints)
  , m_Column(numberOfPoints)
  , m_SortedIndices(numberOfPoints)
  , m_EigenValues(numberOfPoints)
  , m_EigenVectors(static_cast<std::size_t>(numberOfPoints) * numberOfPoints)
  , m_EigenWork1(numberOfPoints)
  , m_EigenWork2(numberOfPoints)
{
  assert(dims >= 0 && static_cast<unsigned int>(dims) <= numberOfPoints);
  // The same centring matrix as run_isomap builds, and its negation, fixed for a given N.
  m_Centring.fill(-1.0 / m_N);
  m_Centring.fill_diagonal(1.0 - 1.0 / m_N);
  m_NegatedCentring = -m_Centring;
}

const MatrixType &
IsomapEmbedder::Embed(const MatrixType & DValM, int K)
{
  assert(K >= 0);
  assert(DValM.rows() == m_N && DValM.cols() == m_N);
  if (m_N == 0)
  {
    return m_Ycoords;
  }
  const int INF = missingEdgeDistance(DValM.max_value(), m_N);
  std::copy(DValM.begin(), DValM.end(), m_Geodesic.begin());
  CutToNearestNeighbours(DValM, K, INF);
  Symmetrise();
  ShortestPaths();
  m_Geodesic.fill_diagonal(0);
  Scale();
  return m_Ycoords;
}

const MatrixType &
IsomapEmbedder::EmbedGeodesic(const MatrixType & geodesic)
{
  assert(geodesic.rows() == m_N && geodesic.cols() == m_N);
  std::copy(geodesic.begin(), geodesic.end(), m_Geodesic.begin());
  Scale();
  return m_Ycoords;
}

void
IsomapEmbedder::Scale()
{
  if (m_N == 0)
  {
    return;
  }
  ClassicalScaling();
  EigenDecomposition();
  Coordinates();
}

void
IsomapEmbedder::CutToNearestNeighbours(const MatrixType & DValM, int K, double INF)
{
  // Sorted from the caller's untouched matrix, column by column, through the same index sort that run_isomap's
  // matrix sort uses, so that ties fall the same way.
  for (unsigned int r = 0; r < m_N; ++r)
  {
    for (unsigned int i = 0; i < m_N; ++i)
    {
      m_Column[i] = DValM(i, r);
    }
    m_IndexSort.vector_sort(m_Column, m_SortedIndices);
    for (std::size_t t = static_cast<std::size_t>(K) + 1; t < m_N; ++t)
    {
      m_Geodesic(r, static_cast<unsigned int>(m_SortedIndices[t])) = INF;
    }
  }
}

void
IsomapEmbedder::Symmetrise()
{
  // Each unordered pair is visited once, so reading the mirror element in place sees the value before the step.
  for (unsigned int i = 0; i < m_N; ++i)
  {
    for (unsigned int j = 0; j <= i; ++j)
    {
      double m = m_Geodesic(i, j);
      if (m_Geodesic(j, i) < m)
      {
        m = m_Geodesic(j, i);
      }
      m_Geodesic(i, j) = m;
      m_Geodesic(j, i) = m;
    }
  }
}

void
IsomapEmbedder::ShortestPaths()
{
  // In place: with a non-negative diagonal, row k and column k do not change during step k.
  double ** D = m_Geodesic.data_array();
  for (unsigned int k = 0; k < m_N; ++k)
  {
    const double * rowK = D[k];
    for (unsigned int i = 0; i < m_N; ++i)
    {
      double *     rowI = D[i];
      const double dik = rowI[k];
      for (unsigned int j = 0; j <= i; ++j)
      {
        const double s = dik + rowK[j];
        if (s < rowI[j])
        {
          rowI[j] = s;
          D[j][i] = s;
        }
      }
    }
  }
}

void
IsomapEmbedder::ClassicalScaling()
{
  const unsigned int n = m_N;
  const double *     geodesic = m_Geodesic.data_block();
  double *           squared = m_Squared.data_block();
  for (std::size_t e = 0; e < static_cast<std::size_t>(n) * n; ++e)
  {
    squared[e] = square_function(geodesic[e]);
  }

  // Every element accumulates its products in the order of the library's matrix product (from 0, over j
  // upwards), so that every sum rounds the same way; running over a whole row of the result at a time lets the
  // compiler use vector lanes across its elements.
  const auto multiply = [n](const MatrixType & lhs, const MatrixType & rhs, MatrixType & out)
  {
    const double * const * a = lhs.data_array();
    const double * const * b = rhs.data_array();
    double * const *       c = out.data_array();
    for (unsigned int i = 0; i < n; ++i)
    {
      double * const ci = c[i];
      for (unsigned int k = 0; k < n; ++k)
      {
        ci[k] = 0.0;
      }
      for (unsigned int j = 0; j < n; ++j)
      {
        const double   aij = a[i][j];
        const double * bj = b[j];
        for (unsigned int k = 0; k < n; ++k)
        {
          ci[k] += double(aij * bj[k]);
        }
      }
    }
  };
  multiply(m_NegatedCentring, m_Squared, m_Product);
  multiply(m_Product, m_Centring, m_Centred);

  double * centred = m_Centred.data_block();
  for (std::size_t e = 0; e < static_cast<std::size_t>(n) * n; ++e)
  {
    centred[e] = centred[e] / 2.0;
  }
}

void
IsomapEmbedder::EigenDecomposition()
{
  // The routine behind vnl_symmetric_eigensystem, called with the same arguments but with storage kept between
  // calls. The input is overwritten, as is the library's own copy of it.
  const long n = m_N;
  const long wantEigenvectors = 1;
  long       ierr = 0;
  v3p_netlib_rs_(&n,
                 &n,
                 m_Centred.data_block(),
                 m_EigenValues.data_block(),
                 &wantEigenvectors,
                 m_EigenVectors.data_block(),
                 m_EigenWork1.data_block(),
                 m_EigenWork2.data_block(),
                 &ierr);
  // Like run_isomap, the result is used as delivered.
  (void)ierr;
}

void
IsomapEmbedder::Coordinates()
{
  for (int i = 0; i < m_dims; ++i)
  {
    const unsigned int j = m_N - 1 - static_cast<unsigned int>(i);
    const double       scale = std::sqrt(std::fabs(m_EigenValues[j]));
    const double *     eigenvector = m_EigenVectors.data_block() + static_cast<std::size_t>(j) * m_N;
    double *           row = m_Ycoords[static_cast<unsigned int>(i)];
    for (unsigned int p = 0; p < m_N; ++p)
    {
      row[p] = eigenvector[p] * scale;
    }
  }
}
