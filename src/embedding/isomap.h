#ifndef isomap_h
#define isomap_h

#include "vnl/vnl_index_sort.h"
#include "vnl/vnl_matrix.h"
#include "vnl/vnl_vector.h"

/** Dense double-precision matrix, row-major, elements addressed (row, column) from 0. */
using MatrixType = vnl_matrix<double>;
/** Dense double-precision vector. */
using VectorType = vnl_vector<double>;

/** a * a. */
template <typename T>
T
square_function(T a)
{
  return a * a;
}

/** The distance that stands for a missing edge of the neighbour graph: N x (largestDistance x 1000), truncated toward
 * zero, formed in 64-bit arithmetic and clamped to the 32-bit signed range (instead of overflowing). */
int
missingEdgeDistance(double largestDistance, unsigned int N);

namespace grenvo
{
/** The embedding in its plain whole-matrix form: the reference that IsomapEmbedder is tested against, bit for bit.
 * Every call builds and returns a new object; no argument is changed. */
namespace reference
{

/** Element-wise minimum of two symmetric matrices, N x N with N the rows of AM. Only the lower triangles (diagonal
 * included) are read; where the values are equal, or BM holds not-a-number, the value of AM is kept. */
template <typename TMatrix>
TMatrix
min2(const TMatrix & AM, const TMatrix & BM);

/** The rows of D laid end to end, row 0 first. */
VectorType
MtoV(MatrixType D);

/** N x M matrix (M the length of v) whose every row is v. */
MatrixType
repmatRow(VectorType v, int N);

/** M x N matrix (M the length of v) whose every column is v. */
MatrixType
repmatColumn(VectorType v, int N);

/** Column sums of M. */
VectorType
SumM(MatrixType M);

/** M x N matrix of Euclidean distances between the columns of AM (d x M) and BM (d x N), by the squared-norm expansion
 * |a|^2 + |b|^2 - 2 a.b without clamping before the square root. With df equal to 1 the leading diagonal is set to 0.
 */
template <typename TMatrix>
TMatrix
L2_distance(const TMatrix & AM, const TMatrix & BM, int df);

/** Sample Pearson correlation of x and the first x.size() elements of y; not-a-number or infinite when a deviation
 * is all zero or x has a single element. */
double
computePearsonCorrelation(VectorType x, VectorType y);

/** Embeds N points, given by their N x N distance matrix DValM, in dims dimensions: K-nearest-neighbour graph,
 * geodesic distances (Floyd-Warshall), classical scaling. Returns a dims x N matrix whose column p holds point p, axis
 * 0 belonging to the largest eigenvalue; writes the residual variance of the first i+1 axes into R(i), i < dims, and
 * leaves any further elements of R alone. The caller keeps the limits: DValM symmetric, finite, non-negative, zero
 * diagonal; K >= 0; 0 <= dims <= N; R has at least dims elements. */
template <typename TMatrix>
TMatrix
run_isomap(TMatrix DValM, int K, int dims, VectorType & R);

// Compiled once, in isomap.cxx, for the one matrix type they are used with.
extern template MatrixType
min2<MatrixType>(const MatrixType &, const MatrixType &);
extern template MatrixType
L2_distance<MatrixType>(const MatrixType &, const MatrixType &, int);
extern template MatrixType
run_isomap<MatrixType>(MatrixType, int, int, VectorType &);

} // namespace reference
} // namespace grenvo

using grenvo::reference::computePearsonCorrelation;
using grenvo::reference::L2_distance;
using grenvo::reference::min2;
using grenvo::reference::MtoV;
using grenvo::reference::repmatColumn;
using grenvo::reference::repmatRow;
using grenvo::reference::run_isomap;
using grenvo::reference::SumM;

/** \class IsomapEmbedder
 * \brief The embedding of run_isomap for repeated calls with one point count and one output dimension.
 *
 * Every work matrix is allocated by the constructor; Embed then runs the same steps in the same floating-point order
 * (the shortest-path update in place, the eigen-decomposition through the same library routine with preallocated
 * storage) and gives coordinates bit-identical to those of run_isomap for the same DValM, K and dims. It computes no
 * residual variances. One embedder serves one thread at a time. */
class IsomapEmbedder
{
public:
  /** Prepares the work storage for numberOfPoints points embedded in dims dimensions (0 <= dims <= numberOfPoints). */
  IsomapEmbedder(unsigned int numberOfPoints, int dims);

  /** Embeds the points of DValM (numberOfPoints x numberOfPoints, read only) with K neighbours (K >= 0). Returns the
   * dims x numberOfPoints coordinates, a reference to storage that the next call overwrites. */
  const MatrixType &
  Embed(const MatrixType & DValM, int K);

  /** The classical scaling alone, of geodesic distances as Embed finds them (numberOfPoints x numberOfPoints, zero
   * diagonal): the coordinates that Embed gives for any DValM and K with these geodesic distances. */
  const MatrixType &
  EmbedGeodesic(const MatrixType & geodesic);

  /** The geodesic distance matrix of the last Embed (missing paths hold missingEdgeDistance exactly). */
  const MatrixType &
  GetGeodesicDistances() const
  {
    return m_Geodesic;
  }

private:
  void
  CutToNearestNeighbours(const MatrixType & DValM, int K, double INF);
  void
  Symmetrise();
  void
  ShortestPaths();
  void
  Scale();
  void
  ClassicalScaling();
  void
  EigenDecomposition();
  void
  Coordinates();

  unsigned int m_N;
  int          m_dims;

  MatrixType m_Geodesic;
  MatrixType m_Squared;
  MatrixType m_NegatedCentring;
  MatrixType m_Centring;
  MatrixType m_Product;
  // Double-centred matrix; the eigen-solver overwrites it.
  MatrixType m_Centred;
  MatrixType m_Ycoords;

  vnl_index_sort<double, int> m_IndexSort;
  VectorType                  m_Column;
  vnl_vector<int>             m_SortedIndices;

  VectorType m_EigenValues;
  // Column-major as the solver writes it: eigenvector j is elements j*N to j*N+N-1.
  VectorType m_EigenVectors;
  VectorType m_EigenWork1;
  VectorType m_EigenWork2;
};

// The templates' definitions, for code that instantiates them for another matrix type.
#if defined(GRENVO_ISOMAP_IMPLEMENTATION) && !defined(ITK_MANUAL_INSTANTIATION)
#include "isomap.hxx"
#endif

#endif
