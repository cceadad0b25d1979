#ifndef SearchKernel_h
#define SearchKernel_h

#include <cstddef>

namespace grenvo
{

/** Sums of every candidate patch of a search window, as the scalar match
 * loop forms them: for candidate k, `sum[k]` and `ssq[k]` are the sum and the
 * sum of squares of its intensities and `suv[k]` its cross product with the
 * normalised target patch, each accumulated in element order in single
 * precision without fused multiply-adds.
 *
 * The search table lists the window row by row along axis 0: candidates
 * r*rowLength .. r*rowLength + rowLength - 1 lie at consecutive buffer
 * positions. The vector paths compute neighbouring candidates of a row in
 * separate lanes, so every lane repeats the scalar operation sequence exactly
 * and the sums are bit-identical to the scalar ones. */
struct SearchWindow
{
  const float * atlasCentre; // the voxel's position in the atlas buffer
  const float * normTarget;  // nPatch values of the normalised target patch
  size_t        nPatch;
  const int *   offPatch;  // patch offsets in the atlas buffer
  const int *   offSearch; // search offsets in the atlas buffer
  size_t        nSearch;
  size_t        rowLength; // candidates per row along axis 0
  // One past the last pixel of the atlas buffer, or null when unknown: rows
  // narrower than a vector may then be loaded whole where that stays inside
  // the buffer, instead of through masked loads.
  const float * bufferEnd = nullptr;
};

/** Only the cross products `suv` of reference::ScoreSearchWindow, for windows whose
 * sums come from elsewhere (PatchSums). */
void
CrossSearchWindow(const SearchWindow & window, float * suv);
void
CrossSearchWindowSSE2(const SearchWindow & window, float * suv);
void
CrossSearchWindowAVX2(const SearchWindow & window, float * suv);

/** The sums and sums of squares of the patches centred at the `count`
 * consecutive buffer positions from `first`, exactly as reference::ScoreSearchWindow
 * forms them: a patch's sums do not depend on the target, so neighbouring
 * voxels whose windows share a centre can share them. */
void
PatchSums(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq);
void
PatchSumsSSE2(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq);
void
PatchSumsAVX2(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq);

/** The match score of every candidate from its sums, as MatchScore gives
 * it, in single precision: `score[k]` for k below `count`. */
void
ScoreMatches(const float * sum, const float * ssq, const float * suv, size_t count, size_t nPatch, float * score);

/** Squared distances of `count` dense patches, stored as the columns of a
 * patch-element-major matrix (`columns[m * stride + k]`), to the patch
 * `query`: out[k] = sum over m of (columns[m * stride + k] - query[m])^2,
 * each sum accumulated in element order in single precision, as
 * PatchDistance does before its square root. `stride` is a multiple of 8 and
 * the matrix holds `stride` floats per row. */
void
SquaredPatchDistances(const float * columns,
                      size_t        stride,
                      size_t        count,
                      const float * query,
                      size_t        nPatch,
                      float *       out);

/** The sums and sums of squares of a window's candidates, row by row as the search table lists them: candidate
 * r * rowLength + c has its sum at sums[r][column + c] and its sum of squares at squares[r][column + c]. */
struct WindowRowSums
{
  const float * const * sums;
  const float * const * squares;
  size_t                column = 0;
};

/** The candidate with the lowest match score (ScoreMatches of its sums and of its cross product with the normalised
 * target, formed as CrossSearchWindow forms it), the first in search order of those that score the same; nSearch when
 * no score is below 1e100 (non-finite intensities). Each score is the same float as ScoreMatches gives, so the choice
 * is that of a scan of ScoreMatches' scores for the first lowest one, whatever order the lanes visit the candidates
 * in. Every candidate index must be exact in single precision (nSearch below 2^24). */
size_t
BestCandidate(const SearchWindow & window, const WindowRowSums & rows);
size_t
BestCandidateSSE2(const SearchWindow & window, const WindowRowSums & rows);
size_t
BestCandidateAVX2(const SearchWindow & window, const WindowRowSums & rows);

/** True when the processor runs the AVX2 path. */
bool
ProcessorHasAVX2();

/** The plain scalar forms of the kernels above, one operation after the other: the references that the SSE2 and
 * AVX2 paths are tested against (bit for bit), and what those paths fall back on for short rows. */
namespace reference
{
/** Fills `sum`, `ssq` and `suv` (nSearch values each) of a whole window in one pass, with the fastest path the
 * processor supports: for the tests and benchmarks only, which check the vector paths and the fusion's split forms
 * (PatchSums, CrossSearchWindow) against it. */
void
ScoreSearchWindow(const SearchWindow & window, float * sum, float * ssq, float * suv);
/** The same restricted to 4-lane SSE2, which every x86-64 processor has; for the tests and benchmarks only. */
void
ScoreSearchWindowSSE2(const SearchWindow & window, float * sum, float * ssq, float * suv);
/** The same with 8-lane AVX2, where the processor has AVX2; for the tests and benchmarks only. */
void
ScoreSearchWindowAVX2(const SearchWindow & window, float * sum, float * ssq, float * suv);
void
ScoreSearchWindowScalar(const SearchWindow & window, float * sum, float * ssq, float * suv);
void
CrossSearchWindowScalar(const SearchWindow & window, float * suv);
void
PatchSumsScalar(const float * first, const int * offPatch, size_t nPatch, size_t count, float * sum, float * ssq);
void
ScoreMatchesScalar(const float * sum, const float * ssq, const float * suv, size_t count, size_t nPatch, float * score);
void
SquaredPatchDistancesScalar(const float * columns,
                            size_t        stride,
                            size_t        count,
                            const float * query,
                            size_t        nPatch,
                            float *       out);
size_t
BestCandidateScalar(const SearchWindow & window, const WindowRowSums & rows);
} // namespace reference

using reference::BestCandidateScalar;

using reference::CrossSearchWindowScalar;
using reference::PatchSumsScalar;
using reference::ScoreMatchesScalar;
using reference::ScoreSearchWindowScalar;
using reference::SquaredPatchDistancesScalar;

} // namespace grenvo

#endif
