// The plain scalar kernels: the references that the vector paths are tested against, and what those paths fall back
// on for rows narrower than a vector.
#include "SearchKernel.h"

namespace grenvo
{
namespace reference
{

// One pass over the patch gives, for each search offset k, the plain sum, the sum of squares and
// the product sum with the target patch. ScoreMatchesScalar turns these three arrays into scores.
void
ScoreSearchWindowScalar(const SearchWindow & w, float * sum, float * ssq, float * suv)
{
  for (size_t k = 0; k < w.nSearch; ++k)
  {
    const float * psearch = w.atlasCentre + w.offSearch[k];
    float         s = 0.0f;
    float         q = 0.0f;
    float         x = 0.0f;
    for (unsigned int i = 0; i < w.nPatch; ++i)
    {
      const float u = psearch[w.offPatch[i]];
      const float v = w.normTarget[i];
      s = s + u;
      q = u * u + q;
      x = u * v + x;
    }
    sum[k] = s;
    ssq[k] = q;
    suv[k] = x;
  }
}

// Recomputes only the product sum; the other two do not depend on the target.
void
CrossSearchWindowScalar(const SearchWindow & w, float * suv)
{
  for (size_t k = 0; k < w.nSearch; ++k)
  {
    const float * psearch = w.atlasCentre + w.offSearch[k];
    float         x = 0.0f;
    for (unsigned int i = 0; i < w.nPatch; ++i)
    {
      x = psearch[w.offPatch[i]] * w.normTarget[i] + x;
    }
    suv[k] = x;
  }
}

// Patch k starts one voxel after patch k - 1, so the patch offsets must be valid from all count
// centres.
void
PatchSumsScalar(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq)
{
  for (size_t k = 0; k < count; ++k)
  {
    float s = 0.0f;
    float q = 0.0f;
    for (size_t i = 0; i < nPatch; ++i)
    {
      const float u = (first + k)[offPatch[i]];
      s = s + u;
      q = u * u + q;
    }
    sum[k] = s;
    ssq[k] = q;
  }
}

void
ScoreMatchesScalar(const float * sum, const float * ssq, const float * suv, size_t count, size_t nPatch, float * score)
{
  const float n = static_cast<float>(nPatch);
  const float floor = static_cast<float>(1e-6);
  for (size_t k = 0; k < count; ++k)
  {
    // Sum of squared deviations from the mean: for values 1, 2, 3 it is 14 - 6 * 6 / 3 = 2. A flat
    // patch gives about 0, or below it by rounding, hence the floor before the division.
    float var = ssq[k] - sum[k] * sum[k] / n;
    if (static_cast<double>(var) < 1e-6)
    {
      var = floor;
    }
    const float q = (suv[k] * suv[k]) / var;
    // Squaring loses the sign of suv, so it is put back inverted and the best match has the lowest
    // score: with var 4, suv 2 scores -1 and suv -2 scores +1.
    score[k] = suv[k] > 0.0f ? -q : q;
  }
}

void
SquaredPatchDistancesScalar(const float * columns,
                            size_t        stride,
                            size_t        count,
                            const float * query,
                            size_t        nPatch,
                            float *       out)
{
  for (size_t k = 0; k < count; ++k)
  {
    float s = 0.0f;
    for (size_t m = 0; m < nPatch; ++m)
    {
      // Patch element m of all candidates lies in one row, and rows are stride floats apart.
      const float d = columns[m * stride + k] - query[m];
      s = s + d * d;
    }
    out[k] = s;
  }
}

size_t
BestCandidateScalar(const SearchWindow & w, const WindowRowSums & rows)
{
  // Stays nSearch, an index past the end, when no score is below 1e100, as for an empty window.
  size_t best = w.nSearch;
  double bestScore = 1e100;
  for (size_t k = 0; k < w.nSearch; ++k)
  {
    const float * psearch = w.atlasCentre + w.offSearch[k];
    float         x = 0.0f;
    for (unsigned int i = 0; i < w.nPatch; ++i)
    {
      x = psearch[w.offPatch[i]] * w.normTarget[i] + x;
    }
    // With rowLength 7, k = 16 is row 2, column 2, counted from rows.column.
    const size_t column = rows.column + k % w.rowLength;
    float        score = 0.0f;
    ScoreMatchesScalar(
      rows.sums[k / w.rowLength] + column, rows.squares[k / w.rowLength] + column, &x, 1, w.nPatch, &score);
    // Strictly less, so the first of equal candidates wins.
    if (static_cast<double>(score) < bestScore)
    {
      bestScore = score;
      best = k;
    }
  }
  return best;
}

} // namespace reference
} // namespace grenvo
