// The embedding of one voxel: run_isomap in its whole-matrix form against IsomapEmbedder::Embed (the same bits) and
// FastIsomapEmbedder::Embed (the leading eigenpairs only), for N points (n atlases + the target, so N = 6, 16, 31
// for 5, 15, 30 atlases), K = 7 and dims = 2 as the fusion runs them. The distance matrices are Euclidean distances
// of random points in a few dimensions, a new matrix on every call as from voxel to voxel.

#include "FastIsomapEmbedder.h"
#include "isomap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{

constexpr int kNeighbours = 7;
constexpr int kDims = 2;

std::vector<MatrixType>
DistanceMatrices(unsigned int N)
{
  constexpr unsigned int space = 5;
  constexpr unsigned int count = 64;
  std::mt19937           random(17 + N);
  // Points around a curved sheet with some scatter, as matched patches lie around the target's.
  std::normal_distribution<double>       scatter(0.0, 0.3);
  std::uniform_real_distribution<double> position(-1.0, 1.0);

  std::vector<MatrixType> matrices;
  for (unsigned int m = 0; m < count; ++m)
  {
    std::vector<std::vector<double>> points(N, std::vector<double>(space));
    for (auto & p : points)
    {
      const double a = position(random);
      const double b = position(random);
      p[0] = a;
      p[1] = b;
      p[2] = a * a - b;
      for (unsigned int d = 3; d < space; ++d)
      {
        p[d] = scatter(random);
      }
      for (double & coordinate : p)
      {
        coordinate += 0.1 * scatter(random);
      }
    }
    MatrixType D(N, N, 0.0);
    for (unsigned int i = 0; i < N; ++i)
    {
      for (unsigned int j = 0; j < i; ++j)
      {
        double squared = 0.0;
        for (unsigned int d = 0; d < space; ++d)
        {
          const double difference = points[i][d] - points[j][d];
          squared += difference * difference;
        }
        D(i, j) = D(j, i) = std::sqrt(squared);
      }
    }
    matrices.push_back(D);
  }
  return matrices;
}

// Both forms must give the same coordinates, or the timing compares different work.
bool
FormsAgree(const std::vector<MatrixType> & matrices, unsigned int N)
{
  IsomapEmbedder embedder(N, kDims);
  for (const MatrixType & D : matrices)
  {
    VectorType       R(kDims);
    const MatrixType whole = run_isomap(D, kNeighbours, kDims, R);
    const MatrixType fast = embedder.Embed(D, kNeighbours);
    if (!(whole == fast))
    {
      return false;
    }
  }
  return true;
}

// The fast embedder must meet its tolerance on these matrices, or the timing compares different work: every embedded
// distance to the target within 1e-9 of the largest.
bool
FastAgrees(const std::vector<MatrixType> & matrices, unsigned int N)
{
  grenvo::FastIsomapEmbedder fast(N, kDims);
  for (const MatrixType & D : matrices)
  {
    VectorType         R(kDims);
    const MatrixType   whole = run_isomap(D, kNeighbours, kDims, R);
    const MatrixType & Y = fast.Embed(D, kNeighbours);
    const auto         distance = [N](const MatrixType & coordinates, unsigned int j)
    {
      double squared = 0.0;
      for (unsigned int a = 0; a < coordinates.rows(); ++a)
      {
        squared += (coordinates(a, j) - coordinates(a, N - 1)) * (coordinates(a, j) - coordinates(a, N - 1));
      }
      return std::sqrt(squared);
    };
    double largest = 0.0;
    double error = 0.0;
    for (unsigned int j = 0; j + 1 < N; ++j)
    {
      largest = std::max(largest, distance(whole, j));
      error = std::max(error, std::fabs(distance(Y, j) - distance(whole, j)));
    }
    if (!(error <= 1e-9 * largest))
    {
      return false;
    }
  }
  return true;
}

void
BM_RunIsomap(benchmark::State & state)
{
  const unsigned int            N = static_cast<unsigned int>(state.range(0));
  const std::vector<MatrixType> matrices = DistanceMatrices(N);
  if (!FormsAgree(matrices, N))
  {
    state.SkipWithError("run_isomap and IsomapEmbedder::Embed disagree");
    return;
  }
  VectorType R(kDims);
  size_t     next = 0;
  for (auto _ : state)
  {
    MatrixType Y = run_isomap(matrices[next++ % matrices.size()], kNeighbours, kDims, R);
    benchmark::DoNotOptimize(Y.data_block());
    benchmark::DoNotOptimize(R.data_block());
  }
  state.SetItemsProcessed(state.iterations());
}

void
BM_IsomapEmbedder(benchmark::State & state)
{
  const unsigned int            N = static_cast<unsigned int>(state.range(0));
  const std::vector<MatrixType> matrices = DistanceMatrices(N);
  if (!FormsAgree(matrices, N))
  {
    state.SkipWithError("run_isomap and IsomapEmbedder::Embed disagree");
    return;
  }
  IsomapEmbedder embedder(N, kDims);
  size_t         next = 0;
  for (auto _ : state)
  {
    const MatrixType & Y = embedder.Embed(matrices[next++ % matrices.size()], kNeighbours);
    benchmark::DoNotOptimize(Y.data_block());
  }
  state.SetItemsProcessed(state.iterations());
}

void
BM_FastIsomapEmbedder(benchmark::State & state)
{
  const unsigned int            N = static_cast<unsigned int>(state.range(0));
  const std::vector<MatrixType> matrices = DistanceMatrices(N);
  if (!FastAgrees(matrices, N))
  {
    state.SkipWithError("FastIsomapEmbedder::Embed is outside its tolerance of run_isomap");
    return;
  }
  grenvo::FastIsomapEmbedder embedder(N, kDims);
  size_t                     next = 0;
  for (auto _ : state)
  {
    const MatrixType & Y = embedder.Embed(matrices[next++ % matrices.size()], kNeighbours);
    benchmark::DoNotOptimize(Y.data_block());
  }
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_RunIsomap)->Arg(6)->Arg(16)->Arg(31)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsomapEmbedder)->Arg(6)->Arg(16)->Arg(31)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastIsomapEmbedder)->Arg(6)->Arg(16)->Arg(31)->Unit(benchmark::kMicrosecond);
