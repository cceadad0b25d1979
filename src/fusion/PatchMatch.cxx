/*
 * Finds the position in a search window whose patch best matches a normalised target patch, then
 * normalises that patch and measures distances between dense patches. The searches differ in where
 * the candidates' sums come from (a scratch array, row tables or a fresh pass over the pixels) but
 * make the same choice, with CentreMatch as the shared fallback. Each result carries the winner's
 * sum and sum of squares, so NormaliseBestPatch can derive mean and deviation without another pass
 * to gather them. Working storage comes from the caller, and nothing is kept between calls.
 */
#include "PatchMatch.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define GRENVO_FUSION_HAS_SSE2 1
#endif

namespace grenvo
{

void
NormalisePatch(const float * p, size_t n, const int * offsets, float mean, float deviation, float * out)
{
  // Shared by both loops: the vector loop leaves it at the first element not yet written. With n =
  // 27 it covers 0 to 23 and the scalar loop does the last 3.
  size_t m = 0;
#ifdef GRENVO_FUSION_HAS_SSE2
  // Four elements a vector: the same subtraction and division, a quarter of the divide instructions.
  const __m128 shift = _mm_set1_ps(mean);
  const __m128 scale = _mm_set1_ps(deviation);
  for (; m + 4 <= n; m += 4)
  {
    const __m128 values = _mm_setr_ps(p[offsets[m]], p[offsets[m + 1]], p[offsets[m + 2]], p[offsets[m + 3]]);
    _mm_storeu_ps(out + m, _mm_div_ps(_mm_sub_ps(values, shift), scale));
  }
#endif
  for (; m < n; ++m)
  {
    out[m] = (p[offsets[m]] - mean) / deviation;
  }
}

bool
IsFlatPatch(const float * normalised, size_t n)
{
  for (size_t m = 0; m < n; ++m)
  {
    // A NaN compares unequal to 0, so a patch holding one does not count as flat; -0.0 does count
    // as 0.
    if (normalised[m] != 0.0f)
    {
      return false;
    }
  }
  return true;
}

BestMatch
CentreMatch(const float * atlasCentre,
            const float * normTarget,
            size_t        nPatch,
            const int *   offPatch,
            const int *   offSearch,
            size_t        nSearch)
{
  BestMatch centre;
  // The middle of the search table, e.g. 13 for 27 candidates. It relies on a table that is
  // symmetric about the centre and on nSearch being at least 1, since 0 would wrap around.
  centre.k = (nSearch - 1) / 2;
  // Called for the two sums it gathers; the score is dropped. It adds to them, which works because
  // BestMatch starts both at 0.
  PatchSimilarity(atlasCentre + offSearch[centre.k], normTarget, nPatch, offPatch, centre.sum, centre.ssq);
  return centre;
}

bool
AllFinite(const float * patch, size_t n)
{
  size_t m = 0;
#ifdef GRENVO_FUSION_HAS_SSE2
  // x - x is 0 for a finite x and not a number for an infinite one or a NaN.
  __m128 notFinite = _mm_setzero_ps();
  for (; m + 4 <= n; m += 4)
  {
    const __m128 values = _mm_loadu_ps(patch + m);
    const __m128 difference = _mm_sub_ps(values, values);
    // A NaN is unordered even with itself, so its lane becomes all ones. The OR keeps a lane set
    // once any group has set it, which allows a single test after the loop.
    notFinite = _mm_or_ps(notFinite, _mm_cmpunord_ps(difference, difference));
  }
  if (_mm_movemask_ps(notFinite) != 0)
  {
    return false;
  }
#endif
  for (; m < n; ++m)
  {
    if (!std::isfinite(patch[m]))
    {
      return false;
    }
  }
  return true;
}

namespace
{
// The first of the lowest scores of a window whose sums are in `scratch`
// (sum, ssq, suv, then room for the scores; nSearch floats each), or the
// window's centre when no score is below 1e100.
BestMatch
BestScoredMatch(const SearchWindow & window, float * scratch)
{
  const float * sum = scratch;
  const float * ssq = scratch + window.nSearch;
  const float * suv = scratch + 2 * window.nSearch;
  float * const score = scratch + 3 * window.nSearch;
  ScoreMatches(sum, ssq, suv, window.nSearch, window.nPatch, score);

  BestMatch best;
  double    bestScore = 1e100;
  bool      found = false;
  for (size_t k = 0; k < window.nSearch; ++k)
  {
    // A NaN score fails this comparison and cannot win. 1e100 lies beyond the range of float, so
    // any finite score passes at first while +infinity does not.
    if (static_cast<double>(score[k]) < bestScore)
    {
      bestScore = score[k];
      best.k = k;
      found = true;
    }
  }
  if (found)
  {
    best.sum = sum[best.k];
    best.ssq = ssq[best.k];
    return best;
  }
  return CentreMatch(
    window.atlasCentre, window.normTarget, window.nPatch, window.offPatch, window.offSearch, window.nSearch);
}
} // namespace

namespace reference
{
BestMatch
FindBestMatchInWindow(const SearchWindow & window, bool flatTarget, float * scratch)
{
  if (flatTarget)
  {
    return CentreMatch(
      window.atlasCentre, window.normTarget, window.nPatch, window.offPatch, window.offSearch, window.nSearch);
  }
  // Fills the first three blocks of scratch in the order BestScoredMatch reads them: sums,
  // squares, cross products. The fourth block is left for the scores.
  ScoreSearchWindow(window, scratch, scratch + window.nSearch, scratch + 2 * window.nSearch);
  return BestScoredMatch(window, scratch);
}
} // namespace reference

BestMatch
FindBestMatchFromSums(const SearchWindow & window, float * scratch)
{
  CrossSearchWindow(window, scratch + 2 * window.nSearch);
  return BestScoredMatch(window, scratch);
}

BestMatch
FindBestMatchFromRowSums(const SearchWindow & window, const WindowRowSums & rows)
{
  const size_t k = BestCandidate(window, rows);
  // An index one past the last candidate means that no candidate won.
  if (k == window.nSearch)
  {
    return CentreMatch(
      window.atlasCentre, window.normTarget, window.nPatch, window.offPatch, window.offSearch, window.nSearch);
  }
  // Turns the candidate's number into a place in the row tables: with rows of 5, k = 17 is row 3,
  // column 2 after the window's first column.
  const size_t row = k / window.rowLength;
  const size_t column = rows.column + k % window.rowLength;
  BestMatch    best;
  best.k = k;
  best.sum = rows.sums[row][column];
  best.ssq = rows.squares[row][column];
  return best;
}

JointMatchScratch::JointMatchScratch(size_t modalities, size_t nSearch)
  : m_NumberOfCandidates(nSearch)
  , m_Sums(modalities * nSearch)
  , m_Squares(modalities * nSearch)
  , m_Cross(nSearch)
  , m_Scores(nSearch)
  , m_Totals(nSearch)
{
}

void
FindJointBestMatch(const SearchWindow *  windows,
                   const WindowRowSums * rows,
                   const double *        weights,
                   size_t                modalities,
                   JointMatchScratch &   scratch,
                   BestMatch *           best)
{
  // The first window's candidate count and row length are used for every modality, so they must
  // agree; the patch size is read per modality. The scratch must have been made for at least this
  // many modalities and candidates.
  const size_t nSearch = windows[0].nSearch;
  const size_t rowLength = windows[0].rowLength;
  double *     totals = scratch.Totals();
  for (size_t m = 0; m < modalities; ++m)
  {
    float * sum = scratch.Sums(m);
    float * ssq = scratch.Squares(m);
    for (size_t r = 0; r * rowLength < nSearch; ++r)
    {
      // Packs the window's rows end to end, so that element k of the copy belongs to candidate k.
      // Whole rows are copied, so nSearch must be a multiple of rowLength.
      std::memcpy(sum + r * rowLength, rows[m].sums[r] + rows[m].column, rowLength * sizeof(float));
      std::memcpy(ssq + r * rowLength, rows[m].squares[r] + rows[m].column, rowLength * sizeof(float));
    }
    CrossSearchWindow(windows[m], scratch.Cross());
    ScoreMatches(sum, ssq, scratch.Cross(), nSearch, windows[m].nPatch, scratch.Scores());
    const float * score = scratch.Scores();
    const double  weight = weights[m];
    for (size_t k = 0; k < nSearch; ++k)
    {
      // The first modality overwrites whatever an earlier call left in the totals, so the scratch
      // can be reused without clearing. A NaN score in one modality makes the total NaN, which
      // rules that position out for all of them.
      totals[k] = (m == 0 ? 0.0 : totals[k]) + weight * static_cast<double>(score[k]);
    }
  }
  // nSearch stands for "none found" until some total is below 1e100.
  size_t bestK = nSearch;
  double bestScore = 1e100;
  for (size_t k = 0; k < nSearch; ++k)
  {
    if (totals[k] < bestScore)
    {
      bestScore = totals[k];
      bestK = k;
    }
  }
  for (size_t m = 0; m < modalities; ++m)
  {
    const SearchWindow & w = windows[m];
    best[m] = bestK == nSearch ? CentreMatch(w.atlasCentre, w.normTarget, w.nPatch, w.offPatch, w.offSearch, nSearch)
                               : BestMatch{ bestK, scratch.Sums(m)[bestK], scratch.Squares(m)[bestK] };
  }
}

void
NormaliseBestPatch(const float * centre, size_t n, const int * offsets, float sum, float ssq, float * out)
{
  const float mean = sum / static_cast<float>(n);
  // Sample variance from the sums alone: for values 1, 2, 3 the sum is 6 and ssq 14, giving (14 -
  // 3 * 4) / 2 = 1. n must be at least 2.
  float       variance = (ssq - static_cast<float>(n) * mean * mean) / static_cast<float>(n - 1);
  // Rounding can leave a nearly constant patch with a tiny or negative variance. The floor keeps
  // the square root real and the divisor at about 1e-6 or more.
  if (static_cast<double>(variance) < 1e-12)
  {
    variance = static_cast<float>(1e-12);
  }
  const float deviation = std::sqrt(variance);
  NormalisePatch(centre, n, offsets, mean, deviation, out);
}

float
PatchDistance(const float * a, const float * b, size_t n)
{
  float sum = 0.0f;
  for (size_t m = 0; m < n; ++m)
  {
    const float d = a[m] - b[m];
    sum = sum + d * d;
  }
  return std::sqrt(sum);
}

namespace reference
{

BestMatch
FindBestMatch(const float * atlasCentre,
              const float * normTarget,
              bool          flatTarget,
              size_t        nPatch,
              const int *   offPatch,
              const int *   offSearch,
              size_t        nSearch)
{
  if (!flatTarget)
  {
    BestMatch best;
    double    bestScore = 1e100;
    bool      found = false;
    for (size_t k = 0; k < nSearch; ++k)
    {
      // Reset for each candidate because PatchSimilarity adds to them; otherwise the winner's sums
      // would include those of earlier candidates.
      float        sum = 0.0f;
      float        ssq = 0.0f;
      const double score = PatchSimilarity(atlasCentre + offSearch[k], normTarget, nPatch, offPatch, sum, ssq);
      if (score < bestScore)
      {
        bestScore = score;
        best.k = k;
        best.sum = sum;
        best.ssq = ssq;
        found = true;
      }
    }
    if (found)
    {
      return best;
    }
  }
  return CentreMatch(atlasCentre, normTarget, nPatch, offPatch, offSearch, nSearch);
}

} // namespace reference

} // namespace grenvo
