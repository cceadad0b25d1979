/*
 * Holds the fast search code to the plain scalar code: the same sums and scores to the last bit,
 * and the same winning candidate. RandomWindow builds a random image with its offset tables, and
 * Window() lends them to the search functions as plain pointers. Scalar functions supply the
 * expected values, and the SSE2, AVX2 and dispatching versions then run on the same input. AVX2
 * versions join a test's list after ProcessorHasAVX2() has said yes. The later tests feed in patch
 * sums prepared per line or per row and check that the choice made from them stays the same.
 */
#include "LinePatchSums.h"
#include "PatchMatch.h"
#include "SameBits.h"
#include "SearchKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace
{

// A random buffer with the strides of a sizeX x sizeY x sizeZ image, and the
// patch and search tables of the given radii around its centre voxel.
struct RandomWindow
{
  // Owns the voxels that centre points into. Values may be overwritten in place, but a resize
  // after construction would leave centre dangling, and a copied RandomWindow would still point
  // into the first one's buffer.
  std::vector<float> buffer;
  // One value per entry of offPatch, in the same order.
  std::vector<float> normTarget;
  std::vector<int>   offPatch;
  std::vector<int>   offSearch;
  size_t             rowLength = 0;
  const float *      centre = nullptr;

  RandomWindow(const int patch[3], const int search[3], unsigned int seed)
  {
    // The image must hold the patch around the outermost candidate, so each side spans twice the
    // sum of both radii plus the centre. Beyond that, axis 0 has four spare voxels at either end
    // and the other axes have one. With patch radius 2 and search radius 3, axis 0 is 19 long: the
    // centre sits at 9 and the patches reach from 4 to 14. The shared line test moves its centre
    // within this spare room.
    const int                             size[3] = { 2 * (patch[0] + search[0]) + 9,
                                                      2 * (patch[1] + search[1]) + 3,
                                                      2 * (patch[2] + search[2]) + 3 };
    std::mt19937                          engine(seed);
    std::uniform_real_distribution<float> intensity(-50.0f, 900.0f);
    buffer.resize(static_cast<size_t>(size[0]) * size[1] * size[2]);
    for (float & v : buffer)
    {
      v = intensity(engine);
    }
    // Lists a box of offsets into buffer with axis 0 running fastest, so that neighbours along a
    // row are neighbours in memory. The box is symmetric, which puts offset 0 at entry (n - 1) /
    // 2. With all radii 1 the image is 13 x 7 x 7 and the first offset is -1 + 13 * (-1 + 7 * -1)
    // = -105.
    auto table = [&size](const int radius[3])
    {
      std::vector<int> offsets;
      for (int z = -radius[2]; z <= radius[2]; ++z)
        for (int y = -radius[1]; y <= radius[1]; ++y)
          for (int x = -radius[0]; x <= radius[0]; ++x)
            offsets.push_back(x + size[0] * (y + size[1] * z));
      return offsets;
    };
    offPatch = table(patch);
    offSearch = table(search);
    // The length of one run of adjacent voxels in offSearch: radius 3 gives 7, and radius 0 gives
    // rows of a single candidate.
    rowLength = 2 * search[0] + 1;
    std::uniform_real_distribution<float> normalised(-2.0f, 2.0f);
    // Used as drawn, without bringing the mean to zero: the compared functions all receive the
    // same table, so the comparison does not depend on it.
    for (size_t i = 0; i < offPatch.size(); ++i)
    {
      normTarget.push_back(normalised(engine));
    }
    // The sizes are odd, so halving them gives the exact middle voxel. This has to come after the
    // resize of buffer, whose storage it points into.
    centre = buffer.data() + size[0] / 2 + size[0] * (size[1] / 2 + size[1] * (size[2] / 2));
  }

  // With `bounded`, the kernel knows where the buffer ends and may load
  // narrow rows as whole vectors.
  grenvo::SearchWindow
  Window(bool bounded = false) const
  {
    // The fields are filled by position. The last two, the number of candidates and the row
    // length, have the same type, so swapping them would still compile. The pointers are borrowed:
    // the RandomWindow must outlive the window.
    grenvo::SearchWindow w{ centre,           normTarget.data(), offPatch.size(), offPatch.data(),
                            offSearch.data(), offSearch.size(),  rowLength };
    // One past the last voxel, or null to leave the kernel without a known end.
    w.bufferEnd = bounded ? buffer.data() + buffer.size() : nullptr;
    return w;
  }
};

using Kernel = void (*)(const grenvo::SearchWindow &, float *, float *, float *);

using grenvo_test::SameBits;

// Radii that exercise full vectors, the shifted last block of a row, rows
// narrower than one vector, and several rows per block.
const int radii[][2][3] = {
  { { 2, 2, 2 }, { 3, 3, 3 } }, { { 1, 1, 1 }, { 1, 1, 1 } }, { { 2, 1, 0 }, { 5, 2, 1 } },
  { { 3, 2, 1 }, { 0, 2, 2 } }, { { 1, 0, 2 }, { 7, 1, 0 } }, { { 2, 2, 0 }, { 4, 4, 0 } },
};

} // namespace

// Each kernel runs with and without a known buffer end, because that may change how it loads a row
// but must not change a single bit of the result.
TEST(SearchKernel, VectorPathsAreBitIdenticalToScalar)
{
  std::vector<Kernel> kernels = { grenvo::reference::ScoreSearchWindowSSE2, grenvo::reference::ScoreSearchWindow };
  if (grenvo::ProcessorHasAVX2())
  {
    // Added at run time, since AVX2 instructions fault on a processor that lacks them.
    kernels.push_back(grenvo::reference::ScoreSearchWindowAVX2);
  }
  unsigned int seed = 1;
  for (const auto & r : radii)
  {
    // Over the six radii the rows are 7, 3, 11, 1, 15 and 9 candidates long, so eight-wide code
    // meets rows shorter than a vector as well as rows that leave a remainder.
    const RandomWindow data(r[0], r[1], seed++);
    const size_t       n = data.offSearch.size();
    std::vector<float> sum(n), ssq(n), suv(n);
    grenvo::ScoreSearchWindowScalar(data.Window(), sum.data(), ssq.data(), suv.data());
    for (const Kernel kernel : kernels)
      for (const bool bounded : { false, true })
      {
        // Starting from -1 makes an entry that the kernel leaves unwritten show up as a
        // difference.
        std::vector<float> fastSum(n, -1.0f), fastSsq(n, -1.0f), fastSuv(n, -1.0f);
        kernel(data.Window(bounded), fastSum.data(), fastSsq.data(), fastSuv.data());
        EXPECT_TRUE(SameBits(sum, fastSum)) << "search radius " << r[1][0] << "x" << r[1][1] << "x" << r[1][2];
        EXPECT_TRUE(SameBits(ssq, fastSsq));
        EXPECT_TRUE(SameBits(suv, fastSuv));
      }
  }
}

// Ties the scalar window function, the yardstick of the other tests, to the function that scores
// one patch at a time.
TEST(SearchKernel, ScalarSumsMatchPatchSimilarity)
{
  const int          patch[3] = { 2, 2, 1 };
  const int          search[3] = { 3, 2, 1 };
  const RandomWindow data(patch, search, 7);
  const size_t       n = data.offSearch.size();
  std::vector<float> sum(n), ssq(n), suv(n);
  grenvo::ScoreSearchWindowScalar(data.Window(), sum.data(), ssq.data(), suv.data());
  for (size_t k = 0; k < n; ++k)
  {
    float        s = 0.0f;
    float        q = 0.0f;
    // Adding offSearch[k] moves the patch centre to candidate k; the patch's two sums come back
    // through s and q.
    const double score = grenvo::PatchSimilarity(
      data.centre + data.offSearch[k], data.normTarget.data(), data.offPatch.size(), data.offPatch.data(), s, q);
    EXPECT_EQ(s, sum[k]);
    EXPECT_EQ(q, ssq[k]);
    // PatchSimilarity does not hand out its cross product, so suv is checked through the score.
    // The doubles are compared exactly, so MatchScore has to round as PatchSimilarity does.
    EXPECT_EQ(score, grenvo::MatchScore(suv[k], sum[k], ssq[k], data.offPatch.size()));
  }
}

TEST(SearchKernel, WindowSearchChoosesTheScalarBestMatch)
{
  unsigned int seed = 100;
  for (const auto & r : radii)
  {
    const RandomWindow         data(r[0], r[1], seed++);
    const grenvo::SearchWindow w = data.Window();
    // Working space for the windowed search, four floats per candidate.
    std::vector<float>         scratch(4 * w.nSearch);
    for (const bool flat : { false, true })
    {
      const grenvo::BestMatch expected =
        grenvo::FindBestMatch(w.atlasCentre, w.normTarget, flat, w.nPatch, w.offPatch, w.offSearch, w.nSearch);
      // The candidate's index and both of its sums must agree exactly, for either value of flat.
      const grenvo::BestMatch got = grenvo::reference::FindBestMatchInWindow(w, flat, scratch.data());
      EXPECT_EQ(expected.k, got.k);
      EXPECT_EQ(expected.sum, got.sum);
      EXPECT_EQ(expected.ssq, got.ssq);
    }
  }
}

TEST(SearchKernel, VectorScoresAndDistancesAreBitIdenticalToScalar)
{
  std::mt19937                          engine(11);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  const size_t                          nPatch = 27;
  // Counts below, at and between multiples of eight: 13 is one full vector and 5 left over, 70 is
  // eight vectors and 6 left over.
  for (const size_t count : { 1u, 5u, 8u, 13u, 31u, 45u, 70u })
  {
    // Sums as the search forms them, with some variances below the floor and
    // some non-positive cross products.
    std::vector<float> sum(count), ssq(count), suv(count);
    for (size_t k = 0; k < count; ++k)
    {
      sum[k] = 10.0f * value(engine);
      // Every fourth candidate gets a sum of squares equal to sum * sum / nPatch, which leaves a
      // variance of about zero. A sum of 27 over 27 voxels, for example, gives 27. The others get
      // up to 3 more.
      ssq[k] = k % 4 == 0 ? sum[k] * sum[k] / nPatch : sum[k] * sum[k] / nPatch + std::fabs(value(engine));
      // Every third cross product is zero or negative by construction. Candidate 0 therefore
      // combines both special cases, even when count is 1.
      suv[k] = k % 3 == 0 ? -std::fabs(value(engine)) : value(engine);
    }
    std::vector<float> expected(count), got(count, -1.0f);
    grenvo::ScoreMatchesScalar(sum.data(), ssq.data(), suv.data(), count, nPatch, expected.data());
    grenvo::ScoreMatches(sum.data(), ssq.data(), suv.data(), count, nPatch, got.data());
    EXPECT_TRUE(SameBits(expected, got)) << count << " scores";
    for (size_t k = 0; k < count; ++k)
    {
      // The float score is widened before comparing, so this passes only if the double from
      // MatchScore holds exactly that float value.
      EXPECT_EQ(static_cast<double>(expected[k]), grenvo::MatchScore(suv[k], sum[k], ssq[k], nPatch));
    }

    // The next multiple of eight strictly above count: 5 gives 8, 8 gives 16 and 70 gives 72.
    // There is thus at least one unused column after the last patch.
    const size_t       stride = (count + 8) / 8 * 8;
    std::vector<float> columns(nPatch * stride), query(nPatch);
    for (float & v : columns)
    {
      v = value(engine);
    }
    for (float & v : query)
    {
      v = value(engine);
    }
    // The fast version gets room for a whole stride, the scalar one for count results. The entries
    // past count are cut off before the comparison.
    std::vector<float> squared(count), fast(stride, -1.0f);
    grenvo::SquaredPatchDistancesScalar(columns.data(), stride, count, query.data(), nPatch, squared.data());
    grenvo::SquaredPatchDistances(columns.data(), stride, count, query.data(), nPatch, fast.data());
    fast.resize(count);
    EXPECT_TRUE(SameBits(squared, fast)) << count << " distances";
    for (size_t k = 0; k < count; ++k)
    {
      std::vector<float> patch(nPatch);
      for (size_t m = 0; m < nPatch; ++m)
      {
        // Patches are stored as columns: voxel m of patch k lies at m * stride + k. This gathers
        // one patch into contiguous memory for PatchDistance.
        patch[m] = columns[m * stride + k];
      }
      // The batch functions stop at the squared distance; its float root must equal PatchDistance
      // exactly.
      EXPECT_EQ(std::sqrt(squared[k]), grenvo::PatchDistance(query.data(), patch.data(), nPatch));
    }
  }
}

// The window kernels' work split in two: crosses yield suv alone, and the patch sum functions
// yield sum and ssq for one run of centres. Together they must reproduce the three arrays of the
// scalar window function.
TEST(SearchKernel, CrossProductsAndPatchSumsAreBitIdenticalToScalar)
{
  using Cross = void (*)(const grenvo::SearchWindow &, float *);
  using Sums = void (*)(const float *, const int *, size_t, size_t, float *, float *);
  std::vector<Cross> crosses = { grenvo::CrossSearchWindowScalar,
                                 grenvo::CrossSearchWindowSSE2,
                                 grenvo::CrossSearchWindow };
  std::vector<Sums>  sums = { grenvo::PatchSumsScalar, grenvo::PatchSumsSSE2, grenvo::PatchSums };
  if (grenvo::ProcessorHasAVX2())
  {
    crosses.push_back(grenvo::CrossSearchWindowAVX2);
    sums.push_back(grenvo::PatchSumsAVX2);
  }
  unsigned int seed = 200;
  for (const auto & r : radii)
  {
    const RandomWindow data(r[0], r[1], seed++);
    const size_t       n = data.offSearch.size();
    std::vector<float> sum(n), ssq(n), suv(n);
    grenvo::ScoreSearchWindowScalar(data.Window(), sum.data(), ssq.data(), suv.data());
    for (const Cross cross : crosses)
      for (const bool bounded : { false, true })
      {
        std::vector<float> fastSuv(n, -1.0f);
        cross(data.Window(bounded), fastSuv.data());
        EXPECT_TRUE(SameBits(suv, fastSuv)) << "search radius " << r[1][0] << "x" << r[1][1] << "x" << r[1][2];
      }
    // Each row of the window is a run of neighbouring centres.
    for (const Sums rowSums : sums)
    {
      std::vector<float> fastSum(n, -1.0f), fastSsq(n, -1.0f);
      for (size_t first = 0; first < n; first += data.rowLength)
      {
        // offSearch[first] is the leftmost candidate of a row, and the function steps through
        // rowLength centres from there. Results land at the same positions as in the full window,
        // so whole arrays can be compared afterwards.
        rowSums(data.centre + data.offSearch[first],
                data.offPatch.data(),
                data.offPatch.size(),
                data.rowLength,
                fastSum.data() + first,
                fastSsq.data() + first);
      }
      EXPECT_TRUE(SameBits(sum, fastSum)) << "row of " << data.rowLength;
      EXPECT_TRUE(SameBits(ssq, fastSsq)) << "row of " << data.rowLength;
    }
  }
}

// A line of neighbouring voxels sharing their patch sums chooses, voxel by
// voxel, what the plain scalar search chooses, also when some voxels of the
// line are skipped and when the line changes.
TEST(SearchKernel, SharedLineSumsGiveTheScalarBestMatch)
{
  unsigned int seed = 300;
  for (const auto & r : radii)
  {
    const RandomWindow    data(r[0], r[1], seed++);
    // Not const, because atlasCentre moves from voxel to voxel. The buffer end stays valid, as the
    // buffer is the same.
    grenvo::SearchWindow  w = data.Window(true);
    const size_t          lineLength = 9; // the voxels from centre - 4 to centre + 4 along axis 0
    const size_t          rows = w.nSearch / w.rowLength;
    grenvo::LinePatchSums line(rows, lineLength, static_cast<size_t>(r[1][0]));
    // The sums fill the first nSearch floats and the squares the next nSearch; the test does not
    // fill the rest.
    std::vector<float>    scratch(4 * w.nSearch + grenvo::LinePatchSums::BlockLength);
    // The distance between the starts of two successive rows, used to move the whole line by one
    // row. The spare voxel on axes 1 and 2 keeps the moved patches inside the buffer.
    const int             rowStep = rows > 1 ? data.offSearch[w.rowLength] - data.offSearch[0] : 0;
    for (const int shift : { 0, 1 }) // the second pass is another line: one row further on
    {
      // Sums kept from the previous line belong to other voxels, so each line has to be announced
      // before its first Prepare.
      line.StartLine();
      const float * lineStart = data.centre - 4 + shift * rowStep;
      // Voxels 2, 3, 6 and 7 are left out, so the sums have to be extended across gaps.
      for (const size_t t : { 0u, 1u, 4u, 5u, 8u })
      {
        w.atlasCentre = lineStart + t;
        for (size_t row = 0; row < rows; ++row)
        {
          // Subtracting t cancels the step made in atlasCentre, so a row has the same base for
          // every voxel of the line. Entry i of the row's sums then means the same centre
          // whichever voxel asks.
          const float * rowBase = w.atlasCentre + w.offSearch[row * w.rowLength] - t;
          line.Prepare(row, t, w.rowLength, rowBase, w.offPatch, w.nPatch);
        }
        for (size_t row = 0; row < rows; ++row)
        {
          // Voxel t reads its candidates from entry t on. With search radius 3, voxel 0 uses
          // entries 0 to 6 and voxel 8 uses 8 to 14, so neighbouring voxels share most of a row.
          grenvo::LinePatchSums::CopyRow(line.Sums(row) + t, w.rowLength, scratch.data() + row * w.rowLength);
        }
        for (size_t row = 0; row < rows; ++row)
        {
          grenvo::LinePatchSums::CopyRow(
            line.Squares(row) + t, w.rowLength, scratch.data() + w.nSearch + row * w.rowLength);
        }
        const grenvo::BestMatch expected =
          grenvo::FindBestMatch(w.atlasCentre, w.normTarget, false, w.nPatch, w.offPatch, w.offSearch, w.nSearch);
        const grenvo::BestMatch got = grenvo::FindBestMatchFromSums(w, scratch.data());
        EXPECT_EQ(expected.k, got.k) << "voxel " << t << ", search radius " << r[1][0] << "x" << r[1][1];
        EXPECT_EQ(expected.sum, got.sum);
        EXPECT_EQ(expected.ssq, got.ssq);
      }
    }
  }
}

// The candidate chosen from sums read in place is the one the plain scalar search chooses, on every vector path,
// also where many candidates score the same (a buffer of few distinct values) and where some intensities are not
// finite (and where none is finite: no candidate at all).
TEST(SearchKernel, BestCandidateFromRowSumsIsTheScalarChoice)
{
  using Choose = size_t (*)(const grenvo::SearchWindow &, const grenvo::WindowRowSums &);
  std::vector<Choose> choices = { grenvo::BestCandidateScalar, grenvo::BestCandidateSSE2, grenvo::BestCandidate };
  if (grenvo::ProcessorHasAVX2())
  {
    choices.push_back(grenvo::BestCandidateAVX2);
  }
  enum class Values
  {
    random,
    fewDistinct,
    someInfinite,
    allNotANumber
  };
  unsigned int seed = 400;
  for (const auto & r : radii)
    for (const Values values : { Values::random, Values::fewDistinct, Values::someInfinite, Values::allNotANumber })
    {
      // Not const: the values are replaced below, in place, which keeps centre valid.
      RandomWindow data(r[0], r[1], seed++);
      for (size_t v = 0; v < data.buffer.size(); ++v)
      {
        float & value = data.buffer[v];
        if (values == Values::fewDistinct)
          value = static_cast<float>(v % 3 == 0 ? 1 : 2);
        else if (values == Values::someInfinite && v % 7 == 3)
          value = std::numeric_limits<float>::infinity();
        else if (values == Values::allNotANumber)
          value = std::numeric_limits<float>::quiet_NaN();
      }
      if (values == Values::fewDistinct)
      {
        // With intensities 1 and 2, each product is now plus or minus 0.5 or 1. Such sums are
        // exact in float, so equal scores are truly equal and the tie rule decides.
        for (size_t i = 0; i < data.normTarget.size(); ++i)
          data.normTarget[i] = i % 2 == 0 ? 0.5f : -0.5f;
      }
      const size_t       n = data.offSearch.size();
      const size_t       rows = n / data.rowLength;
      const size_t       column = 3; // the rows' entries start a few floats into each row's storage
      std::vector<float> sum(n), ssq(n), suv(n);
      grenvo::ScoreSearchWindowScalar(data.Window(), sum.data(), ssq.data(), suv.data());
      // Each row takes two stretches of column + rowLength floats, first sums, then squares. With
      // rows of 7, row r starts at 20 * r: its sums lie at 3 to 9 and its squares at 13 to 19 from
      // there. The -1 in front would spoil the scores if column were ignored.
      std::vector<float>         storage(2 * rows * (data.rowLength + column), -1.0f);
      std::vector<const float *> sumRows(rows), squareRows(rows);
      for (size_t row = 0; row < rows; ++row)
      {
        float * sums = storage.data() + 2 * row * (data.rowLength + column);
        float * squares = sums + data.rowLength + column;
        std::copy_n(sum.data() + row * data.rowLength, data.rowLength, sums + column);
        std::copy_n(ssq.data() + row * data.rowLength, data.rowLength, squares + column);
        // Points at the start of the stretch, not at the first sum; the window functions add
        // column themselves.
        sumRows[row] = sums;
        squareRows[row] = squares;
      }
      const grenvo::WindowRowSums sums{ sumRows.data(), squareRows.data(), column };
      const grenvo::BestMatch     expected = grenvo::FindBestMatch(data.centre,
                                                               data.normTarget.data(),
                                                               false,
                                                               data.offPatch.size(),
                                                               data.offPatch.data(),
                                                               data.offSearch.data(),
                                                               n);
      // No candidate (n) leaves the window's centre to the caller, as FindBestMatch takes it.
      const size_t reference = grenvo::BestCandidateScalar(data.Window(), sums);
      // For a 7 x 7 x 7 window n is 343, and the fallback entry (n - 1) / 2 = 171 is the one with
      // offset 0.
      EXPECT_EQ(expected.k, reference == n ? (n - 1) / 2 : reference);
      if (values == Values::allNotANumber)
      {
        EXPECT_EQ(n, reference);
      }
      for (const Choose choose : choices)
        for (const bool bounded : { false, true })
        {
          // The functions return an index, so ties have to be broken as the scalar version breaks
          // them, not merely with an equally good candidate.
          EXPECT_EQ(reference, choose(data.Window(bounded), sums))
            << "search radius " << r[1][0] << "x" << r[1][1] << "x" << r[1][2] << ", values "
            << static_cast<int>(values);
        }
      const grenvo::BestMatch got = grenvo::FindBestMatchFromRowSums(data.Window(true), sums);
      EXPECT_EQ(expected.k, got.k);
      // Compared by bits because the sums are NaN when the intensities are, and EXPECT_EQ would
      // fail on NaN even against itself.
      EXPECT_TRUE(SameBits(std::vector<float>{ expected.sum, expected.ssq }, std::vector<float>{ got.sum, got.ssq }));
    }
}
