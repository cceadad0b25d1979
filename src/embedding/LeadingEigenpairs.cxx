#include "LeadingEigenpairs.h"

#include "SearchKernel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

namespace grenvo
{
namespace
{

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Bisection costs passes per eigenvalue, QL the same whatever the count: beyond a few eigenvalues QL is cheaper.
constexpr unsigned int kMostByBisection = 4;
// Eigenvalues at least this far apart (relative to the norm bound) get their vectors by inverse iteration alone.
constexpr double kBisectionGap = 1e-3;

// sqrt(a^2 + b^2) without the library's care where the squares can neither overflow nor underflow, which is always
// the case for the distances of the embedding; the careful form only outside that range.
inline double
Hypot(double a, double b)
{
  const double sum = a * a + b * b;
  if (sum > 1e-290 && sum < 1e290)
  {
    return std::sqrt(sum);
  }
  return std::hypot(a, b);
}

// Sum of the squares of x[1..m-1] and the 2-norm of x[0..m-1], scaled where the squares would leave the range.
inline void
ReflectorNorms(const double * x, unsigned int m, double & tailSquares, double & norm)
{
  double largest = 0.0;
  for (unsigned int i = 0; i < m; ++i)
  {
    largest = std::max(largest, std::fabs(x[i]));
  }
  const double scale = (largest > 1e-140 && largest < 1e140) ? 1.0 : largest;
  if (!(scale > 0.0) || !std::isfinite(scale))
  {
    tailSquares = largest == 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    norm = tailSquares;
    return;
  }
  double tail = 0.0;
  for (unsigned int i = 1; i < m; ++i)
  {
    const double xi = x[i] / scale;
    tail += xi * xi;
  }
  const double head = x[0] / scale;
  tailSquares = tail;
  norm = scale * std::sqrt(head * head + tail);
}

// The trailing block A <- H A H = A - v w^T - w v^T with w = p - (tau/2)(p.v) v and p = tau A v, for the m x m block
// whose rows lie n doubles apart. Both triangles are updated with the same two products, so the block stays exactly
// symmetric and its rows serve as columns. The loops over elements are independent, so they take whatever vector
// width the processor has without changing a bit; the product p.v is summed in element order.
__attribute__((always_inline)) inline void
UpdateTrailingBlockBody(double * block, unsigned int n, unsigned int m, const double * v, double tau, double * p)
{
  // Four rows at a time, so that p is read and written a quarter as often.
  std::fill(p, p + m, 0.0);
  unsigned int r = 0;
  for (; r + 4 <= m; r += 4)
  {
    const double   tv0 = tau * v[r];
    const double   tv1 = tau * v[r + 1];
    const double   tv2 = tau * v[r + 2];
    const double   tv3 = tau * v[r + 3];
    const double * row0 = block + static_cast<size_t>(r) * n;
    const double * row1 = row0 + n;
    const double * row2 = row1 + n;
    const double * row3 = row2 + n;
    for (unsigned int i = 0; i < m; ++i)
    {
      p[i] += (row0[i] * tv0 + row1[i] * tv1) + (row2[i] * tv2 + row3[i] * tv3);
    }
  }
  for (; r < m; ++r)
  {
    const double   tv = tau * v[r];
    const double * row = block + static_cast<size_t>(r) * n;
    for (unsigned int i = 0; i < m; ++i)
    {
      p[i] += row[i] * tv;
    }
  }
  double pv = 0.0;
  for (unsigned int i = 0; i < m; ++i)
  {
    pv += p[i] * v[i];
  }
  const double half = 0.5 * tau * pv;
  for (unsigned int i = 0; i < m; ++i)
  {
    p[i] -= half * v[i];
  }
  for (unsigned int i = 0; i < m; ++i)
  {
    double *     row = block + static_cast<size_t>(i) * n;
    const double vi = v[i];
    const double wi = p[i];
    for (unsigned int j = 0; j < m; ++j)
    {
      row[j] -= vi * p[j] + wi * v[j];
    }
  }
}

void
UpdateTrailingBlockPlain(double * block, unsigned int n, unsigned int m, const double * v, double tau, double * p)
{
  UpdateTrailingBlockBody(block, n, m, v, tau, p);
}

#if defined(__x86_64__) || defined(_M_X64)
__attribute__((target("avx2"))) void
UpdateTrailingBlockAVX2(double * block, unsigned int n, unsigned int m, const double * v, double tau, double * p)
{
  UpdateTrailingBlockBody(block, n, m, v, tau, p);
}
#endif

void
UpdateTrailingBlock(double * block, unsigned int n, unsigned int m, const double * v, double tau, double * p)
{
#if defined(__x86_64__) || defined(_M_X64)
  if (ProcessorHasAVX2())
  {
    UpdateTrailingBlockAVX2(block, n, m, v, tau, p);
    return;
  }
#endif
  UpdateTrailingBlockPlain(block, n, m, v, tau, p);
}

// Scales y to unit length; false when it has no finite, non-zero length.
inline bool
Normalise(double * y, unsigned int n)
{
  double largest = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    largest = std::max(largest, std::fabs(y[i]));
  }
  if (!(largest > 0.0) || !std::isfinite(largest))
  {
    return false;
  }
  double squares = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    y[i] /= largest;
    squares += y[i] * y[i];
  }
  const double scale = 1.0 / std::sqrt(squares);
  for (unsigned int i = 0; i < n; ++i)
  {
    y[i] *= scale;
  }
  return true;
}

} // namespace

LeadingEigenpairs::LeadingEigenpairs(unsigned int order, unsigned int count, unsigned int maxIterations)
  : m_Order(order)
  , m_Count(count)
  , m_MaxIterations(maxIterations)
  , m_Diagonal(order)
  , m_OffDiagonal(order)
  , m_Reflectors(static_cast<size_t>(order) * order)
  , m_Taus(order)
  , m_P(order)
  , m_SquaredOffDiagonal(order)
  , m_Lower(count + 1)
  , m_Upper(count + 1)
  , m_BelowLower(count + 1)
  , m_BelowUpper(count + 1)
  , m_U0(order)
  , m_U1(order)
  , m_U2(order)
  , m_Multipliers(order)
  , m_Exchanged(order)
  , m_Ranking(order)
  , m_Values(count)
  , m_Vectors(static_cast<size_t>(count) * order)
{
  assert(count <= order);
  // Usually fewer than two shifts per eigenvalue, each with at most `order` rotations.
  m_Rotations.reserve(2 * static_cast<size_t>(order) * order + 16);
}

bool
LeadingEigenpairs::Compute(double * matrix)
{
  if (m_Order == 0 || m_Count == 0)
  {
    return true;
  }
  Tridiagonalise(matrix);
  if (m_Count <= kMostByBisection && m_Order >= 3 && BisectAndRefine())
  {
    m_LastMethod = Method::Bisection;
    ReflectBack();
    return true;
  }
  m_LastMethod = Method::QL;
  const bool converged = IterateQL();
  SelectLargest();
  RotateBack();
  ReflectBack();
  return converged;
}

void
LeadingEigenpairs::Tridiagonalise(double * a)
{
  const unsigned int n = m_Order;
  double *           p = m_P.data();
  for (unsigned int k = 0; k + 2 < n; ++k)
  {
    m_Diagonal[k] = a[static_cast<size_t>(k) * n + k];
    // Row k right of the diagonal is column k below it.
    const unsigned int m = n - k - 1;
    const double *     x = a + static_cast<size_t>(k) * n + k + 1;
    double *           v = m_Reflectors.data() + static_cast<size_t>(k) * n;
    double             tailSquares = 0.0;
    double             norm = 0.0;
    ReflectorNorms(x, m, tailSquares, norm);
    const double alpha = x[0];
    if (tailSquares == 0.0)
    {
      // Already reduced: no reflection.
      m_Taus[k] = 0.0;
      m_OffDiagonal[k] = alpha;
      continue;
    }
    // H x = beta e_1 with H = I - tau v v^T and v_0 = 1; beta takes the sign that avoids cancellation in alpha - beta.
    const double beta = alpha > 0.0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    const double inverse = 1.0 / (alpha - beta);
    v[0] = 1.0;
    for (unsigned int i = 1; i < m; ++i)
    {
      v[i] = x[i] * inverse;
    }
    m_Taus[k] = tau;
    m_OffDiagonal[k] = beta;

    UpdateTrailingBlock(a + static_cast<size_t>(k + 1) * n + k + 1, n, m, v, tau, p);
  }
  if (n >= 2)
  {
    m_Diagonal[n - 2] = a[static_cast<size_t>(n - 2) * n + n - 2];
    m_OffDiagonal[n - 2] = a[static_cast<size_t>(n - 2) * n + n - 1];
  }
  m_Diagonal[n - 1] = a[static_cast<size_t>(n - 1) * n + n - 1];
  m_OffDiagonal[n - 1] = 0.0;
}

bool
LeadingEigenpairs::BisectAndRefine()
{
  double lowest = 0.0;
  double highest = 0.0;
  if (!BoundSpectrum(lowest, highest))
  {
    return false;
  }
  // Bracket j holds the eigenvalue of ascending index n-1-j, with the numbers of eigenvalues below its ends: the
  // count wanted ones, then the first one left out, which only has to be shown far enough below the last wanted one.
  const unsigned int brackets = std::min(m_Count + 1, m_Order);
  std::fill(m_Lower.begin(), m_Lower.begin() + brackets, lowest);
  std::fill(m_Upper.begin(), m_Upper.begin() + brackets, highest);
  std::fill(m_BelowLower.begin(), m_BelowLower.begin() + brackets, 0.0);
  std::fill(m_BelowUpper.begin(), m_BelowUpper.begin() + brackets, static_cast<double>(m_Order));
  bool active[kMostByBisection + 1];
  for (int pass = 0;; ++pass)
  {
    const int groups = MarkActiveBrackets(brackets, active);
    if (groups < 0 || (groups > 0 && pass == 200))
    {
      return false;
    }
    if (groups == 0)
    {
      break;
    }
    SplitActiveBrackets(brackets, active, static_cast<unsigned int>(groups));
  }
  return RefineByRayleighQuotients();
}

bool
LeadingEigenpairs::BoundSpectrum(double & lowest, double & highest)
{
  // Gershgorin bounds of the spectrum, widened for the rounding of the counts.
  const unsigned int n = m_Order;
  const double *     d = m_Diagonal.data();
  const double *     e = m_OffDiagonal.data();
  double *           e2 = m_SquaredOffDiagonal.data();
  lowest = std::numeric_limits<double>::infinity();
  highest = -lowest;
  double largestSquare = 0.0;
  for (unsigned int i = 0; i < n; ++i)
  {
    const double left = i > 0 ? std::fabs(e[i - 1]) : 0.0;
    const double right = i + 1 < n ? std::fabs(e[i]) : 0.0;
    lowest = std::min(lowest, d[i] - left - right);
    highest = std::max(highest, d[i] + left + right);
    if (i + 1 < n)
    {
      e2[i] = e[i] * e[i];
      largestSquare = std::max(largestSquare, e2[i]);
    }
  }
  m_Norm = std::max(std::fabs(lowest), std::fabs(highest));
  if (!std::isfinite(m_Norm) || !std::isfinite(largestSquare) || m_Norm == 0.0)
  {
    return false;
  }
  m_PivotFloor = std::numeric_limits<double>::min() * std::max(1.0, largestSquare);
  const double widen = 2.1 * kEpsilon * m_Norm * n + 4.2 * m_PivotFloor;
  lowest -= widen;
  highest += widen;
  return true;
}

bool
LeadingEigenpairs::SameBracket(unsigned int j) const
{
  return m_Lower[j] == m_Lower[j - 1] && m_Upper[j] == m_Upper[j - 1];
}

int
LeadingEigenpairs::MarkActiveBrackets(unsigned int brackets, bool * active) const
{
  const unsigned int n = m_Order;
  const unsigned int wanted = m_Count;
  const double       gap = kBisectionGap * m_Norm;
  const double       narrow = 0.25 * gap;
  const double       tolerance = 4.0 * kEpsilon * m_Norm;
  const double *     lower = m_Lower.data();
  const double *     upper = m_Upper.data();
  const auto         apart = [&](unsigned int j) { return lower[j] - upper[j + 1] >= gap; };
  int                groups = 0;
  for (unsigned int j = 0; j < brackets; ++j)
  {
    if (j + 1 < brackets && upper[j] - lower[j + 1] <= gap)
    {
      // Too close to tell apart cheaply: QL takes over.
      return -1;
    }
    const double index = n - 1 - j;
    const bool   done = j < wanted
                          ? m_BelowLower[j] == index && m_BelowUpper[j] == index + 1 && upper[j] - lower[j] <= narrow &&
                            (j == 0 || apart(j - 1)) && (j + 1 == brackets || apart(j))
                          : apart(j - 1);
    if (!done && upper[j] - lower[j] <= tolerance)
    {
      return -1;
    }
    active[j] = !done;
    // Brackets that are still equal share their points.
    groups += active[j] && (j == 0 || !active[j - 1] || !SameBracket(j));
  }
  return groups;
}

void
LeadingEigenpairs::SplitActiveBrackets(unsigned int brackets, const bool * active, unsigned int groups)
{
  // The lanes' points spread evenly over the active groups, then every bracket shrinks to the points that still
  // hold its eigenvalue.
  double             points[kLanes];
  double             below[kLanes];
  const unsigned int perGroup = kLanes / groups;
  unsigned int       filled = 0;
  for (unsigned int j = 0; j < brackets; ++j)
  {
    if (active[j] && (j == 0 || !active[j - 1] || !SameBracket(j)))
    {
      const double step = (m_Upper[j] - m_Lower[j]) / (perGroup + 1);
      for (unsigned int k = 1; k <= perGroup; ++k)
      {
        points[filled++] = m_Lower[j] + step * k;
      }
    }
  }
  for (; filled < kLanes; ++filled)
  {
    points[filled] = points[filled - 1];
  }
  SturmCounts(points, below);
  for (unsigned int j = 0; j < brackets; ++j)
  {
    const double index = m_Order - 1 - j;
    for (unsigned int l = 0; l < kLanes; ++l)
    {
      if (below[l] <= index && points[l] > m_Lower[j])
      {
        m_Lower[j] = points[l];
        m_BelowLower[j] = below[l];
      }
      else if (below[l] > index && points[l] < m_Upper[j])
      {
        m_Upper[j] = points[l];
        m_BelowUpper[j] = below[l];
      }
    }
  }
}

bool
LeadingEigenpairs::RefineByRayleighQuotients()
{
  const unsigned int n = m_Order;
  for (unsigned int j = 0; j < m_Count; ++j)
  {
    double * vector = m_Vectors.data() + static_cast<size_t>(j) * n;
    if (!RayleighQuotientIteration(m_Lower[j], m_Upper[j], m_Values[j], vector))
    {
      return false;
    }
    // The vectors are orthogonal to within their own error already; one pass keeps them so to rounding.
    for (unsigned int k = 0; k < j; ++k)
    {
      const double * other = m_Vectors.data() + static_cast<size_t>(k) * n;
      double         dot = 0.0;
      for (unsigned int i = 0; i < n; ++i)
      {
        dot += vector[i] * other[i];
      }
      for (unsigned int i = 0; i < n; ++i)
      {
        vector[i] -= dot * other[i];
      }
    }
    Normalise(vector, n);
  }
  return true;
}

void
LeadingEigenpairs::SturmCounts(const double * points, double * below) const
{
  // below[l] = the number of eigenvalues under points[l]: the negative pivots of the LDL^T factors of T - x I, with
  // a pivot too small to divide by replaced by -floor. Every lane runs the same recurrence on its own point, two
  // lanes to a vector register.
  using Pair = double __attribute__((vector_size(2 * sizeof(double))));
  constexpr unsigned int pairs = kLanes / 2;
  const unsigned int     n = m_Order;
  const double *         d = m_Diagonal.data();
  const double *         e2 = m_SquaredOffDiagonal.data();
  const Pair             zero = {};
  const Pair             one = zero + 1.0;
  const Pair             floor = zero + m_PivotFloor;
  Pair                   x[pairs];
  Pair                   q[pairs];
  Pair                   count[pairs];
  for (unsigned int p = 0; p < pairs; ++p)
  {
    std::memcpy(&x[p], points + 2 * p, sizeof(Pair));
    const Pair v = d[0] - x[p];
    q[p] = ((v < floor) & (v > -floor)) ? -floor : v;
    count[p] = q[p] < zero ? one : zero;
  }
  for (unsigned int i = 1; i < n; ++i)
  {
    const double di = d[i];
    const double ei = e2[i - 1];
    for (unsigned int p = 0; p < pairs; ++p)
    {
      const Pair v = (di - x[p]) - ei / q[p];
      q[p] = ((v < floor) & (v > -floor)) ? -floor : v;
      count[p] += q[p] < zero ? one : zero;
    }
  }
  for (unsigned int p = 0; p < pairs; ++p)
  {
    std::memcpy(below + 2 * p, &count[p], sizeof(Pair));
  }
}

void
LeadingEigenpairs::FactorShifted(double shift)
{
  // T - shift I = P L U with partial pivoting; U has two superdiagonals.
  const unsigned int n = m_Order;
  const double *     d = m_Diagonal.data();
  const double *     e = m_OffDiagonal.data();
  double             diagonal = d[0] - shift;
  double             super = e[0];
  for (unsigned int k = 0; k + 1 < n; ++k)
  {
    const double sub = e[k];
    const double nextDiagonal = d[k + 1] - shift;
    const double nextSuper = k + 2 < n ? e[k + 1] : 0.0;
    if (std::fabs(diagonal) >= std::fabs(sub))
    {
      const double m = diagonal != 0.0 ? sub / diagonal : 0.0;
      m_U0[k] = diagonal;
      m_U1[k] = super;
      m_U2[k] = 0.0;
      m_Multipliers[k] = m;
      m_Exchanged[k] = 0;
      diagonal = nextDiagonal - m * super;
      super = nextSuper;
    }
    else
    {
      const double m = diagonal / sub;
      m_U0[k] = sub;
      m_U1[k] = nextDiagonal;
      m_U2[k] = nextSuper;
      m_Multipliers[k] = m;
      m_Exchanged[k] = 1;
      diagonal = super - m * nextDiagonal;
      super = -m * nextSuper;
    }
  }
  m_U0[n - 1] = diagonal;
  // Near an eigenvalue the last pivots vanish but for rounding: keep them off zero.
  const double smallest = kEpsilon * m_Norm;
  for (unsigned int k = 0; k < n; ++k)
  {
    if (std::fabs(m_U0[k]) < smallest)
    {
      m_U0[k] = m_U0[k] < 0.0 ? -smallest : smallest;
    }
  }
}

void
LeadingEigenpairs::SolveShifted(double * y) const
{
  const unsigned int n = m_Order;
  for (unsigned int k = 0; k + 1 < n; ++k)
  {
    if (m_Exchanged[k])
    {
      std::swap(y[k], y[k + 1]);
    }
    y[k + 1] -= m_Multipliers[k] * y[k];
  }
  y[n - 1] /= m_U0[n - 1];
  y[n - 2] = (y[n - 2] - m_U1[n - 2] * y[n - 1]) / m_U0[n - 2];
  for (unsigned int k = n - 2; k-- > 0;)
  {
    y[k] = (y[k] - m_U1[k] * y[k + 1] - m_U2[k] * y[k + 2]) / m_U0[k];
  }
}

bool
LeadingEigenpairs::RayleighQuotientIteration(double lower, double upper, double & value, double * y)
{
  // Inverse iteration whose shift is the Rayleigh quotient of the last vector, from the middle of a bracket that
  // holds this eigenvalue alone: cubic convergence, a handful of solves. The answer must stay inside the bracket,
  // and its residual must be of rounding size, or QL takes over.
  const unsigned int n = m_Order;
  const double *     d = m_Diagonal.data();
  const double *     e = m_OffDiagonal.data();
  const auto         residualOf = [&](double rho, unsigned int i)
  {
    double ty = (d[i] - rho) * y[i];
    if (i > 0)
    {
      ty += e[i - 1] * y[i - 1];
    }
    if (i + 1 < n)
    {
      ty += e[i] * y[i + 1];
    }
    return ty;
  };
  // A fixed start with no structure of its own.
  unsigned int state = 12345u;
  for (unsigned int i = 0; i < n; ++i)
  {
    state = state * 1103515245u + 12345u;
    y[i] = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
  }
  double shift = 0.5 * (lower + upper);
  for (int solve = 0; solve < 8; ++solve)
  {
    FactorShifted(shift);
    SolveShifted(y);
    if (!Normalise(y, n))
    {
      return false;
    }
    double rho = shift;
    for (unsigned int i = 0; i < n; ++i)
    {
      rho += residualOf(shift, i) * y[i];
    }
    if (!(rho > lower && rho < upper))
    {
      return false;
    }
    if (std::fabs(rho - shift) <= 4.0 * kEpsilon * m_Norm)
    {
      double residual = 0.0;
      for (unsigned int i = 0; i < n; ++i)
      {
        residual = std::max(residual, std::fabs(residualOf(rho, i)));
      }
      value = rho;
      return residual <= 16.0 * n * kEpsilon * m_Norm && rho - residual > lower && rho + residual < upper;
    }
    shift = rho;
  }
  return false;
}

bool
LeadingEigenpairs::IterateQL()
{
  // The implicit QL iteration with explicit shift accumulation of the classical EISPACK form: eigenvalue l is split
  // off once the element coupling it to l+1 is negligible against the largest |d| + |e| seen so far.
  const unsigned int n = m_Order;
  double *           d = m_Diagonal.data();
  double *           e = m_OffDiagonal.data();
  m_Rotations.clear();
  bool   converged = true;
  double shifts = 0.0;
  double largest = 0.0;
  for (unsigned int l = 0; l < n; ++l)
  {
    largest = std::max(largest, std::fabs(d[l]) + std::fabs(e[l]));
    unsigned int m = l;
    while (m + 1 < n && largest + std::fabs(e[m]) != largest)
    {
      ++m;
    }
    if (m > l)
    {
      unsigned int iterations = 0;
      do
      {
        if (iterations == m_MaxIterations)
        {
          converged = false;
          break;
        }
        ++iterations;
        const unsigned int l1 = l + 1;
        double             g = d[l];
        double             p = (d[l1] - g) / (2.0 * e[l]);
        double             r = Hypot(p, 1.0);
        d[l] = e[l] / (p + std::copysign(r, p));
        d[l1] = e[l] * (p + std::copysign(r, p));
        const double dl1 = d[l1];
        double       h = g - d[l];
        for (unsigned int i = l + 2; i < n; ++i)
        {
          d[i] -= h;
        }
        shifts += h;

        p = d[m];
        double       c = 1.0;
        double       c2 = 1.0;
        double       c3 = 1.0;
        double       s = 0.0;
        double       s2 = 0.0;
        const double el1 = e[l1];
        for (unsigned int i = m; i-- > l;)
        {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e[i];
          h = c * p;
          r = Hypot(p, e[i]);
          e[i + 1] = s * r;
          s = e[i] / r;
          c = p / r;
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          m_Rotations.push_back(Rotation{ i, c, s });
        }
        p = -s * s2 * c3 * el1 * e[l] / dl1;
        e[l] = s * p;
        d[l] = c * p;
      } while (largest + std::fabs(e[l]) > largest);
    }
    d[l] += shifts;
    e[l] = 0.0;
  }
  // A not-a-number element ends the iteration as if it had converged: it must not pass for an answer.
  return converged && std::all_of(d, d + n, [](double value) { return std::isfinite(value); });
}

void
LeadingEigenpairs::SelectLargest()
{
  const double * d = m_Diagonal.data();
  // Not-a-number ranks last, and equal values by position, so that the order is total and fixed.
  const auto key = [d](unsigned int i) { return std::isnan(d[i]) ? -std::numeric_limits<double>::infinity() : d[i]; };
  for (unsigned int i = 0; i < m_Order; ++i)
  {
    m_Ranking[i] = i;
  }
  std::partial_sort(m_Ranking.begin(),
                    m_Ranking.begin() + m_Count,
                    m_Ranking.end(),
                    [&key](unsigned int a, unsigned int b)
                    {
                      const double ka = key(a);
                      const double kb = key(b);
                      return ka > kb || (ka == kb && a < b);
                    });
  for (unsigned int i = 0; i < m_Count; ++i)
  {
    m_Values[i] = d[m_Ranking[i]];
  }
}

void
LeadingEigenpairs::RotateBack()
{
  const unsigned int n = m_Order;
  std::fill(m_Vectors.begin(), m_Vectors.end(), 0.0);
  for (unsigned int i = 0; i < m_Count; ++i)
  {
    m_Vectors[static_cast<size_t>(i) * n + m_Ranking[i]] = 1.0;
  }
  // The eigenvector matrix of the tridiagonal is the product G_1 G_2 ... G_R of the recorded rotations; its column j
  // is G_1 (G_2 (... (G_R e_j))), so the rotations are applied to e_j from the last one back.
  for (size_t r = m_Rotations.size(); r-- > 0;)
  {
    const Rotation & rotation = m_Rotations[r];
    for (unsigned int i = 0; i < m_Count; ++i)
    {
      double *     y = m_Vectors.data() + static_cast<size_t>(i) * n + rotation.plane;
      const double a = y[0];
      const double b = y[1];
      y[0] = rotation.c * a + rotation.s * b;
      y[1] = rotation.c * b - rotation.s * a;
    }
  }
}

void
LeadingEigenpairs::ReflectBack()
{
  // From eigenvectors of the tridiagonal to those of the matrix, through Q = H_0 H_1 ... H_{n-3}: the last one first.
  const unsigned int n = m_Order;
  for (unsigned int k = n >= 3 ? n - 2 : 0; k-- > 0;)
  {
    const double tau = m_Taus[k];
    if (tau == 0.0)
    {
      continue;
    }
    const unsigned int m = n - k - 1;
    const double *     v = m_Reflectors.data() + static_cast<size_t>(k) * n;
    for (unsigned int i = 0; i < m_Count; ++i)
    {
      double * y = m_Vectors.data() + static_cast<size_t>(i) * n + k + 1;
      double   dot = 0.0;
      for (unsigned int j = 0; j < m; ++j)
      {
        dot += v[j] * y[j];
      }
      const double factor = tau * dot;
      for (unsigned int j = 0; j < m; ++j)
      {
        y[j] -= factor * v[j];
      }
    }
  }
}

} // namespace grenvo
