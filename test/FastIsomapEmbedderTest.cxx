#include "FastIsomapEmbedder.h"
#include "isomap.h"

#include "vnl/algo/vnl_symmetric_eigensystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

using grenvo::FastIsomapEmbedder;

// The tolerance contract of FastIsomapEmbedder.
constexpr double kDistanceTolerance = 1e-9;
constexpr double kSeparation = 1e-6;

using Points = std::vector<std::vector<double>>;

MatrixType
DistancesOf(const Points & points)
{
  const auto N = static_cast<unsigned int>(points.size());
  MatrixType D(N, N, 0.0);
  for (unsigned int i = 0; i < N; ++i)
  {
    for (unsigned int j = 0; j < i; ++j)
    {
      double squared = 0.0;
      for (size_t c = 0; c < points[i].size(); ++c)
      {
        const double difference = points[i][c] - points[j][c];
        squared += difference * difference;
      }
      D(i, j) = D(j, i) = std::sqrt(squared);
    }
  }
  return D;
}

Points
RandomPoints(unsigned int N, unsigned int dimension, std::mt19937 & rng, double scale = 1.0)
{
  std::uniform_real_distribution<double> coordinate(-scale, scale);
  Points                                 points(N, std::vector<double>(dimension));
  for (auto & p : points)
  {
    for (auto & c : p)
    {
      c = coordinate(rng);
    }
  }
  return points;
}

// Distance matrices of the kinds the embedding meets, and of the kinds that make it hard.
enum class Family
{
  CurvedSheet,   // matched patches around the target's: points near a curved 2-D sheet in 5-D
  FloatPatches,  // distances of random normalised float patches, rounded to float as the filter makes them
  RandomMetric,  // symmetric random values: not Euclidean, negative eigenvalues
  SmallIntegers, // distances 1 to 3: ties everywhere, also at the K cut
  Simplex,       // all distances equal: one eigenvalue repeated N-1 times
  Polygon,       // a regular polygon: eigenvalues in equal pairs
  Grid,          // integer grid points: repeated eigenvalues and tied distances
  Duplicates,    // some points twice: zero distances off the diagonal
  FarClusters,   // groups far apart: with a small K the neighbour graph falls apart
  AllZero,
};

const char *
FamilyName(Family family)
{
  switch (family)
  {
    case Family::CurvedSheet:
      return "curved sheet";
    case Family::FloatPatches:
      return "float patches";
    case Family::RandomMetric:
      return "random metric";
    case Family::SmallIntegers:
      return "small integers";
    case Family::Simplex:
      return "simplex";
    case Family::Polygon:
      return "polygon";
    case Family::Grid:
      return "grid";
    case Family::Duplicates:
      return "duplicates";
    case Family::FarClusters:
      return "far clusters";
    case Family::AllZero:
      return "all zero";
  }
  return "";
}

const Family kFamilies[] = { Family::CurvedSheet, Family::FloatPatches, Family::RandomMetric, Family::SmallIntegers,
                             Family::Simplex,     Family::Polygon,      Family::Grid,         Family::Duplicates,
                             Family::FarClusters, Family::AllZero };

MatrixType
MakeDistances(Family family, unsigned int N, std::mt19937 & rng)
{
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double>       normal(0.0, 1.0);
  switch (family)
  {
    case Family::CurvedSheet:
    {
      Points points(N, std::vector<double>(5));
      for (auto & p : points)
      {
        const double a = 2.0 * unit(rng) - 1.0;
        const double b = 2.0 * unit(rng) - 1.0;
        p = { a, b, a * a - b, 0.3 * normal(rng), 0.3 * normal(rng) };
      }
      return DistancesOf(points);
    }
    case Family::FloatPatches:
    {
      constexpr unsigned int length = 27;
      std::vector<float>     patches(static_cast<size_t>(N) * length);
      for (unsigned int p = 0; p < N; ++p)
      {
        float * patch = patches.data() + static_cast<size_t>(p) * length;
        double  mean = 0.0;
        for (unsigned int m = 0; m < length; ++m)
        {
          patch[m] = static_cast<float>(normal(rng) + (p % 3) * std::sin(m));
          mean += patch[m];
        }
        mean /= length;
        double ss = 0.0;
        for (unsigned int m = 0; m < length; ++m)
        {
          ss += (patch[m] - mean) * (patch[m] - mean);
        }
        const double deviation = std::sqrt(ss / (length - 1));
        for (unsigned int m = 0; m < length; ++m)
        {
          patch[m] = static_cast<float>((patch[m] - mean) / deviation);
        }
      }
      MatrixType D(N, N, 0.0);
      for (unsigned int i = 0; i < N; ++i)
      {
        for (unsigned int j = 0; j < i; ++j)
        {
          float squared = 0.0f;
          for (unsigned int m = 0; m < length; ++m)
          {
            const float difference = patches[i * length + m] - patches[j * length + m];
            squared += difference * difference;
          }
          D(i, j) = D(j, i) = std::sqrt(squared);
        }
      }
      return D;
    }
    case Family::RandomMetric:
    case Family::SmallIntegers:
    {
      std::uniform_int_distribution<int> small(1, 3);
      MatrixType                         D(N, N, 0.0);
      for (unsigned int i = 0; i < N; ++i)
      {
        for (unsigned int j = 0; j < i; ++j)
        {
          D(i, j) = D(j, i) = family == Family::SmallIntegers ? small(rng) : 0.1 + 9.9 * unit(rng);
        }
      }
      return D;
    }
    case Family::Simplex:
    {
      MatrixType D(N, N, 0.5 + unit(rng));
      D.fill_diagonal(0.0);
      return D;
    }
    case Family::Polygon:
    {
      const double radius = 0.5 + unit(rng);
      Points       points(N, std::vector<double>(2));
      for (unsigned int p = 0; p < N; ++p)
      {
        const double angle = 2.0 * 3.14159265358979323846 * p / N;
        points[p] = { radius * std::cos(angle), radius * std::sin(angle) };
      }
      return DistancesOf(points);
    }
    case Family::Grid:
    {
      const unsigned int side = 1 + static_cast<unsigned int>(std::cbrt(static_cast<double>(N)));
      Points             points(N, std::vector<double>(3));
      for (unsigned int p = 0; p < N; ++p)
      {
        points[p] = { double(p % side), double(p / side % side), double(p / side / side) };
      }
      return DistancesOf(points);
    }
    case Family::Duplicates:
    {
      Points                                      points = RandomPoints(N, 2, rng);
      std::uniform_int_distribution<unsigned int> pick(0, N - 1);
      for (unsigned int p = 0; p < N / 2; ++p)
      {
        points[pick(rng)] = points[pick(rng)];
      }
      return DistancesOf(points);
    }
    case Family::FarClusters:
    {
      Points                                      points = RandomPoints(N, 3, rng);
      std::uniform_int_distribution<unsigned int> groups(2, 4);
      const unsigned int                          count = groups(rng);
      for (unsigned int p = 0; p < N; ++p)
      {
        points[p][0] += 100.0 * (p % count);
      }
      return DistancesOf(points);
    }
    case Family::AllZero:
      return MatrixType(N, N, 0.0);
  }
  return MatrixType(N, N, 0.0);
}

bool
BitIdentical(const MatrixType & a, const MatrixType & b)
{
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data_block(), b.data_block(), sizeof(double) * a.size()) == 0;
}

// Embedded distances of every point to the last one (the target).
std::vector<double>
DistancesToLast(const MatrixType & Y)
{
  const unsigned int  N = Y.cols();
  std::vector<double> d(N, 0.0);
  for (unsigned int j = 0; j + 1 < N; ++j)
  {
    double squared = 0.0;
    for (unsigned int a = 0; a < Y.rows(); ++a)
    {
      squared += (Y(a, j) - Y(a, N - 1)) * (Y(a, j) - Y(a, N - 1));
    }
    d[j] = std::sqrt(squared);
  }
  return d;
}

// Eigenvalues, largest first, of the double-centred matrix that run_isomap decomposes for these geodesic distances,
// formed as it forms it.
std::vector<double>
ReferenceEigenvalues(const MatrixType & geodesic)
{
  const unsigned int N = geodesic.rows();
  const MatrixType   squared = geodesic.apply(square_function<double>);
  MatrixType         J(N, N);
  J.fill(-1.0 / N);
  J.fill_diagonal(1.0 - 1.0 / N);
  const MatrixType                        centred = ((-J) * squared * J) / 2.0;
  const vnl_symmetric_eigensystem<double> eig(centred);
  std::vector<double>                     values(N);
  for (unsigned int i = 0; i < N; ++i)
  {
    values[i] = eig.D(N - 1 - i, N - 1 - i);
  }
  return values;
}

struct Comparison
{
  bool   separated = false;
  double largestEigenvalue = 0.0;
  double eigenvalueError = 0.0;
  double largestDistance = 0.0;
  double distanceError = 0.0;
  bool   finite = true;
  bool   geodesicIdentical = false;
  bool   connected = true;
  bool   coordinatesIdentical = false;
};

Comparison
Compare(FastIsomapEmbedder & fast, IsomapEmbedder & exact, const MatrixType & D, int K)
{
  const int          dims = fast.Getdims();
  const unsigned int N = D.rows();
  VectorType         R(static_cast<unsigned int>(std::max(dims, 1)));
  const MatrixType   reference = run_isomap(D, K, dims, R);
  const MatrixType & actual = fast.Embed(D, K);
  exact.Embed(D, K);

  Comparison result;
  result.geodesicIdentical = BitIdentical(fast.GetGeodesicDistances(), exact.GetGeodesicDistances());
  result.connected = fast.GetLastGraphConnected();
  result.coordinatesIdentical = BitIdentical(actual, reference);
  if (!result.connected)
  {
    return result;
  }
  const std::vector<double> mu = ReferenceEigenvalues(exact.GetGeodesicDistances());
  for (const double value : mu)
  {
    result.largestEigenvalue = std::max(result.largestEigenvalue, std::fabs(value));
  }
  // The contract's condition: the kept axes separated from the first one left out, and at most one kept axis whose
  // eigenvalue is 0 but for rounding. Such an axis takes the square root of that rounding as its scale; one of them
  // (the centring's own, its eigenvector constant) moves every point alike, but more of them blur the distances.
  const unsigned int d = static_cast<unsigned int>(dims);
  const double       negligible = kSeparation * result.largestEigenvalue;
  unsigned int       nearZero = 0;
  for (unsigned int i = 0; i < d; ++i)
  {
    nearZero += std::fabs(mu[i]) < negligible;
  }
  result.separated = (d == N || mu[d - 1] - mu[d] >= negligible) && nearZero <= 1;
  for (unsigned int i = 0; i < d; ++i)
  {
    result.eigenvalueError = std::max(result.eigenvalueError, std::fabs(fast.GetEigenvalue(i) - mu[i]));
  }
  for (const double y : actual)
  {
    result.finite = result.finite && std::isfinite(y);
  }
  const std::vector<double> expectedDistances = DistancesToLast(reference);
  const std::vector<double> actualDistances = DistancesToLast(actual);
  for (unsigned int j = 0; j + 1 < N; ++j)
  {
    result.largestDistance = std::max(result.largestDistance, expectedDistances[j]);
    result.distanceError = std::max(result.distanceError, std::fabs(actualDistances[j] - expectedDistances[j]));
  }
  return result;
}

std::vector<int>
DimsFor(unsigned int N)
{
  std::vector<int> dims;
  for (const unsigned int d : { 1u, 2u, 3u, N - 1, N })
  {
    if (d >= 1 && d <= N && std::find(dims.begin(), dims.end(), static_cast<int>(d)) == dims.end())
    {
      dims.push_back(static_cast<int>(d));
    }
  }
  return dims;
}

std::vector<int>
NeighboursFor(unsigned int N)
{
  const int        n = static_cast<int>(N);
  std::vector<int> K;
  for (const int k : { 0, 1, 2, 3, 7, n / 2, n - 2, n - 1, n, n + 3 })
  {
    if (k >= 0 && std::find(K.begin(), K.end(), k) == K.end())
    {
      K.push_back(k);
    }
  }
  return K;
}

TEST(FastIsomapEmbedder, MatchesRunIsomapWithinTheTolerance)
{
  std::mt19937 rng(1511);
  int          separated = 0;
  int          notSeparated = 0;
  int          disconnected = 0;
  int          byBisection = 0;
  int          byQL = 0;
  for (const unsigned int N : { 1u, 2u, 3u, 4u, 5u, 7u, 9u, 12u, 16u, 17u, 20u, 24u, 31u, 32u, 40u })
  {
    for (const int dims : DimsFor(N))
    {
      // One embedder per shape, reused for every matrix: nothing may leak from one call into the next.
      FastIsomapEmbedder fast(N, dims);
      IsomapEmbedder     exact(N, dims);
      for (const Family family : kFamilies)
      {
        const int repeats = N >= 24 ? 1 : 3;
        for (int repeat = 0; repeat < repeats; ++repeat)
        {
          const MatrixType D = MakeDistances(family, N, rng);
          for (const int K : NeighboursFor(N))
          {
            const Comparison  c = Compare(fast, exact, D, K);
            const std::string where = std::string(FamilyName(family)) + ", N = " + std::to_string(N) +
                                      ", K = " + std::to_string(K) + ", dims = " + std::to_string(dims);
            ASSERT_TRUE(c.geodesicIdentical) << where;
            if (!c.connected)
            {
              // A graph that falls apart is embedded as run_isomap does it.
              EXPECT_TRUE(c.coordinatesIdentical) << where;
              ++disconnected;
              continue;
            }
            ASSERT_TRUE(c.finite) << where;
            // Eigenvalues are well conditioned whatever their spacing.
            EXPECT_LE(c.eigenvalueError, 1e-12 * c.largestEigenvalue) << where;
            if (dims > 0 && N > 0)
            {
              (fast.GetEigenMethod() == grenvo::LeadingEigenpairs::Method::Bisection ? byBisection : byQL) += 1;
            }
            if (c.separated)
            {
              EXPECT_LE(c.distanceError, kDistanceTolerance * c.largestDistance) << where;
              ++separated;
            }
            else
            {
              ++notSeparated;
            }
          }
        }
      }
    }
  }
  // Both kinds of case, and both ways to the eigenpairs, must really have been met.
  EXPECT_GT(separated, 3000);
  EXPECT_GT(notSeparated, 300);
  EXPECT_GT(disconnected, 1000);
  EXPECT_GT(byBisection, 1000);
  EXPECT_GT(byQL, 1000);
}

// The geodesic distances run_isomap would give if equal distances at the K cut went to the lower index (a stable
// sort), with the same arithmetic otherwise.
MatrixType
GeodesicWithStableCut(const MatrixType & D, int K)
{
  const unsigned int N = D.rows();
  const double       INF = missingEdgeDistance(D.max_value(), N);
  MatrixType         G = D;
  for (unsigned int r = 0; r < N; ++r)
  {
    std::vector<unsigned int> order(N);
    for (unsigned int i = 0; i < N; ++i)
    {
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](unsigned int a, unsigned int b) { return D(a, r) < D(b, r); });
    for (size_t t = static_cast<size_t>(K) + 1; t < N; ++t)
    {
      G(r, order[t]) = INF;
    }
  }
  G = min2(G, G.transpose());
  for (unsigned int k = 0; k < N; ++k)
  {
    for (unsigned int i = 0; i < N; ++i)
    {
      for (unsigned int j = 0; j < N; ++j)
      {
        G(i, j) = std::min(G(i, j), G(i, k) + G(k, j));
      }
    }
  }
  G.fill_diagonal(0.0);
  return G;
}

TEST(FastIsomapEmbedder, TiesAtTheCutFallAsInRunIsomap)
{
  // Beyond 16 values the library's sort is not stable, so a fixed rule such as "lower index first" does not give
  // run_isomap's graph; the embedder must keep exactly run_isomap's neighbours all the same.
  std::mt19937 rng(7);
  int          stableRuleDiffers = 0;
  for (const unsigned int N : { 8u, 16u, 17u, 31u, 40u })
  {
    FastIsomapEmbedder fast(N, 2);
    IsomapEmbedder     exact(N, 2);
    for (int repeat = 0; repeat < 20; ++repeat)
    {
      const MatrixType D = MakeDistances(Family::SmallIntegers, N, rng);
      for (const int K : { 0, 1, 3, 7 })
      {
        fast.Embed(D, K);
        exact.Embed(D, K);
        ASSERT_TRUE(BitIdentical(fast.GetGeodesicDistances(), exact.GetGeodesicDistances()))
          << "N = " << N << ", K = " << K;
        if (!BitIdentical(GeodesicWithStableCut(D, K), exact.GetGeodesicDistances()))
        {
          EXPECT_GT(N, 16u) << "up to 16 values the library's sort is an insertion sort, which is stable";
          ++stableRuleDiffers;
        }
      }
    }
  }
  EXPECT_GT(stableRuleDiffers, 10);
}

const double kTwoGroups = 0.5 * std::sqrt(404000.0 * 404000.0 - 0.5);

struct LineCase
{
  const char *        name;
  std::vector<double> positions;
  int                 K;
  std::vector<double> expected; // the single axis, up to sign
};

TEST(FastIsomapEmbedder, ExactSmallCases)
{
  const LineCase cases[] = {
    { "three points, nothing cut", { 0, 1, 3 }, 2, { -4.0 / 3, -1.0 / 3, 5.0 / 3 } },
    { "three points, an edge kept by one end only", { 0, 1.5, 2.5 }, 1, { -4.0 / 3, 1.0 / 6, 7.0 / 6 } },
    // Only the edges inside {0, 1} and {2, 3} remain: the groups are INF = 4 x 101 x 1000 apart, and the axis is
    // +-sqrt(INF^2 - 1/2) / 2 (the eigenvalue of (1, 1, -1, -1) / 2 is INF^2 - 1/2).
    { "two groups", { 0, 1, 100, 101 }, 1, { kTwoGroups, kTwoGroups, -kTwoGroups, -kTwoGroups } },
    { "one point", { 5 }, 0, { 0 } },
    { "two equal points", { 2, 2 }, 1, { 0, 0 } },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto N = static_cast<unsigned int>(c.positions.size());
    Points     points;
    for (const double x : c.positions)
    {
      points.push_back({ x });
    }
    FastIsomapEmbedder embedder(N, 1);
    const MatrixType & Y = embedder.Embed(DistancesOf(points), c.K);
    ASSERT_EQ(Y.rows(), 1u);
    ASSERT_EQ(Y.cols(), N);
    double dot = 0.0;
    for (unsigned int p = 0; p < N; ++p)
    {
      dot += Y(0, p) * c.expected[p];
    }
    const double sign = dot < 0.0 ? -1.0 : 1.0;
    double       scale = 1.0;
    for (const double e : c.expected)
    {
      scale = std::max(scale, std::fabs(e));
    }
    for (unsigned int p = 0; p < N; ++p)
    {
      EXPECT_NEAR(sign * Y(0, p), c.expected[p], 1e-12 * scale) << "point " << p;
    }
  }
}

TEST(FastIsomapEmbedder, NoAxesAndNoPoints)
{
  std::mt19937       rng(3);
  FastIsomapEmbedder noAxes(5, 0);
  const MatrixType & Y = noAxes.Embed(MakeDistances(Family::CurvedSheet, 5, rng), 2);
  EXPECT_EQ(Y.rows(), 0u);
  EXPECT_EQ(Y.cols(), 5u);

  FastIsomapEmbedder noPoints(0, 0);
  EXPECT_EQ(noPoints.Embed(MatrixType(0, 0), 3).size(), 0u);
}

TEST(FastIsomapEmbedder, SameBitsForEveryCallAndEveryObject)
{
  // The fusion gives every worker its own embedder and its own sequence of voxels: the result of one matrix must not
  // depend on the object nor on what it embedded before.
  std::mt19937            rng(99);
  std::vector<MatrixType> matrices;
  for (const Family family : kFamilies)
  {
    matrices.push_back(MakeDistances(family, 31, rng));
  }
  FastIsomapEmbedder      first(31, 2);
  std::vector<MatrixType> expected;
  for (const MatrixType & D : matrices)
  {
    expected.push_back(first.Embed(D, 7));
  }
  FastIsomapEmbedder second(31, 2);
  for (size_t m = matrices.size(); m-- > 0;)
  {
    EXPECT_TRUE(BitIdentical(second.Embed(matrices[m], 7), expected[m])) << FamilyName(kFamilies[m]);
    EXPECT_TRUE(BitIdentical(first.Embed(matrices[m], 7), expected[m])) << FamilyName(kFamilies[m]);
  }
}

TEST(FastIsomapEmbedder, CallersMatrixIsUnchanged)
{
  std::mt19937       rng(5);
  const MatrixType   D = MakeDistances(Family::FarClusters, 12, rng);
  const MatrixType   copy = D;
  FastIsomapEmbedder embedder(12, 2);
  embedder.Embed(D, 1);
  EXPECT_TRUE(BitIdentical(D, copy));
}

#ifndef NDEBUG
TEST(FastIsomapEmbedderDeathTest, RefusesLimitsInDebugBuilds)
{
  const MatrixType D(3, 3, 0.0);
  EXPECT_DEATH(FastIsomapEmbedder(3, 4), "dims");
  EXPECT_DEATH(FastIsomapEmbedder(3, 1).Embed(D, -1), "K >= 0");
  EXPECT_DEATH(FastIsomapEmbedder(4, 1).Embed(D, 1), "rows");
}
#endif

} // namespace
