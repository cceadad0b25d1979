#ifndef FastIsomapEmbedder_h
#define FastIsomapEmbedder_h

#include "LeadingEigenpairs.h"
#include "isomap.h"

#include <vector>

namespace grenvo
{

/** \class FastIsomapEmbedder
 * \brief The Isomap embedding of run_isomap for repeated calls with one point count and one output dimension,
 * computing only what the coordinates need.
 *
 * The neighbour graph and the geodesic distances are those of run_isomap, bit for bit: the K cut keeps the same
 * neighbours (found without a sort; ties at the cut fall as in run_isomap's column sort) and the shortest-path
 * recurrence runs in the same order with the same sums, only on the lower triangle and in vector lanes. The
 * classical scaling then differs in rounding: the double centring is formed from row and total means in O(N^2)
 * instead of two matrix products, and only the `dims` leading eigenpairs are computed (LeadingEigenpairs).
 *
 * Tolerance, against run_isomap for the same DValM, K and dims: every embedded distance to the last point (the
 * target) agrees within 1e-9 of the largest of them wherever the kept axes are separated from the rest (dims equal to
 * N, or the dims-th largest eigenvalue of the double-centred matrix above the (dims+1)-th by at least 1e-6 of its
 * largest eigenvalue magnitude) and at most one kept eigenvalue is below that 1e-6 in magnitude. (An eigenvalue that
 * is 0 but for rounding gives its axis the square root of the rounding as scale; the centring's own, whose
 * eigenvector is constant, moves every point alike, but two such axes blur the distances in either routine.) Inside
 * a repeated eigenvalue the axes may be rotated and each may change sign, which leaves the distances as they are.
 * The eigenvalues themselves agree within 1e-12 of the largest magnitude in every case.
 *
 * Where the neighbour graph falls apart, distances across groups are INF and the embedded distances inside the
 * target's group are rounding of that size (when the kept axes leave the group in one place, they are rounding
 * alone, and so are the weights drawn from them). Such graphs are embedded by IsomapEmbedder, so that their
 * coordinates are those of run_isomap bit for bit.
 *
 * No residual variances. All storage is made by the constructor; one embedder serves one thread at a time. */
class FastIsomapEmbedder
{
public:
  /** Prepares the work storage for numberOfPoints points embedded in dims dimensions (0 <= dims <= numberOfPoints). */
  FastIsomapEmbedder(unsigned int numberOfPoints, int dims);

  /** Embeds the points of DValM (numberOfPoints x numberOfPoints, read only; symmetric, finite, non-negative, zero
   * diagonal) with K neighbours (K >= 0). Returns the dims x numberOfPoints coordinates, axis 0 from the largest
   * eigenvalue, a reference to storage that the next call overwrites. */
  const MatrixType &
  Embed(const MatrixType & DValM, int K);

  /** The geodesic distance matrix of the last Embed (missing paths hold missingEdgeDistance exactly). */
  const MatrixType &
  GetGeodesicDistances() const
  {
    return m_Geodesic;
  }

  /** Whether every pair of points had a path in the neighbour graph of the last Embed, which was then embedded
   * through the leading eigenpairs alone. */
  bool
  GetLastGraphConnected() const
  {
    return m_Connected;
  }

  /** The i-th largest eigenvalue of the double-centred matrix in the last Embed, i < dims, when its graph was
   * connected. */
  double
  GetEigenvalue(unsigned int i) const
  {
    return m_Eigen.Value(i);
  }

  /** The way the eigenpairs of the last Embed were found. */
  LeadingEigenpairs::Method
  GetEigenMethod() const
  {
    return m_Eigen.GetLastMethod();
  }

  unsigned int
  GetNumberOfPoints() const
  {
    return m_N;
  }

  int
  Getdims() const
  {
    return m_dims;
  }

private:
  // Columns side by side in the neighbour selection, and the most neighbours it keeps by insertion (a plain
  // selection beyond).
  static constexpr unsigned int kSelectionLanes = 2;
  static constexpr size_t       kMostSelected = 16;

  void
  CutToNearestNeighbours(const MatrixType & DValM, int K, double INF);
  // Rows whose element in column k is at least neverShorter are left out of step k: they cannot change.
  void
  ShortestPaths(double neverShorter);
  bool
  EveryPathFound(double INF) const;
  void
  DoubleCentre();
  void
  Coordinates();

  unsigned int m_N;
  int          m_dims;

  MatrixType          m_Geodesic;
  std::vector<double> m_Centred;
  std::vector<double> m_Centres;
  MatrixType          m_Ycoords;

  // The neighbour cut: the rows padded to whole lanes, the columns as rows, one column, the index sort for ties.
  unsigned int        m_PaddedStride;
  std::vector<double> m_Padded;
  std::vector<double> m_Transposed;
  std::vector<double> m_Column;
  std::vector<int>    m_SortedIndices;
  // The shortest paths: their lower triangle, rows padded to whole pairs, and the row of the current step.
  unsigned int        m_PathStride;
  std::vector<double> m_Paths;
  std::vector<double> m_PathRow;

  LeadingEigenpairs m_Eigen;
  IsomapEmbedder    m_Exact;
  bool              m_Connected = true;
};

} // namespace grenvo

#endif
