// One run of the fusion: checks the output names, reads and checks the inputs, runs the filter and writes the
// results.

#include "FusionRun.h"
#include "CommandLine.h"

#include "ManifoldlearningLocalWeightImageFilter.h"
#include "OutputFiles.h"
#include "QualityPicture.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Status of a run that passed the command line but failed on its data.
constexpr int RunFailed = 1;

template <unsigned int D>
using ImageType = itk::Image<float, D>;

// Reads every named image; on failure reports the first failing name in
// list order and returns false.
template <unsigned int D>
bool
ReadInputImages(const std::vector<std::string> & names, std::vector<typename ImageType<D>::Pointer> & images)
{
  images.assign(names.size(), nullptr);
  std::vector<std::string> errors(names.size());
  std::vector<size_t>      concurrent;
  for (size_t k = 0; k < names.size(); ++k)
  {
    if (grenvo::CanReadConcurrently(names[k]))
    {
      concurrent.push_back(k);
    }
    else
    {
      images[k] = grenvo::ReadImageFile<ImageType<D>>(names[k], errors[k]);
    }
  }
  if (!concurrent.empty())
  {
    grenvo::MakeToolkitGlobalsBeforeThreads();
    // The largest files first, so that the last reads to finish are short.
    std::vector<off_t> fileSizes(names.size(), 0);
    for (const size_t k : concurrent)
    {
      struct stat status;
      if (stat(names[k].c_str(), &status) == 0)
      {
        fileSizes[k] = status.st_size;
      }
    }
    std::stable_sort(
      concurrent.begin(), concurrent.end(), [&fileSizes](size_t a, size_t b) { return fileSizes[a] > fileSizes[b]; });
    std::mutex                                probeLock;
    const grenvo::detail::SilencedErrorStream quiet;
    // A read holds its file's data twice while it converts it. Many reads
    // run at once while few images are in; towards the end fewer, so that
    // the images read plus twice those being read stay within a few images
    // of the final total.
    constexpr size_t        spareImages = 4;
    const size_t            budget = concurrent.size() + spareImages;
    std::mutex              budgetLock;
    std::condition_variable budgetFreed;
    size_t                  done = 0;
    size_t                  reading = 0;
    const size_t            readers =
      std::min<size_t>(concurrent.size(), itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
    std::atomic<size_t>             next{ 0 };
    itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
    threader->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(readers));
    threader->ParallelizeArray(
      0,
      readers,
      [&](itk::SizeValueType)
      {
        for (size_t j = next++; j < concurrent.size(); j = next++)
        {
          {
            std::unique_lock<std::mutex> lock(budgetLock);
            budgetFreed.wait(lock, [&]() { return reading == 0 || done + 2 * (reading + 1) <= budget; });
            ++reading;
          }
          const size_t k = concurrent[j];
          // Whatever escapes the reader is reported as the file being
          // unreadable; the read must leave the budget in any case, or the
          // other readers would wait for it for ever.
          auto escaped = [&](const char * reason)
          {
            images[k] = nullptr;
            try
            {
              errors[k] = grenvo::OneLine(reason);
            }
            catch (...)
            {
            }
          };
          try
          {
            images[k] = grenvo::ReadImageFile<ImageType<D>>(names[k], errors[k], &probeLock);
          }
          catch (const std::bad_alloc &)
          {
            escaped("not enough memory");
          }
          catch (const std::exception & e)
          {
            escaped(e.what());
          }
          catch (...)
          {
            escaped("unexpected failure");
          }
          {
            const std::lock_guard<std::mutex> lock(budgetLock);
            --reading;
            ++done;
          }
          budgetFreed.notify_all();
        }
      },
      nullptr);
  }
  for (size_t k = 0; k < names.size(); ++k)
  {
    if (!images[k])
    {
      std::cerr << "Cannot read image '" << names[k] << "': " << errors[k] << std::endl;
      images.clear();
      return false;
    }
  }
  return true;
}

template <unsigned int D>
bool
SameGrid(const ImageType<D> * target,
         const std::string &  targetName,
         const ImageType<D> * image,
         const std::string &  imageName)
{
  if (image->GetBufferedRegion() != target->GetBufferedRegion())
  {
    std::cerr << "Image '" << imageName << "' is not on the target's voxel grid: its region is "
              << image->GetBufferedRegion().GetIndex() << ", " << image->GetBufferedRegion().GetSize()
              << ", the target '" << targetName << "' has " << target->GetBufferedRegion().GetIndex() << ", "
              << target->GetBufferedRegion().GetSize() << std::endl;
    return false;
  }
  const double tolerance = 1e-4;
  bool         sameGeometry = true;
  for (unsigned int d = 0; d < D; ++d)
  {
    const double spacing = target->GetSpacing()[d];
    sameGeometry = sameGeometry && std::abs(image->GetSpacing()[d] - spacing) <= tolerance * spacing &&
                   std::abs(image->GetOrigin()[d] - target->GetOrigin()[d]) <= tolerance * spacing;
    for (unsigned int e = 0; e < D; ++e)
    {
      sameGeometry = sameGeometry && std::abs(image->GetDirection()[d][e] - target->GetDirection()[d][e]) <= tolerance;
    }
  }
  if (!sameGeometry)
  {
    std::cerr << "Warning: image '" << imageName << "' has another spacing, origin or direction than the target '"
              << targetName << "'; it is used on the target's voxel grid" << std::endl;
  }
  return true;
}

// Why the label values cannot be used, empty when they can: not-a-number
// cannot be a label, and a label that names a posterior file must fit an int.
// Adds the values to `found`.
template <unsigned int D>
std::string
LabelProblem(const ImageType<D> * labels, const std::string & filename, bool namesFiles, std::set<float> & found)
{
  const float * values = labels->GetBufferPointer();
  const size_t  count = labels->GetBufferedRegion().GetNumberOfPixels();
  for (size_t v = 0; v < count; ++v)
  {
    const float value = values[v];
    if (v > 0 && value == values[v - 1])
    {
      continue;
    }
    if (std::isnan(value))
    {
      return "Label image '" + filename + "' contains not-a-number values";
    }
    const double truncatable = static_cast<double>(value);
    if (namesFiles &&
        !(truncatable > static_cast<double>(INT_MIN) - 1.0 && truncatable < static_cast<double>(INT_MAX) + 1.0))
    {
      std::ostringstream message;
      message << "Label value " << value << " in '" << filename
              << "' does not fit an int and cannot name a posterior file (-p)";
      return message.str();
    }
    found.insert(value);
  }
  return {};
}

bool
SameFile(const std::string & a, const std::string & b)
{
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Refuses an output name that is the same file as one of the inputs (or as
// one of `others`), so that a run never destroys its own data.
template <unsigned int D>
bool
CheckNotAnInput(const LFParam<D> &                                        param,
                const std::string &                                       output,
                const char *                                              outputRole,
                const std::vector<std::pair<const char *, std::string>> & others)
{
  std::vector<std::pair<const char *, std::string>> inputs = others;
  inputs.emplace_back("the target image", param.fnTargetImage);
  for (const std::string & name : param.fnAtlas)
  {
    inputs.emplace_back("the atlas image", name);
  }
  for (const std::string & name : param.fnLabel)
  {
    inputs.emplace_back("the label image", name);
  }
  for (const auto & input : inputs)
  {
    if (SameFile(output, input.second))
    {
      std::cerr << outputRole << " '" << output << "' is the same file as " << input.first << " '" << input.second
                << "'" << std::endl;
      return false;
    }
  }
  return true;
}

// The output's folder must exist and take files before any image is read.
bool
CheckOutputFolder(const std::string & filename)
{
  const std::string folder = grenvo::DirectoryOf(filename);
  struct stat       info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
  {
    std::cerr << "Cannot write image '" << filename << "': folder '" << folder << "' does not exist" << std::endl;
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0)
  {
    std::cerr << "Cannot write image '" << filename << "': folder '" << folder << "' is not writable" << std::endl;
    return false;
  }
  return true;
}

// A live line on a terminal: share of the region done, voxels per second
// and the time left.
class ProgressLine
{
public:
  explicit ProgressLine(size_t voxels)
    : m_Voxels(voxels)
    , m_Start(std::chrono::steady_clock::now())
  {
  }

  void
  Show(float fraction)
  {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    const double done = fraction * static_cast<double>(m_Voxels);
    const double rate = seconds > 0.0 ? done / seconds : 0.0;
    const long   left = fraction > 0.0f ? std::lround(seconds * (1.0 - fraction) / fraction) : 0;
    char         line[160];
    std::snprintf(line,
                  sizeof(line),
                  "\rgrenvo: %5.1f%% of %zu voxels, %.0f voxels/s, %ld:%02ld left   ",
                  100.0 * fraction,
                  m_Voxels,
                  rate,
                  left / 60,
                  left % 60);
    std::cerr << line << std::flush;
    m_Shown = true;
  }

  void
  Finish()
  {
    if (m_Shown)
    {
      std::cerr << std::endl;
      m_Shown = false;
    }
  }

private:
  size_t                                m_Voxels;
  std::chrono::steady_clock::time_point m_Start;
  bool                                  m_Shown = false;
};

template <unsigned int D>
int
RunFusion(const LFParam<D> & param)
{
  using FilterType = itk::ManifoldlearningLocalWeightImageFilter<ImageType<D>, ImageType<D>>;
  using RegionType = itk::ImageRegion<D>;

  if (!CheckNotAnInput(param, param.fnOutput, "Output file", {}))
  {
    return -1;
  }
  if (!param.fnQualityPicture.empty() &&
      !CheckNotAnInput(param, param.fnQualityPicture, "QC picture", { { "the output image", param.fnOutput } }))
  {
    return -1;
  }
  std::string samplePosterior;
  if (!param.fnPosterior.empty())
  {
    grenvo::FormatPosteriorName(param.fnPosterior, 0, samplePosterior);
  }
  if (!CheckOutputFolder(param.fnOutput) ||
      (!param.fnQualityPicture.empty() && !CheckOutputFolder(param.fnQualityPicture)) ||
      (!samplePosterior.empty() && !CheckOutputFolder(samplePosterior)))
  {
    return RunFailed;
  }
  grenvo::RemoveScratchOnTermination();

  std::cout << "PARAMETERS: " << std::endl;
  param.Print(std::cout);

  if (param.threads > 0)
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(param.threads);
  }
  typename FilterType::Pointer voter = FilterType::New();

  // Every input is read before any is used: NIfTI files in parallel, the
  // rest one by one. Failures are then reported in the order target, atlas 0,
  // label 0, atlas 1, ..., mask, as if read in that order.
  std::vector<std::string> names = { param.fnTargetImage };
  for (size_t i = 0; i < param.fnLabel.size(); ++i)
  {
    names.push_back(param.fnAtlas[i]);
    names.push_back(param.fnLabel[i]);
  }
  if (!param.fnMask.empty())
  {
    names.push_back(param.fnMask);
  }
  std::vector<typename ImageType<D>::Pointer> images;
  if (!ReadInputImages<D>(names, images))
  {
    return RunFailed;
  }

  typename ImageType<D>::Pointer target = images[0];
  voter->SetTargetImage(target);

  // The label images are checked in parallel; what is wrong is reported in
  // the order of the files.
  const size_t                          pairs = param.fnLabel.size();
  std::vector<std::string>              labelProblems(pairs);
  std::vector<std::set<float>>          pairLabelValues(pairs);
  const itk::MultiThreaderBase::Pointer checker = itk::MultiThreaderBase::New();
  checker->ParallelizeArray(
    0,
    pairs,
    [&](itk::SizeValueType i)
    {
      labelProblems[i] =
        LabelProblem<D>(images[2 + 2 * i], param.fnLabel[i], !param.fnPosterior.empty(), pairLabelValues[i]);
    },
    nullptr);

  RegionType      rMask;
  bool            isMaskInit = false;
  std::set<float> labelValues;
  for (size_t i = 0; i < pairs; ++i)
  {
    typename ImageType<D>::Pointer atlas = images[1 + 2 * i];
    typename ImageType<D>::Pointer labels = images[2 + 2 * i];
    if (!SameGrid<D>(target, param.fnTargetImage, atlas, param.fnAtlas[i]) ||
        !SameGrid<D>(target, param.fnTargetImage, labels, param.fnLabel[i]))
    {
      return RunFailed;
    }
    if (!labelProblems[i].empty())
    {
      std::cerr << labelProblems[i] << std::endl;
      return RunFailed;
    }
    labelValues.insert(pairLabelValues[i].begin(), pairLabelValues[i].end());
    voter->AddAtlas(atlas, labels);
    // The smallest region holding every voxel of an extent is the region of
    // its two extreme corners.
    const RegionType extent = labels->GetRequestedRegion();
    if (extent.GetNumberOfPixels() > 0)
    {
      ExpandRegion<D>(rMask, isMaskInit, extent.GetIndex());
      ExpandRegion<D>(rMask, isMaskInit, extent.GetUpperIndex());
    }
  }

  typename ImageType<D>::Pointer mask;
  if (!param.fnMask.empty())
  {
    mask = images.back();
    if (!SameGrid<D>(target, param.fnTargetImage, mask, param.fnMask))
    {
      return RunFailed;
    }
    voter->SetMaskImage(mask);
  }

  // Every fused voxel must lie patch radius plus search radius inside the
  // target, since patches are read through unchecked buffer offsets.
  const RegionType targetRegion = target->GetLargestPossibleRegion();
  RegionType       rOut = targetRegion;
  for (unsigned int d = 0; d < D; ++d)
  {
    const itk::SizeValueType border = param.r_patch[d] + param.r_search[d];
    if (targetRegion.GetSize(d) < 2 * border + 1)
    {
      std::cerr << "Target image '" << param.fnTargetImage << "' of size " << targetRegion.GetSize()
                << " is too small for patch radius " << param.r_patch << " plus search radius " << param.r_search
                << ": axis " << d << " needs at least " << 2 * border + 1 << " voxels" << std::endl;
      return RunFailed;
    }
    rOut.SetIndex(d, rOut.GetIndex(d) + static_cast<itk::IndexValueType>(border));
    rOut.SetSize(d, rOut.GetSize(d) - 2 * border);
  }
  // Without any atlas the region stays empty and the result is all 0.
  if (isMaskInit && (!rMask.Crop(rOut) || !rOut.IsInside(rMask)))
  {
    std::cerr << "The labelled region " << rMask.GetIndex() << ", " << rMask.GetSize()
              << " does not overlap the part of the target that the radii leave usable" << std::endl;
    return RunFailed;
  }

  // Every posterior name is formed, and checked against the inputs and the
  // output, before anything is fused or written.
  std::map<float, std::string> posteriorNames;
  if (!param.fnPosterior.empty())
  {
    for (const float label : labelValues)
    {
      std::string name;
      if (!grenvo::FormatPosteriorName(param.fnPosterior, static_cast<int>(label), name))
      {
        std::cerr << "Invalid filename pattern " << param.fnPosterior << std::endl;
        return -1;
      }
      if (!CheckNotAnInput(param, name, "Posterior file", { { "the output image", param.fnOutput } }))
      {
        return -1;
      }
      if (!CheckOutputFolder(name))
      {
        return RunFailed;
      }
      posteriorNames[label] = name;
    }
  }

  voter->SetPatchRadius(param.r_patch);
  voter->SetSearchRadius(param.r_search);
  voter->SetK(param.K);
  voter->Setdims(param.dims);
  if (!param.fnPosterior.empty())
  {
    voter->SetRetainPosteriorMaps(true);
  }

  std::cout << "Output Requested Region: " << rMask.GetIndex() << ", " << rMask.GetSize() << " ("
            << rMask.GetNumberOfPixels() << " pixels)" << std::endl;

  voter->GetOutput()->SetRequestedRegion(rMask);
  ProgressLine progress(rMask.GetNumberOfPixels());
  if (isatty(STDERR_FILENO))
  {
    voter->AddObserver(itk::ProgressEvent(),
                       [&progress, &voter](const itk::EventObject &) { progress.Show(voter->GetProgress()); });
  }
  try
  {
    voter->GenerateData();
  }
  catch (const std::bad_alloc &)
  {
    std::cerr << "Fusion failed: not enough memory" << std::endl;
    return RunFailed;
  }
  catch (const itk::MemoryAllocationError &)
  {
    std::cerr << "Fusion failed: not enough memory" << std::endl;
    return RunFailed;
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << "Fusion failed: " << grenvo::OneLine(e.GetDescription()) << std::endl;
    return RunFailed;
  }

  progress.Finish();

  // Voxels outside the mask may have received votes from inside it; they
  // stay 0 in every output.
  auto outsideMask = [&mask](const typename ImageType<D>::IndexType & index)
  { return mask && mask->GetPixel(index) == 0.0f; };
  const ImageType<D> * fused = voter->GetOutput();
  auto                 copyFused = [&](ImageType<D> * canvas)
  {
    canvas->FillBuffer(0.0f);
    for (itk::ImageRegionConstIteratorWithIndex<ImageType<D>> it(fused, rMask); !it.IsAtEnd(); ++it)
    {
      if (!outsideMask(it.GetIndex()))
      {
        canvas->SetPixel(it.GetIndex(), it.Get());
      }
    }
  };
  // The picture needs the target's intensities, which the fused labels then
  // replace.
  if (!param.fnQualityPicture.empty())
  {
    typename ImageType<D>::Pointer labels = ImageType<D>::New();
    labels->SetRegions(target->GetBufferedRegion());
    labels->Allocate();
    copyFused(labels);
    const grenvo::PictureType::Pointer picture = grenvo::MakeQualityPicture<ImageType<D>>(target, labels);
    if (!grenvo::WriteImageAtomically<grenvo::PictureType>(picture, param.fnQualityPicture))
    {
      return RunFailed;
    }
  }

  std::cout << "saving segmentation ..." << std::endl;
  // The input file's notes would not describe the fused labels, and some
  // formats cannot hold them.
  target->SetMetaDataDictionary(itk::MetaDataDictionary());
  copyFused(target);

  // What is left to do needs only the fused labels and the posterior maps:
  // the atlases go, which makes room for the images being written at once.
  typename FilterType::PosteriorMap posteriorMaps = voter->GetPosteriorMaps();
  voter = nullptr;
  images.clear();

  std::vector<grenvo::PendingImage<ImageType<D>>> outputs;
  outputs.push_back({ param.fnOutput, [target]() { return typename ImageType<D>::ConstPointer(target); } });
  // Each posterior image has the target's grid, 0 outside the region that
  // was fused; its voxels come from the box its label's votes reached.
  typename ImageType<D>::Pointer grid = ImageType<D>::New();
  grid->CopyInformation(target);
  grid->SetRegions(target->GetBufferedRegion());
  for (const auto & entry : posteriorMaps)
  {
    const typename ImageType<D>::ConstPointer map = entry.second.GetPointer();
    outputs.push_back({ posteriorNames.at(entry.first),
                        [grid, map, rMask, outsideMask]()
                        {
                          typename ImageType<D>::Pointer pout = ImageType<D>::New();
                          pout->CopyInformation(grid);
                          pout->SetRegions(grid->GetBufferedRegion());
                          pout->Allocate(true);
                          RegionType stored = map->GetBufferedRegion();
                          if (stored.Crop(rMask))
                          {
                            for (itk::ImageRegionConstIteratorWithIndex<ImageType<D>> qt(map, stored); !qt.IsAtEnd();
                                 ++qt)
                            {
                              if (!outsideMask(qt.GetIndex()))
                              {
                                pout->SetPixel(qt.GetIndex(), qt.Get());
                              }
                            }
                          }
                          return typename ImageType<D>::ConstPointer(pout);
                        } });
  }
  // A write holds its image and the image read back: with as many writes as
  // atlases at once, the memory stays below what the atlases took.
  const size_t writers = std::min<size_t>(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads(),
                                          std::max<size_t>(1, param.fnAtlas.size()));
  return grenvo::WriteImagesInOrder<ImageType<D>>(outputs,
                                                  writers,
                                                  [&](size_t placed)
                                                  {
                                                    if (placed == 0 && !param.fnPosterior.empty())
                                                    {
                                                      std::cout << "saving label posteriors ..." << std::endl;
                                                    }
                                                  })
           ? 0
           : RunFailed;
}

} // namespace

template <unsigned int D>
int
lfapp(int argc, char * argv[])
{
  LFParam<D> param;
  if (!ParseCommandLine<D>(argc, argv, param))
  {
    return -1;
  }
  try
  {
    return RunFusion<D>(param);
  }
  catch (const std::bad_alloc &)
  {
    std::cerr << "Run failed: not enough memory" << std::endl;
  }
  catch (const itk::MemoryAllocationError &)
  {
    std::cerr << "Run failed: not enough memory" << std::endl;
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << "Run failed: " << grenvo::OneLine(e.GetDescription()) << std::endl;
  }
  return RunFailed;
}

template int
lfapp<2>(int, char *[]);
template int
lfapp<3>(int, char *[]);
