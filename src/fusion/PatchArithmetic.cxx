/*
 * Computes patch statistics and correlation-based match scores in single precision.
 * PatchSimilarity gathers the sums in one pass over the offsets and hands them to MatchScore for
 * the final step.
 */
#include "PatchArithmetic.h"

#include <cmath>

namespace grenvo
{

void
PatchStats(const float * p, size_t n, const int * offsets, float & mean, float & std)
{
  float sum = 0.0f;
  float ssq = 0.0f;
  for (unsigned int i = 0; i < n; ++i)
  {
    const float v = p[offsets[i]];
    sum = sum + v;
    ssq = v * v + ssq;
  }
  mean = sum / static_cast<float>(n);
  // Uses the sum of squares minus n times the squared mean, so one pass over the patch is enough.
  float variance = (ssq - static_cast<float>(n) * mean * mean) / static_cast<float>(n - 1);
  if (static_cast<double>(variance) < 1e-6)
  {
    variance = static_cast<float>(1e-6);
  }
  std = std::sqrt(variance);
}

double
MatchScore(float sum_uv, float sum_psearch, float ssq_psearch, size_t n)
{
  // Sum of squared deviations, not divided by n: intensities 1 and 3 give 10 - 16 / 2 = 2. The
  // floor below keeps a flat patch from dividing by zero.
  float var_u_unnorm = ssq_psearch - sum_psearch * sum_psearch / static_cast<float>(n);
  if (static_cast<double>(var_u_unnorm) < 1e-6)
  {
    var_u_unnorm = static_cast<float>(1e-6);
  }
  float score;
  if (sum_uv > 0.0f)
  {
    // Squaring loses the sign, so the branches restore it: with a variance term of 2, sums of 3
    // and -3 score -4.5 and 4.5.
    score = -(sum_uv * sum_uv) / var_u_unnorm;
  }
  else
  {
    score = (sum_uv * sum_uv) / var_u_unnorm;
  }
  return static_cast<double>(score);
}

double
PatchSimilarity(const float * psearch,
                const float * normtrg,
                size_t        n,
                const int *   offsets,
                float &       sum_psearch,
                float &       ssq_psearch)
{
  float sum_uv = 0.0f;
  for (unsigned int i = 0; i < n; ++i)
  {
    const float u = psearch[offsets[i]];
    const float v = normtrg[i];
    sum_psearch = sum_psearch + u;
    ssq_psearch = u * u + ssq_psearch;
    sum_uv = u * v + sum_uv;
  }
  return MatchScore(sum_uv, sum_psearch, ssq_psearch, n);
}

} // namespace grenvo
