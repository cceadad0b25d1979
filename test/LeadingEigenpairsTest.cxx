/*
 * Tests a solver that finds the largest eigenpairs of a symmetric matrix. Random matrices and
 * matrices built from a chosen spectrum go through Compute; the values are then held against vnl's
 * full decomposition and the vectors against the definition of an eigenvector. Further tests ask
 * for identical bits on repeated calls, for a false return when no answer can be found, and for
 * the choice between bisection and QL. Each generator has a fixed seed and is passed by reference,
 * so the matrices depend on the order of the calls that draw from it.
 */
#include "LeadingEigenpairs.h"

#include "vnl/algo/vnl_symmetric_eigensystem.h"
#include "vnl/vnl_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

using grenvo::LeadingEigenpairs;
using Matrix = vnl_matrix<double>;

// Draws the lower triangle with the diagonal and stores each draw on both sides, so the symmetry
// is exact to the bit. This takes n(n + 1)/2 draws, 6 for n = 3.
Matrix
RandomSymmetric(unsigned int n, std::mt19937 & rng)
{
  std::normal_distribution<double> normal(0.0, 1.0);
  Matrix                           A(n, n);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int j = 0; j <= i; ++j)
    {
      A(i, j) = A(j, i) = normal(rng);
    }
  }
  return A;
}

// Q diag(values) Q^T for a random orthogonal Q (from the eigenvectors of a random symmetric matrix).
Matrix
WithSpectrum(const std::vector<double> & values, std::mt19937 & rng)
{
  const auto                              n = static_cast<unsigned int>(values.size());
  // Only the eigenvectors of this matrix are used; its own eigenvalues are dropped. The columns of
  // V are orthonormal, which makes the given values the eigenvalues of A up to rounding.
  const vnl_symmetric_eigensystem<double> random(RandomSymmetric(n, rng));
  Matrix                                  A(n, n, 0.0);
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int j = 0; j < n; ++j)
    {
      double sum = 0.0;
      for (unsigned int k = 0; k < n; ++k)
      {
        // The product is rounded from left to right, so A(i, j) and A(j, i) may differ in the last
        // bits although they are equal on paper.
        sum += random.V(i, k) * values[k] * random.V(j, k);
      }
      A(i, j) = sum;
    }
  }
  // Exactly symmetric, as the decomposition expects.
  for (unsigned int i = 0; i < n; ++i)
  {
    for (unsigned int j = 0; j < i; ++j)
    {
      A(j, i) = A(i, j);
    }
  }
  return A;
}

struct SpectrumCase
{
  std::string name;
  Matrix      matrix;
};

// Ten kinds of matrix for each of the seven sizes. They share one generator, so a case that draws
// numbers, put in before others, changes the random matrices after it.
std::vector<SpectrumCase>
Cases()
{
  std::mt19937              rng(42);
  std::vector<SpectrumCase> cases;
  for (const unsigned int n : { 1u, 2u, 3u, 5u, 16u, 31u, 47u })
  {
    const std::string size = " " + std::to_string(n) + "x" + std::to_string(n);
    cases.push_back({ "random" + size, RandomSymmetric(n, rng) });
    cases.push_back({ "zero" + size, Matrix(n, n, 0.0) });
    Matrix identity(n, n, 0.0);
    identity.fill_diagonal(3.0);
    cases.push_back({ "multiple of the identity" + size, identity });
    Matrix diagonal(n, n, 0.0);
    for (unsigned int i = 0; i < n; ++i)
    {
      // Neither sorted nor of one sign: for n = 16 the largest entry is cos(6) = 0.96 at i = 5, so
      // the solver has to find the order itself.
      diagonal(i, i) = std::cos(1.0 + i);
    }
    cases.push_back({ "diagonal" + size, diagonal });
    // Wilkinson's matrix: pairs of eigenvalues that agree to many digits.
    Matrix wilkinson(n, n, 0.0);
    for (unsigned int i = 0; i < n; ++i)
    {
      // For n = 5 the diagonal is 2, 1, 0, 1, 2. The subtraction is done in double, so it may go
      // below zero before fabs, which unsigned arithmetic would not allow.
      wilkinson(i, i) = std::fabs(0.5 * (n - 1.0) - i);
      if (i + 1 < n)
      {
        wilkinson(i, i + 1) = wilkinson(i + 1, i) = 1.0;
      }
    }
    cases.push_back({ "Wilkinson" + size, wilkinson });
    std::vector<double> clustered(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      // For n = 5 this gives 2, -1, 2 + 2e-13, 2, -1: the leading eigenvalues are partly equal and
      // partly apart by little more than rounding.
      clustered[i] = i % 3 == 0 ? 2.0 : (i % 3 == 1 ? -1.0 : 2.0 + 1e-13 * i);
    }
    cases.push_back({ "repeated and clustered" + size, WithSpectrum(clustered, rng) });
    std::vector<double> graded(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      // For n = 5 this gives 1e12, -1e6, 1, -1e-6, 1e-12. The max keeps n = 1 from dividing by
      // zero; its one value is 1e12.
      graded[i] = std::pow(10.0, 12.0 - 24.0 * i / std::max(1u, n - 1)) * (i % 2 ? -1.0 : 1.0);
    }
    cases.push_back({ "graded from 1e12 to 1e-12" + size, WithSpectrum(graded, rng) });
    Matrix ones(n, n, 1.0);
    cases.push_back({ "rank one" + size, ones });
    // Squares of such entries come near 1e300, still within double, but a product of three
    // overflows. The tiny matrix below does the same at the other end, where a product of three
    // underflows to zero.
    Matrix huge = RandomSymmetric(n, rng) * 1e150;
    cases.push_back({ "entries near 1e150" + size, huge });
    Matrix tiny = RandomSymmetric(n, rng) * 1e-150;
    cases.push_back({ "entries near 1e-150" + size, tiny });
  }
  return cases;
}

TEST(LeadingEigenpairs, LargestEigenpairsOfEveryKindOfSpectrum)
{
  int byBisection = 0;
  int byQL = 0;
  for (const SpectrumCase & c : Cases())
  {
    const unsigned int n = c.matrix.rows();
    // The library's full decomposition, ascending, as the reference for the values.
    const vnl_symmetric_eigensystem<double> full(c.matrix);
    // The largest absolute eigenvalue. The tolerances are multiples of it, so that matrices near
    // 1e150 and near 1e-150 are held to the same relative accuracy.
    double                                  norm = 0.0;
    for (unsigned int i = 0; i < n; ++i)
    {
      norm = std::max(norm, std::fabs(full.D(i, i)));
    }
    for (const unsigned int count : { 0u, 1u, 2u, n / 2, n })
    {
      // Reached only for n = 1 with a count of 2. Small sizes also repeat some counts, which does
      // no harm.
      if (count > n)
      {
        continue;
      }
      SCOPED_TRACE(c.name + ", " + std::to_string(count) + " pairs");
      LeadingEigenpairs eigen(n, count);
      // Compute gets a copy through a pointer it may write to, because c.matrix is needed
      // unchanged for the residuals below.
      Matrix            work = c.matrix;
      ASSERT_TRUE(eigen.Compute(work.data_block()));
      if (count > 0)
      {
        (eigen.GetLastMethod() == LeadingEigenpairs::Method::Bisection ? byBisection : byQL) += 1;
      }
      for (unsigned int i = 0; i < count; ++i)
      {
        // The reference ascends and the solver descends, so for n = 5 value 0 is compared with
        // D(4, 4). For the zero matrix the tolerance is 0 and the values must match exactly.
        EXPECT_NEAR(eigen.Value(i), full.D(n - 1 - i, n - 1 - i), 1e-13 * norm) << "value " << i;
        // A v = lambda v, |v| = 1, and the vectors orthogonal, inside a repeated eigenvalue too.
        const double * v = eigen.Vector(i);
        double         residual = 0.0;
        for (unsigned int r = 0; r < n; ++r)
        {
          double Av = 0.0;
          for (unsigned int k = 0; k < n; ++k)
          {
            Av += c.matrix(r, k) * v[k];
          }
          residual = std::max(residual, std::fabs(Av - eigen.Value(i) * v[r]));
        }
        // With a norm of 0 the smallest normal double takes its place, which leaves a tiny bound
        // above zero.
        EXPECT_LE(residual, 1e-13 * std::max(norm, std::numeric_limits<double>::min())) << "vector " << i;
        for (unsigned int j = 0; j <= i; ++j)
        {
          double dot = 0.0;
          for (unsigned int k = 0; k < n; ++k)
          {
            dot += v[k] * eigen.Vector(j)[k];
          }
          EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-13) << "vectors " << i << " and " << j;
        }
      }
      for (unsigned int i = 1; i < count; ++i)
      {
        EXPECT_GE(eigen.Value(i - 1), eigen.Value(i));
      }
    }
  }
  // Both ways must really have been checked.
  EXPECT_GT(byBisection, 20);
  EXPECT_GT(byQL, 20);
}

// One solver handles A, then B, then A again, and a second one handles A as its first matrix.
// Equal results show that neither an earlier matrix nor the instance leaves a trace in the answer.
TEST(LeadingEigenpairs, SameBitsOnEveryCall)
{
  std::mt19937        rng(8);
  const Matrix        A = RandomSymmetric(31, rng);
  const Matrix        B = RandomSymmetric(31, rng);
  LeadingEigenpairs   eigen(31, 2);
  LeadingEigenpairs   other(31, 2);
  Matrix              work = A;
  std::vector<double> first;
  eigen.Compute(work.data_block());
  for (unsigned int i = 0; i < 2; ++i)
  {
    first.push_back(eigen.Value(i));
    first.insert(first.end(), eigen.Vector(i), eigen.Vector(i) + 31);
  }
  work = B;
  eigen.Compute(work.data_block());
  for (LeadingEigenpairs * e : { &eigen, &other })
  {
    work = A;
    e->Compute(work.data_block());
    std::vector<double> again;
    for (unsigned int i = 0; i < 2; ++i)
    {
      again.push_back(e->Value(i));
      again.insert(again.end(), e->Vector(i), e->Vector(i) + 31);
    }
    // Comparing bytes tells 0.0 from -0.0, which == would not. Passing both ends also makes a
    // difference in length count as unequal.
    EXPECT_TRUE(std::equal(first.begin(),
                           first.end(),
                           again.begin(),
                           again.end(),
                           [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
  }
}

TEST(LeadingEigenpairs, ReportsFailureToConverge)
{
  std::mt19937 rng(9);
  // A repeated leading eigenvalue goes to the QL iteration; allowed no shift, it cannot converge on a matrix that is
  // not already diagonal.
  Matrix            work = WithSpectrum({ 2.0, 2.0, 1.0, 0.5, -0.5, -1.0 }, rng);
  LeadingEigenpairs noShifts(6, 2, 0);
  EXPECT_FALSE(noShifts.Compute(work.data_block()));
  EXPECT_EQ(noShifts.GetLastMethod(), LeadingEigenpairs::Method::QL);

  Matrix withNaN = RandomSymmetric(6, rng);
  withNaN(2, 3) = withNaN(3, 2) = std::numeric_limits<double>::quiet_NaN();
  LeadingEigenpairs eigen(6, 2);
  EXPECT_FALSE(eigen.Compute(withNaN.data_block()));

  Matrix withInfinity = RandomSymmetric(6, rng);
  withInfinity(0, 0) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(eigen.Compute(withInfinity.data_block()));

  // A diagonal matrix needs no shift at all.
  Matrix diagonal(6, 6, 0.0);
  diagonal.fill_diagonal(1.5);
  // This is the solver that failed above, so the test also shows that a failure does not carry
  // over to the next matrix.
  EXPECT_TRUE(noShifts.Compute(diagonal.data_block()));
  EXPECT_EQ(noShifts.Value(0), 1.5);
}

TEST(LeadingEigenpairs, BothWaysAreTaken)
{
  // Eigenvalues far apart go to bisection, close ones to QL; the first test checks the answers of both.
  std::mt19937      rng(10);
  LeadingEigenpairs eigen(12, 2);
  Matrix            apart = WithSpectrum({ 5, 3, 1, 0.5, 0.25, 0, 0, -1, -2, -3, -4, -5 }, rng);
  EXPECT_TRUE(eigen.Compute(apart.data_block()));
  EXPECT_EQ(eigen.GetLastMethod(), LeadingEigenpairs::Method::Bisection);
  Matrix close = WithSpectrum({ 5, 5 - 1e-6, 1, 0.5, 0.25, 0, 0, -1, -2, -3, -4, -5 }, rng);
  EXPECT_TRUE(eigen.Compute(close.data_block()));
  EXPECT_EQ(eigen.GetLastMethod(), LeadingEigenpairs::Method::QL);
  // Here the two wanted values are far apart, but the second is close to the third, which was not
  // asked for. That gap decides the method as well.
  Matrix nextClose = WithSpectrum({ 5, 3, 3 - 1e-6, 0.5, 0.25, 0, 0, -1, -2, -3, -4, -5 }, rng);
  EXPECT_TRUE(eigen.Compute(nextClose.data_block()));
  EXPECT_EQ(eigen.GetLastMethod(), LeadingEigenpairs::Method::QL);
}

} // namespace
