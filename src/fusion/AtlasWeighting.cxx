/*
 * Weights atlases by how near their patches lie to a target patch in a low-dimensional embedding.
 * Weigh first sorts out patches with non-finite elements and picks a path; the normal one builds a
 * distance matrix with the target as last point, embeds it, and turns distances in the embedding
 * into weights. The atlas patches must be in place before Weigh is called, and its work storage is
 * reused between calls.
 */
#include "AtlasWeighting.h"

#include "PatchMatch.h"
#include "SearchKernel.h"

#include <algorithm>
#include <cmath>

namespace grenvo
{

void
AtlasWeights(const MatrixType & Ycoords, unsigned int n, double * W)
{
  const double           beta = 2.0;
  const unsigned int     dims = Ycoords.rows();
  const double * const * coordinates = Ycoords.data_array();
  unsigned int           nInfinite = 0;
  for (unsigned int j = 0; j < n; ++j)
  {
    float tval = 0.0f;
    for (unsigned int m = 0; m < dims; ++m)
    {
      const double diff = coordinates[m][j] - coordinates[m][n];
      tval = static_cast<float>(static_cast<double>(tval) + diff * diff);
    }
    W[j] = static_cast<double>(std::pow(tval, static_cast<float>(-beta)));
    if (std::isinf(W[j]))
    {
      ++nInfinite;
    }
  }

  // An atlas at zero or nearly zero distance overflows to infinity, and scaling by an infinite
  // total would give not-a-number. Such atlases share the weight equally instead: two of five get
  // 0.5 each, the others 0.
  if (nInfinite > 0)
  {
    for (unsigned int j = 0; j < n; ++j)
    {
      W[j] = std::isinf(W[j]) ? 1.0 / nInfinite : 0.0;
    }
    return;
  }

  double total = 0.0;
  for (unsigned int j = 0; j < n; ++j)
  {
    // Dropped before summing, since a single not-a-number would spoil the total and with it every
    // weight.
    if (std::isnan(W[j]))
    {
      W[j] = 0.0;
    }
    total += W[j] * 1.0;
  }
  const double scale = 1.0 / total;
  for (unsigned int j = 0; j < n; ++j)
  {
    W[j] = W[j] * scale;
  }
}

// The stride is the next multiple of 8 above numberOfAtlases, so at least one padding column
// remains: 7 gives 8, 8 gives 16. The embedding cannot have more dimensions than points, hence the
// cap on dims.
AtlasWeighting::AtlasWeighting(unsigned int numberOfAtlases, size_t patchLength, int dims)
  : m_NumberOfAtlases(numberOfAtlases)
  , m_PatchLength(patchLength)
  , m_dims(dims)
  , m_ColumnStride((static_cast<size_t>(numberOfAtlases) + 8) / 8 * 8)
  , m_AtlasPatches(static_cast<size_t>(numberOfAtlases) * patchLength)
  , m_PatchColumns(patchLength * m_ColumnStride, 0.0f)
  , m_SquaredDistances(m_ColumnStride)
  , m_Weights(numberOfAtlases)
  , m_Distances(numberOfAtlases + 1, numberOfAtlases + 1)
  , m_Embedder(numberOfAtlases + 1, std::min(dims, static_cast<int>(numberOfAtlases + 1)))
{
  m_Finite.reserve(numberOfAtlases);
}

const double *
AtlasWeighting::Weigh(const float * target, int K)
{
  m_Finite.clear();
  for (unsigned int i = 0; i < m_NumberOfAtlases; ++i)
  {
    if (AllFinite(AtlasPatch(i), m_PatchLength))
    {
      m_Finite.push_back(i);
    }
  }
  const bool targetFinite = AllFinite(target, m_PatchLength);
  if (m_Finite.size() == m_NumberOfAtlases && targetFinite)
  {
    WeighAll(target, K);
    return m_Weights.data();
  }
  // Atlases with non-finite patches keep this 0; if no atlas is finite, all weights stay 0.
  std::fill(m_Weights.begin(), m_Weights.end(), 0.0);
  const unsigned int m = static_cast<unsigned int>(m_Finite.size());
  // A non-finite target gives no usable distances, so the finite atlases count equally.
  if (m > 0 && !targetFinite)
  {
    for (const unsigned int i : m_Finite)
    {
      m_Weights[i] = 1.0 / m;
    }
  }
  else if (m > 0)
  {
    WeighFinite(target, K);
  }
  return m_Weights.data();
}

void
AtlasWeighting::WeighAll(const float * target, int K)
{
  const unsigned int n = m_NumberOfAtlases;
  for (unsigned int i = 0; i < n; ++i)
  {
    const float * patch = AtlasPatch(i);
    for (size_t m = 0; m < m_PatchLength; ++m)
    {
      m_PatchColumns[m * m_ColumnStride + i] = patch[m];
    }
  }
  // PatchDistance for every pair, in vector lanes over one side of it. The matrix is written through its row
  // pointers: its element operator is not inlined.
  double * const * Dis = m_Distances.data_array();
  float *          squared = m_SquaredDistances.data();
  for (unsigned int j = 0; j < n; ++j)
  {
    SquaredPatchDistances(m_PatchColumns.data(), m_ColumnStride, j + 1, AtlasPatch(j), m_PatchLength, squared);
    for (unsigned int k = 0; k <= j; ++k)
    {
      const float dval = std::sqrt(squared[k]);
      Dis[j][k] = Dis[k][j] = dval;
    }
  }
  SquaredPatchDistances(m_PatchColumns.data(), m_ColumnStride, n, target, m_PatchLength, squared);
  for (unsigned int j = 0; j < n; ++j)
  {
    const float tval = std::sqrt(squared[j]);
    Dis[j][n] = Dis[n][j] = tval;
  }
  // The loops above never write element (n, n).
  m_Distances.fill_diagonal(0.0);
  AtlasWeights(m_Embedder.Embed(m_Distances, K), n, m_Weights.data());
}

void
AtlasWeighting::WeighFinite(const float * target, int K)
{
  // Rare (non-finite intensities): the storage is made here.
  const unsigned int m = static_cast<unsigned int>(m_Finite.size());
  MatrixType         Dis(m + 1, m + 1, 0.0);
  for (unsigned int j = 0; j < m; ++j)
  {
    const float * patchJ = AtlasPatch(m_Finite[j]);
    for (unsigned int k = 0; k < j; ++k)
    {
      Dis(j, k) = Dis(k, j) = PatchDistance(patchJ, AtlasPatch(m_Finite[k]), m_PatchLength);
    }
    Dis(j, m) = Dis(m, j) = PatchDistance(patchJ, target, m_PatchLength);
  }
  // m_Embedder is sized for all atlases plus the target, so a smaller set needs its own.
  FastIsomapEmbedder  embedder(m + 1, std::min(m_dims, static_cast<int>(m + 1)));
  std::vector<double> weights(m);
  AtlasWeights(embedder.Embed(Dis, K), m, weights.data());
  for (unsigned int j = 0; j < m; ++j)
  {
    // Maps position j among the finite atlases back to its atlas number.
    m_Weights[m_Finite[j]] = weights[j];
  }
}

} // namespace grenvo
