#ifndef LeadingEigenpairs_h
#define LeadingEigenpairs_h

#include <cstddef>
#include <vector>

namespace grenvo
{

/** \class LeadingEigenpairs
 * \brief The `count` largest eigenvalues (by signed value) of a real symmetric matrix, with unit eigenvectors.
 *
 * Householder reduction to tridiagonal form, then one of two ways on the tridiagonal:
 * - Bisection, for up to 4 eigenpairs: brackets that hold each of the count largest eigenvalues alone, by
 *   multisection of Sturm counts (several points per pass in vector lanes), then each eigenpair by Rayleigh
 *   quotient iteration from its bracket. Taken when those eigenvalues and the next one lie apart (every gap at least
 *   1e-3 of the matrix's norm bound), so that the vectors need no orthogonalisation, and when every answer stays in
 *   its bracket with a residual of rounding size.
 * - QL: otherwise, the implicit QL iteration with shifts on the whole tridiagonal; its plane rotations are recorded
 *   instead of being accumulated into a full matrix, and only the wanted vectors are carried back through them.
 * Either way the vectors go back through the reflections: O(N^3) for the reduction, O(N^2) for the rest.
 *
 * Inside a repeated eigenvalue any orthonormal basis may come out; the sign of each vector is arbitrary. Which way
 * is taken depends on the input alone and the arithmetic is fixed (nothing chosen by processor, no threads), so
 * equal input gives equal bits. All storage is made by the constructor; one object serves one thread at a time. */
class LeadingEigenpairs
{
public:
  /** For matrices of `order` x `order`, the largest `count` (<= order) eigenpairs. The QL iteration gives up on an
   * eigenvalue after maxIterations shifts. */
  LeadingEigenpairs(unsigned int order, unsigned int count, unsigned int maxIterations = 30);

  /** Decomposes `matrix` (order x order, row-major, symmetric in both triangles); the matrix is overwritten. Returns
   * false when an eigenvalue did not converge (as with non-finite input); the results are then unreliable. */
  bool
  Compute(double * matrix);

  /** The i-th largest eigenvalue, i < count. */
  double
  Value(unsigned int i) const
  {
    return m_Values[i];
  }

  /** Its unit eigenvector, `order` elements. */
  const double *
  Vector(unsigned int i) const
  {
    return m_Vectors.data() + static_cast<size_t>(i) * m_Order;
  }

  unsigned int
  GetOrder() const
  {
    return m_Order;
  }

  unsigned int
  GetCount() const
  {
    return m_Count;
  }

  enum class Method
  {
    Bisection,
    QL
  };

  /** The way the last Compute took. */
  Method
  GetLastMethod() const
  {
    return m_LastMethod;
  }

private:
  struct Rotation
  {
    unsigned int plane;
    double       c;
    double       s;
  };

  // Points per multisection pass, in vector lanes.
  static constexpr unsigned int kLanes = 8;

  void
  Tridiagonalise(double * matrix);
  bool
  BisectAndRefine();
  bool
  BoundSpectrum(double & lowest, double & highest);
  bool
  SameBracket(unsigned int j) const;
  // The number of groups of equal brackets still to narrow, or -1 when bisection should give way to QL.
  int
  MarkActiveBrackets(unsigned int brackets, bool * active) const;
  void
  SplitActiveBrackets(unsigned int brackets, const bool * active, unsigned int groups);
  bool
  RefineByRayleighQuotients();
  void
  SturmCounts(const double * points, double * below) const;
  void
  FactorShifted(double shift);
  void
  SolveShifted(double * y) const;
  bool
  RayleighQuotientIteration(double lower, double upper, double & value, double * y);
  bool
  IterateQL();
  void
  SelectLargest();
  void
  RotateBack();
  void
  ReflectBack();

  unsigned int m_Order;
  unsigned int m_Count;
  unsigned int m_MaxIterations;
  Method       m_LastMethod = Method::QL;

  // The tridiagonal: diagonal, and the element coupling i and i+1 (the last one 0 as the iteration expects).
  std::vector<double> m_Diagonal;
  std::vector<double> m_OffDiagonal;
  // Reflection k is I - tau_k v_k v_k^T on elements k+1 to order-1; v_k is stored from its first element (1).
  std::vector<double> m_Reflectors;
  std::vector<double> m_Taus;
  std::vector<double> m_P;
  // Bisection: squared off-diagonal, a bound on the norm, the pivot floor of the Sturm counts, the brackets of the
  // wanted eigenvalues, and the LU factors of T - lambda I (partial pivoting: diagonal, two superdiagonals,
  // multipliers, row exchanges).
  std::vector<double>   m_SquaredOffDiagonal;
  double                m_Norm = 0.0;
  double                m_PivotFloor = 0.0;
  std::vector<double>   m_Lower;
  std::vector<double>   m_Upper;
  std::vector<double>   m_BelowLower;
  std::vector<double>   m_BelowUpper;
  std::vector<double>   m_U0;
  std::vector<double>   m_U1;
  std::vector<double>   m_U2;
  std::vector<double>   m_Multipliers;
  std::vector<char>     m_Exchanged;
  std::vector<Rotation> m_Rotations;
  // Positions of the tridiagonal eigenvalues, largest first.
  std::vector<unsigned int> m_Ranking;
  std::vector<double>       m_Values;
  std::vector<double>       m_Vectors;
};

} // namespace grenvo

#endif
