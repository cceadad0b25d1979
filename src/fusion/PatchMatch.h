#ifndef PatchMatch_h
#define PatchMatch_h

#include "PatchArithmetic.h"
#include "SearchKernel.h"

#include <cstddef>
#include <vector>

namespace grenvo
{

/** The candidate of one atlas that matches the target patch best. */
struct BestMatch
{
  size_t k = 0;   // position in the search table
  float  sum = 0; // sum of the candidate's intensities
  float  ssq = 0; // sum of their squares
};

/** Writes the patch around `p`, shifted by `mean` and divided by `deviation`,
 * into the dense array `out`. */
void
NormalisePatch(const float * p, size_t n, const int * offsets, float mean, float deviation, float * out);

/** True when every value of the normalised patch is 0: such a patch carries
 * nothing to match on. */
bool
IsFlatPatch(const float * normalised, size_t n);

/** The window's centre as the match, with its sums: the choice when the
 * target patch is flat or no candidate scores below 1e100. */
BestMatch
CentreMatch(const float * atlasCentre,
            const float * normTarget,
            size_t        nPatch,
            const int *   offPatch,
            const int *   offSearch,
            size_t        nSearch);

/** True when no value of the dense patch is infinite or not a number. */
bool
AllFinite(const float * patch, size_t n);

namespace reference
{
/** Scores every search position around `atlasCentre` and keeps the first of
 * the lowest scores. A flat target patch, or a window in which no score is
 * below 1e100 (non-finite intensities), falls back to the window's centre, so
 * labels are not shifted towards the window's corner. Plain scalar code: the
 * reference that the searches through the vector kernels are tested against. */
BestMatch
FindBestMatch(const float * atlasCentre,
              const float * normTarget,
              bool          flatTarget,
              size_t        nPatch,
              const int *   offPatch,
              const int *   offSearch,
              size_t        nSearch);

/** The same choice as FindBestMatch, with the window's sums and scores from the vector kernels in one pass
 * (ScoreSearchWindow); for the tests and benchmarks only: the fusion takes FindBestMatchFromSums. `scratch` holds
 * 4 * nSearch floats. */
BestMatch
FindBestMatchInWindow(const SearchWindow & window, bool flatTarget, float * scratch);
} // namespace reference

using reference::FindBestMatch;

/** The same choice for a target patch that is not flat, with the sums and
 * sums of squares of the window's candidates already in the first 2 * nSearch
 * floats of `scratch` (as PatchSums forms them); only the cross products
 * with the target patch are formed here. `scratch` holds 4 * nSearch
 * floats. */
BestMatch
FindBestMatchFromSums(const SearchWindow & window, float * scratch);

/** The same choice for a target patch that is not flat, with the sums and sums of squares of the window's
 * candidates read in place, row by row (BestCandidate): nothing is copied or stored per candidate. */
BestMatch
FindBestMatchFromRowSums(const SearchWindow & window, const WindowRowSums & rows);

/** The storage of FindJointBestMatch for windows of `nSearch` candidates in `modalities` modalities. */
class JointMatchScratch
{
public:
  JointMatchScratch(size_t modalities, size_t nSearch);

  float *
  Sums(size_t modality)
  {
    return m_Sums.data() + modality * m_NumberOfCandidates;
  }
  float *
  Squares(size_t modality)
  {
    return m_Squares.data() + modality * m_NumberOfCandidates;
  }
  float *
  Cross()
  {
    return m_Cross.data();
  }
  float *
  Scores()
  {
    return m_Scores.data();
  }
  double *
  Totals()
  {
    return m_Totals.data();
  }

private:
  size_t              m_NumberOfCandidates;
  std::vector<float>  m_Sums;
  std::vector<float>  m_Squares;
  std::vector<float>  m_Cross;
  std::vector<float>  m_Scores;
  std::vector<double> m_Totals;
};

/** The best match over several modalities at once, one window per modality (the same candidate positions in each
 * modality's images, each with its own normalised target patch, not all flat) with its candidates' sums read in
 * place (`rows`). A position's score is the sum, in modality order and double precision, of each modality's match
 * score there (ScoreMatches of its sums and its cross products, as FindBestMatchFromRowSums scores one modality)
 * times the modality's weight; the first of the lowest scores wins, and the windows' centre when no score is below
 * 1e100. `best` receives, for every modality, that position and the modality's own sums there. */
void
FindJointBestMatch(const SearchWindow *  windows,
                   const WindowRowSums * rows,
                   const double *        weights,
                   size_t                modalities,
                   JointMatchScratch &   scratch,
                   BestMatch *           best);

/** Normalises the best-matching patch from the sums the search gathered; its
 * variance floor (1e-12) is lower than the target patch's. */
void
NormaliseBestPatch(const float * centre, size_t n, const int * offsets, float sum, float ssq, float * out);

/** Euclidean distance of two dense patches, in single precision. */
float
PatchDistance(const float * a, const float * b, size_t n);

} // namespace grenvo

#endif
