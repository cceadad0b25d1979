// One run of the command line: checks the output names, reads the inputs, fuses them in memory and writes the
// results.

#include "FusionRun.h"
#include "OutputTypes.h"
#include "CommandLine.h"
#include "FuseImages.h"
#include "InputFiles.h"

#include "FileNames.h"
#include "FreedImages.h"
#include "LabelTable.h"
#include "OutputFiles.h"
#include "OutputNames.h"
#include "QualityPicture.h"
#include "TerminationSignals.h"

#include "itkImage.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using grenvo::RunError;

// Status of a run that passed the command line but failed on its data.
constexpr int RunFailed = 1;

template <unsigned int D>
using ImageType = itk::Image<float, D>;
template <unsigned int D>
using ImagePointer = typename ImageType<D>::Pointer;

// Threads that give the memory of images back at once, at most: beyond that they mostly wait for each other.
constexpr unsigned int ReleasingThreads = 8;

int
StatusOf(RunError::Kind kind)
{
  return kind == RunError::Kind::Parameters ? -1 : RunFailed;
}

// The inputs with their roles, for the messages.
template <unsigned int D>
std::vector<grenvo::RoleFile>
InputFiles(const LFParam<D> & param)
{
  std::vector<grenvo::RoleFile> inputs = { { "the target image", param.fnTargetImage } };
  for (const std::string & name : param.fnAtlas)
  {
    inputs.push_back({ "the atlas image", name });
  }
  for (const std::string & name : param.fnLabel)
  {
    inputs.push_back({ "the label image", name });
  }
  for (const std::vector<std::string> & modality : param.fnModalities)
  {
    for (const std::string & name : modality)
    {
      inputs.push_back({ "the modality image", name });
    }
  }
  for (const std::string & name : param.fnAtlasLists)
  {
    inputs.push_back({ "the atlas list", name });
  }
  inputs.push_back({ "the mask image", param.fnMask });
  return inputs;
}

// Refuses an output that would replace one of the inputs (a run never
// destroys its own data) or one of the other outputs, in any of the files
// that its format writes.
void
RefuseSharedFile(const char *                          outputRole,
                 const std::string &                   output,
                 const std::vector<grenvo::RoleFile> & inputs,
                 const std::vector<grenvo::RoleFile> & otherOutputs)
{
  std::string clash = grenvo::FindSharedFile(outputRole, output, inputs, false);
  if (clash.empty())
  {
    clash = grenvo::FindSharedFile(outputRole, output, otherOutputs, true);
  }
  if (!clash.empty())
  {
    throw RunError(RunError::Kind::Parameters, clash);
  }
}

// A name that no format writes as a `dimension`-D image is refused before
// anything is read; with `formatOnly`, by its extension alone.
void
CheckOutputName(const char * what, const std::string & filename, unsigned int dimension, bool formatOnly = false)
{
  const std::string problem =
    formatOnly ? grenvo::OutputFormatProblem(filename, dimension) : grenvo::OutputNameProblem(filename, dimension);
  if (!problem.empty())
  {
    throw RunError(RunError::Kind::File, std::string(what) + " '" + filename + "': " + problem);
  }
}

// The output's folder must exist and take files before any image is read.
void
CheckOutputFolder(const std::string & filename)
{
  const std::string folder = grenvo::DirectoryOf(filename);
  struct stat       info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
  {
    throw RunError(RunError::Kind::File,
                   "Cannot write image '" + filename + "': folder '" + folder + "' does not exist");
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0)
  {
    throw RunError(RunError::Kind::File,
                   "Cannot write image '" + filename + "': folder '" + folder + "' is not writable");
  }
}

// The fused intensities' names, one per modality: the name itself for one modality, the pattern formatted with
// each modality's number (0: the target's) for several.
template <unsigned int D>
std::vector<std::string>
IntensityNames(const LFParam<D> & param)
{
  if (param.fnIntensities.empty() || param.fnModalities.empty())
  {
    return param.fnIntensities.empty() ? std::vector<std::string>() : std::vector<std::string>{ param.fnIntensities };
  }
  std::vector<std::string> names(1 + param.fnModalities.size());
  for (size_t m = 0; m < names.size(); ++m)
  {
    if (!grenvo::FormatPosteriorName(param.fnIntensities, static_cast<int>(m), names[m]))
    {
      throw RunError(RunError::Kind::Parameters, "Invalid filename pattern " + param.fnIntensities + " (-fi)");
    }
  }
  return names;
}

// The atlas weight image's name of atlas `atlas`, its position in the atlas list.
template <unsigned int D>
std::string
AtlasWeightName(const LFParam<D> & param, size_t atlas)
{
  std::string name;
  if (atlas > static_cast<size_t>(INT_MAX) ||
      !grenvo::FormatPosteriorName(param.fnAtlasWeights, static_cast<int>(atlas), name))
  {
    throw RunError(RunError::Kind::Parameters, "Invalid filename pattern " + param.fnAtlasWeights + " (-aw)");
  }
  return name;
}

// The fused image, the picture and the posterior maps have names that a
// format takes, replace no input and no other output, and their folders take
// files.
template <unsigned int D>
void
CheckOutputNames(const LFParam<D> & param)
{
  std::string samplePosterior;
  if (!param.fnPosterior.empty())
  {
    grenvo::FormatPosteriorName(param.fnPosterior, 0, samplePosterior);
  }
  CheckOutputName("Cannot write image", param.fnOutput, D);
  if (!param.fnQualityPicture.empty())
  {
    CheckOutputName("Cannot write image", param.fnQualityPicture, 2);
  }
  if (!samplePosterior.empty())
  {
    CheckOutputName("Cannot write posterior map", samplePosterior, D, true);
  }
  const std::vector<grenvo::RoleFile> inputs = InputFiles<D>(param);
  RefuseSharedFile("Output file", param.fnOutput, inputs, {});
  if (!param.fnQualityPicture.empty())
  {
    RefuseSharedFile("QC picture", param.fnQualityPicture, inputs, { { "the output image", param.fnOutput } });
  }
  if (!param.fnConfidence.empty())
  {
    CheckOutputName("Cannot write confidence map", param.fnConfidence, D);
    RefuseSharedFile("Confidence map",
                     param.fnConfidence,
                     inputs,
                     { { "the output image", param.fnOutput }, { "the QC picture", param.fnQualityPicture } });
  }
  CheckOutputFolder(param.fnOutput);
  for (const std::string & name : { param.fnQualityPicture, param.fnConfidence })
  {
    if (!name.empty())
    {
      CheckOutputFolder(name);
    }
  }
  if (!samplePosterior.empty())
  {
    CheckOutputFolder(samplePosterior);
  }
  for (const std::string & name : IntensityNames<D>(param))
  {
    CheckOutputName("Cannot write fused intensities", name, D);
    RefuseSharedFile("Fused intensities", name, inputs, {});
    CheckOutputFolder(name);
  }
  if (!param.fnAtlasWeights.empty())
  {
    const std::string sample = AtlasWeightName<D>(param, 0);
    CheckOutputName("Cannot write atlas weight image", sample, D, true);
    CheckOutputFolder(sample);
  }
}

// Posterior maps are fractions: a format that takes no float pixels would
// fail only after the fusion.
template <unsigned int D>
void
CheckPosteriorFormat(const LFParam<D> & param)
{
  const std::vector<float> fractions = { 0.0f, 0.25f, 1.0f / 3.0f, 1.0f };
  if (!param.fnConfidence.empty())
  {
    const std::string problem = grenvo::WriteProblem(param.fnConfidence, D, itk::IOComponentEnum::FLOAT, fractions);
    if (!problem.empty())
    {
      throw RunError(RunError::Kind::File, "Cannot write confidence map '" + param.fnConfidence + "': " + problem);
    }
  }
  std::vector<std::pair<std::string, std::string>> floatOutputs; // what, name
  if (!param.fnIntensities.empty())
  {
    floatOutputs.push_back({ "Cannot write fused intensities", IntensityNames<D>(param).front() });
  }
  if (!param.fnAtlasWeights.empty())
  {
    floatOutputs.push_back({ "Cannot write atlas weight image", AtlasWeightName<D>(param, 0) });
  }
  for (const auto & [what, name] : floatOutputs)
  {
    const std::string problem = grenvo::WriteProblem(name, D, itk::IOComponentEnum::FLOAT, fractions);
    if (!problem.empty())
    {
      throw RunError(RunError::Kind::File, what + " '" + name + "': " + problem);
    }
  }
  std::string sample;
  if (param.fnPosterior.empty() || !grenvo::FormatPosteriorName(param.fnPosterior, 0, sample))
  {
    return;
  }
  const std::string problem = grenvo::WriteProblem(sample, D, itk::IOComponentEnum::FLOAT, fractions);
  if (!problem.empty())
  {
    const std::string why = grenvo::IsStorageProblem(problem)
                              ? problem
                              : "its format does not hold the fractions of a posterior map (" + problem + ")";
    throw RunError(RunError::Kind::File, "Cannot write posterior map '" + sample + "': " + why);
  }
}

// The label table for the picture, read before anything else so that a bad one costs no fusion.
template <unsigned int D>
grenvo::LabelTable
ReadLabelTable(const LFParam<D> & param)
{
  grenvo::LabelTable table;
  if (!param.fnLabelTable.empty())
  {
    const std::string problem = grenvo::ReadLabelTable(param.fnLabelTable, table);
    if (!problem.empty())
    {
      throw RunError(RunError::Kind::File, problem + " (-lt)");
    }
  }
  return table;
}

// The outputs of fixed names.
template <unsigned int D>
std::vector<grenvo::RoleFile>
FixedOutputs(const LFParam<D> & param)
{
  return { { "the output image", param.fnOutput },
           { "the QC picture", param.fnQualityPicture },
           { "the confidence map", param.fnConfidence } };
}

// An output that the options add: its name for the refusal lines, with its role and file for the others.
struct AddedOutput
{
  const char *     what;
  grenvo::RoleFile file;
};

// The fused intensities and the weight images of the atlases fused.
template <unsigned int D>
std::vector<AddedOutput>
AddedOutputs(const LFParam<D> & param, const std::vector<size_t> & keptAtlases)
{
  std::vector<AddedOutput> outputs;
  for (const std::string & name : IntensityNames<D>(param))
  {
    outputs.push_back({ "Fused intensities", { "the fused intensities", name } });
  }
  for (const size_t atlas : param.fnAtlasWeights.empty() ? std::vector<size_t>() : keptAtlases)
  {
    outputs.push_back({ "Atlas weight image", { "the atlas weight image", AtlasWeightName<D>(param, atlas) } });
  }
  return outputs;
}

// Each added output checked against the inputs, the outputs of fixed names and the other added outputs; the roles
// and files of them all.
template <unsigned int D>
std::vector<grenvo::RoleFile>
CheckAddedOutputs(const LFParam<D> & param, const std::vector<AddedOutput> & added)
{
  const std::vector<grenvo::RoleFile> inputs = InputFiles<D>(param);
  std::vector<grenvo::RoleFile>       files;
  for (const AddedOutput & output : added)
  {
    files.push_back(output.file);
  }
  for (size_t k = 0; k < added.size(); ++k)
  {
    std::vector<grenvo::RoleFile> others = FixedOutputs<D>(param);
    for (size_t other = 0; other < files.size(); ++other)
    {
      if (other != k)
      {
        others.push_back(files[other]);
      }
    }
    RefuseSharedFile(added[k].what, files[k].name, inputs, others);
    CheckOutputFolder(files[k].name);
  }
  return files;
}

// Every posterior name, formed and checked against the inputs and the other
// outputs before anything is fused or written.
template <unsigned int D>
std::map<float, std::string>
PosteriorNames(const LFParam<D> &                    param,
               const std::vector<float> &            labels,
               const std::vector<grenvo::RoleFile> & addedOutputs)
{
  std::map<float, std::string> names;
  if (param.fnPosterior.empty())
  {
    return names;
  }
  const std::vector<grenvo::RoleFile> inputs = InputFiles<D>(param);
  for (const float label : labels)
  {
    std::string name;
    if (!grenvo::FormatPosteriorName(param.fnPosterior, static_cast<int>(label), name))
    {
      throw RunError(RunError::Kind::Parameters, "Invalid filename pattern " + param.fnPosterior);
    }
    std::vector<grenvo::RoleFile> outputs = FixedOutputs<D>(param);
    outputs.insert(outputs.end(), addedOutputs.begin(), addedOutputs.end());
    RefuseSharedFile("Posterior file", name, inputs, outputs);
    CheckOutputFolder(name);
    names[label] = name;
  }
  return names;
}

// Every input is read before any is used.
template <unsigned int D>
grenvo::FusionInputs<D>
ReadInputs(const LFParam<D> & param, unsigned int threads)
{
  return grenvo::ReadInputFiles<D>(InputFilesOf<D>(param), threads, std::cerr, nullptr, true);
}

// A live line on a terminal: share of the work done, voxels per second
// and the time left.
class ProgressLine
{
public:
  // The clock starts with the fusion.
  void
  Start()
  {
    m_Start = std::chrono::steady_clock::now();
  }

  void
  Show(float fraction, size_t voxels)
  {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    const double done = fraction * static_cast<double>(voxels);
    const double rate = seconds > 0.0 ? done / seconds : 0.0;
    const long   left = fraction > 0.0f ? std::lround(seconds * (1.0 - fraction) / fraction) : 0;
    char         line[160];
    std::snprintf(line,
                  sizeof(line),
                  "\rgrenvo: %5.1f%% of %zu voxels, %.0f voxels/s, %ld:%02ld left   ",
                  100.0 * fraction,
                  voxels,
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
  std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
  bool                                  m_Shown = false;
};

// Standard output for the fusion's messages when it is the terminal that
// shows the live line: the progress dots are held back while the line is
// shown and written, all at once, before the next other text, once the line
// has ended. Standard output gets the same characters in the same order.
class DotsBesideProgressLine : public std::streambuf
{
public:
  DotsBesideProgressLine(std::streambuf * out, ProgressLine & line)
    : m_Out(out)
    , m_Line(line)
  {
  }

protected:
  int
  overflow(int c) override
  {
    if (c == '.')
    {
      ++m_Held;
      return c;
    }
    if (m_Held > 0)
    {
      m_Line.Finish();
      m_Out->sputn(std::string(m_Held, '.').c_str(), static_cast<std::streamsize>(m_Held));
      m_Held = 0;
    }
    return c == traits_type::eof() ? traits_type::not_eof(c) : m_Out->sputc(static_cast<char>(c));
  }

  int
  sync() override
  {
    return m_Out->pubsync();
  }

private:
  std::streambuf * m_Out;
  ProgressLine &   m_Line;
  size_t           m_Held = 0;
};

bool
SameTerminal(int first, int second)
{
  struct stat a;
  struct stat b;
  return isatty(first) && isatty(second) && fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_rdev == b.st_rdev;
}

// The posterior names and the fused image's pixel type, chosen once the labels are known, so that a format that
// cannot hold them is refused before the fusion rather than after it.
struct ChosenOutputs
{
  std::map<float, std::string>   posteriorNames;
  const grenvo::LabelPixelType * labelType = nullptr;
  std::vector<std::string>       intensityNames;   // one per modality
  std::map<size_t, std::string>  atlasWeightNames; // by the atlas's position, for the atlases fused
};

// The fused intensities, then the atlas weight images in atlas order, after `outputs`.
template <unsigned int D>
void
AddFloatOutputs(const grenvo::FusionResult<D> &       result,
                const std::vector<std::string> &      intensityNames,
                const std::map<size_t, std::string> & atlasWeightNames,
                std::vector<grenvo::FileToWrite> &    outputs)
{
  auto add = [&outputs](const std::string & name, const typename ImageType<D>::Pointer & image)
  {
    if (!image)
    {
      throw RunError(RunError::Kind::File, "No image to write as '" + name + "'");
    }
    outputs.push_back({ name,
                        [image](const grenvo::ScratchWrite & write, itk::ImageIOBase * io, std::mutex * probeLock)
                        { return grenvo::WriteIntoScratch<ImageType<D>>(image, write, io, probeLock); } });
  };
  for (size_t m = 0; m < intensityNames.size(); ++m)
  {
    add(intensityNames[m], m < result.intensities.size() ? result.intensities[m] : nullptr);
  }
  for (const auto & [atlas, name] : atlasWeightNames)
  {
    add(name, atlas < result.atlasWeights.size() ? result.atlasWeights[atlas] : nullptr);
  }
}

// The fused image, then the posterior maps in ascending label order, the fused intensities and the atlas weight
// images, several at once: a write holds its image and the image read back, so with as many writes as atlases at
// once the memory stays below what the atlases took.
template <unsigned int D>
bool
WriteResults(const LFParam<D> &              param,
             const grenvo::FusionResult<D> & result,
             const ChosenOutputs &           chosen,
             unsigned int                    threads)
{
  const grenvo::LabelPixelType &       labelType = *chosen.labelType;
  const std::map<float, std::string> & posteriorNames = chosen.posteriorNames;
  std::vector<grenvo::FileToWrite>     outputs;
  outputs.push_back({ param.fnOutput,
                      [fused = result.fused, component = labelType.component](
                        const grenvo::ScratchWrite & write, itk::ImageIOBase * io, std::mutex * probeLock)
                      { return grenvo::WriteLabelsIntoScratch<D>(fused, component, write, io, probeLock); } });
  if (!param.fnConfidence.empty())
  {
    outputs.push_back(
      { param.fnConfidence,
        [image = result.confidence](const grenvo::ScratchWrite & write, itk::ImageIOBase * io, std::mutex * probeLock)
        { return grenvo::WriteIntoScratch<ImageType<D>>(image, write, io, probeLock); } });
  }
  for (const auto & [label, image] : result.posteriors)
  {
    const auto name = posteriorNames.find(label);
    if (name == posteriorNames.end())
    {
      throw RunError(RunError::Kind::File, "No file name for the posterior map of label " + std::to_string(label));
    }
    outputs.push_back(
      { name->second,
        [image = image](const grenvo::ScratchWrite & write, itk::ImageIOBase * io, std::mutex * probeLock)
        { return grenvo::WriteIntoScratch<ImageType<D>>(image, write, io, probeLock); } });
  }
  AddFloatOutputs<D>(result, chosen.intensityNames, chosen.atlasWeightNames, outputs);
  const size_t writers = std::min<size_t>(threads, std::max<size_t>(1, param.fnAtlas.size()));
  return grenvo::WriteFilesInOrder(outputs,
                                   writers,
                                   [&](size_t placed)
                                   {
                                     if (placed == 0 && !param.fnPosterior.empty())
                                     {
                                       std::cout << "saving label posteriors ..." << std::endl;
                                     }
                                   });
}

// The confidence as the picture takes it: not-a-number where nothing was fused (outside the fused region or the
// mask), where the map holds 0. The map itself when it is not written, so that the picture costs no image more.
template <unsigned int D>
typename ImageType<D>::Pointer
PictureConfidence(grenvo::FusionResult<D> & result, const ImageType<D> * mask, bool mapWritten)
{
  typename ImageType<D>::Pointer confidence = result.confidence;
  if (!confidence)
  {
    return nullptr;
  }
  if (mapWritten)
  {
    confidence = ImageType<D>::New();
    confidence->CopyInformation(result.confidence);
    confidence->SetRegions(result.confidence->GetBufferedRegion());
    confidence->Allocate();
    const size_t voxels = confidence->GetBufferedRegion().GetNumberOfPixels();
    std::copy_n(result.confidence->GetBufferPointer(), voxels, confidence->GetBufferPointer());
  }
  for (itk::ImageRegionIteratorWithIndex<ImageType<D>> it(confidence, confidence->GetBufferedRegion()); !it.IsAtEnd();
       ++it)
  {
    if (!result.fusedRegion.IsInside(it.GetIndex()) || (mask != nullptr && mask->GetPixel(it.GetIndex()) == 0.0f))
    {
      it.Set(std::nanf(""));
    }
  }
  return confidence;
}

template <unsigned int D>
ChosenOutputs
ChooseOutputs(const LFParam<D> & param, const grenvo::FusionPlan<D> & plan)
{
  try
  {
    ChosenOutputs                       chosen;
    const std::vector<grenvo::RoleFile> added = CheckAddedOutputs<D>(param, AddedOutputs<D>(param, plan.keptAtlases));
    chosen.posteriorNames = PosteriorNames<D>(param, plan.labels, added);
    chosen.intensityNames = IntensityNames<D>(param);
    for (const size_t atlas : param.fnAtlasWeights.empty() ? std::vector<size_t>() : plan.keptAtlases)
    {
      chosen.atlasWeightNames[atlas] = AtlasWeightName<D>(param, atlas);
    }
    std::string problem;
    chosen.labelType = grenvo::ChooseLabelPixelType(param.fnOutput, D, param.labelType, plan.labels, problem);
    if (chosen.labelType == nullptr)
    {
      throw RunError(RunError::Kind::Data, problem);
    }
    return chosen;
  }
  catch (const RunError & e)
  {
    throw grenvo::WithLabelNote<D>(plan, e);
  }
}

// The fusion with its log on standard output and, on a terminal, the live progress line on standard error.
template <unsigned int D>
grenvo::FusionResult<D>
FuseWithProgress(const grenvo::FusionSettings<D> & settings,
                 const grenvo::FusionInputs<D> &   inputs,
                 const grenvo::FusionPlan<D> &     plan,
                 std::function<void()>             atlasesDone)
{
  ProgressLine            progress;
  grenvo::FusionObservers observers;
  observers.log = &std::cout;
  DotsBesideProgressLine heldDots(std::cout.rdbuf(), progress);
  std::ostream           sharedTerminal(&heldDots);
  if (SameTerminal(STDOUT_FILENO, STDERR_FILENO))
  {
    observers.log = &sharedTerminal;
  }
  observers.warnings = &std::cerr;
  if (isatty(STDERR_FILENO))
  {
    observers.progress = [&progress](float fraction, size_t voxels) { progress.Show(fraction, voxels); };
  }
  observers.atlasesDone = std::move(atlasesDone);
  progress.Start();
  grenvo::FusionResult<D> result = grenvo::Fuse<D>(settings, inputs, plan, nullptr, observers);
  progress.Finish();
  return result;
}

// The check picture, when one is asked for; it needs the target's intensities.
template <unsigned int D>
bool
WritePicture(const LFParam<D> &              param,
             const grenvo::LabelTable &      labelTable,
             const grenvo::FusionInputs<D> & inputs,
             grenvo::FusionResult<D> &       result)
{
  if (param.fnQualityPicture.empty())
  {
    return true;
  }
  grenvo::PictureOptions pictureOptions;
  pictureOptions.labelTable = param.fnLabelTable.empty() ? nullptr : &labelTable;
  pictureOptions.meanConfidence = result.meanConfidence;
  return grenvo::WriteImageAtomically<grenvo::PictureType>(
    grenvo::MakeQualityPicture<ImageType<D>>(inputs.target,
                                             result.fused,
                                             PictureConfidence<D>(result, inputs.mask, !param.fnConfidence.empty()),
                                             pictureOptions),
    param.fnQualityPicture);
}

// Which atlases a selection kept, with every atlas's score.
template <unsigned int D>
void
PrintSelection(const LFParam<D> & param, const grenvo::FusionPlan<D> & plan)
{
  if (plan.atlasScores.empty())
  {
    return;
  }
  std::cout << "Atlas selection: " << plan.keptAtlases.size() << " of " << plan.atlasScores.size()
            << " atlases kept, by normalised cross-correlation with the target:" << std::endl;
  for (size_t i = 0; i < plan.atlasScores.size(); ++i)
  {
    const bool kept = std::binary_search(plan.keptAtlases.begin(), plan.keptAtlases.end(), i);
    char       score[32];
    std::snprintf(score, sizeof(score), "%.4f", plan.atlasScores[i]);
    std::cout << i << " : " << param.fnAtlas[i] << " | " << score << (kept ? " kept" : " left out") << std::endl;
  }
}

// The atlases of `inputs` with their label images (or codes) and their images of the further modalities, taken out
// of `inputs`, whose lists keep their lengths with null entries.
template <unsigned int D>
std::vector<itk::DataObject::Pointer>
TakeAtlases(grenvo::FusionInputs<D> & inputs)
{
  std::vector<itk::DataObject::Pointer> taken;
  auto                                  take = [&taken](auto & pointer)
  {
    taken.push_back(pointer.GetPointer());
    pointer = nullptr;
  };
  for (size_t i = 0; i < inputs.atlases.size(); ++i)
  {
    take(inputs.atlases[i]);
    if (i < inputs.labels.size())
    {
      take(inputs.labels[i]);
    }
    if (inputs.IsCoded(i))
    {
      take(inputs.codedLabels[i].codes);
    }
  }
  for (typename grenvo::FusionInputs<D>::Modality & modality : inputs.modalities)
  {
    for (auto & atlas : modality.atlases)
    {
      take(atlas);
    }
  }
  return taken;
}

// Every image of `inputs` (those that TakeAtlases left too), taken out of them.
template <unsigned int D>
std::vector<itk::DataObject::Pointer>
TakeImages(grenvo::FusionInputs<D> & inputs)
{
  std::vector<itk::DataObject::Pointer> taken = TakeAtlases<D>(inputs);
  taken.push_back(inputs.target.GetPointer());
  taken.push_back(inputs.mask.GetPointer());
  for (const typename grenvo::FusionInputs<D>::Modality & modality : inputs.modalities)
  {
    taken.push_back(modality.target.GetPointer());
  }
  inputs = grenvo::FusionInputs<D>();
  return taken;
}

// Every image of `result`, taken out of it.
template <unsigned int D>
std::vector<itk::DataObject::Pointer>
TakeImages(grenvo::FusionResult<D> & result)
{
  std::vector<itk::DataObject::Pointer> taken = { result.fused.GetPointer(), result.confidence.GetPointer() };
  for (const auto & entry : result.posteriors)
  {
    taken.push_back(entry.second.GetPointer());
  }
  for (const std::vector<ImagePointer<D>> * images : { &result.intensities, &result.atlasWeights })
  {
    taken.insert(taken.end(), images->begin(), images->end());
  }
  result = grenvo::FusionResult<D>();
  return taken;
}

template <unsigned int D>
int
RunFusion(const LFParam<D> & param)
{
  CheckOutputNames<D>(param);
  grenvo::RemoveScratchOnTermination();

  std::cout << "PARAMETERS: " << std::endl;
  param.Print(std::cout);
  // Every step takes the run's thread count; the process being the command line's own, the count is also the
  // toolkit's default, so that its pool (made by the first step that runs threads) has no thread to spare.
  if (param.threads > 0)
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(param.threads);
  }
  CheckPosteriorFormat<D>(param);
  const grenvo::LabelTable        labelTable = ReadLabelTable<D>(param);
  const grenvo::FusionSettings<D> settings = param.Settings();
  const unsigned int              threads = grenvo::ThreadsOf(settings);
  grenvo::FusionInputs<D>         inputs = ReadInputs<D>(param, threads);
  const grenvo::FusionPlan<D>     plan = grenvo::CheckFusion<D>(settings, inputs, &std::cerr);
  PrintSelection<D>(param, plan);
  const ChosenOutputs chosen = ChooseOutputs<D>(param, plan);
  // The atlases go back to the system beside the rest of the fusion, as soon as it needs them no more.
  const unsigned int      releasing = std::min(threads, ReleasingThreads);
  grenvo::FreedBeside     atlases;
  grenvo::FusionResult<D> result = FuseWithProgress<D>(
    settings, inputs, plan, [&]() { atlases = grenvo::FreedBeside(TakeAtlases<D>(inputs), releasing); });

  if (result.confidence)
  {
    char line[64];
    std::snprintf(line, sizeof(line), "mean confidence: %.3f", result.meanConfidence);
    std::cout << line << std::endl;
  }
  if (!WritePicture<D>(param, labelTable, inputs, result))
  {
    return RunFailed;
  }
  std::cout << "saving segmentation ..." << std::endl;
  // What is left to do needs only the results: the inputs go, which makes
  // room for the images being written at once. Their pages go back to the
  // system beside the writes, which would otherwise wait for that.
  grenvo::FreedBeside release(TakeImages<D>(inputs), releasing);
  const bool          written = WriteResults<D>(param, result, chosen, threads);
  atlases.Join();
  release.Join();
  grenvo::FreeImagesSideBySide(TakeImages<D>(result), releasing);
  return written ? 0 : RunFailed;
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
  catch (...)
  {
    const RunError failure = grenvo::RunErrorOf(std::current_exception(), "Run failed");
    std::cerr << failure.what() << std::endl;
    return StatusOf(failure.GetKind());
  }
}

template <unsigned int D>
grenvo::FusionFiles
InputFilesOf(const LFParam<D> & param)
{
  grenvo::FusionFiles files = { param.fnTargetImage, param.fnAtlas, param.fnLabel, param.fnMask, {} };
  for (const std::vector<std::string> & modality : param.fnModalities)
  {
    // A refused command line may leave a modality without images.
    files.modalities.push_back({ modality.empty() ? std::string() : modality.front(),
                                 modality.empty() ? std::vector<std::string>()
                                                  : std::vector<std::string>(modality.begin() + 1, modality.end()) });
  }
  return files;
}

template grenvo::FusionFiles
InputFilesOf<2>(const LFParam<2> &);
template grenvo::FusionFiles
InputFilesOf<3>(const LFParam<3> &);
template int
lfapp<2>(int, char *[]);
template int
lfapp<3>(int, char *[]);
