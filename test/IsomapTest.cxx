/*
 * These tests pin down the numeric behaviour of the Isomap code: its matrix helpers, the distance
 * that stands in for cut edges, the whole-matrix routine run_isomap, and the reusable
 * IsomapEmbedder. Small builders turn lists, line positions or random points into distance
 * matrices, and the checkers compare results within a tolerance, up to sign or bit for bit.
 * Expected values are mostly worked out by hand, so a failure in a helper test often explains a
 * later one in the embedding tests. The last test uses run_isomap as the reference and requires
 * the embedder to reproduce it exactly over many sizes, neighbour counts and dimensions.
 */
#include "isomap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace
{

// Serves both as matrix input and, in the Pearson table, as the mark for a result that must not be
// a number.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Values are listed row by row, so { 0, 5, 3, 0 } puts 5 above the diagonal and 3 below it. The
// list must hold exactly rows * cols values. EXPECT_EQ is used because the ASSERT macros return
// without a value and so do not compile in a function that returns a matrix.
MatrixType
MakeMatrix(unsigned int rows, unsigned int cols, std::vector<double> rowMajor)
{
  EXPECT_EQ(rowMajor.size(), static_cast<std::size_t>(rows) * cols);
  MatrixType m(rows, cols);
  std::copy(rowMajor.begin(), rowMajor.end(), m.begin());
  return m;
}

VectorType
MakeVector(std::vector<double> values)
{
  return VectorType(values.data(), values.size());
}

// |p_i - p_j| for points on a line.
MatrixType
LineDistances(const std::vector<double> & positions)
{
  const auto n = static_cast<unsigned int>(positions.size());
  MatrixType d(n, n);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int j = 0; j < n; ++j)
    {
      d(i, j) = std::fabs(positions[i] - positions[j]);
    }
  }
  return d;
}

// The result is exactly symmetric with a zero diagonal, since swapping i and j only negates each
// difference before it is squared.
template <std::size_t Dim>
MatrixType
EuclideanDistances(const std::vector<std::array<double, Dim>> & points)
{
  const auto n = static_cast<unsigned int>(points.size());
  MatrixType d(n, n);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int j = 0; j < n; ++j)
    {
      double ss = 0.0;
      for (std::size_t c = 0; c < Dim; ++c)
      {
        ss += (points[i][c] - points[j][c]) * (points[i][c] - points[j][c]);
      }
      d(i, j) = std::sqrt(ss);
    }
  }
  return d;
}

// The generator is taken by reference and advances with each draw, so successive calls give
// different points. Adding or reordering calls in a test changes all the points drawn after them.
template <std::size_t Dim>
std::vector<std::array<double, Dim>>
RandomPoints(unsigned int n, std::mt19937 & rng, double scale = 1.0)
{
  std::uniform_real_distribution<double> coordinate(-scale, scale);
  std::vector<std::array<double, Dim>>   points(n);
  for (auto & p : points)
  {
    for (auto & c : p)
    {
      c = coordinate(rng);
    }
  }
  return points;
}

// Euclidean distances between the columns of an embedding.
MatrixType
EmbeddedDistances(const MatrixType & Y)
{
  MatrixType d(Y.cols(), Y.cols());
  for (unsigned int i = 0; i < Y.cols(); ++i)
  {
    for (unsigned int j = 0; j < Y.cols(); ++j)
    {
      double ss = 0.0;
      for (unsigned int a = 0; a < Y.rows(); ++a)
      {
        ss += (Y(a, i) - Y(a, j)) * (Y(a, i) - Y(a, j));
      }
      d(i, j) = std::sqrt(ss);
    }
  }
  return d;
}

// The ASSERT lines stop out-of-range reads when the shapes differ, but they leave only this
// helper; the calling test carries on.
void
ExpectMatricesNear(const MatrixType & actual, const MatrixType & expected, double tolerance)
{
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  for (unsigned int i = 0; i < actual.rows(); ++i)
  {
    for (unsigned int j = 0; j < actual.cols(); ++j)
    {
      EXPECT_NEAR(actual(i, j), expected(i, j), tolerance) << "element (" << i << ", " << j << ")";
    }
  }
}

// A tolerance of zero demands equal values, yet -0 still matches 0 and a NaN fails even against
// another NaN. Use BitIdentical where those cases matter.
void
ExpectMatricesEqual(const MatrixType & actual, const MatrixType & expected)
{
  ExpectMatricesNear(actual, expected, 0.0);
}

// Row `axis` of Y equals `expected` or its negation: the sign of an eigenvector is free.
void
ExpectAxisUpToSign(const MatrixType & Y, unsigned int axis, const std::vector<double> & expected, double tolerance)
{
  ASSERT_EQ(Y.cols(), expected.size());
  double dot = 0.0;
  for (unsigned int p = 0; p < Y.cols(); ++p)
  {
    dot += Y(axis, p) * expected[p];
  }
  // The dot product tells whether the row points along the expected axis or against it. If
  // expected is all zeros the dot product is 0, the sign is 1, and the loop simply checks that
  // every coordinate is within tolerance of zero.
  const double sign = dot >= 0.0 ? 1.0 : -1.0;
  for (unsigned int p = 0; p < Y.cols(); ++p)
  {
    EXPECT_NEAR(Y(axis, p), sign * expected[p], tolerance) << "axis " << axis << ", point " << p;
  }
}

// Stricter than ExpectMatricesEqual about signed zeros, as -0 and 0 differ in their bits, but it
// accepts NaNs that have the same bits. The shape test comes first so that memcmp never runs over
// blocks of different length.
bool
BitIdentical(const MatrixType & a, const MatrixType & b)
{
  // An empty matrix has no data block to compare.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data_block(), b.data_block(), sizeof(double) * a.size()) == 0);
}

// ---------------------------------------------------------------------------------------------------------------------
// Matrix helpers

struct Min2Case
{
  // Passed to SCOPED_TRACE, so a failing comparison reports which row of the table it came from.
  const char * name;
  MatrixType   AM;
  MatrixType   BM;
  MatrixType   expected;
};

// The result takes the smaller of the two lower-triangle elements and mirrors it above the
// diagonal. In the second case the lower elements are 2 and 1, so both off-diagonal results are 1;
// reading the upper triangles would let -100 or -50 through. In the third, 6 meets 2 and gives 2,
// while the extra row of -1 must have no influence.
TEST(Min2, TableOfCases)
{
  const MatrixType a = MakeMatrix(2, 2, { 0, 5, 3, 0 });
  const Min2Case   cases[] = {
      { "matrix and its transpose: only the lower triangles meet", a, a.transpose(), MakeMatrix(2, 2, { 0, 3, 3, 0 }) },
      { "upper triangles are never read",
        MakeMatrix(2, 2, { 1, -100, 2, 4 }),
        MakeMatrix(2, 2, { 7, -50, 1, 9 }),
        MakeMatrix(2, 2, { 1, 1, 1, 4 }) },
      { "second matrix larger than the first: N from the first",
        MakeMatrix(2, 2, { 4, 0, 6, 8 }),
        MakeMatrix(3, 3, { 5, 0, 0, 2, 9, 0, -1, -1, -1 }),
        MakeMatrix(2, 2, { 4, 2, 2, 8 }) },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    ExpectMatricesEqual(min2(c.AM, c.BM), c.expected);
  }
}

// Fixes the direction of the comparison: the second value replaces the first only if it is
// strictly smaller. NaN therefore stays at (0, 0), and 2 stays at (1, 1) where the second matrix
// holds NaN.
TEST(Min2, KeepsFirstValueOnEqualityAndNotANumber)
{
  const MatrixType AM = MakeMatrix(2, 2, { NaN, 0, -0.0, 2 });
  const MatrixType BM = MakeMatrix(2, 2, { 1, 0, 0.0, NaN });
  const MatrixType m = min2(AM, BM);
  EXPECT_TRUE(std::isnan(m(0, 0))) << "1 < NaN is false, so the first value stays";
  // signbit is needed because -0.0 == 0.0 is true. The next check sees the same -0 at (0, 1),
  // although the first matrix holds +0 there, because that element is a mirror of (1, 0).
  EXPECT_TRUE(std::signbit(m(1, 0))) << "equal values keep the first matrix's -0";
  EXPECT_TRUE(std::signbit(m(0, 1)));
  EXPECT_EQ(m(1, 1), 2.0);
}

// MtoV must flatten row by row, giving 1 to 6 in order, and SumM adds down the columns, so the
// first sum is 1 + 4 = 5.
TEST(MatrixHelpers, ReshapingAndSums)
{
  const MatrixType m = MakeMatrix(2, 3, { 1, 2, 3, 4, 5, 6 });
  const VectorType flat = MtoV(m);
  ASSERT_EQ(flat.size(), 6u);
  for (unsigned int i = 0; i < 6; ++i)
  {
    EXPECT_EQ(flat[i], i + 1.0);
  }

  const VectorType sums = SumM(m);
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0], 5.0);
  EXPECT_EQ(sums[1], 7.0);
  EXPECT_EQ(sums[2], 9.0);

  EXPECT_EQ(square_function(3.0), 9.0);
  EXPECT_EQ(square_function(-2.5), 6.25);
}

TEST(MatrixHelpers, Replication)
{
  const VectorType v = MakeVector({ 1, 2 });
  ExpectMatricesEqual(repmatRow(v, 3), MakeMatrix(3, 2, { 1, 2, 1, 2, 1, 2 }));
  ExpectMatricesEqual(repmatColumn(v, 3), MakeMatrix(2, 3, { 1, 1, 1, 2, 2, 2 }));

  // A count of zero must still keep the length of v as the other dimension.
  const MatrixType noRows = repmatRow(v, 0);
  EXPECT_EQ(noRows.rows(), 0u);
  EXPECT_EQ(noRows.cols(), 2u);
  const MatrixType noColumns = repmatColumn(v, 0);
  EXPECT_EQ(noColumns.rows(), 2u);
  EXPECT_EQ(noColumns.cols(), 0u);
}

struct L2Case
{
  const char * name;
  MatrixType   AM;
  MatrixType   BM;
  // A value of 1 sets the diagonal of the result to zero; the last table row shows that 2 does
  // not.
  int          df;
  MatrixType   expected;
};

// Rows of the result follow the columns of the first matrix and columns follow those of the
// second. For "3 by 2", the last row is the distance from (6,8) to (3,4), which is 5, and to
// (0,0), which is 10. With df 1 the 5s at (0, 0) and (1, 1) become 0, and the third row has no
// diagonal element to lose.
TEST(L2Distance, TableOfExactCases)
{
  // Points are columns; with small whole numbers every step is exact.
  const MatrixType square = MakeMatrix(2, 2, { 0, 3, 0, 4 });
  const MatrixType three = MakeMatrix(2, 3, { 0, 3, 6, 0, 4, 8 }); // (0,0) (3,4) (6,8)
  const MatrixType two = MakeMatrix(2, 2, { 3, 0, 4, 0 });         // (3,4) (0,0)
  const L2Case     cases[] = {
        { "square, df 0: diagonal exactly 0 anyway", square, square, 0, MakeMatrix(2, 2, { 0, 5, 5, 0 }) },
        { "square, df 1", square, square, 1, MakeMatrix(2, 2, { 0, 5, 5, 0 }) },
        { "3 by 2, df 0", three, two, 0, MakeMatrix(3, 2, { 5, 0, 0, 5, 5, 10 }) },
        { "3 by 2, df 1 zeroes the two leading diagonal elements only",
          three,
          two,
          1,
          MakeMatrix(3, 2, { 0, 0, 0, 0, 5, 10 }) },
        { "2 by 3, df 1", two, three, 1, MakeMatrix(2, 3, { 0, 0, 5, 0, 0, 10 }) },
        { "any df other than 1 leaves the diagonal", three, two, 2, MakeMatrix(3, 2, { 5, 0, 0, 5, 5, 10 }) },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    ExpectMatricesEqual(L2_distance(c.AM, c.BM, c.df), c.expected);
  }
}

TEST(L2Distance, MatchesDirectDistancesInThreeDimensions)
{
  std::mt19937 rng(7);
  const auto   a = RandomPoints<3>(5, rng);
  const auto   b = RandomPoints<3>(4, rng);
  MatrixType   AM(3, 5);
  MatrixType   BM(3, 4);
  for (unsigned int p = 0; p < 5; ++p)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      AM(c, p) = a[p][c];
    }
  }
  for (unsigned int p = 0; p < 4; ++p)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      BM(c, p) = b[p][c];
    }
  }
  const MatrixType E = L2_distance(AM, BM, 0);
  ASSERT_EQ(E.rows(), 5u);
  ASSERT_EQ(E.cols(), 4u);
  for (unsigned int i = 0; i < 5; ++i)
  {
    for (unsigned int j = 0; j < 4; ++j)
    {
      const double dx = a[i][0] - b[j][0];
      const double dy = a[i][1] - b[j][1];
      const double dz = a[i][2] - b[j][2];
      // The tolerance is needed because L2_distance expands the square instead of subtracting
      // coordinates first, so the two results round differently.
      EXPECT_NEAR(E(i, j), std::sqrt(dx * dx + dy * dy + dz * dz), 1e-12);
    }
  }
}

// The points are 2e-9 apart, so the true square is about 4e-18, far below the spacing of doubles
// near 0.94, where the sum x*x + y*y lies. Rounding alone decides the sign here, and the square
// root of a negative number is NaN. Clamping the square to zero would change this result and fail
// the test.
TEST(L2Distance, SquareRoundedBelowZeroIsNotClamped)
{
  // Two nearly coincident 1-D points for which x*x + y*y - (2x)*y rounds to -1.1e-16.
  const MatrixType AM = MakeMatrix(1, 1, { 0.686 });
  const MatrixType BM = MakeMatrix(1, 1, { 0.6860000020000001 });
  EXPECT_TRUE(std::isnan(L2_distance(AM, BM, 0)(0, 0)));
}

struct PearsonCase
{
  const char *        name;
  std::vector<double> x;
  std::vector<double> y;
  double              expected; // NaN: expect not-a-number
};

// In the general case both means are 2.5, the products of the deviations add up to 2.25 - 0.25 -
// 0.25 + 2.25 = 4, and each sum of squares is 5, which gives 4 / 5. A constant input or a single
// element has no deviation at all, so the quotient is 0 / 0.
TEST(PearsonCorrelation, TableOfCases)
{
  const PearsonCase cases[] = {
    { "perfectly correlated", { 1, 2, 3 }, { 2, 4, 6 }, 1.0 },
    { "perfectly anti-correlated", { 1, 2, 3 }, { 3, 2, 1 }, -1.0 },
    { "general: 4 / 5", { 1, 2, 3, 4 }, { 1, 3, 2, 4 }, 0.8 },
    { "only the first x.size() elements of y are read", { 1, 2, 3 }, { 2, 4, 6, -1000 }, 1.0 },
    { "constant x: 0 / 0", { 2, 2, 2 }, { 1, 2, 3 }, NaN },
    { "a single element: 0 / 0", { 5 }, { 7 }, NaN },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const double r = computePearsonCorrelation(MakeVector(c.x), MakeVector(c.y));
    // NaN compares unequal to everything, itself included, so it needs its own branch.
    if (std::isnan(c.expected))
    {
      EXPECT_TRUE(std::isnan(r)) << r;
    }
    else
    {
      EXPECT_NEAR(r, c.expected, 1e-15);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------------
// Missing-edge distance

struct InfCase
{
  double       largest;
  unsigned int N;
  int          expected;
};

// The value is largest * 1000 * N, truncated to an int and capped at the largest 32-bit value. For
// 0.0009 and N = 2 that is 0.9, then 1.8, then 1. For 2097152 and N = 2 it would be 4194304000, so
// the cap applies. The cap has to be decided before the conversion, since converting an
// out-of-range double to int is undefined.
TEST(MissingEdgeDistance, TruncatesAndClamps)
{
  const int     int32Max = std::numeric_limits<int>::max();
  const InfCase cases[] = {
    { 101.0, 4, 404000 },
    { 0.0, 5, 0 },
    { 1e-4, 3, 0 }, // 0.3 truncates to 0
    { 0.0009, 2, 1 },
    { 26.289105263157893, 19, 499493 }, // times 1000 first, then N; the other order gives 499492 // 1.8 truncates to 1
    { 2147483.6465, 1, 2147483646 },
    { 2147483.647, 1, int32Max }, // exactly 2^31 - 1: fits
    { 2097152.0, 1, 2097152000 },
    { 2147483.648, 1, int32Max }, // exactly 2^31: clamped
    { 2097152.0, 2, int32Max },
    { 1000001.0, 4, int32Max },
    { 1e300, 31, int32Max }, // beyond even the 64-bit range
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(missingEdgeDistance(c.largest, c.N), c.expected) << "largest " << c.largest << ", N " << c.N;
  }
}

// ---------------------------------------------------------------------------------------------------------------------
// Isomap embedding

struct ThreePointCase
{
  const char *        name;
  std::vector<double> positions;
  int                 K;
  std::vector<double> expected; // up to sign
};

// An exact embedding of points on a line is their positions minus the mean: 0, 1, 3 has mean 4/3,
// giving -4/3, -1/3 and 5/3. In the second case K = 1 cuts only the edge 0-2, and the path through
// point 1 restores it as 1.5 + 1 = 2.5, so the geodesic distances still equal D.
TEST(RunIsomap, ThreePointsOnALine)
{
  const ThreePointCase cases[] = {
    { "0, 1, 3 with nothing cut", { 0, 1, 3 }, 2, { -4.0 / 3, -1.0 / 3, 5.0 / 3 } },
    // Point 1 keeps only point 2, so the edge 0-1 survives through point 0's choice alone.
    { "0, 1.5, 2.5: an edge stays when either end point kept it", { 0, 1.5, 2.5 }, 1, { -4.0 / 3, 1.0 / 6, 7.0 / 6 } },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const MatrixType D = LineDistances(c.positions);
    VectorType       R(1);
    const MatrixType Y = run_isomap(D, c.K, 1, R);
    ASSERT_EQ(Y.rows(), 1u);
    ASSERT_EQ(Y.cols(), 3u);
    ExpectAxisUpToSign(Y, 0, c.expected, 1e-12);
    // One axis reproduces the line completely, so nothing is left unexplained.
    EXPECT_NEAR(R[0], 0.0, 1e-12);

    IsomapEmbedder embedder(3, 1);
    embedder.Embed(D, c.K);
    ExpectMatricesEqual(embedder.GetGeodesicDistances(), D);
  }
}

struct TwoGroupCase
{
  const char *        name;
  std::vector<double> positions;
  // Held as an int because the missing-edge distance is one: N times the largest distance times
  // 1000, or the 32-bit limit.
  int                 INF;
};

TEST(RunIsomap, FourPointsInTwoGroupsAreInfApart)
{
  const TwoGroupCase cases[] = {
    { "0, 1, 100, 101", { 0, 1, 100, 101 }, 4 * 101 * 1000 },
    { "missing-edge distance clamped to the 32-bit range", { 0, 1, 1e6, 1e6 + 1 }, std::numeric_limits<int>::max() },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const MatrixType D = LineDistances(c.positions);
    // Stored as a double so that the INF / 2 below is not an integer division.
    const double     INF = c.INF;

    // Only the edges inside {0, 1} and {2, 3} remain; every pair across the groups keeps INF exactly.
    IsomapEmbedder embedder(4, 1);
    embedder.Embed(D, 1);
    ExpectMatricesEqual(embedder.GetGeodesicDistances(),
                        MakeMatrix(4,
                                   4,
                                   { 0,
                                     1,
                                     INF,
                                     INF, //
                                     1,
                                     0,
                                     INF,
                                     INF, //
                                     INF,
                                     INF,
                                     0,
                                     1, //
                                     INF,
                                     INF,
                                     1,
                                     0 }));

    VectorType       R(1);
    const MatrixType Y = run_isomap(D, 1, 1, R);
    ASSERT_EQ(Y.rows(), 1u);
    ASSERT_EQ(Y.cols(), 4u);
    // Seen from INF the inner distance of 1 hardly counts, so the main axis has two points near
    // +INF / 2 and two near -INF / 2. The tolerance scales with INF, about 0.4 when INF is 404000.
    ExpectAxisUpToSign(Y, 0, { INF / 2, INF / 2, -INF / 2, -INF / 2 }, 1e-6 * INF);
  }
}

TEST(RunIsomap, NoCutWhenEveryPointKeepsAllOthers)
{
  std::mt19937     rng(11);
  const unsigned   N = 7;
  const MatrixType D = EuclideanDistances(RandomPoints<2>(N, rng));
  MatrixType       reference;
  // Holds the embedding from the first K; later values of K must reproduce it to the last bit.
  // With 7 points, K = 6 already keeps all the others, so larger values must change nothing.
  for (const int K : { 6, 7, 50 })
  {
    SCOPED_TRACE("K = " + std::to_string(K));
    IsomapEmbedder embedder(N, 2);
    embedder.Embed(D, K);
    // Nothing is cut, and by the triangle inequality no detour is shorter than the direct
    // distance, so the path search leaves D as it was.
    ExpectMatricesEqual(embedder.GetGeodesicDistances(), D);

    // Plain classical scaling of planar points gives back their distances.
    VectorType       R(2);
    const MatrixType Y = run_isomap(D, K, 2, R);
    ExpectMatricesNear(EmbeddedDistances(Y), D, 1e-12);
    EXPECT_NEAR(R[1], 0.0, 1e-12);
    if (reference.empty())
    {
      reference = Y;
    }
    EXPECT_TRUE(BitIdentical(Y, reference));
  }
}

// Only the first dims elements of R are written. The fill value 42 makes any stray write visible:
// dims = 0 must leave all three, and dims = 1 may replace only R[0].
TEST(RunIsomap, NoDimensionsLeavesResidualsUntouched)
{
  const MatrixType D = LineDistances({ 0, 1, 3, 7 });
  VectorType       R(3, 42.0);
  const MatrixType none = run_isomap(D, 1, 0, R);
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 4u);
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(R[i], 42.0);
  }

  run_isomap(D, 3, 1, R);
  EXPECT_NEAR(R[0], 0.0, 1e-12);
  EXPECT_EQ(R[1], 42.0);
  EXPECT_EQ(R[2], 42.0);
}

// The largest distance is 0, so cut edges are replaced by 0 as well and the choice of K makes no
// difference. The coordinates are zero, and the residual is NaN because the correlation of
// constant distances is 0 / 0.
TEST(RunIsomap, AllDistancesZero)
{
  const unsigned int N = 5;
  const MatrixType   D(N, N, 0.0);
  EXPECT_EQ(missingEdgeDistance(D.max_value(), N), 0);
  for (const int K : { 0, 2, 4 })
  {
    SCOPED_TRACE("K = " + std::to_string(K));
    VectorType       R(3, 0.0);
    const MatrixType Y = run_isomap(D, K, 3, R);
    ExpectMatricesEqual(Y, MatrixType(3, N, 0.0));
    for (unsigned int i = 0; i < 3; ++i)
    {
      EXPECT_TRUE(std::isnan(R[i])) << "R(" << i << ") = " << R[i];
    }
  }
}

// Even the pairs that keep their edge end at 0: points 0 and 1 are 1e-6 apart, but the path 0-2-1
// uses two cut edges that cost nothing.
TEST(RunIsomap, CutEdgesCountAsZeroWhenInfTruncatesToZero)
{
  // 4 * 1000 * 1.01e-4 = 0.404: INF is 0, so the cut edges join the groups at no cost and everything collapses.
  const MatrixType D = LineDistances({ 0, 1e-6, 1e-4, 1.01e-4 });
  IsomapEmbedder   embedder(4, 1);
  embedder.Embed(D, 1);
  ExpectMatricesEqual(embedder.GetGeodesicDistances(), MatrixType(4, 4, 0.0));

  VectorType R(1);
  ExpectMatricesEqual(run_isomap(D, 1, 1, R), MatrixType(1, 4, 0.0));
}

// K = 2 out of 8 possible neighbours makes sure that edges are really cut, so work done directly
// in the caller's matrix would show up.
TEST(RunIsomap, CallersMatrixIsUnchanged)
{
  std::mt19937     rng(3);
  const MatrixType original = EuclideanDistances(RandomPoints<3>(9, rng));
  MatrixType       D = original;
  VectorType       R(2);
  run_isomap(D, 2, 2, R);
  EXPECT_TRUE(BitIdentical(D, original));

  IsomapEmbedder embedder(9, 2);
  embedder.Embed(D, 2);
  EXPECT_TRUE(BitIdentical(D, original));
}

TEST(RunIsomap, NegativeEigenvalueGivesTheSquareRootOfItsMagnitude)
{
  // A star: centre 0 at distance 1 from three leaves that are 2 apart. A metric, but not Euclidean: the double-centred
  // matrix has eigenvalues 2, 2, 0 and -1/4, the last with eigenvector (3, -1, -1, -1) / sqrt(12).
  const MatrixType D = MakeMatrix(4, 4, { 0, 1, 1, 1, 1, 0, 2, 2, 1, 2, 0, 2, 1, 2, 2, 0 });
  // K = 3 keeps every edge, and a detour from leaf to leaf through the centre is 1 + 1 = 2, no
  // shorter than the direct edge. The matrix therefore reaches the scaling step unchanged.
  VectorType       R(4);
  const MatrixType Y = run_isomap(D, 3, 4, R);
  ASSERT_EQ(Y.rows(), 4u);

  // The coordinates are the eigenvector times sqrt(|-1/4|) = 0.5. The centre is then at 3s, about
  // 0.433, and each leaf at -s, about -0.144.
  const double s = 0.5 / std::sqrt(12.0);
  ExpectAxisUpToSign(Y, 3, { 3 * s, -s, -s, -s }, 1e-12);
  // The looser tolerance is deliberate: an eigenvalue of 0 may come out near 1e-16, and its square
  // root is already about 1e-8.
  ExpectAxisUpToSign(Y, 2, { 0, 0, 0, 0 }, 1e-7);

  // Axes 0 and 1 span the repeated eigenvalue 2: orthogonal, length sqrt(2), the centre at the origin.
  double norm0 = 0.0;
  double norm1 = 0.0;
  double cross = 0.0;
  for (unsigned int p = 0; p < 4; ++p)
  {
    norm0 += Y(0, p) * Y(0, p);
    norm1 += Y(1, p) * Y(1, p);
    cross += Y(0, p) * Y(1, p);
  }
  EXPECT_NEAR(norm0, 2.0, 1e-12);
  EXPECT_NEAR(norm1, 2.0, 1e-12);
  EXPECT_NEAR(cross, 0.0, 1e-12);
  EXPECT_NEAR(Y(0, 0), 0.0, 1e-12);
  EXPECT_NEAR(Y(1, 0), 0.0, 1e-12);
}

TEST(RunIsomap, EmbeddedDistancesDoNotDependOnEigenvectorSigns)
{
  // Reordering the points changes the path the eigen-solver takes and with it the signs it picks; every axis then
  // matches up to sign and every embedded distance matches.
  std::mt19937              rng(5);
  const unsigned int        N = 9;
  const auto                points = RandomPoints<3>(N, rng);
  // order[p] is the original index of the point placed at p. After the reversal and the swap it
  // reads 8, 7, 2, 5, 4, 3, 6, 1, 0.
  std::vector<unsigned int> order(N);
  std::iota(order.begin(), order.end(), 0u);
  std::reverse(order.begin(), order.end());
  std::swap(order[2], order[6]);
  std::vector<std::array<double, 3>> permuted(N);
  for (unsigned int p = 0; p < N; ++p)
  {
    permuted[p] = points[order[p]];
  }

  VectorType       R(3);
  const MatrixType Y = run_isomap(EuclideanDistances(points), 4, 3, R);
  const MatrixType Yp = run_isomap(EuclideanDistances(permuted), 4, 3, R);

  MatrixType back(3, N);
  for (unsigned int p = 0; p < N; ++p)
  {
    // Undoes the reordering before comparing: column 0 of Yp belongs to original point 8, so it
    // goes into column 8.
    back.set_column(order[p], Yp.get_column(p));
  }
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    const VectorType row = Y.get_row(axis);
    // Each axis is matched separately because the solver may flip one axis and not another.
    ExpectAxisUpToSign(back, axis, std::vector<double>(row.begin(), row.end()), 1e-9);
  }
  ExpectMatricesNear(EmbeddedDistances(back), EmbeddedDistances(Y), 1e-9);
}

// Geodesic distances should follow the curve instead of jumping between turns, so a single axis
// should unroll the spiral. Straight distances alone would place points on neighbouring turns too
// close together.
TEST(RunIsomap, PointsOnASpiralComeBackAtTheirArcLengths)
{
  // Archimedean spiral r = 1 + 0.25 t, t in [0, 2.5 pi]: turns are 1.57 apart, neighbours at most 0.5.
  const unsigned int N = 31;
  const double       tEnd = 2.5 * std::acos(-1.0);
  const auto         point = [](double t)
  {
    const double r = 1.0 + 0.25 * t;
    return std::array<double, 2>{ { r * std::cos(t), r * std::sin(t) } };
  };
  // Arc length per unit of t in polar form, sqrt(r^2 + r'^2), where r' is the constant 0.25.
  const auto speed = [](double t) { return std::hypot(1.0 + 0.25 * t, 0.25); };

  std::vector<std::array<double, 2>> points(N);
  std::vector<double>                arcLength(N, 0.0);
  for (unsigned int p = 0; p < N; ++p)
  {
    const double t = tEnd * p / (N - 1);
    points[p] = point(t);
    if (p > 0)
    {
      // Simpson's rule on a fine grid between consecutive samples.
      const double t0 = tEnd * (p - 1) / (N - 1);
      // Simpson's rule needs an even number of steps. The ends have weight 1, odd points 4 and
      // even inner points 2, and the sum is multiplied by h / 3.
      const int    steps = 64;
      const double h = (t - t0) / steps;
      double       sum = speed(t0) + speed(t);
      for (int s = 1; s < steps; ++s)
      {
        sum += (s % 2 ? 4.0 : 2.0) * speed(t0 + s * h);
      }
      arcLength[p] = arcLength[p - 1] + sum * h / 3.0;
    }
  }

  VectorType       R(1);
  const MatrixType Y = run_isomap(EuclideanDistances(points), 2, 1, R);
  const double     total = arcLength[N - 1];
  // The axis may come out reversed, so the two end points decide which way counts as forward.
  const double     direction = Y(0, N - 1) > Y(0, 0) ? 1.0 : -1.0;
  for (unsigned int p = 1; p < N; ++p)
  {
    EXPECT_GT(direction * (Y(0, p) - Y(0, p - 1)), 0.0) << "order along the curve at point " << p;
  }
  for (unsigned int i = 0; i < N; ++i)
  {
    for (unsigned int j = i + 1; j < N; ++j)
    {
      // The paths add up straight chords, which are a little shorter than the arcs, hence a margin
      // of 1 percent of the whole length.
      EXPECT_NEAR(std::fabs(Y(0, j) - Y(0, i)), arcLength[j] - arcLength[i], 0.01 * total) << i << ", " << j;
    }
  }
  EXPECT_LT(R[0], 1e-3);
}

#ifndef NDEBUG
// The refusals are assertions, which NDEBUG removes, so this test exists only in debug builds. The
// strings are patterns matched against the error output of the dying process, so rewording an
// assertion can break them. R has four elements, so with three points it is dims = 4 itself that
// must be refused. The embedder checks dims when constructed and K at each Embed.
TEST(RunIsomapDeathTest, RefusesLimitsInDebugBuilds)
{
  const MatrixType D = LineDistances({ 0, 1, 3 });
  VectorType       R(4);
  EXPECT_DEATH(run_isomap(D, -1, 1, R), "K >= 0");
  EXPECT_DEATH(run_isomap(D, 1, 4, R), "dims");
  EXPECT_DEATH(IsomapEmbedder(3, 4), "dims");
  EXPECT_DEATH(IsomapEmbedder(3, 1).Embed(D, -1), "K >= 0");
}
#endif

// ---------------------------------------------------------------------------------------------------------------------
// The preallocated embedder against the whole-matrix routine

enum class DistanceKind
{
  Euclidean,
  RandomSymmetric,
  SmallIntegers,
  DuplicatePoints,
  TwoFarClusters,
  AllZero,
};

const char *
KindName(DistanceKind kind)
{
  switch (kind)
  {
    case DistanceKind::Euclidean:
      return "Euclidean";
    case DistanceKind::RandomSymmetric:
      return "random symmetric";
    case DistanceKind::SmallIntegers:
      return "small integers (ties)";
    case DistanceKind::DuplicatePoints:
      return "duplicate points (zero distances)";
    case DistanceKind::TwoFarClusters:
      return "two far clusters";
    case DistanceKind::AllZero:
      return "all zero";
  }
  // Reached only for a value outside the enumeration; without it such a call would run off the end
  // of a function that must return something.
  return "";
}

// Every kind gives a symmetric matrix with a zero diagonal. The kinds differ in what they provoke:
// ties in the neighbour choice, zero distances, groups that small K leaves unconnected, or values
// that are no metric. Among the small integers, for example, 1 + 1 < 3, so a detour can be shorter
// than a direct edge even when nothing is cut.
MatrixType
MakeDistances(DistanceKind kind, unsigned int N, std::mt19937 & rng)
{
  MatrixType D(N, N, 0.0);
  switch (kind)
  {
    case DistanceKind::Euclidean:
      return EuclideanDistances(RandomPoints<3>(N, rng));
    case DistanceKind::RandomSymmetric:
    case DistanceKind::SmallIntegers:
    {
      std::uniform_real_distribution<double> real(0.0, 1.0);
      std::uniform_int_distribution<int>     small(1, 3);
      for (unsigned int i = 0; i < N; ++i)
      {
        for (unsigned int j = 0; j < i; ++j)
        {
          // One draw fills both halves, which keeps the matrix symmetric.
          D(i, j) = D(j, i) = kind == DistanceKind::SmallIntegers ? small(rng) : real(rng);
        }
      }
      return D;
    }
    case DistanceKind::DuplicatePoints:
    {
      auto                               points = RandomPoints<2>(N, rng);
      std::uniform_int_distribution<int> pick(0, static_cast<int>(N) - 1);
      for (unsigned int p = 0; p < N / 2; ++p)
      {
        // Source and target are both random and may coincide or repeat, so at most N / 2 points
        // are overwritten and the number of duplicates varies.
        points[static_cast<unsigned int>(pick(rng))] = points[static_cast<unsigned int>(pick(rng))];
      }
      return EuclideanDistances(points);
    }
    case DistanceKind::TwoFarClusters:
    {
      auto points = RandomPoints<3>(N, rng);
      for (unsigned int p = 0; p < N; p += 2)
      {
        // Even-numbered points move by 1000 while coordinates otherwise stay within 1 of zero, so
        // the two groups alternate by index and lie about 1000 apart.
        points[p][0] += 1000.0;
      }
      return EuclideanDistances(points);
    }
    case DistanceKind::AllZero:
      return D;
  }
  return D;
}

TEST(IsomapEmbedder, BitIdenticalToRunIsomap)
{
  const DistanceKind kinds[] = { DistanceKind::Euclidean,      DistanceKind::RandomSymmetric,
                                 DistanceKind::SmallIntegers,  DistanceKind::DuplicatePoints,
                                 DistanceKind::TwoFarClusters, DistanceKind::AllZero };
  std::mt19937       rng(2024);
  int                compared = 0;
  for (unsigned int N = 2; N <= 31; ++N)
  {
    std::vector<int> dimsValues = { 0, 1, 2, 3, static_cast<int>(N) };
    // Values above N must go before the duplicates do, because unique drops only adjacent repeats.
    // For N = 2 the list 0, 1, 2, 3, 2 becomes 0, 1, 2, 2 and then 0, 1, 2; in the other order
    // both 2s would survive.
    dimsValues.erase(
      std::remove_if(dimsValues.begin(), dimsValues.end(), [N](int d) { return d > static_cast<int>(N); }),
      dimsValues.end());
    dimsValues.erase(std::unique(dimsValues.begin(), dimsValues.end()), dimsValues.end());
    const int n = static_cast<int>(N);
    for (const int dims : dimsValues)
    {
      // One embedder per shape, reused for every matrix: nothing may leak from one call into the next.
      IsomapEmbedder embedder(N, dims);
      for (const auto kind : kinds)
      {
        // All matrices come from one generator, so changing the sizes, dimensions or kinds also
        // changes every later random matrix.
        const MatrixType D = MakeDistances(kind, N, rng);
        for (const int K : { 0, 1, 2, n / 2, n - 2, n - 1, n + 2 })
        {
          if (K < 0)
          {
            continue;
          }
          VectorType         R(static_cast<unsigned int>(dims));
          const MatrixType   expected = run_isomap(D, K, dims, R);
          const MatrixType & actual = embedder.Embed(D, K);
          // Comparing bits also covers -0 and rounding in the last place, so the embedder has to
          // do its arithmetic in an order that rounds just as run_isomap does.
          ASSERT_TRUE(BitIdentical(actual, expected))
            << KindName(kind) << ", N = " << N << ", K = " << K << ", dims = " << dims;
          ++compared;
        }
      }
    }
  }
  // Guards against loops that silently skip their work. The lists give 3 + 4 + 28 * 5 = 147
  // shapes, times 6 kinds and 7 values of K, or 6174 comparisons.
  EXPECT_GT(compared, 4000);
}

} // namespace
