/*
 * Checks patch arithmetic, patch matching, atlas weights and label boxes on small made-up data.
 * Plain scalar versions of the formulas, written one rounded operation at a time, serve as the
 * measure: on thousands of random patches the functions under test have to give the same bits, so
 * a changed order of operations shows. Hand-worked cases cover what random data seldom reaches,
 * such as variance floors, ties, flat patches, not-a-number values and overflow. Patches are read
 * as a centre pointer plus a table of offsets, so the offset tables are tested by themselves and
 * also feed the random trials and the search tests.
 */
#include "LabelBoxes.h"
#include "AtlasWeighting.h"
#include "PatchMatch.h"
#include "PatchArithmetic.h"
#include "SyntheticImages.h"
#include "isomap.h"

#include "itkImage.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace
{

using Image2 = itk::Image<float, 2>;
using Image3 = itk::Image<float, 3>;

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Every pixel holds its index as x + 100 y + 10000 z, so a wrong offset reads
// a visibly wrong value.
template <unsigned int D>
typename itk::Image<float, D>::Pointer
MakeImage(const itk::ImageRegion<D> & largest, const itk::ImageRegion<D> & buffered)
{
  // Index (2, 1, 3) holds 2 + 100 + 30000 = 30102, which is exact in single precision, so values
  // can be compared without a tolerance.
  auto image = grenvo_test::MakeImage<D>(buffered,
                                         [](const itk::Index<D> & index)
                                         {
                                           float value = 0.0f;
                                           float scale = 1.0f;
                                           for (unsigned int d = 0; d < D; ++d)
                                           {
                                             value += scale * static_cast<float>(index[d]);
                                             scale *= 100.0f;
                                           }
                                           return value;
                                         });
  // Set apart from the buffer, so that an image can hold just a part of a larger one, which the
  // test of the buffered size relies on.
  image->SetLargestPossibleRegion(largest);
  return image;
}

template <unsigned int D>
typename itk::Image<float, D>::Pointer
MakeImage(const itk::Size<D> & size)
{
  const itk::ImageRegion<D> region(size);
  return MakeImage<D>(region, region);
}

struct NeighborhoodTables
{
  size_t           count = 0;
  std::vector<int> offsets;
  std::vector<int> manhattan;
};

template <typename TImage>
NeighborhoodTables
ComputeTables(const TImage * image, const typename TImage::SizeType & radius, bool withManhattan = true)
{
  // The function under test allocates the arrays and hands them over through these pointers; a
  // null address in place of &manhattan asks for no distances. Ownership passes to the unique_ptrs
  // right after the call, so both arrays are freed even if filling the vectors throws.
  int *  offsets = nullptr;
  int *  manhattan = nullptr;
  size_t count = 0;
  grenvo::ComputeNeighborhoodOffsets(image, radius, &offsets, count, withManhattan ? &manhattan : nullptr);
  const std::unique_ptr<int[]> ownOffsets(offsets);
  const std::unique_ptr<int[]> ownManhattan(manhattan);

  NeighborhoodTables tables;
  tables.count = count;
  tables.offsets.assign(offsets, offsets + count);
  if (withManhattan)
  {
    tables.manhattan.assign(manhattan, manhattan + count);
  }
  return tables;
}

// A patch stored every third float of a buffer, centred in it, with filler
// values in between that a wrong offset would read.
struct SparsePatch
{
  // For four values the centre slot is 2, the offsets are -6, -3, 0 and 3, the centre is
  // buffer[7], and the values sit at 1, 4, 7 and 10 of 15 floats. Everything between them keeps
  // the filler.
  explicit SparsePatch(const std::vector<float> & values)
    : buffer(3 * values.size() + 3, -777.0f)
  {
    const int centreSlot = static_cast<int>(values.size() / 2);
    for (size_t i = 0; i < values.size(); ++i)
    {
      const int offset = 3 * (static_cast<int>(i) - centreSlot);
      offsets.push_back(offset);
      buffer[3 * centreSlot + 1 + offset] = values[i];
    }
    // Points into this object's own buffer, so a copied SparsePatch would still refer to the
    // original's; the tests build each one in place.
    centre = buffer.data() + 3 * centreSlot + 1;
  }

  size_t
  size() const
  {
    return offsets.size();
  }

  std::vector<float> buffer;
  std::vector<int>   offsets;
  const float *      centre = nullptr;
};

// Stored through a volatile, so the value is rounded to T on its own and can
// never be fused with a following addition.
template <typename T>
T
Rounded(T value)
{
  volatile T stored = value;
  return stored;
}

std::uint32_t
Bits(float value)
{
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::uint64_t
Bits(double value)
{
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Two not-a-number values count as equal whatever their sign or payload, since == rejects even
// identical ones; other values must agree in each bit, which also tells 0 from -0.
bool
SameFloat(float a, float b)
{
  return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b);
}

float
CountAsFloat(size_t n)
{
  return static_cast<float>(static_cast<std::uint64_t>(n));
}

// Plain scalar transcriptions of the patch arithmetic, one IEEE operation per
// step in the documented order.
void
ReferencePatchStats(const float * p, size_t n, const int * offsets, float & mean, float & deviation)
{
  // For 1, 2, 3, 4 the sums are 10 and 30, the mean is 2.5 and the variance (30 - 4 x 2.5 x 2.5) /
  // 3 = 5 / 3. The divisor is n - 1, so n has to be at least 2.
  float sum = 0.0f;
  float ssq = 0.0f;
  for (size_t i = 0; i < n; ++i)
  {
    const float v = p[offsets[i]];
    sum = sum + v;
    ssq = Rounded(v * v) + ssq;
  }
  mean = sum / CountAsFloat(n);
  float variance = (ssq - Rounded(Rounded(CountAsFloat(n) * mean) * mean)) / CountAsFloat(n - 1);
  if (static_cast<double>(variance) < 1e-6)
  {
    variance = static_cast<float>(1e-6);
  }
  deviation = std::sqrt(variance);
}

double
ReferencePatchSimilarity(const float * psearch,
                         const float * normtrg,
                         size_t        n,
                         const int *   offsets,
                         float &       sum,
                         float &       ssq)
{
  // The cross term starts at 0 on each call, while sum and ssq go on from the caller's values and
  // are handed back, so two calls without a reset influence each other.
  float cross = 0.0f;
  for (size_t i = 0; i < n; ++i)
  {
    const float u = psearch[offsets[i]];
    const float v = normtrg[i];
    sum = sum + u;
    ssq = Rounded(u * u) + ssq;
    cross = Rounded(u * v) + cross;
  }
  float spread = ssq - Rounded(sum * sum) / CountAsFloat(n);
  if (static_cast<double>(spread) < 1e-6)
  {
    spread = static_cast<float>(1e-6);
  }
  const float squared = Rounded(cross * cross);
  // A positive correlation gives a negative score, so the best match is the lowest. For 10, 20,
  // 30, 40 against the normalised 1, 2, 3, 4 the squared cross term is 1500 and the spread is 3000
  // - 100 x 100 / 4 = 500, which gives -3.
  const float score = cross > 0.0f ? -squared / spread : squared / spread;
  return static_cast<double>(score);
}

void
ReferenceNormaliseBestPatch(const float * centre, size_t n, const int * offsets, float sum, float ssq, float * out)
{
  // Mean and variance come from the sums the similarity step left, not from another pass over the
  // patch. The floor is 1e-12, far below the 1e-6 of ReferencePatchStats, so the two
  // normalisations are not interchangeable.
  const float mean = sum / CountAsFloat(n);
  float       variance = (ssq - Rounded(Rounded(CountAsFloat(n) * mean) * mean)) / CountAsFloat(n - 1);
  if (static_cast<double>(variance) < 1e-12)
  {
    variance = static_cast<float>(1e-12);
  }
  const float deviation = std::sqrt(variance);
  for (size_t m = 0; m < n; ++m)
  {
    out[m] = (centre[offsets[m]] - mean) / deviation;
  }
}

float
ReferencePatchDistance(const float * a, const float * b, size_t n)
{
  float sum = 0.0f;
  for (size_t m = 0; m < n; ++m)
  {
    const float d = a[m] - b[m];
    sum = sum + Rounded(d * d);
  }
  return std::sqrt(sum);
}

// Raw weight of atlas j: single-precision power -2 of the squared embedded
// distance, squares in double, the running sum rounded to single.
double
ReferenceRawWeight(const MatrixType & Ycoords, unsigned int j, unsigned int n)
{
  float squared = 0.0f;
  for (unsigned int m = 0; m < Ycoords.rows(); ++m)
  {
    const double diff = Ycoords(m, j) - Ycoords(m, n);
    squared = static_cast<float>(static_cast<double>(squared) + Rounded(diff * diff));
  }
  // Power -2 of the squared distance is power -4 of the distance: a squared distance of 4 gives 1
  // / 16. At distance 0 the result is infinite.
  return static_cast<double>(powf(squared, -2.0f));
}

// Takes one inner list per atlas, with the target's list last, and turns each into a column. The
// first list sets the number of rows, so the others must be as long.
MatrixType
MakeColumns(const std::vector<std::vector<double>> & columns)
{
  MatrixType m(static_cast<unsigned int>(columns.front().size()), static_cast<unsigned int>(columns.size()));
  for (unsigned int c = 0; c < m.cols(); ++c)
  {
    for (unsigned int r = 0; r < m.rows(); ++r)
    {
      m(r, c) = columns[c][r];
    }
  }
  return m;
}

std::vector<float>
Normalised(const std::vector<float> & values)
{
  std::vector<int> dense(values.size());
  for (size_t i = 0; i < dense.size(); ++i)
  {
    dense[i] = static_cast<int>(i);
  }
  float mean = 0.0f;
  float deviation = 0.0f;
  grenvo::PatchStats(values.data(), values.size(), dense.data(), mean, deviation);
  std::vector<float> out(values.size());
  grenvo::NormalisePatch(values.data(), values.size(), dense.data(), mean, deviation, out.data());
  return out;
}

// The buffer is 10 wide, so a step in y is worth 10 and the first neighbour (-1, -1) is at -11.
// The centre is the middle element, index 4 of 9, with offset 0. Leaving out the distances must
// not change the offsets.
TEST(OffsetTable, Radius11On10x8)
{
  const Image2::Pointer    image = MakeImage<2>({ { 10, 8 } });
  const NeighborhoodTables tables = ComputeTables(image.GetPointer(), { { 1, 1 } });
  ASSERT_EQ(tables.count, 9u);
  EXPECT_EQ(tables.offsets, (std::vector<int>{ -11, -10, -9, -1, 0, 1, 9, 10, 11 }));
  EXPECT_EQ(tables.manhattan, (std::vector<int>{ 2, 1, 2, 1, 0, 1, 2, 1, 2 }));
  EXPECT_EQ(tables.offsets[(tables.count - 1) / 2], 0);

  const NeighborhoodTables withoutManhattan = ComputeTables(image.GetPointer(), { { 1, 1 } }, false);
  EXPECT_EQ(withoutManhattan.count, 9u);
  EXPECT_EQ(withoutManhattan.offsets, tables.offsets);
}

// Steps along the axes are worth 1, 5 and 20, and the radius 0 on axis 1 leaves 3 x 1 x 5 = 15
// elements. The first is at -1 - 2 x 20 = -41, with distance 1 + 2 = 3.
TEST(OffsetTable, Radius102On5x4x6ReadsTheNeighbourhoodInOrder)
{
  const Image3::Pointer    image = MakeImage<3>({ { 5, 4, 6 } });
  const Image3::SizeType   radius{ { 1, 0, 2 } };
  const NeighborhoodTables tables = ComputeTables(image.GetPointer(), radius);
  ASSERT_EQ(tables.count, 15u);
  EXPECT_EQ(tables.offsets, (std::vector<int>{ -41, -40, -39, -21, -20, -19, -1, 0, 1, 19, 20, 21, 39, 40, 41 }));
  EXPECT_EQ(tables.manhattan, (std::vector<int>{ 3, 2, 3, 2, 1, 2, 1, 0, 1, 2, 1, 2, 3, 2, 3 }));

  // Axis 0 fastest, each axis from -r to +r: element i sits at the index
  // centre + o(i), whose value encodes that index.
  const Image3::IndexType centre{ { 2, 1, 3 } };
  const float *           p = image->GetBufferPointer() + image->ComputeOffset(centre);
  for (size_t i = 0; i < tables.count; ++i)
  {
    // As axis 1 has a single position, i mod 3 gives the x step and i / 3 the z step. Element 0
    // lies at index (1, 1, 1), which holds 10101.
    const long  o0 = static_cast<long>(i % 3) - 1;
    const long  o2 = static_cast<long>(i / 3) - 2;
    const float expected = static_cast<float>((centre[0] + o0) + 100 * centre[1] + 10000 * (centre[2] + o2));
    EXPECT_EQ(p[tables.offsets[i]], expected) << "element " << i;
  }
}

TEST(OffsetTable, DependsOnlyOnTheBufferedSize)
{
  const Image2::RegionType plain({ { 0, 0 } }, { { 10, 8 } });
  const Image2::RegionType largest({ { -4, 7 } }, { { 30, 30 } });
  // This buffer starts at (3, 9) inside a 30 x 30 image but is 10 x 8 like the plain one. Offsets
  // taken from the 30-wide region would begin at -31 instead of -11.
  const Image2::RegionType shifted({ { 3, 9 } }, { { 10, 8 } });
  const Image2::Pointer    a = MakeImage<2>(plain, plain);
  const Image2::Pointer    b = MakeImage<2>(largest, shifted);

  for (const Image2::SizeType & radius : { Image2::SizeType{ { 1, 1 } }, Image2::SizeType{ { 2, 3 } } })
  {
    SCOPED_TRACE(radius);
    const NeighborhoodTables ta = ComputeTables(a.GetPointer(), radius);
    const NeighborhoodTables tb = ComputeTables(b.GetPointer(), radius);
    EXPECT_EQ(ta.count, tb.count);
    EXPECT_EQ(ta.offsets, tb.offsets);
    EXPECT_EQ(ta.manhattan, tb.manhattan);
  }
  EXPECT_EQ(ComputeTables(b.GetPointer(), { { 1, 1 } }).offsets,
            (std::vector<int>{ -11, -10, -9, -1, 0, 1, 9, 10, 11 }));
}

TEST(OffsetTable, RadiusZeroIsOneElement)
{
  const Image2::Pointer    image2 = MakeImage<2>({ { 4, 3 } });
  const NeighborhoodTables t2 = ComputeTables(image2.GetPointer(), { { 0, 0 } });
  EXPECT_EQ(t2.count, 1u);
  EXPECT_EQ(t2.offsets, std::vector<int>{ 0 });
  EXPECT_EQ(t2.manhattan, std::vector<int>{ 0 });

  const Image3::Pointer    image3 = MakeImage<3>({ { 4, 3, 5 } });
  const NeighborhoodTables t3 = ComputeTables(image3.GetPointer(), { { 0, 0, 0 } });
  EXPECT_EQ(t3.count, 1u);
  EXPECT_EQ(t3.offsets, std::vector<int>{ 0 });
  EXPECT_EQ(t3.manhattan, std::vector<int>{ 0 });
}

TEST(PatchStats, MeanAndFlooredDeviation)
{
  const float floored = std::sqrt(static_cast<float>(1e-6));
  struct StatsCase
  {
    const char *       name;
    std::vector<float> values;
    float              mean;
    float              deviation;
    float              tolerance; // 0: exact
  };
  // Alternating 0 and 0.0005 has variance 2.5e-7 / 3, about 8.3e-8, under the floor of 1e-6.
  // Alternating 0 and 0.002 has 4e-6 / 3, about 1.33e-6, just over the floor, so it is kept.
  const std::vector<StatsCase> cases = {
    { "1, 2, 3, 4", { 1, 2, 3, 4 }, 2.5f, 1.2909944f, 1e-6f },
    { "constant", std::vector<float>(9, 7.25f), 7.25f, floored, 0.0f },
    { "spread below the floor", { 0.0f, 0.0005f, 0.0f, 0.0005f }, 0.00025f, floored, 0.0f },
    { "spread just above the floor", { 0.0f, 0.002f, 0.0f, 0.002f }, 0.001f, 1.1547005e-3f, 1e-8f },
  };
  EXPECT_FLOAT_EQ(floored, 0.001f);

  for (const StatsCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const SparsePatch patch(c.values);
    float             mean = -1.0f;
    float             deviation = -1.0f;
    grenvo::PatchStats(patch.centre, patch.size(), patch.offsets.data(), mean, deviation);
    EXPECT_FLOAT_EQ(mean, c.mean);
    // The floored cases are compared bit for bit, since the deviation is then the root of a
    // constant and no rounding of the pixel sums enters it.
    if (c.tolerance == 0.0f)
    {
      EXPECT_EQ(Bits(deviation), Bits(c.deviation)) << deviation;
    }
    else
    {
      EXPECT_NEAR(deviation, c.deviation, c.tolerance);
    }
  }
}

TEST(PatchSimilarity, CandidateScoresAndSums)
{
  const std::vector<float> target = Normalised({ 1, 2, 3, 4 });
  const std::vector<float> expectedTarget = { -1.161895f, -0.387298f, 0.387298f, 1.161895f };
  for (size_t i = 0; i < target.size(); ++i)
  {
    EXPECT_NEAR(target[i], expectedTarget[i], 1e-6f);
  }

  struct CandidateCase
  {
    const char *       name;
    std::vector<float> values;
    double             score;
    double             tolerance; // 0: exact
    float              sum;
    float              ssq;
  };
  // The flat candidate has spread 100 - 20 x 20 / 4 = 0, raised to 1e-6, and a cross term of 0. As
  // 0 is not greater than 0, it takes the branch without the minus sign, so its score must be +0
  // and not -0.
  const std::vector<CandidateCase> cases = {
    { "rising like the target", { 10, 20, 30, 40 }, -3.0, 1e-5, 100.0f, 3000.0f },
    { "falling against the target", { 40, 30, 20, 10 }, 3.0, 1e-5, 100.0f, 3000.0f },
    { "flat", { 5, 5, 5, 5 }, 0.0, 0.0, 20.0f, 100.0f },
  };
  for (const CandidateCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const SparsePatch candidate(c.values);
    float             sum = 0.0f;
    float             ssq = 0.0f;
    const double      score =
      grenvo::PatchSimilarity(candidate.centre, target.data(), candidate.size(), candidate.offsets.data(), sum, ssq);
    if (c.tolerance == 0.0)
    {
      EXPECT_EQ(score, c.score);
      EXPECT_FALSE(std::signbit(score)) << "a score that is not positive-correlated keeps the + sign";
    }
    else
    {
      EXPECT_NEAR(score, c.score, c.tolerance);
    }
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(ssq, c.ssq);
  }
}

TEST(PatchSimilarity, AccumulatorsThatAreNotResetEnterTheVariance)
{
  const std::vector<float> target = Normalised({ 1, 2, 3, 4 });
  const SparsePatch        ones({ 1, 1, 1, 1 });
  const SparsePatch        rising({ 10, 20, 30, 40 });

  // The first call leaves 4 in each sum and the second continues from there. The cross term is not
  // carried over, so only the spread changes, from 500 to 300, and the score moves from -3 to -5.
  float sum = 0.0f;
  float ssq = 0.0f;
  grenvo::PatchSimilarity(ones.centre, target.data(), ones.size(), ones.offsets.data(), sum, ssq);
  EXPECT_EQ(sum, 4.0f);
  EXPECT_EQ(ssq, 4.0f);

  // Alone the rising patch scores -3 (spread 500); with the carried sums the
  // spread is 3004 - 104 * 104 / 4 = 300, so the score is -1500 / 300.
  const double score =
    grenvo::PatchSimilarity(rising.centre, target.data(), rising.size(), rising.offsets.data(), sum, ssq);
  EXPECT_EQ(sum, 104.0f);
  EXPECT_EQ(ssq, 3004.0f);
  EXPECT_NEAR(score, -5.0, 1e-4);
}

// Random patches over images of several kinds of content: wide range, tiny
// spread (variance floors), a large offset (cancellation), 8-bit integers
// (ties) and mostly flat.
class PatchArithmeticOrder : public ::testing::Test
{
protected:
  static constexpr int Kinds = 5;

  void
  SetUp() override
  {
    const Image3::SizeType size{ { 12, 11, 10 } };
    for (int kind = 0; kind < Kinds; ++kind)
    {
      m_Images.push_back(MakeImage<3>(size));
      float * buffer = m_Images.back()->GetBufferPointer();
      for (size_t i = 0; i < m_Images.back()->GetBufferedRegion().GetNumberOfPixels(); ++i)
      {
        buffer[i] = RandomValue(kind);
      }
    }
  }

  float
  RandomValue(int kind)
  {
    // Kind 1 stays within 0.001, where the variance cannot reach 1e-6, so PatchStats ends at its
    // floor. Kind 2 lies near 10000, whose square of about 1e8 is above 2^24, so single precision
    // rounds the sums and the order of operations shows.
    switch (kind)
    {
      case 0:
        return std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(m_Random);
      case 1:
        return std::uniform_real_distribution<float>(0.0f, 1e-3f)(m_Random);
      case 2:
        return 1e4f + std::uniform_real_distribution<float>(-0.5f, 0.5f)(m_Random);
      case 3:
        return static_cast<float>(m_Random() % 256);
      default:
        return m_Random() % 10 == 0 ? 5.0f : 3.0f;
    }
  }

  struct Trial
  {
    // The pointers refer to images that the fixture owns, so a trial can be used only while the
    // fixture lives; the tables are the trial's own.
    const Image3 *     image;
    NeighborhoodTables tables;
    const float *      first;  // a patch centre
    const float *      second; // another patch centre
  };

  Trial
  NextTrial()
  {
    const Image3 *   image = m_Images[m_Random() % Kinds];
    Image3::SizeType radius;
    for (unsigned int d = 0; d < 3; ++d)
    {
      radius[d] = m_Random() % 3;
    }
    // Three zero radii would give a patch of one voxel and a division by n - 1 = 0; raising one
    // radius makes at least three voxels.
    if (radius[0] + radius[1] + radius[2] == 0)
    {
      radius[m_Random() % 3] = 1;
    }
    auto randomCentre = [&]()
    {
      Image3::IndexType index;
      for (unsigned int d = 0; d < 3; ++d)
      {
        // For a side of 12 and radius 2 the span is 12 - 4 = 8, which gives centres 2 to 9, so the
        // patch reaches from 0 to 11 and stays in the buffer. The shortest side, 10, still leaves
        // six centres.
        const auto span = image->GetBufferedRegion().GetSize(d) - 2 * radius[d];
        index[d] = static_cast<Image3::IndexValueType>(radius[d] + m_Random() % span);
      }
      return image->GetBufferPointer() + image->ComputeOffset(index);
    };
    Trial trial{ image, ComputeTables(image, radius, false), nullptr, nullptr };
    trial.first = randomCentre();
    trial.second = randomCentre();
    return trial;
  }

  static constexpr int Trials = 3000;

  // The seed is fixed and gtest builds a new fixture for each test, so each test starts from the
  // same generator state and a failing trial can be found again by its number.
  std::mt19937 m_Random{ 20240611u };

private:
  std::vector<Image3::Pointer> m_Images;
};

TEST_F(PatchArithmeticOrder, PatchStatsMatchesScalarTranscriptionBitForBit)
{
  for (int t = 0; t < Trials; ++t)
  {
    const Trial trial = NextTrial();
    float       mean = 0.0f;
    float       deviation = 0.0f;
    float       expectedMean = 0.0f;
    float       expectedDeviation = 0.0f;
    grenvo::PatchStats(trial.first, trial.tables.count, trial.tables.offsets.data(), mean, deviation);
    ReferencePatchStats(trial.first, trial.tables.count, trial.tables.offsets.data(), expectedMean, expectedDeviation);
    ASSERT_EQ(Bits(mean), Bits(expectedMean)) << "trial " << t << ": " << mean << " vs " << expectedMean;
    ASSERT_EQ(Bits(deviation), Bits(expectedDeviation))
      << "trial " << t << ": " << deviation << " vs " << expectedDeviation;
  }
}

TEST_F(PatchArithmeticOrder, PatchSimilarityMatchesScalarTranscriptionBitForBit)
{
  std::uniform_real_distribution<float> carried(-100.0f, 100.0f);
  for (int t = 0; t < Trials; ++t)
  {
    const Trial        trial = NextTrial();
    const size_t       n = trial.tables.count;
    const int *        offsets = trial.tables.offsets.data();
    std::vector<float> target(n);
    float              mean = 0.0f;
    float              deviation = 0.0f;
    ReferencePatchStats(trial.first, n, offsets, mean, deviation);
    for (size_t m = 0; m < n; ++m)
    {
      target[m] = (trial.first[offsets[m]] - mean) / deviation;
    }

    // Half the trials start from sums a previous call left behind.
    const bool   carry = t % 2 == 1;
    // Function and reference get the same start values in separate variables, because both change
    // them. The carried ssq may even be negative, as no real sum of squares is, and the two must
    // still agree.
    float        sum = carry ? carried(m_Random) : 0.0f;
    float        ssq = carry ? carried(m_Random) : 0.0f;
    float        expectedSum = sum;
    float        expectedSsq = ssq;
    const double score = grenvo::PatchSimilarity(trial.second, target.data(), n, offsets, sum, ssq);
    const double expected = ReferencePatchSimilarity(trial.second, target.data(), n, offsets, expectedSum, expectedSsq);
    ASSERT_EQ(Bits(score), Bits(expected)) << "trial " << t << ": " << score << " vs " << expected;
    ASSERT_EQ(Bits(sum), Bits(expectedSum)) << "trial " << t;
    ASSERT_EQ(Bits(ssq), Bits(expectedSsq)) << "trial " << t;
  }
}

TEST_F(PatchArithmeticOrder, BestPatchNormalisationAndDistanceMatchScalarTranscriptionBitForBit)
{
  for (int t = 0; t < Trials; ++t)
  {
    const Trial        trial = NextTrial();
    const size_t       n = trial.tables.count;
    const int *        offsets = trial.tables.offsets.data();
    std::vector<float> target(n);
    float              mean = 0.0f;
    float              deviation = 0.0f;
    ReferencePatchStats(trial.first, n, offsets, mean, deviation);
    for (size_t m = 0; m < n; ++m)
    {
      target[m] = (trial.first[offsets[m]] - mean) / deviation;
    }
    float sum = 0.0f;
    float ssq = 0.0f;
    // The reference supplies the sums that both normalisations receive, so a difference in
    // PatchSimilarity does not show up here as well.
    ReferencePatchSimilarity(trial.second, target.data(), n, offsets, sum, ssq);

    std::vector<float> best(n);
    std::vector<float> expectedBest(n);
    grenvo::NormaliseBestPatch(trial.second, n, offsets, sum, ssq, best.data());
    ReferenceNormaliseBestPatch(trial.second, n, offsets, sum, ssq, expectedBest.data());
    for (size_t m = 0; m < n; ++m)
    {
      ASSERT_TRUE(SameFloat(best[m], expectedBest[m]))
        << "trial " << t << ", element " << m << ": " << best[m] << " vs " << expectedBest[m];
    }

    const float distance = grenvo::PatchDistance(best.data(), target.data(), n);
    const float expectedDistance = ReferencePatchDistance(expectedBest.data(), target.data(), n);
    ASSERT_TRUE(SameFloat(distance, expectedDistance)) << "trial " << t;
  }
}

// An 11 x 11 atlas of random intensities, patch radius (1, 1), search radius
// (2, 2) around (5, 5). Search element k lies at (k mod 5 - 2, k div 5 - 2).
class FindBestMatchTest : public ::testing::Test
{
protected:
  // Element 12 is at (12 mod 5 - 2, 12 div 5 - 2) = (0, 0), the middle of the 25 positions.
  static constexpr size_t Centre = 12;

  void
  SetUp() override
  {
    m_Atlas = MakeImage<2>({ { 11, 11 } });
    std::mt19937                          random(7u);
    std::uniform_real_distribution<float> intensity(0.0f, 100.0f);
    float *                               buffer = m_Atlas->GetBufferPointer();
    for (size_t i = 0; i < m_Atlas->GetBufferedRegion().GetNumberOfPixels(); ++i)
    {
      buffer[i] = intensity(random);
    }
    m_Patch = ComputeTables(m_Atlas.GetPointer(), { { 1, 1 } }, false);
    m_Search = ComputeTables(m_Atlas.GetPointer(), { { 2, 2 } }, false);
    m_Pattern = { 3, 9, 4, 12, 20, 7, 1, 15, 6 };
  }

  // Writes `values` as the patch around search position k.
  void
  Plant(size_t k, const std::vector<float> & values)
  {
    // Position 4 is the patch centred at (7, 3), position 20 the one at (3, 7). Patches whose
    // centres are less than three apart on both axes overlap, and a later call would overwrite
    // part of an earlier one, so the tests that plant two use opposite corners of the window.
    const Image2::IndexType centre{ { 5 + static_cast<long>(k % 5) - 2, 5 + static_cast<long>(k / 5) - 2 } };
    for (size_t i = 0; i < values.size(); ++i)
    {
      const Image2::IndexType index{ { centre[0] + static_cast<long>(i % 3) - 1,
                                       centre[1] + static_cast<long>(i / 3) - 1 } };
      m_Atlas->SetPixel(index, values[i]);
    }
  }

  const float *
  AtlasCentre() const
  {
    return m_Atlas->GetBufferPointer() + m_Atlas->ComputeOffset({ { 5, 5 } });
  }

  grenvo::BestMatch
  Find(const std::vector<float> & normTarget, bool flat) const
  {
    return grenvo::FindBestMatch(AtlasCentre(),
                                 normTarget.data(),
                                 flat,
                                 m_Patch.count,
                                 m_Patch.offsets.data(),
                                 m_Search.offsets.data(),
                                 m_Search.count);
  }

  // Reference score of search position k, with its sums.
  double
  Score(size_t k, const std::vector<float> & normTarget, float & sum, float & ssq) const
  {
    sum = 0.0f;
    ssq = 0.0f;
    return ReferencePatchSimilarity(
      AtlasCentre() + m_Search.offsets[k], normTarget.data(), m_Patch.count, m_Patch.offsets.data(), sum, ssq);
  }

  std::vector<double>
  AllScores(const std::vector<float> & normTarget) const
  {
    std::vector<double> scores;
    for (size_t k = 0; k < m_Search.count; ++k)
    {
      float sum = 0.0f;
      float ssq = 0.0f;
      scores.push_back(Score(k, normTarget, sum, ssq));
    }
    return scores;
  }

  // The sums returned must belong to the winning candidate and not to the last one looked at,
  // since NormaliseBestPatch builds its mean and variance from such sums.
  void
  ExpectSumsOf(size_t k, const grenvo::BestMatch & best, const std::vector<float> & normTarget) const
  {
    float sum = 0.0f;
    float ssq = 0.0f;
    Score(k, normTarget, sum, ssq);
    EXPECT_TRUE(SameFloat(best.sum, sum)) << best.sum << " vs " << sum;
    EXPECT_TRUE(SameFloat(best.ssq, ssq)) << best.ssq << " vs " << ssq;
  }

  Image2::Pointer    m_Atlas;
  NeighborhoodTables m_Patch;
  NeighborhoodTables m_Search;
  std::vector<float> m_Pattern;
};

TEST_F(FindBestMatchTest, EqualLowestScoresGoToTheFirstInTableOrder)
{
  Plant(20, m_Pattern);
  Plant(4, m_Pattern);
  const std::vector<float>  target = Normalised(m_Pattern);
  const std::vector<double> scores = AllScores(target);
  // Checks the set-up before the search: the two planted patches tie, and no random patch in the
  // window scores lower.
  ASSERT_EQ(Bits(scores[4]), Bits(scores[20]));
  ASSERT_EQ(*std::min_element(scores.begin(), scores.end()), scores[4]);

  const grenvo::BestMatch best = Find(target, false);
  EXPECT_EQ(best.k, 4u);
  ExpectSumsOf(4, best, target);
  // The nine planted values add up to 77, so the sum was started afresh for this candidate and not
  // carried through the window.
  EXPECT_EQ(best.sum, 77.0f);
}

TEST_F(FindBestMatchTest, AStrictlyLowerScoreLaterInTheWindowWins)
{
  // The near copy has 23 in place of 20 and comes first in the table, so a search that settled for
  // the first good score would return 0 instead of 24.
  std::vector<float> nearCopy = m_Pattern;
  nearCopy[4] += 3.0f;
  Plant(0, nearCopy);
  Plant(24, m_Pattern);
  const std::vector<float>  target = Normalised(m_Pattern);
  const std::vector<double> scores = AllScores(target);
  ASSERT_LT(scores[24], scores[0]);
  ASSERT_EQ(std::min_element(scores.begin(), scores.end()) - scores.begin(), 24);

  const grenvo::BestMatch best = Find(target, false);
  EXPECT_EQ(best.k, 24u);
  ExpectSumsOf(24, best, target);
}

TEST_F(FindBestMatchTest, FlatTargetFallsBackToTheWindowCentre)
{
  // Nine equal values normalise to zeros, the deviation being held at the floor of 0.001, so each
  // candidate scores 0. The rule of the first lowest score would then choose position 0; the flat
  // flag has to lead to 12.
  const std::vector<float> flatTarget = Normalised(std::vector<float>(9, 6.0f));
  ASSERT_TRUE(grenvo::IsFlatPatch(flatTarget.data(), flatTarget.size()));
  ASSERT_FALSE(grenvo::IsFlatPatch(Normalised(m_Pattern).data(), m_Pattern.size()));

  const grenvo::BestMatch best = Find(flatTarget, true);
  EXPECT_EQ(best.k, Centre);
  ExpectSumsOf(Centre, best, flatTarget);
}

TEST_F(FindBestMatchTest, NoFiniteScoreFallsBackToTheWindowCentre)
{
  struct FillCase
  {
    const char * name;
    float        first; // pixel i holds first + i * step
    float        step;
  };
  // With values of 1e20 and more each square passes 3.4e38, so ssq is infinite and the spread
  // becomes infinity minus infinity, which is not a number.
  const std::vector<FillCase> cases = {
    { "not-a-number pixels", NaN, 0.0f },
    { "squares overflow single precision", 1e20f, 1e18f },
  };
  const std::vector<float> target = Normalised(m_Pattern);
  for (const FillCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    float * buffer = m_Atlas->GetBufferPointer();
    for (size_t i = 0; i < m_Atlas->GetBufferedRegion().GetNumberOfPixels(); ++i)
    {
      buffer[i] = c.first + static_cast<float>(i) * c.step;
    }
    // Asserted as a comparison that must be false, so that a not-a-number score, for which each
    // ordering comparison fails, counts as unusable just like an infinite one.
    for (const double score : AllScores(target))
    {
      ASSERT_FALSE(score < 1e100) << score;
    }

    const grenvo::BestMatch best = Find(target, false);
    EXPECT_EQ(best.k, Centre);
    ExpectSumsOf(Centre, best, target);
  }
}

TEST(NormaliseBestPatch, VarianceFlooredAt1e12)
{
  struct FloorCase
  {
    const char *       name;
    std::vector<float> values;
    double             deviation; // the one the values are divided by
  };
  // Alternating 0 and 2e-4 has variance 4e-8 / 3, about 1.3e-8, which PatchStats would raise to
  // 1e-6 but this function keeps. With 1e-7 the variance is about 3.3e-15 and is raised to 1e-12,
  // so the values are divided by 1e-6.
  const std::vector<FloorCase> cases = {
    { "ordinary spread", { 1, 2, 3, 4 }, std::sqrt(5.0 / 3.0) },
    { "between the two floors, kept", { 0.0f, 2e-4f, 0.0f, 2e-4f }, std::sqrt(4e-8 / 3.0) },
    { "below 1e-12, floored", { 0.0f, 1e-7f, 0.0f, 1e-7f }, 1e-6 },
    { "constant", { 3.5f, 3.5f, 3.5f, 3.5f }, 1e-6 },
  };
  for (const FloorCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const SparsePatch patch(c.values);
    float             sum = 0.0f;
    float             ssq = 0.0f;
    double            mean = 0.0;
    for (const float v : c.values)
    {
      sum = sum + v;
      ssq = Rounded(v * v) + ssq;
      mean += v / static_cast<double>(c.values.size());
    }
    std::vector<float> out(patch.size(), NaN);
    grenvo::NormaliseBestPatch(patch.centre, patch.size(), patch.offsets.data(), sum, ssq, out.data());
    for (size_t m = 0; m < out.size(); ++m)
    {
      const double expected = (c.values[m] - mean) / c.deviation;
      EXPECT_NEAR(out[m], expected, 1e-4 * std::max(1.0, std::fabs(expected))) << "element " << m;
    }
  }
}

TEST(AtlasWeights, NormalisedSinglePrecisionPowers)
{
  struct WeightCase
  {
    const char * name;
    MatrixType   Ycoords; // column n is the target
  };
  std::vector<WeightCase>                cases;
  std::mt19937                           random(11u);
  std::uniform_real_distribution<double> coordinate(-3.0, 3.0);
  for (unsigned int dims = 1; dims <= 3; ++dims)
  {
    MatrixType y(dims, 6);
    for (unsigned int r = 0; r < dims; ++r)
    {
      for (unsigned int c = 0; c < 6; ++c)
      {
        y(r, c) = coordinate(random);
      }
    }
    cases.push_back({ "random", y });
  }
  // The far atlas ends just below the 0.001 voting threshold.
  cases.push_back({ "one far atlas", MakeColumns({ { 1.0 }, { -1.0 }, { 4.73 }, { 0.0 } }) });

  for (const WeightCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const unsigned int  n = c.Ycoords.cols() - 1;
    std::vector<double> W(n, NaN);
    grenvo::AtlasWeights(c.Ycoords, n, W.data());

    std::vector<double> raw(n);
    double              total = 0.0;
    for (unsigned int j = 0; j < n; ++j)
    {
      raw[j] = ReferenceRawWeight(c.Ycoords, j, n);
      total += raw[j] * 1.0;
    }
    // Multiplying by the reciprocal can differ from dividing by the total in the last bit, and the
    // weights are compared by bits, so the expected value takes the same route.
    const double scale = 1.0 / total;
    double       sum = 0.0;
    for (unsigned int j = 0; j < n; ++j)
    {
      EXPECT_EQ(Bits(W[j]), Bits(raw[j] * scale)) << "atlas " << j << ": " << W[j] << " vs " << raw[j] * scale;
      EXPECT_GT(W[j], 0.0);
      sum += W[j];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }

  // Squared distances of 1, 1 and 22.3729 give raw weights of 1, 1 and about 0.001998, so the
  // third share is about 0.000998.
  const MatrixType    far = MakeColumns({ { 1.0 }, { -1.0 }, { 4.73 }, { 0.0 } });
  std::vector<double> W(3);
  grenvo::AtlasWeights(far, 3, W.data());
  EXPECT_GT(W[2], 0.0009);
  EXPECT_LT(W[2], 0.001);
}

TEST(AtlasWeights, CoincidentAndNotANumberAtlases)
{
  struct MendCase
  {
    const char *        name;
    MatrixType          Ycoords; // column n is the target
    std::vector<double> expected;
  };
  const double                nan = std::numeric_limits<double>::quiet_NaN();
  // An atlas on the target has an infinite raw weight, and scaling by an infinite total would give
  // no number, so such atlases are expected to share the weight equally while the others get 0. At
  // distance 1e-10 the raw weight is 1e40, above the single-precision maximum, so that atlas joins
  // them. In the fourth case the squared distances 1 and 4 give raw weights 1 and 1 / 16, hence 16
  // / 17 and 1 / 17.
  const std::vector<MendCase> cases = {
    { "one atlas on the target takes the whole weight",
      MakeColumns({ { 1.0, 0.0 }, { 0.5, -0.25 }, { 0.0, 2.0 }, { 0.5, -0.25 } }),
      { 0.0, 1.0, 0.0 } },
    { "two atlases on the target share it",
      MakeColumns({ { 0.5, -0.25 }, { 3.0, 3.0 }, { 0.5, -0.25 }, { 0.5, -0.25 } }),
      { 0.5, 0.0, 0.5 } },
    { "a weight that overflows single precision counts as infinite",
      MakeColumns({ { 1e-10, 0.0 }, { 0.0, 0.0 }, { 1.0, 1.0 }, { 0.0, 0.0 } }),
      { 0.5, 0.5, 0.0 } },
    { "a not-a-number atlas gets nothing, the rest share",
      MakeColumns({ { nan, 0.0 }, { 1.0, 0.0 }, { 0.0, 2.0 }, { 0.0, 0.0 } }),
      { 0.0, 16.0 / 17.0, 1.0 / 17.0 } },
    { "not-a-number beside an atlas on the target",
      MakeColumns({ { nan, 0.0 }, { 0.0, 0.0 }, { 1.0, 0.0 }, { 0.0, 0.0 } }),
      { 0.0, 1.0, 0.0 } },
    { "a single atlas", MakeColumns({ { 1.0, 1.0 }, { 0.0, 0.0 } }), { 1.0 } },
  };
  for (const MendCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const unsigned int  n = c.Ycoords.cols() - 1;
    std::vector<double> W(n, -1.0);
    grenvo::AtlasWeights(c.Ycoords, n, W.data());
    for (unsigned int j = 0; j < n; ++j)
    {
      EXPECT_NEAR(W[j], c.expected[j], 1e-15) << "atlas " << j;
    }
  }
}

// The label boxes of a region, found line by line and merged over two parts of it, equal those of a scan of every
// voxel; a label keeps the representation it first had (-0 before 0 here).
TEST(LabelBoxes, EqualAScanOfEveryVoxel)
{
  using Region = itk::ImageRegion<3>;
  // The start index is not zero, and is negative on one axis, so mixing up image indices and
  // buffer positions would give wrong boxes.
  const Region    buffered(itk::Index<3>{ { 2, -1, 3 } }, itk::Size<3>{ { 11, 7, 6 } });
  Image3::Pointer image = Image3::New();
  image->SetRegions(buffered);
  image->Allocate();
  std::mt19937                    random(7);
  const std::vector<float>        values{ -0.0f, 0.0f, 1.0f, 2.0f, 5.5f };
  std::uniform_int_distribution<> pick(0, static_cast<int>(values.size()) - 1);
  std::uniform_int_distribution<> run(1, 4);
  float                           value = values[0];
  int                             left = 0;
  for (itk::ImageRegionIteratorWithIndex<Image3> it(image, buffered); !it.IsAtEnd(); ++it)
  {
    // Labels come in runs: the draw of 1 to 4 is the number of repeats after the first voxel, so
    // each draw fills 2 to 5 voxels and may go on into the next line.
    if (left-- <= 0)
    {
      value = values[static_cast<size_t>(pick(random))];
      left = run(random);
    }
    it.Set(value);
  }
  image->SetPixel(itk::Index<3>{ { 3, 0, 4 } }, -0.0f);
  image->SetPixel(itk::Index<3>{ { 4, 0, 4 } }, 0.0f);

  // Leaves a margin of at least one voxel to the buffer on each side, so labels lying outside it
  // must not enter the boxes.
  const Region            scanned(itk::Index<3>{ { 3, 0, 4 } }, itk::Size<3>{ { 8, 5, 4 } });
  std::map<float, Region> expected;
  for (itk::ImageRegionConstIteratorWithIndex<Image3> it(image, scanned); !it.IsAtEnd(); ++it)
  {
    // 0 and -0 compare equal, so they share one entry of the map, and the key stays as it was
    // first put in.
    const auto found = expected.find(it.Get());
    if (found == expected.end())
    {
      expected.emplace(it.Get(), Region(it.GetIndex(), itk::Size<3>::Filled(1)));
    }
    else
    {
      grenvo::GrowBox<3>(found->second, it.GetIndex(), it.GetIndex());
    }
  }

  // The lower part is slice 4 alone and the upper part slices 5 to 7. The upper boxes are merged
  // into the lower ones, which hold the -0 seen first.
  Region lower = scanned;
  Region upper = scanned;
  lower.SetSize(2, 1);
  upper.SetIndex(2, scanned.GetIndex(2) + 1);
  upper.SetSize(2, scanned.GetSize(2) - 1);
  std::map<float, Region> boxes;
  std::map<float, Region> more;
  grenvo::AddLabelBoxes(image.GetPointer(), lower, boxes);
  grenvo::AddLabelBoxes(image.GetPointer(), upper, more);
  grenvo::MergeLabelBoxes(boxes, more);

  ASSERT_EQ(boxes.size(), expected.size());
  for (const auto & [label, box] : expected)
  {
    ASSERT_EQ(boxes.count(label), 1u) << label;
    EXPECT_EQ(boxes.at(label), box) << "label " << label;
  }
  EXPECT_TRUE(std::signbit(boxes.begin()->first)) << "0 was seen as -0 first";
}

} // namespace

// Every position of a non-finite value, in the vectors and in the tail, is found; patches of any length.
TEST(PatchArithmetic, AllFiniteFindsEveryNonFiniteValue)
{
  const float notFinite[] = { std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN() };
  // The lengths include a single value, a multiple of four and several that are not, so a value
  // left over after full groups is reached as well as one inside a group.
  for (const size_t n : { 1u, 3u, 4u, 7u, 9u, 125u })
  {
    std::vector<float> patch(n);
    for (size_t m = 0; m < n; ++m)
    {
      // The largest finite values of both signs must still count as finite; a check that squared
      // them would overflow and fail here.
      patch[m] = std::numeric_limits<float>::max() * (m % 2 == 0 ? 1.0f : -1.0f);
    }
    EXPECT_TRUE(grenvo::AllFinite(patch.data(), n)) << n;
    for (size_t at = 0; at < n; ++at)
      for (const float value : notFinite)
      {
        std::vector<float> spoilt = patch;
        spoilt[at] = value;
        EXPECT_FALSE(grenvo::AllFinite(spoilt.data(), n)) << "value " << value << " at " << at << " of " << n;
      }
  }
}

// The normalised patch read through scattered offsets is, element by element, (value - mean) / deviation.
TEST(PatchArithmetic, NormalisePatchIsTheElementwiseFormula)
{
  std::mt19937                          engine(7);
  std::uniform_real_distribution<float> value(-300.0f, 3000.0f);
  std::vector<float>                    buffer(400);
  for (float & v : buffer)
  {
    v = value(engine);
  }
  for (const size_t n : { 1u, 5u, 8u, 27u, 125u })
  {
    std::vector<int> offsets(n);
    for (size_t m = 0; m < n; ++m)
    {
      // Steps of 37 modulo 200 do not repeat within 200 elements. The offsets run from -100 to 99,
      // so from position 200 the reads stay between 100 and 299 of the 400 floats.
      offsets[m] = static_cast<int>((m * 37) % 200) - 100;
    }
    const float *      centre = buffer.data() + 200;
    // Mean and deviation are fixed numbers and not those of the patch, since the function has to
    // use what it is given.
    const float        mean = 412.5f;
    const float        deviation = 97.3f;
    std::vector<float> out(n), expected(n);
    grenvo::NormalisePatch(centre, n, offsets.data(), mean, deviation, out.data());
    for (size_t m = 0; m < n; ++m)
    {
      expected[m] = (centre[offsets[m]] - mean) / deviation;
    }
    // Compared as bytes, so each element must be the very same single-precision result, whatever
    // the patch length.
    EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), n * sizeof(float))) << n;
  }
}
