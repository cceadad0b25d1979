#ifndef isomap_hxx
#define isomap_hxx

#include "isomap.h"

#include "vnl/algo/vnl_symmetric_eigensystem.h"

#include <cassert>
#include <cmath>

namespace grenvo
{
namespace reference
{

template <typename TMatrix>
TMatrix
min2(const TMatrix & AM, const TMatrix & BM)
{
  const unsigned int N = AM.rows();
  TMatrix            result(N, N);
  for (unsigned int i = 0; i < N; ++i)
  {
    for (unsigned int j = 0; j <= i; ++j)
    {
      auto m = AM(i, j);
      if (BM(i, j) < m)
      {
        m = BM(i, j);
      }
      result(i, j) = m;
      result(j, i) = m;
    }
  }
  return result;
}

template <typename TMatrix>
TMatrix
L2_distance(const TMatrix & AM, const TMatrix & BM, int df)
{
  using ValueType = typename TMatrix::element_type;

  const VectorType aa = SumM(AM.apply(square_function<ValueType>));
  const VectorType bb = SumM(BM.apply(square_function<ValueType>));
  const TMatrix    P = repmatColumn(aa, BM.cols());
  const TMatrix    Q = repmatRow(bb, AM.cols());
  const TMatrix    G = (AM.transpose() * ValueType(2)) * BM;

  TMatrix E = (P + Q) - G;
  // No clamping at 0: a square that rounds below 0 gives not-a-number, as the arithmetic says.
  for (auto & e : E)
  {
    e = std::sqrt(e);
  }
  if (df == 1)
  {
    E.fill_diagonal(ValueType(0));
  }
  return E;
}

template <typename TMatrix>
TMatrix
run_isomap(TMatrix DValM, int K, int dims, VectorType & R)
{
  using IndexMatrixType = vnl_matrix<int>;
  using IndexSortType = vnl_index_sort<double, int>;

  // 1.
  const unsigned int N = DValM.rows();
  assert(K >= 0);
  assert(dims >= 0 && static_cast<unsigned int>(dims) <= N);
  TMatrix Ycoords(static_cast<unsigned int>(dims), N);

  // 2. Taken before any element changes.
  const int INF = missingEdgeDistance(DValM.max_value(), N);

  // 3. Neighbour graph: every row keeps the K+1 smallest entries of its column's original sort order.
  IndexMatrixType sortedIndicesM;
  TMatrix         sortedValM;
  IndexSortType   indexSort;
  indexSort.matrix_sort(IndexSortType::ByColumn, DValM, sortedValM, sortedIndicesM);
  for (unsigned int r = 0; r < N; ++r)
  {
    for (std::size_t t = static_cast<std::size_t>(K) + 1; t < N; ++t)
    {
      const unsigned int j = static_cast<unsigned int>(sortedIndicesM(static_cast<unsigned int>(t), r));
      DValM(r, j) = INF;
    }
  }

  // 4. An edge stays when either end point kept it.
  DValM = min2(DValM, DValM.transpose());

  // 5. Floyd-Warshall, one whole-matrix step per intermediate point.
  for (unsigned int k = 0; k < N; ++k)
  {
    const TMatrix S = repmatColumn(DValM.get_column(k), N) + repmatRow(DValM.get_row(k), N);
    DValM = min2(DValM, S);
  }

  // 6.
  DValM.fill_diagonal(0);

  // 7. Classical scaling: -J D^2 J / 2 with the centring matrix J.
  const TMatrix DValM2 = DValM.apply(square_function<typename TMatrix::element_type>);
  TMatrix       tM(N, N);
  tM.fill(-1.0 / N);
  tM.fill_diagonal(1.0 - 1.0 / N);
  tM = ((-tM) * DValM2 * tM) / 2.0;

  // 8. Eigenvalues ascending, unit eigenvectors as columns.
  const vnl_symmetric_eigensystem<double> eig(tM);
  const auto &                            val = eig.D;
  const auto &                            vec = eig.V;

  // 9. Axis i from the (i+1)-th largest eigenvalue.
  for (int i = 0; i < dims; ++i)
  {
    const unsigned int j = N - 1 - static_cast<unsigned int>(i);
    Ycoords.set_row(static_cast<unsigned int>(i), vec.get_column(j) * std::sqrt(std::fabs(val(j, j))));
  }

  // 10. Residual variance of the first i+1 axes against the (unsquared) geodesic distances.
  for (int i = 0; i < dims; ++i)
  {
    const TMatrix Yc = Ycoords.extract(static_cast<unsigned int>(i) + 1, N);
    const TMatrix DY = L2_distance(Yc, Yc, 0);
    const double  r = computePearsonCorrelation(MtoV(DY), MtoV(DValM));
    R(static_cast<unsigned int>(i)) = 1 - r * r;
  }

  // 11.
  return Ycoords;
}

} // namespace reference
} // namespace grenvo

#endif
