// The search kernel for one voxel and one atlas at the default radii (patch 2, search 3 in 3-D: 343 candidates of 125
// elements each), through each of its paths. Rates are candidate elements per second; one element is the kernel's
// "sum += u; ssq = u*u + ssq; suv = u*v + suv", i.e. 3 single-precision adds and 2 multiplies.
//
// Peak model (AMD family 19h, Zen 3 and Zen 4, after AMD's "Software Optimization Guide for AMD Family 19h
// Processors", floating-point unit): four FP pipes, of which FP0 and FP1 multiply and FP2 and FP3 add, each 256 bits
// wide, i.e. 8 single-precision lanes. Zen 4 runs AVX-512 instructions as two 256-bit halves, so the wider registers
// do not raise the rate. The kernel's 3 adds then bound it: 2 pipes x 8 lanes / 3 adds = 16/3 elements per cycle per
// core (the 2 multiplies alone would allow 8). The clock is measured at start-up by a chain of dependent integer adds
// (one cycle each). BM_OpMixCeiling runs the same operation mix on registers only, as a check that the bound is
// reachable here.
//
// The per-core counters ("elem/s/core", "elem/cycle", "%peak") use each thread's own CPU time, so that time taken by
// other programs on a shared machine does not count; with several threads they are averages over the threads. The
// library's items_per_second uses its usual time (CPU time, or wall time where UseRealTime is set).

#include "LinePatchSums.h"
#include "PatchMatch.h"
#include "PatchArithmetic.h"
#include "SearchKernel.h"

#include "itkImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GRENVO_BENCH_X86 1
#endif

namespace
{

using ImageType = itk::Image<float, 3>;
using KernelFunction = void (*)(const grenvo::SearchWindow &, float *, float *, float *);

constexpr double kAddsPerElement = 3.0;
constexpr double kMultipliesPerElement = 2.0;

struct PeakModel
{
  bool        known = false;
  double      addPipes = 0.0;
  double      multiplyPipes = 0.0;
  double      lanes = 0.0;
  std::string description;

  double
  ElementsPerCycle() const
  {
    return std::min(addPipes * lanes / kAddsPerElement, multiplyPipes * lanes / kMultipliesPerElement);
  }
};

std::string
CpuInfoField(const std::string & key)
{
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string   line;
  while (std::getline(cpuinfo, line))
  {
    // The key, then only blanks up to the colon: "model" must not match "model name".
    const size_t colon = line.find(':');
    if (colon != std::string::npos && line.compare(0, key.size(), key) == 0 &&
        line.find_first_not_of(" \t", key.size()) == colon)
    {
      return colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
    }
  }
  return std::string();
}

PeakModel
MachinePeakModel()
{
  PeakModel         model;
  const std::string vendor = CpuInfoField("vendor_id");
  const std::string family = CpuInfoField("cpu family");
  const bool        avx2 = CpuInfoField("flags").find(" avx2") != std::string::npos;
  if (vendor == "AuthenticAMD" && family == "25" && avx2)
  {
    model.known = true;
    model.addPipes = 2.0;
    model.multiplyPipes = 2.0;
    model.lanes = 8.0;
    model.description = "AMD family " + family + ": 2 FP add + 2 FP multiply pipes, 256-bit (8 float lanes)";
  }
  else
  {
    model.description = "no peak model for " + vendor + " family " + family + "; %peak not reported";
  }
  return model;
}

double
ThreadCpuSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

#ifdef GRENVO_BENCH_X86
// Cycles per second of the calling core: a chain of dependent register adds takes one cycle per add on every x86-64
// core. The first trials give the core time to reach its clock; the best trial is kept.
double
MeasureClockHz()
{
  constexpr uint64_t loops = 2000000;
  constexpr double   addsPerLoop = 32.0;
  double             best = 0.0;
  for (int trial = 0; trial < 20; ++trial)
  {
    uint64_t     value = 0;
    uint64_t     count = loops;
    const double start = ThreadCpuSeconds();
    asm volatile("1:\n\t"
                 ".rept 32\n\t"
                 "add $1, %0\n\t"
                 ".endr\n\t"
                 "dec %1\n\t"
                 "jnz 1b"
                 : "+r"(value), "+r"(count)
                 :
                 : "cc");
    const double elapsed = ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(value);
    best = std::max(best, addsPerLoop * static_cast<double>(loops) / elapsed);
  }
  return best;
}
#else
double
MeasureClockHz()
{
  return 0.0;
}
#endif

struct MachineFigures
{
  PeakModel model;
  double    clockHz = 0.0;

  bool
  HasPeak() const
  {
    return model.known && clockHz > 0.0;
  }
};

const MachineFigures &
Machine()
{
  static const MachineFigures figures = []()
  {
    MachineFigures f;
    f.model = MachinePeakModel();
    f.clockHz = MeasureClockHz();
    std::ostringstream peak;
    peak << f.model.description;
    if (f.HasPeak())
    {
      peak << "; 3 add + 2 mul per element -> " << f.model.ElementsPerCycle()
           << " elements/cycle/core = " << f.model.ElementsPerCycle() * f.clockHz * 1e-9
           << " G elements/s/core at the measured clock";
    }
    benchmark::AddCustomContext("peak_model", peak.str());
    std::ostringstream clock;
    clock << f.clockHz * 1e-9 << " GHz (dependent integer adds, 1 thread); /proc/cpuinfo says "
          << CpuInfoField("cpu MHz") << " MHz";
    benchmark::AddCustomContext("measured_clock", clock.str());
    benchmark::AddCustomContext("cpu_model",
                                CpuInfoField("model name") + ", family " + CpuInfoField("cpu family") + " model " +
                                  CpuInfoField("model"));
    return f;
  }();
  return figures;
}

// Candidate elements per second per core, per cycle and as a share of the peak model, from the thread's CPU time.
void
ReportElementRates(benchmark::State & state, double elementsPerIteration, double cpuSeconds)
{
  const double elements = elementsPerIteration * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(elements));
  if (cpuSeconds <= 0.0)
  {
    return;
  }
  const double perSecond = elements / cpuSeconds;
  state.counters["elem/s/core"] = benchmark::Counter(perSecond, benchmark::Counter::kAvgThreads);
  const MachineFigures & machine = Machine();
  if (machine.clockHz > 0.0)
  {
    state.counters["elem/cycle"] = benchmark::Counter(perSecond / machine.clockHz, benchmark::Counter::kAvgThreads);
  }
  if (machine.HasPeak())
  {
    const double peakPerSecond = machine.model.ElementsPerCycle() * machine.clockHz;
    state.counters["%peak"] = benchmark::Counter(100.0 * perSecond / peakPerSecond, benchmark::Counter::kAvgThreads);
  }
}

// One atlas of a 96^3 case: smooth structure plus noise, with the offset tables the filter builds for it, and the
// voxels whose windows lie inside the image, in scan order.
class KernelCase
{
public:
  KernelCase()
  {
    constexpr unsigned int side = 96;
    constexpr long         border = 2 + 3; // patch radius + search radius

    ImageType::SizeType size;
    size.Fill(side);
    m_Atlas = ImageType::New();
    m_Atlas->SetRegions(ImageType::RegionType(size));
    m_Atlas->Allocate();
    std::mt19937                    random(5);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    float *                         buffer = m_Atlas->GetBufferPointer();
    for (unsigned int z = 0, i = 0; z < side; ++z)
    {
      for (unsigned int y = 0; y < side; ++y)
      {
        for (unsigned int x = 0; x < side; ++x, ++i)
        {
          buffer[i] = 100.0f + 0.5f * static_cast<float>(x) + 0.3f * static_cast<float>(y * z % 97) + noise(random);
        }
      }
    }

    ImageType::SizeType patchRadius;
    patchRadius.Fill(2);
    ImageType::SizeType searchRadius;
    searchRadius.Fill(3);
    int * table = nullptr;
    grenvo::ComputeNeighborhoodOffsets(m_Atlas.GetPointer(), patchRadius, &table, m_NPatch, nullptr);
    m_OffPatch.reset(table);
    grenvo::ComputeNeighborhoodOffsets(m_Atlas.GetPointer(), searchRadius, &table, m_NSearch, nullptr);
    m_OffSearch.reset(table);
    m_RowLength = 2 * searchRadius[0] + 1;
    m_LineLength = side - 2 * border;

    // A normalised target patch: zero mean, unit deviation.
    m_NormTarget.resize(m_NPatch);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    for (float & v : m_NormTarget)
    {
      v = unit(random);
    }

    for (long z = border; z < static_cast<long>(side) - border; ++z)
    {
      for (long y = border; y < static_cast<long>(side) - border; ++y)
      {
        for (long x = border; x < static_cast<long>(side) - border; ++x)
        {
          m_Centres.push_back((z * side + y) * side + x);
        }
      }
    }
  }

  grenvo::SearchWindow
  Window(size_t visit) const
  {
    return grenvo::SearchWindow{ m_Atlas->GetBufferPointer() + m_Centres[visit % m_Centres.size()],
                                 m_NormTarget.data(),
                                 m_NPatch,
                                 m_OffPatch.get(),
                                 m_OffSearch.get(),
                                 m_NSearch,
                                 m_RowLength,
                                 m_Atlas->GetBufferPointer() + m_Atlas->GetBufferedRegion().GetNumberOfPixels() };
  }

  size_t
  NPatch() const
  {
    return m_NPatch;
  }
  size_t
  NSearch() const
  {
    return m_NSearch;
  }
  size_t
  RowLength() const
  {
    return m_RowLength;
  }
  // Voxels per line along axis 0: Window(v) for v = a multiple of this up to the next are one line.
  size_t
  LineLength() const
  {
    return m_LineLength;
  }

private:
  ImageType::Pointer     m_Atlas;
  std::unique_ptr<int[]> m_OffPatch;
  std::unique_ptr<int[]> m_OffSearch;
  size_t                 m_NPatch = 0;
  size_t                 m_NSearch = 0;
  size_t                 m_RowLength = 0;
  size_t                 m_LineLength = 0;
  std::vector<float>     m_NormTarget;
  std::vector<long>      m_Centres;
};

const KernelCase &
DefaultCase()
{
  static const KernelCase kernelCase;
  return kernelCase;
}

void
BM_SearchKernel(benchmark::State & state, KernelFunction kernel, bool needsAVX2)
{
  if (needsAVX2 && !grenvo::ProcessorHasAVX2())
  {
    state.SkipWithError("the processor has no AVX2");
    return;
  }
  const KernelCase & c = DefaultCase();
  std::vector<float> sums(3 * c.NSearch());
  // Each thread walks its own stretch of the voxels, as the fusion's workers do.
  size_t       visit = static_cast<size_t>(state.thread_index()) * 10007;
  const double start = ThreadCpuSeconds();
  for (auto _ : state)
  {
    kernel(c.Window(visit++), sums.data(), sums.data() + c.NSearch(), sums.data() + 2 * c.NSearch());
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
  }
  ReportElementRates(state, static_cast<double>(c.NSearch() * c.NPatch()), ThreadCpuSeconds() - start);
}

// The whole match of one voxel in one atlas: the kernel's sums and the choice of the best candidate.
void
BM_BestMatch(benchmark::State & state)
{
  const KernelCase & c = DefaultCase();
  std::vector<float> scratch(4 * c.NSearch());
  size_t             visit = static_cast<size_t>(state.thread_index()) * 10007;
  const double       start = ThreadCpuSeconds();
  for (auto _ : state)
  {
    const grenvo::BestMatch best = grenvo::reference::FindBestMatchInWindow(c.Window(visit++), false, scratch.data());
    benchmark::DoNotOptimize(best);
  }
  ReportElementRates(state, static_cast<double>(c.NSearch() * c.NPatch()), ThreadCpuSeconds() - start);
}

// The match as the fusion runs it along a line of voxels: each candidate's sums are formed once per line (PatchSums,
// shared through LinePatchSums) and only the cross products per voxel. Counted in the same candidate elements as the
// one-voxel kernel, so that its rate is the effective one; its %peak is relative to the one-voxel kernel's operation
// mix, which the shared sums let it pass.
void
BM_LineSearch(benchmark::State & state)
{
  const KernelCase &    c = DefaultCase();
  const size_t          lineLength = c.LineLength();
  const size_t          rowLength = c.RowLength();
  const size_t          rows = c.NSearch() / rowLength;
  grenvo::LinePatchSums line(rows, lineLength, (rowLength - 1) / 2);
  std::vector<float>    scratch(4 * c.NSearch() + grenvo::LinePatchSums::BlockLength);
  size_t                visit = static_cast<size_t>(state.thread_index()) * 10007 * lineLength;
  const double          start = ThreadCpuSeconds();
  for (auto _ : state)
  {
    const size_t t = visit % lineLength;
    if (t == 0)
    {
      line.StartLine();
    }
    const grenvo::SearchWindow w = c.Window(visit++);
    for (size_t r = 0; r < rows; ++r)
    {
      line.Prepare(r, t, rowLength, w.atlasCentre + w.offSearch[r * rowLength] - t, w.offPatch, w.nPatch);
      grenvo::LinePatchSums::CopyRow(line.Sums(r) + t, rowLength, scratch.data() + r * rowLength);
    }
    for (size_t r = 0; r < rows; ++r)
    {
      grenvo::LinePatchSums::CopyRow(line.Squares(r) + t, rowLength, scratch.data() + w.nSearch + r * rowLength);
    }
    const grenvo::BestMatch best = grenvo::FindBestMatchFromSums(w, scratch.data());
    benchmark::DoNotOptimize(best);
  }
  ReportElementRates(state, static_cast<double>(c.NSearch() * c.NPatch()), ThreadCpuSeconds() - start);
}

#ifdef GRENVO_BENCH_X86
// The kernel's operation mix on registers only: 3 groups of "s += u; q = u*u + q; x = u*v + x" per step. Its 9
// independent accumulators cover the add latency (3 cycles) on both add pipes, and the 13 live vectors fit the 16 AVX2
// registers, so nothing spills. The empty asm statement makes u and v look new on every step so that no product is
// hoisted out of the loop; it emits no instruction.
constexpr int64_t kOpMixGroups = 3;

__attribute__((target("avx2"))) void
OpMixSteps(int64_t steps, float * out)
{
  __m256 u0 = _mm256_set1_ps(1.0f);
  __m256 u1 = _mm256_set1_ps(1.5f);
  __m256 u2 = _mm256_set1_ps(0.5f);
  __m256 v = _mm256_set1_ps(0.25f);
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = s0;
  __m256 s2 = s0;
  __m256 q0 = s0;
  __m256 q1 = s0;
  __m256 q2 = s0;
  __m256 x0 = s0;
  __m256 x1 = s0;
  __m256 x2 = s0;
  for (int64_t i = 0; i < steps; ++i)
  {
    asm volatile("" : "+x"(u0), "+x"(u1), "+x"(u2), "+x"(v));
    s0 = _mm256_add_ps(s0, u0);
    q0 = _mm256_add_ps(_mm256_mul_ps(u0, u0), q0);
    x0 = _mm256_add_ps(_mm256_mul_ps(u0, v), x0);
    s1 = _mm256_add_ps(s1, u1);
    q1 = _mm256_add_ps(_mm256_mul_ps(u1, u1), q1);
    x1 = _mm256_add_ps(_mm256_mul_ps(u1, v), x1);
    s2 = _mm256_add_ps(s2, u2);
    q2 = _mm256_add_ps(_mm256_mul_ps(u2, u2), q2);
    x2 = _mm256_add_ps(_mm256_mul_ps(u2, v), x2);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), s2);
  const __m256 q = _mm256_add_ps(_mm256_add_ps(q0, q1), q2);
  const __m256 x = _mm256_add_ps(_mm256_add_ps(x0, x1), x2);
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(s, q), x));
}

void
BM_OpMixCeiling(benchmark::State & state)
{
  if (!grenvo::ProcessorHasAVX2())
  {
    state.SkipWithError("the processor has no AVX2");
    return;
  }
  constexpr int64_t steps = 4096;
  float             out[8];
  const double      start = ThreadCpuSeconds();
  for (auto _ : state)
  {
    OpMixSteps(steps, out);
    benchmark::DoNotOptimize(out);
  }
  ReportElementRates(state, static_cast<double>(steps * kOpMixGroups * 8), ThreadCpuSeconds() - start);
}
#endif

const int kAllCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
// Measured before any benchmark runs, so that the figures head the report.
const MachineFigures & kMachine = Machine();

} // namespace

BENCHMARK_CAPTURE(BM_SearchKernel, Scalar, &grenvo::ScoreSearchWindowScalar, false);
BENCHMARK_CAPTURE(BM_SearchKernel, SSE2, &grenvo::reference::ScoreSearchWindowSSE2, false);
BENCHMARK_CAPTURE(BM_SearchKernel, AVX2, &grenvo::reference::ScoreSearchWindowAVX2, true);
BENCHMARK_CAPTURE(BM_SearchKernel, Dispatch, &grenvo::reference::ScoreSearchWindow, false)
  ->Threads(1)
  ->Threads(kAllCores)
  ->UseRealTime();
BENCHMARK(BM_BestMatch);
BENCHMARK(BM_LineSearch);
#ifdef GRENVO_BENCH_X86
BENCHMARK(BM_OpMixCeiling)->Threads(1)->Threads(kAllCores)->UseRealTime();
#endif
