// Runs the grenvo executable on inputs that cannot give a sound result and on inputs that are unusual but valid.
//
// A refused run must say on one line of standard error what is wrong and with which file, end with its documented exit
// status and not by a signal, and leave its folder exactly as it found it: no output, no scratch folder, no input
// touched, an earlier output file of the same name byte for byte unchanged. A valid run must end with exit status 0 and
// a sound result: every fused label one of the atlases' labels, where all atlases agree around a voxel that label,
// posteriors finite and between 0 and 1. Write failures are made with a file-size limit, a lack of memory with an
// address-space limit, and interruptions with SIGTERM and SIGINT sent during the fusion and during a write.

#include "CommandLine.h"
#include "FuseImages.h"
#include "FusionRun.h"
#include "InputFiles.h"
#include "OutputFiles.h"
#include "RunProcess.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"
#include "TestScenes.h"

#include "itkImage.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRENVO_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GRENVO_TEST_UNDER_ASAN 1
#endif

namespace
{

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using grenvo_test::ReadBytes;
using grenvo_test::ReadImage;
using grenvo_test::ScratchDirectory;
using grenvo_test::WriteBytes;
using grenvo_test::WriteImage;

template <unsigned int D>
using ImageType = itk::Image<float, D>;

const grenvo_test::ToolImageFormats imageFormats;

// ---------------------------------------------------------------------------------------------------------------------
// Folders and files

// Every entry below a folder, by relative path: a file's bytes, a folder or a symbolic link's target.
using Snapshot = std::map<std::string, std::string>;

Snapshot
TakeSnapshot(const fs::path & folder)
{
  Snapshot snapshot;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
  {
    const std::string name = fs::relative(it->path(), folder).string();
    if (it->is_symlink())
    {
      snapshot[name] = "symbolic link to " + fs::read_symlink(it->path()).string();
    }
    else if (it->is_directory())
    {
      snapshot[name] = "folder";
    }
    else if (it->file_size() > (std::uintmax_t{ 64 } << 20))
    {
      // Too big to compare byte for byte: size and modification time.
      snapshot[name] = "large file of " + std::to_string(it->file_size()) + " bytes modified at " +
                       std::to_string(it->last_write_time().time_since_epoch().count());
    }
    else
    {
      snapshot[name] = "file: " + ReadBytes(it->path());
    }
  }
  return snapshot;
}

// Removes what a run added directly in `folder` since `before` was taken.
void
RemoveNewFiles(const fs::path & folder, const Snapshot & before)
{
  for (const fs::directory_entry & entry : fs::directory_iterator(folder))
  {
    if (before.count(entry.path().filename().string()) == 0)
    {
      fs::remove_all(entry.path());
    }
  }
}

// What changed between two snapshots, one line per entry; empty when nothing did.
std::string
Differences(const Snapshot & before, const Snapshot & after)
{
  std::string text;
  for (const auto & entry : after)
  {
    const auto earlier = before.find(entry.first);
    if (earlier == before.end())
    {
      text += "  created " + entry.first + "\n";
    }
    else if (earlier->second != entry.second)
    {
      text += "  changed " + entry.first + "\n";
    }
  }
  for (const auto & entry : before)
  {
    if (after.count(entry.first) == 0)
    {
      text += "  removed " + entry.first + "\n";
    }
  }
  return text;
}

// Entries whose name marks them as a writer's scratch folder, anywhere below `folder`.
Words
ScratchLeftovers(const fs::path & folder)
{
  Words found;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
  {
    if (it->path().filename().string().rfind(".grenvo-", 0) == 0)
    {
      found.push_back(fs::relative(it->path(), folder).string());
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------------------------------
// Images

template <unsigned int D>
itk::Size<D>
ToSize(const std::array<unsigned int, D> & size)
{
  itk::Size<D> sizes;
  std::copy(size.begin(), size.end(), sizes.begin());
  return sizes;
}

template <unsigned int D>
typename ImageType<D>::Pointer
NewImage(const std::array<unsigned int, D> & size)
{
  return grenvo_test::MakeImage<D>(ToSize<D>(size), [](const itk::Index<D> &) { return 0.0f; });
}

template <unsigned int D>
std::array<unsigned int, D>
Cube(unsigned int size)
{
  std::array<unsigned int, D> sizes;
  sizes.fill(size);
  return sizes;
}

// A blob, waves and noise; `shift` moves the structures, `seed` picks the noise.
template <unsigned int D>
typename ImageType<D>::Pointer
MakeIntensity(const std::array<unsigned int, D> & size, double shift, unsigned int seed)
{
  std::mt19937                          engine(seed);
  std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
  return grenvo_test::MakeImage<D>(ToSize<D>(size),
                                   [&](const itk::Index<D> & index) -> float
                                   {
                                     double r2 = 0.0;
                                     double wave = 0.0;
                                     for (unsigned int d = 0; d < D; ++d)
                                     {
                                       const double x = index[d] - size[d] / 2.0 + shift * (d + 1) / D;
                                       r2 += x * x / (size[d] * size[d]);
                                       wave += std::sin(0.7 * x + d);
                                     }
                                     return static_cast<float>(100.0 * std::exp(-8.0 * r2) + 15.0 * wave) +
                                            noise(engine);
                                   });
}

// A box of label 2 in a box of label 1 around a centre moved by `shift`, label 3 on wave crests, 0 elsewhere. The
// boxes are large enough that every atlas holds label 2 within the search window around the centre.
template <unsigned int D>
typename ImageType<D>::Pointer
MakeLabels(const std::array<unsigned int, D> & size, double shift)
{
  return grenvo_test::MakeImage<D>(ToSize<D>(size),
                                   [&](const itk::Index<D> & index)
                                   {
                                     double box = 0.0;
                                     double wave = 0.0;
                                     for (unsigned int d = 0; d < D; ++d)
                                     {
                                       const double x = index[d] - size[d] / 2.0 + shift * (d + 1) / D;
                                       box = std::max(box, std::abs(x) / size[d]);
                                       wave += std::sin(0.7 * x + d);
                                     }
                                     return box < 0.3 ? 2.0f : (box < 0.42 ? 1.0f : (wave > 1.0 ? 3.0f : 0.0f));
                                   });
}

#ifndef GRENVO_TEST_UNDER_ASAN
// A NIfTI-1 file of float voxels whose data are a hole in a sparse file: it claims `size` voxels at almost no cost.
void
WriteSparseNifti(const fs::path & file, const std::vector<int16_t> & size)
{
  std::array<char, 352> header{};
  auto                  put = [&header](size_t offset, const auto & value)
  { std::memcpy(header.data() + offset, &value, sizeof value); };
  put(0, int32_t{ 348 });
  put(40, static_cast<int16_t>(size.size()));
  uint64_t voxels = 1;
  for (size_t d = 0; d < size.size(); ++d)
  {
    put(42 + 2 * d, size[d]);
    put(80 + 4 * d, 1.0f); // voxel spacing
    voxels *= static_cast<uint64_t>(size[d]);
  }
  put(70, int16_t{ 16 }); // float
  put(72, int16_t{ 32 });
  put(76, 1.0f);
  put(108, 352.0f);
  std::memcpy(header.data() + 344, "n+1", 4);
  WriteBytes(file, std::string(header.data(), header.size()));
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(352 + 4 * voxels)), 0) << file;
}
#endif

// ---------------------------------------------------------------------------------------------------------------------
// Messages

// True when `line` matches `pattern`: literal text in which "{*}" stands for any non-empty text.
bool
MatchesPattern(const std::string & line, const std::string & pattern)
{
  Words  pieces;
  size_t begin = 0;
  for (size_t wildcard; (wildcard = pattern.find("{*}", begin)) != std::string::npos; begin = wildcard + 3)
  {
    pieces.push_back(pattern.substr(begin, wildcard - begin));
  }
  pieces.push_back(pattern.substr(begin));
  if (pieces.size() == 1)
  {
    return line == pattern;
  }
  // The first piece begins the line and the last ends it; the others follow in order, each after some text.
  const std::string & first = pieces.front();
  const std::string & last = pieces.back();
  if (line.compare(0, first.size(), first) != 0 || line.size() < first.size() + last.size() + pieces.size() - 1 ||
      line.compare(line.size() - last.size(), last.size(), last) != 0)
  {
    return false;
  }
  size_t       position = first.size();
  const size_t end = line.size() - last.size();
  for (size_t k = 1; k + 1 < pieces.size(); ++k)
  {
    const size_t found = line.find(pieces[k], position + 1);
    if (found == std::string::npos || found + pieces[k].size() > end)
    {
      return false;
    }
    position = found + pieces[k].size();
  }
  return position < end;
}

// The message must be one line ended by a newline and match `pattern`.
void
ExpectOneLineMessage(const std::string & stderrText, const std::string & pattern)
{
  const bool oneLine =
    !stderrText.empty() && stderrText.back() == '\n' && stderrText.find('\n') == stderrText.size() - 1;
  EXPECT_TRUE(oneLine) << "expected one line on standard error, got:\n" << stderrText;
  const std::string line = oneLine ? stderrText.substr(0, stderrText.size() - 1) : stderrText;
  EXPECT_TRUE(MatchesPattern(line, pattern)) << "expected a message like\n  " << pattern << "\ngot\n  " << stderrText;
}

// ---------------------------------------------------------------------------------------------------------------------
// Fixtures on disk

// Three atlases (by default) on a 2-D grid of 24 x 24, or 3-D of 18 x 18 x 18: target.nii, atlasI.nii, labelI.nii.
template <unsigned int D>
Words
WriteBoxSceneOfSize(const fs::path & folder, const std::array<unsigned int, D> & size, unsigned int atlases = 3)
{
  grenvo_test::Scene<D> scene;
  scene.target = MakeIntensity<D>(size, 0.0, 1);
  for (unsigned int i = 0; i < atlases; ++i)
  {
    const double shift = 1.5 * std::sin(2.0 * i + 1.0);
    scene.atlases.push_back(MakeIntensity<D>(size, shift, 10 + i));
    scene.labels.push_back(MakeLabels<D>(size, shift));
  }
  grenvo_test::WriteScene<D>(scene, folder, ".nii");
  // The runs happen in the scene's folder.
  return grenvo_test::SceneArguments(D, grenvo_test::SceneFileNames(atlases, ".nii"));
}

template <unsigned int D>
Words
WriteBoxScene(const fs::path & folder, unsigned int atlases = 3, unsigned int edge = D == 2 ? 24 : 18)
{
  return WriteBoxSceneOfSize<D>(folder, Cube<D>(edge), atlases);
}

// The scene's arguments with `options` and the output name added.
Words
WithOutput(Words arguments, const Words & options, const std::string & output)
{
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(output);
  return arguments;
}

// The arguments with every occurrence of `from` replaced by `to`.
Words
Replaced(Words arguments, const std::string & from, const std::string & to)
{
  std::replace(arguments.begin(), arguments.end(), from, to);
  return arguments;
}

const std::string kEarlierOutput = "an earlier result that a failed run must leave alone\n";

// ---------------------------------------------------------------------------------------------------------------------
// Running the tool with resource limits and signals

struct ChildControl
{
  // RLIMIT_AS and RLIMIT_FSIZE of the child, in bytes; 0 leaves the limit as it is.
  rlim_t addressSpaceLimit = 0;
  rlim_t fileSizeLimit = 0;
  // The signal to send, 0 for none; sent `signalDelaySeconds` after the start, or, with `signalDuringWrite`, as soon as
  // the run has begun writing a file into a scratch folder below `watchedFolder`.
  int    signalNumber = 0;
  double signalDelaySeconds = 0;
  bool   signalDuringWrite = false;
  // Send the signal to one of the child's other threads instead of the process, when it has any.
  bool        signalToOtherThread = false;
  std::string watchedFolder;
  double      timeoutSeconds = 120;
};

// The thread of process `pid` with the highest id other than the main thread; 0 when it has no other.
pid_t
OtherThreadOf(pid_t pid)
{
  pid_t           other = 0;
  std::error_code error;
  for (const auto & entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error))
  {
    const pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (tid != pid && tid > other)
    {
      other = tid;
    }
  }
  return other;
}

struct ChildOutcome
{
  bool        exited = false;
  int         exitStatus = -1;
  int         terminatingSignal = 0;
  bool        signalSent = false;
  bool        timedOut = false;
  std::string stdoutText;
  std::string stderrText;
  std::string launchError;

  std::string
  Describe() const
  {
    if (!launchError.empty())
    {
      return "could not be started: " + launchError;
    }
    std::string text =
      exited ? "exit status " + std::to_string(exitStatus)
             : "killed by signal " + std::to_string(terminatingSignal) + " (" + strsignal(terminatingSignal) + ")";
    return text + (timedOut ? " after running past its time limit" : "");
  }
};

// Returns true when a scratch folder in `folder` holds a file, adding watches for new scratch folders on the way.
bool
WriteHasBegun(int notifier, const fs::path & folder, std::set<std::string> & watched)
{
  std::error_code error;
  for (const fs::directory_entry & entry : fs::directory_iterator(folder, error))
  {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".grenvo-", 0) != 0 || !entry.is_directory(error))
    {
      continue;
    }
    if (watched.insert(entry.path().string()).second)
    {
      inotify_add_watch(notifier, entry.path().c_str(), IN_CREATE);
    }
    if (!fs::is_empty(entry.path(), error) && !error)
    {
      return true;
    }
  }
  return false;
}

// Runs grenvo in `workingDirectory` with its standard streams in files outside it, under the limits and signal of
// `control`.
ChildOutcome
RunControlled(const Words & arguments, const fs::path & workingDirectory, const ChildControl & control)
{
  ChildOutcome     outcome;
  ScratchDirectory logs;
  const fs::path   outFile = logs.Path() / "stdout";
  const fs::path   errFile = logs.Path() / "stderr";

  std::vector<std::string> strings{ GRENVO_EXE };
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string & word : strings)
  {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  int notifier = -1;
  if (control.signalDuringWrite)
  {
    notifier = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifier < 0 || inotify_add_watch(notifier, control.watchedFolder.c_str(), IN_CREATE) < 0)
    {
      outcome.launchError = std::string("inotify: ") + std::strerror(errno);
      return outcome;
    }
  }

  const pid_t pid = fork();
  if (pid < 0)
  {
    outcome.launchError = std::string("fork: ") + std::strerror(errno);
    if (notifier >= 0)
    {
      close(notifier);
    }
    return outcome;
  }
  if (pid == 0)
  {
    // Only async-signal-safe calls from here on.
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(workingDirectory.c_str()) != 0)
    {
      _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (control.fileSizeLimit > 0)
    {
      // A write past the limit must fail with EFBIG, as on a full disk, rather than kill the process.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{ control.fileSizeLimit, control.fileSizeLimit };
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      {
        _exit(126);
      }
    }
    if (control.addressSpaceLimit > 0)
    {
      const rlimit limit{ control.addressSpaceLimit, control.addressSpaceLimit };
      if (setrlimit(RLIMIT_AS, &limit) != 0)
      {
        _exit(126);
      }
    }
    execv(argv[0], argv.data());
    _exit(127);
  }

  using Clock = std::chrono::steady_clock;
  const auto            start = Clock::now();
  std::set<std::string> watched;
  int                   status = 0;
  for (;;)
  {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
    {
      break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed > control.timeoutSeconds)
    {
      outcome.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (control.signalNumber != 0 && !outcome.signalSent)
    {
      bool now = false;
      if (control.signalDuringWrite)
      {
        char buffer[4096];
        while (read(notifier, buffer, sizeof buffer) > 0)
        {
        }
        // The trial writes that choose the pixel type use scratch folders beside the outputs too; the outputs'
        // own writes come after this line.
        now = ReadBytes(outFile).find("saving segmentation ...") != std::string::npos &&
              WriteHasBegun(notifier, control.watchedFolder, watched);
      }
      else
      {
        now = elapsed >= control.signalDelaySeconds;
      }
      if (now)
      {
        const pid_t other = control.signalToOtherThread ? OtherThreadOf(pid) : 0;
        if (other > 0)
        {
          syscall(SYS_tgkill, pid, other, control.signalNumber);
        }
        else
        {
          kill(pid, control.signalNumber);
        }
        outcome.signalSent = true;
      }
    }
    if (notifier >= 0 && !outcome.signalSent)
    {
      pollfd watch{ notifier, POLLIN, 0 };
      poll(&watch, 1, 1);
    }
    else
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (notifier >= 0)
  {
    close(notifier);
  }

  if (WIFEXITED(status))
  {
    outcome.exited = true;
    outcome.exitStatus = WEXITSTATUS(status);
    if (outcome.exitStatus == 126 || outcome.exitStatus == 127)
    {
      outcome.launchError = "the child could not set its limits or start grenvo";
    }
  }
  else if (WIFSIGNALED(status))
  {
    outcome.terminatingSignal = WTERMSIG(status);
  }
  outcome.stdoutText = ReadBytes(outFile);
  outcome.stderrText = ReadBytes(errFile);
  return outcome;
}

// ---------------------------------------------------------------------------------------------------------------------
// The refusals

// Where a refusal is checked: through the executable always, and in process (the parser, the reader of the input
// files and CheckFusion) unless it is about the output files, which only the run checks.
enum class Runners
{
  Both,
  ExecutableOnly
};

struct RefusedCase
{
  const char * name;
  // Creates the case's files in the folder and returns the arguments.
  std::function<Words(const fs::path &)> prepare;
  int                                    exitStatus;
  // The message: literal text in which "{*}" stands for any text.
  std::string message;
  Runners     runners = Runners::Both;
  // Permissions do not bind the superuser: such a case runs only without its privileges.
  bool unprivilegedOnly = false;
  // Refused on writing, after the fusion.
  bool afterFusion = false;
};

template <unsigned int D>
Words
SceneWith(const fs::path & folder, const Words & options = {}, const std::string & output = "out.nii")
{
  return WithOutput(WriteBoxScene<D>(folder), options, output);
}

// The 2-D scene with posteriors, in which input `original` is replaced by a copy named `name` that `damage` made.
Words
SceneWithDamagedFile(const fs::path &                                        folder,
                     const std::string &                                     original,
                     const std::function<std::string(const std::string &)> & damage,
                     const std::string &                                     name)
{
  const Words arguments = SceneWith<2>(folder, { "-p", "post%d.nii" });
  WriteBytes(folder / name, damage(ReadBytes(folder / original)));
  return Replaced(arguments, original, name);
}

const std::vector<RefusedCase> &
RefusedCases()
{
  static const std::vector<RefusedCase> cases = {
    { "missing target",
      [](const fs::path & f) { return Replaced(SceneWith<2>(f), "target.nii", "missing.nii"); },
      1,
      "Cannot read image 'missing.nii': {*}" },
    { "missing atlas",
      [](const fs::path & f) { return Replaced(SceneWith<2>(f), "atlas1.nii", "missing.nii"); },
      1,
      "Cannot read image 'missing.nii': {*}" },
    { "missing label image",
      [](const fs::path & f) { return Replaced(SceneWith<2>(f), "label2.nii", "missing.nii"); },
      1,
      "Cannot read image 'missing.nii': {*}" },
    { "folder given as the target",
      [](const fs::path & f)
      {
        fs::create_directory(f / "images.nii");
        return Replaced(SceneWith<2>(f), "target.nii", "images.nii");
      },
      1,
      "Cannot read image 'images.nii': {*}" },
    { "empty atlas file",
      [](const fs::path & f)
      {
        return SceneWithDamagedFile(
          f, "atlas0.nii", [](const std::string &) { return std::string(); }, "empty.nii");
      },
      1,
      "Cannot read image 'empty.nii': {*}" },
    { "NIfTI header cut short",
      [](const fs::path & f)
      {
        return SceneWithDamagedFile(
          f, "label1.nii", [](const std::string & bytes) { return bytes.substr(0, 200); }, "cut-header.nii");
      },
      1,
      "Cannot read image 'cut-header.nii': {*}" },
    { "NIfTI header overwritten",
      [](const fs::path & f)
      {
        return SceneWithDamagedFile(
          f,
          "target.nii",
          [](const std::string & bytes) { return std::string(348, '\x7f') + bytes.substr(348); },
          "garbled.nii");
      },
      1,
      "Cannot read image 'garbled.nii': {*}" },
    { "NIfTI header with an invalid voxel type",
      [](const fs::path & f)
      {
        return SceneWithDamagedFile(
          f,
          "atlas2.nii",
          [](const std::string & bytes)
          {
            std::string   damaged = bytes;
            const int16_t code = 777; // the datatype field
            std::memcpy(&damaged[70], &code, sizeof code);
            return damaged;
          },
          "bad-type.nii");
      },
      1,
      "Cannot read image 'bad-type.nii': {*}" },
    { "NIfTI voxel data cut short",
      [](const fs::path & f)
      {
        return SceneWithDamagedFile(
          f, "label0.nii", [](const std::string & bytes) { return bytes.substr(0, 352 + 1000); }, "cut-data.nii");
      },
      1,
      "Cannot read image 'cut-data.nii': {*}" },
    { "compressed NIfTI cut short",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f);
        WriteImage<2>(MakeIntensity<2>(Cube<2>(24), 0.0, 1), f / "whole.nii.gz");
        const std::string               whole = ReadBytes(f / "whole.nii.gz");
        WriteBytes(f / "cut.nii.gz", whole.substr(0, whole.size() / 2));
        fs::remove(f / "whole.nii.gz");
        return Replaced(arguments, "target.nii", "cut.nii.gz");
      },
      1,
      "Cannot read image 'cut.nii.gz': {*}" },
    { "2-D target in a 3-D run",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<3>(f);
        WriteImage<2>(MakeIntensity<2>(Cube<2>(18), 0.0, 1), f / "flat.nii");
        return Replaced(arguments, "target.nii", "flat.nii");
      },
      1,
      "Cannot read image 'flat.nii': it is a 2-D image, this run is 3-D" },
    { "3-D label image in a 2-D run",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f);
        WriteImage<3>(MakeLabels<3>({ 24, 24, 5 }, 0.0), f / "deep.nii");
        return Replaced(arguments, "label1.nii", "deep.nii");
      },
      1,
      "Cannot read image 'deep.nii': it is a 3-D image, this run is 2-D" },
    { "atlas of another size",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f);
        WriteImage<2>(MakeIntensity<2>({ 24, 23 }, 0.0, 7), f / "smaller.nii");
        return Replaced(arguments, "atlas1.nii", "smaller.nii");
      },
      1,
      "Image 'smaller.nii' is not on the target's voxel grid: {*}" },
    { "label image of another size",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<3>(f);
        WriteImage<3>(MakeLabels<3>({ 18, 19, 18 }, 0.0), f / "larger.nii");
        return Replaced(arguments, "label0.nii", "larger.nii");
      },
      1,
      "Image 'larger.nii' is not on the target's voxel grid: {*}" },
    { "further modality image of another size",
      [](const fs::path & f)
      {
        WriteImage<2>(MakeIntensity<2>({ 24, 23 }, 0.0, 7), f / "smaller.nii");
        return SceneWith<2>(f, { "-mg", "target.nii", "atlas0.nii", "smaller.nii", "atlas2.nii" });
      },
      1,
      "Image 'smaller.nii' is not on the target's voxel grid: {*}" },
    { "further modality with an image too few",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-mg", "target.nii", "atlas0.nii", "atlas1.nii" });
      },
      255,
      "-mg target.nii: 2 atlas images after the modality's target image, one per atlas needed (3)" },
    { "modality weights not one per modality",
      [](const fs::path & f) {
        return SceneWith<3>(f, { "-mg", "target.nii", "atlas0.nii", "atlas1.nii", "atlas2.nii", "-mw", "1x1x1" });
      },
      255,
      "Invalid modality weights 1x1x1 (-mw): 3 weights for 2 modalities; give one per modality, the first included" },
    { "not-a-number labels",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f);
        auto                            labels = MakeLabels<2>(Cube<2>(24), 0.0);
        labels->SetPixel({ { 20, 3 } }, std::numeric_limits<float>::quiet_NaN());
        WriteImage<2>(labels, f / "nan-labels.mha");
        return Replaced(arguments, "label2.nii", "nan-labels.mha");
      },
      1,
      "Label image 'nan-labels.mha' contains not-a-number values" },
    { "label value above the int range with -p",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f, { "-p", "post%d.nii" });
        auto                            labels = MakeLabels<2>(Cube<2>(24), 0.0);
        labels->SetPixel({ { 12, 12 } }, 3.0e9f);
        WriteImage<2>(labels, f / "huge-labels.nii");
        return Replaced(arguments, "label1.nii", "huge-labels.nii");
      },
      1,
      "Label value 3e+09 in 'huge-labels.nii' does not fit an int and cannot name a posterior file (-p)" },
    { "label value below the int range with -p",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<3>(f, { "-p", "post%d.nii" });
        auto                            labels = MakeLabels<3>(Cube<3>(18), 0.0);
        labels->SetPixel({ { 1, 2, 3 } }, -2147483904.0f); // the float below INT_MIN
        WriteImage<3>(labels, f / "low-labels.nii");
        return Replaced(arguments, "label0.nii", "low-labels.nii");
      },
      1,
      "Label value {*} in 'low-labels.nii' does not fit an int and cannot name a posterior file (-p)" },
    { "infinite label value with -p",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f, { "-p", "post%d.nii" });
        auto                            labels = MakeLabels<2>(Cube<2>(24), 0.0);
        labels->SetPixel({ { 0, 0 } }, std::numeric_limits<float>::infinity());
        WriteImage<2>(labels, f / "inf-labels.mha");
        return Replaced(arguments, "label2.nii", "inf-labels.mha");
      },
      1,
      "Label value inf in 'inf-labels.mha' does not fit an int and cannot name a posterior file (-p)" },
    { "search radius too large for the target",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-rs", "10" });
      },
      1,
      "Target image 'target.nii' of size [24, 24] is too small for patch radius [2, 2] plus search radius [10, 10]: "
      "axis 0 needs at least 25 voxels" },
    { "patch radius too large along one axis",
      [](const fs::path & f) {
        return SceneWith<3>(f, { "-rp", "1x1x7", "-rs", "2" });
      },
      1,
      "Target image 'target.nii' of size [18, 18, 18] is too small for patch radius [1, 1, 7] plus search radius [2, "
      "2, 2]: axis 2 needs at least 19 voxels" },
    { "target that is no image",
      [](const fs::path & f)
      {
        WriteBytes(f / "text.nii", "this is not an image\n");
        return Replaced(SceneWith<2>(f), "target.nii", "text.nii");
      },
      1,
      "Cannot read image 'text.nii': {*}" },
    { "NRRD atlas whose data is cut short",
      [](const fs::path & f)
      {
        const Words                     arguments = SceneWith<2>(f);
        WriteImage<2>(MakeIntensity<2>(Cube<2>(24), 0.0, 3), f / "short.nrrd");
        fs::resize_file(f / "short.nrrd", fs::file_size(f / "short.nrrd") - 400);
        return Replaced(arguments, "atlas0.nii", "short.nrrd");
      },
      1,
      "Cannot read image 'short.nrrd': {*}" },
    { "MetaImage target whose data is cut short",
      [](const fs::path & f)
      {
        const Words                     arguments = SceneWith<2>(f);
        WriteImage<2>(MakeIntensity<2>(Cube<2>(24), 0.0, 1), f / "short.mha");
        fs::resize_file(f / "short.mha", fs::file_size(f / "short.mha") - 400);
        return Replaced(arguments, "target.nii", "short.mha");
      },
      1,
      "Cannot read image 'short.mha': {*}" },
    { "label value of 2^31 with -p",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f, { "-p", "post%d.nii" });
        auto                            labels = MakeLabels<2>(Cube<2>(24), 0.0);
        labels->SetPixel({ { 3, 4 } }, 2147483648.0f);
        WriteImage<2>(labels, f / "edge-labels.nii");
        return Replaced(arguments, "label2.nii", "edge-labels.nii");
      },
      1,
      "Label value 2.14748e+09 in 'edge-labels.nii' does not fit an int and cannot name a posterior file (-p)" },
    { "target too small along axis 0 for the default radii",
      [](const fs::path & f) {
        return WithOutput(WriteBoxSceneOfSize<2>(f, { 10, 22 }), {}, "out.nii");
      },
      1,
      "Target image 'target.nii' of size [10, 22] is too small for patch radius [2, 2] plus search radius [3, 3]: "
      "axis 0 needs at least 11 voxels" },
    { "target too small along axis 1 for a search radius given per axis",
      [](const fs::path & f) {
        return WithOutput(WriteBoxSceneOfSize<2>(f, { 24, 4 }), { "-rp", "1", "-rs", "4x1" }, "out.nii");
      },
      1,
      "Target image 'target.nii' of size [24, 4] is too small for patch radius [1, 1] plus search radius [4, 1]: "
      "axis 1 needs at least 5 voxels" },
    { "unequal lists",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<2>(f);
        arguments.erase(std::find(arguments.begin(), arguments.end(), "label2.nii"));
        return arguments;
      },
      255,
      "Unequal numbers of atlas and label images: 3 after -g, 2 after -l" },
    { "a negative K",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-m", "[-1,2]" });
      },
      255,
      "Invalid Isomap parameter K = -1 (-m): it must be at least 0" },
    { "a patch of one voxel",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-rp", "0" });
      },
      255,
      "Patch radius [0, 0] is too small: a patch needs at least one axis with radius 1 or more (-rp)" },
    { "output format that no image IO writes",
      [](const fs::path & f) { return SceneWith<2>(f, {}, "fused.unknown"); },
      1,
      "Cannot write image 'fused.unknown': {*}",
      Runners::ExecutableOnly,
      false,
      true },
    { "output folder that does not exist",
      [](const fs::path & f)
      {
        // The target is missing too: the output folder is checked before any image is read.
        return Replaced(SceneWith<2>(f, {}, "results/out.nii"), "target.nii", "missing.nii");
      },
      1,
      "Cannot write image 'results/out.nii': folder 'results' does not exist",
      Runners::ExecutableOnly },
    { "output folder that is a file",
      [](const fs::path & f)
      {
        WriteBytes(f / "notes.txt", "not a folder\n");
        return Replaced(SceneWith<2>(f, {}, "notes.txt/out.nii"), "target.nii", "missing.nii");
      },
      1,
      "Cannot write image 'notes.txt/out.nii': folder 'notes.txt' {*}",
      Runners::ExecutableOnly },
    { "output folder that is not writable",
      [](const fs::path & f)
      {
        fs::create_directory(f / "locked");
        fs::permissions(f / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        return Replaced(SceneWith<2>(f, {}, "locked/out.nii"), "target.nii", "missing.nii");
      },
      1,
      "Cannot write image 'locked/out.nii': folder 'locked' is not writable",
      Runners::ExecutableOnly,
      true },
    { "posterior folder that does not exist",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-p", "maps/post%d.nii" });
      },
      1,
      "Cannot write image 'maps/post{*}.nii': folder 'maps' does not exist",
      Runners::ExecutableOnly },
    { "output is the target",
      [](const fs::path & f) { return Replaced(SceneWith<2>(f, {}, "target.nii"), "atlas0.nii", "missing.nii"); },
      255,
      "Output file 'target.nii' is the same file as the target image 'target.nii'",
      Runners::ExecutableOnly },
    { "output is a symbolic link to an atlas",
      [](const fs::path & f)
      {
        Words                           arguments = Replaced(SceneWith<2>(f, {}, "link.nii"), "label0.nii", "missing.nii");
        fs::create_symlink("atlas2.nii", f / "link.nii");
        return arguments;
      },
      255,
      "Output file 'link.nii' is the same file as the atlas image 'atlas2.nii'",
      Runners::ExecutableOnly },
    { "output is a hard link to a label image",
      [](const fs::path & f)
      {
        Words                           arguments = SceneWith<3>(f, {}, "hard.nii");
        fs::create_hard_link(f / "label1.nii", f / "hard.nii");
        return arguments;
      },
      255,
      "Output file 'hard.nii' is the same file as the label image 'label1.nii'",
      Runners::ExecutableOnly },
    { "output names the target by another path",
      [](const fs::path & f)
      {
        fs::create_directory(f / "sub");
        return SceneWith<2>(f, {}, "sub/../target.nii");
      },
      255,
      "Output file 'sub/../target.nii' is the same file as the target image 'target.nii'",
      Runners::ExecutableOnly },
    { "posterior file is a label image",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-p", "label%d.nii" });
      },
      255,
      "Posterior file 'label{*}.nii' is the same file as the label image 'label{*}.nii'",
      Runners::ExecutableOnly },
    { "posterior file is a symbolic link to the target",
      [](const fs::path & f)
      {
        fs::create_symlink("target.nii", f / "map2.nii");
        return SceneWith<2>(f, { "-p", "map%d.nii" });
      },
      255,
      "Posterior file 'map2.nii' is the same file as the target image 'target.nii'",
      Runners::ExecutableOnly },
    { "fused intensities are an atlas image",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-fi", "atlas0.nii" });
      },
      255,
      "Fused intensities 'atlas0.nii' is the same file as the atlas image 'atlas0.nii'",
      Runners::ExecutableOnly },
    { "atlas weight image is the output",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-aw", "out%d.nii" }, "out1.nii");
      },
      255,
      "Atlas weight image 'out1.nii' is the same file as the output{*}'out1.nii'",
      Runners::ExecutableOnly },
    { "posterior file is the fused intensities",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-p", "map%d.nii", "-fi", "map1.nii" });
      },
      255,
      "Posterior file 'map1.nii' is the same file as the fused intensities 'map1.nii'",
      Runners::ExecutableOnly },
    { "fused intensities in a folder that does not exist",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-fi", "maps/f.nii" });
      },
      1,
      "Cannot write image 'maps/f.nii': folder 'maps' does not exist",
      Runners::ExecutableOnly },
    { "fused intensities in a format without float pixels",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-fi", "f.png" });
      },
      1,
      "Cannot write fused intensities 'f.png': {*}",
      Runners::ExecutableOnly },
    { "posterior file is the output",
      [](const fs::path & f) {
        return SceneWith<2>(f, { "-p", "out%d.nii" }, "out1.nii");
      },
      255,
      "Posterior file 'out1.nii' is the same file as the output{*}'out1.nii'",
      Runners::ExecutableOnly },
  };
  return cases;
}

// Keeps the process in `folder` while it lives: the in-process runs name their files as the executable does, relative
// to the folder it runs in.
class InFolder
{
public:
  explicit InFolder(const fs::path & folder)
    : m_Saved(fs::current_path())
  {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(m_Saved); }
  InFolder(const InFolder &) = delete;
  InFolder &
  operator=(const InFolder &) = delete;

private:
  fs::path m_Saved;
};

int
StatusOf(grenvo::RunError::Kind kind)
{
  return kind == grenvo::RunError::Kind::Parameters ? 255 : 1;
}

struct Refusal
{
  bool        refused = false;
  int         exitStatus = 0;
  std::string message;
};

// The command line in process: the parser, then the reader of the input files and CheckFusion. A command line that
// the parser refuses after its option loop must be refused by CheckFusion with the same line.
template <unsigned int D>
Refusal
RefuseInProcess(const Words & arguments)
{
  std::vector<std::string> storage = { "grenvo" };
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string & word : storage)
  {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::ostringstream parserErrors;
  std::streambuf *   saved = std::cerr.rdbuf(parserErrors.rdbuf());
  LFParam<D>         param;
  const bool         accepted = ParseCommandLine<D>(static_cast<int>(storage.size()), argv.data(), param);
  std::cerr.rdbuf(saved);

  Refusal parsed{ !accepted, 255, parserErrors.str() };
  if (!parsed.message.empty() && parsed.message.back() == '\n')
  {
    parsed.message.pop_back();
  }
  try
  {
    std::ostringstream warnings;
    grenvo::CheckFusion<D>(param.Settings(), grenvo::ReadInputFiles<D>(InputFilesOf<D>(param), 1, warnings));
  }
  catch (const grenvo::RunError & e)
  {
    const Refusal checked{ true, StatusOf(e.GetKind()), e.what() };
    if (accepted)
    {
      return checked;
    }
    EXPECT_EQ(checked.exitStatus, parsed.exitStatus) << checked.message;
    EXPECT_EQ(checked.message, parsed.message) << "CheckFusion and the parser refuse differently";
    return parsed;
  }
  EXPECT_TRUE(accepted) << "CheckFusion passed what the parser refused: " << parsed.message;
  return parsed;
}

// Each refusal through the executable (exit status, its one line, no change to the folder) and, where it is about the
// inputs, in process with the same line and the kind of failure that gives the same exit status.
TEST(Robustness, RefusesWhatCannotGiveASoundResult)
{
  for (const RefusedCase & c : RefusedCases())
  {
    if (c.unprivilegedOnly && geteuid() == 0)
    {
      continue;
    }
    ScratchDirectory scratch;
    const Words      arguments = c.prepare(scratch.Path());
    // Every case may overwrite out.nii or out1.nii; an earlier result of those names must survive.
    for (const char * name : { "out.nii", "out1.nii" })
    {
      if (!fs::exists(scratch.Path() / name))
      {
        WriteBytes(scratch.Path() / name, kEarlierOutput);
      }
    }
    const Snapshot before = TakeSnapshot(scratch.Path());

    grenvo_test::ProcessOptions options;
    options.workingDirectory = scratch.Path().string();
    options.timeoutSeconds = 60;
    const grenvo_test::ProcessResult run = grenvo_test::RunGrenvo(arguments, options);

    SCOPED_TRACE(std::string(c.name) + ": " + grenvo_test::QuotedCommand(arguments));
    EXPECT_TRUE(run.ExitedWith(c.exitStatus))
      << "expected exit status " << c.exitStatus << ", got " << run.Describe() << "\nstandard error:\n"
      << run.stderrText;
    ExpectOneLineMessage(run.stderrText, c.message);
    if (!c.afterFusion)
    {
      EXPECT_EQ(run.stdoutText.find("saving segmentation ..."), std::string::npos) << "it fused";
    }
    if (c.runners == Runners::Both)
    {
      const InFolder inScratch(scratch.Path());
      const Refusal  inProcess =
        arguments.front() == "2" ? RefuseInProcess<2>(arguments) : RefuseInProcess<3>(arguments);
      EXPECT_TRUE(inProcess.refused) << "passed in process";
      EXPECT_EQ(inProcess.exitStatus, c.exitStatus) << inProcess.message;
      EXPECT_TRUE(MatchesPattern(inProcess.message, c.message))
        << "in process, expected a message like\n  " << c.message << "\ngot\n  " << inProcess.message;
    }
    const std::string changed = Differences(before, TakeSnapshot(scratch.Path()));
    EXPECT_TRUE(changed.empty()) << "a refused run changed its folder:\n" << changed;
  }
}

// A write that fails half-way, as on a full disk: a file-size limit below the size of the file being written.
TEST(Robustness, FailedWriteLeavesTheEarlierFile)
{
  struct WriteCase
  {
    const char * name;
    Words        options;
    std::string  output;
    std::string  message;
    // Files the run may replace before the failing write.
    Words written;
  };
  // A 24 x 24 float image is 2656 bytes as .nii; the fused labels compress to a few hundred bytes as .nii.gz.
  const std::vector<WriteCase> cases = {
    { "fused image", {}, "out.nii", "Cannot write image 'out.nii': {*}", {} },
    { "fused image with a companion file", {}, "out.mhd", "Cannot write image 'out.mhd': {*}", {} },
    { "posterior image",
      { "-p", "post%d.nii" },
      "out.nii.gz",
      "Cannot write image 'post{*}.nii': {*}",
      { "out.nii.gz" } },
  };
  for (const WriteCase & c : cases)
  {
    ScratchDirectory scratch;
    const Words      arguments = SceneWith<2>(scratch.Path(), c.options, c.output);
    for (const std::string name :
         { "out.nii", "out.mhd", "out.raw", "post0.nii", "post1.nii", "post2.nii", "post3.nii" })
    {
      WriteBytes(scratch.Path() / name, kEarlierOutput);
    }
    const Snapshot before = TakeSnapshot(scratch.Path());

    ChildControl control;
    control.fileSizeLimit = 1024;
    const ChildOutcome run = RunControlled(arguments, scratch.Path(), control);

    SCOPED_TRACE(std::string(c.name) + ": " + grenvo_test::QuotedCommand(arguments));
    ASSERT_TRUE(run.launchError.empty()) << run.launchError;
    EXPECT_TRUE(run.exited && run.exitStatus == 1)
      << "expected exit status 1, got " << run.Describe() << "\nstandard error:\n"
      << run.stderrText;
    ExpectOneLineMessage(run.stderrText, c.message);
    Snapshot after = TakeSnapshot(scratch.Path());
    for (const std::string & name : c.written)
    {
      EXPECT_EQ(after.count(name), 1u) << name << " was to be written before the failing write";
      after.erase(name);
    }
    const std::string changed = Differences(before, after);
    EXPECT_TRUE(changed.empty()) << "the failed write changed the folder:\n" << changed;
  }
}

TEST(Robustness, NotEnoughMemoryIsReported)
{
#ifdef GRENVO_TEST_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under a small address-space limit";
#else
  struct MemoryCase
  {
    std::string              dimension;
    std::vector<int16_t>     size;
    std::vector<std::string> options;
  };
  // 16 GiB of voxels in 3-D, 4 GiB in 2-D, under a limit of 2 GiB of address space.
  const std::vector<MemoryCase> cases = { { "3", { 4096, 2048, 512 }, {} },
                                          { "2", { 32767, 32767 }, { "-p", "post%d.nii" } } };
  for (const MemoryCase & c : cases)
  {
    ScratchDirectory scratch;
    WriteSparseNifti(scratch.Path() / "big.nii", c.size);
    WriteBytes(scratch.Path() / "out.nii", kEarlierOutput);
    Words arguments{ c.dimension, "-tg", "big.nii", "-g", "big.nii", "-l", "big.nii" };
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back("out.nii");
    const Snapshot before = TakeSnapshot(scratch.Path());

    ChildControl control;
    control.addressSpaceLimit = rlim_t{ 2 } << 30;
    const ChildOutcome run = RunControlled(arguments, scratch.Path(), control);

    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    ASSERT_TRUE(run.launchError.empty()) << run.launchError;
    EXPECT_TRUE(run.exited && run.exitStatus == 1)
      << "expected exit status 1, got " << run.Describe() << "\nstandard error:\n"
      << run.stderrText;
    ExpectOneLineMessage(run.stderrText, "{*}not enough memory");
    const std::string changed = Differences(before, TakeSnapshot(scratch.Path()));
    EXPECT_TRUE(changed.empty()) << "the run changed its folder:\n" << changed;
  }
#endif
}

// ---------------------------------------------------------------------------------------------------------------------
// Interruptions

class Interruption : public testing::Test
{
protected:
  // 3-D, 64 voxels per axis. For a signal during the fusion, 8 atlases: a run of a few seconds. For a signal during a
  // write, 2 atlases labelled only in a small box, so that the fusion is quick and the run soon writes its outputs.
  static void
  SetUpTestSuite()
  {
    s_Folder = new ScratchDirectory;
    const fs::path & folder = s_Folder->Path();
    const auto       size = Cube<3>(64);
    WriteImage<3>(MakeIntensity<3>(size, 0.0, 1), folder / "target.nii");
    s_LongRun = { "3", "-tg", "target.nii", "-g" };
    s_QuickFusion = { "3", "-tg", "target.nii", "-g", "atlas0.nii", "atlas1.nii", "-l", "box0.nii", "box1.nii" };
    Words labels{ "-l" };
    for (unsigned int i = 0; i < 8; ++i)
    {
      const double shift = 2.0 * std::sin(2.0 * i + 1.0);
      const auto   id = std::to_string(i);
      WriteImage<3>(MakeIntensity<3>(size, shift, 10 + i), folder / ("atlas" + id + ".nii"));
      const auto image = MakeLabels<3>(size, shift);
      WriteImage<3>(image, folder / ("label" + id + ".nii"));
      s_LongRun.push_back("atlas" + id + ".nii");
      labels.push_back("label" + id + ".nii");
      if (i < 2)
      {
        for (itk::ImageRegionIteratorWithIndex<ImageType<3>> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
        {
          const auto index = it.GetIndex();
          const bool inBox =
            index[0] >= 28 && index[0] < 34 && index[1] >= 28 && index[1] < 34 && index[2] >= 30 && index[2] < 33;
          if (!inBox)
          {
            it.Set(0.0f);
          }
        }
        WriteImage<3>(image, folder / ("box" + id + ".nii"));
      }
    }
    s_LongRun.insert(s_LongRun.end(), labels.begin(), labels.end());
  }

  static void
  TearDownTestSuite()
  {
    delete s_Folder;
    s_Folder = nullptr;
  }

  // Runs a fusion into a folder of its own that holds an earlier output and posterior, sends the signal, and checks
  // that the run was ended by that signal and that the folder is as before.
  static void
  ExpectInterruptedCleanly(int signalNumber, bool duringWrite, bool toOtherThread = false)
  {
    ScratchDirectory results;
    WriteBytes(results.Path() / "fused.nii.gz", kEarlierOutput);
    WriteBytes(results.Path() / "post1.nii.gz", kEarlierOutput);
    const Snapshot before = TakeSnapshot(results.Path());

    Words       arguments = duringWrite ? s_QuickFusion : s_LongRun;
    const Words outputs{ "-p",
                         (results.Path() / "post%d.nii.gz").string(),
                         (results.Path() / "fused.nii.gz").string() };
    arguments.insert(arguments.end(), outputs.begin(), outputs.end());
    ChildControl control;
    control.signalNumber = signalNumber;
    control.signalDelaySeconds = 0.3;
    control.signalDuringWrite = duringWrite;
    control.signalToOtherThread = toOtherThread;
    control.watchedFolder = results.Path().string();
    // A busy machine can delay the watcher until the run has put its first outputs in place, or finished: those
    // runs did what they promise (outputs in place in order, nothing half-written), but show nothing of a signal
    // during a write, so they are tried again from the same folder as before.
    ChildOutcome run;
    std::string  changed;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
      WriteBytes(results.Path() / "fused.nii.gz", kEarlierOutput);
      WriteBytes(results.Path() / "post1.nii.gz", kEarlierOutput);
      RemoveNewFiles(results.Path(), before);
      run = RunControlled(arguments, s_Folder->Path(), control);
      changed = Differences(before, TakeSnapshot(results.Path()));
      const bool tooLate =
        (run.exited && run.exitStatus == 0) ||
        (run.terminatingSignal == signalNumber && !changed.empty() && ScratchLeftovers(results.Path()).empty());
      if (!duringWrite || !tooLate)
      {
        break;
      }
    }

    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    ASSERT_TRUE(run.launchError.empty()) << run.launchError;
    ASSERT_TRUE(run.signalSent) << "the run ended before the signal was sent: " << run.Describe()
                                << "\nstandard error:\n"
                                << run.stderrText;
    EXPECT_TRUE(!run.exited && run.terminatingSignal == signalNumber)
      << "expected to be killed by signal " << signalNumber << ", got " << run.Describe() << "\nstandard error:\n"
      << run.stderrText;
    if (duringWrite)
    {
      EXPECT_NE(run.stdoutText.find("saving segmentation ..."), std::string::npos)
        << "the signal was meant to arrive while the fused image is written:\n"
        << run.stdoutText;
    }
    EXPECT_TRUE(changed.empty()) << "the interrupted run changed the output folder:\n" << changed;
    EXPECT_TRUE(ScratchLeftovers(s_Folder->Path()).empty()) << "a scratch folder was left beside the inputs";
  }

  static ScratchDirectory * s_Folder;
  static Words              s_LongRun;
  static Words              s_QuickFusion;
};

ScratchDirectory * Interruption::s_Folder = nullptr;
Words              Interruption::s_LongRun;
Words              Interruption::s_QuickFusion;

TEST_F(Interruption, TermDuringFusion) { ExpectInterruptedCleanly(SIGTERM, false); }

TEST_F(Interruption, IntDuringFusion) { ExpectInterruptedCleanly(SIGINT, false); }

TEST_F(Interruption, TermDuringWrite) { ExpectInterruptedCleanly(SIGTERM, true); }

TEST_F(Interruption, IntDuringWrite) { ExpectInterruptedCleanly(SIGINT, true); }

// The outputs are written on the toolkit's threads; a signal sent to one of them is handled as one sent to the run.
TEST_F(Interruption, TermToAWritingThread) { ExpectInterruptedCleanly(SIGTERM, true, true); }

TEST_F(Interruption, TermToAFusingThread) { ExpectInterruptedCleanly(SIGTERM, false, true); }

// SIGKILL cannot be caught: the write's scratch folder stays. The next run that writes into that folder finds its
// owner gone and removes it; the earlier output is intact meanwhile.
TEST_F(Interruption, ScratchOfAKilledRunIsRemovedByTheNextRun)
{
  ScratchDirectory results;
  WriteBytes(results.Path() / "fused.nii.gz", kEarlierOutput);
  // The posterior maps make the writes last long enough to be caught in them. A run that put the fused image in place
  // or ended before the signal arrived (a busy machine can delay the watcher that long) is no failure: try again.
  Words arguments = s_QuickFusion;
  arguments.insert(arguments.end(),
                   { "-p", (results.Path() / "post%d.nii.gz").string(), (results.Path() / "fused.nii.gz").string() });
  ChildControl control;
  control.signalNumber = SIGKILL;
  control.signalDuringWrite = true;
  control.watchedFolder = results.Path().string();
  ChildOutcome killed;
  for (int attempt = 0; attempt < 5; ++attempt)
  {
    WriteBytes(results.Path() / "fused.nii.gz", kEarlierOutput);
    killed = RunControlled(arguments, s_Folder->Path(), control);
    ASSERT_TRUE(killed.launchError.empty()) << killed.launchError;
    if (!killed.exited && ReadBytes(results.Path() / "fused.nii.gz") == kEarlierOutput)
    {
      break;
    }
  }
  ASSERT_TRUE(killed.signalSent && !killed.exited) << killed.Describe();
  EXPECT_EQ(ReadBytes(results.Path() / "fused.nii.gz"), kEarlierOutput);
  ASSERT_FALSE(ScratchLeftovers(results.Path()).empty()) << "the killed run left no scratch folder to find";

  Words again = s_QuickFusion;
  again.push_back((results.Path() / "again.nii.gz").string());
  const ChildOutcome next = RunControlled(again, s_Folder->Path(), ChildControl());
  ASSERT_TRUE(next.exited && next.exitStatus == 0) << next.Describe() << "\n" << next.stderrText;
  EXPECT_TRUE(ScratchLeftovers(results.Path()).empty()) << "the killed run's scratch folder is still there";
}

// ---------------------------------------------------------------------------------------------------------------------
// Unusual but valid inputs

// What a valid run was given, for judging its result.
struct ValidRun
{
  Words                    arguments;
  std::vector<std::string> labelFiles;
  // Images with non-finite intensities: the result near those voxels is only required to be well formed.
  std::vector<std::string> nonFiniteFiles;
  std::vector<unsigned>    patchRadius;
  std::vector<unsigned>    searchRadius;
  std::string              output;
  std::string              posteriorPattern; // empty: no posteriors
  std::string              warnings;         // what the run must write on standard error
  // Companion files that the output format writes beside the named files (a MetaImage's .raw).
  bool withRaw = false;
  // When set, the fused label that every voxel of the fused region must have.
  std::function<float(const itk::Index<2> &)> truth;
};

struct ValidCase
{
  const char *                              name;
  unsigned int                              dimension;
  std::function<ValidRun(const fs::path &)> prepare;
};

// The name that a pattern of the form "prefix%d.ext" or "prefix%0Nd.ext" gives a label.
std::string
PosteriorName(const std::string & pattern, int label)
{
  const size_t       percent = pattern.find('%');
  const size_t       conversion = pattern.find('d', percent);
  const std::string  width = pattern.substr(percent + 1, conversion - percent - 1);
  std::ostringstream name;
  name << pattern.substr(0, percent);
  if (!width.empty())
  {
    name << std::setfill('0') << std::setw(std::stoi(width)) << std::internal;
  }
  name << label << pattern.substr(conversion + 1);
  return name.str();
}

template <unsigned int D>
void
ExpectSoundResult(const fs::path & folder, const ValidRun & given, const Snapshot & before)
{
  using IndexType = itk::Index<D>;
  const auto target = ReadImage<D>(folder / given.arguments[2]);
  const auto region = target->GetLargestPossibleRegion();

  std::vector<typename ImageType<D>::Pointer> labels;
  std::set<float>                             atlasLabels;
  for (const std::string & name : given.labelFiles)
  {
    labels.push_back(ReadImage<D>(folder / name));
    for (itk::ImageRegionConstIterator<ImageType<D>> it(labels.back(), region); !it.IsAtEnd(); ++it)
    {
      atlasLabels.insert(it.Get());
    }
  }

  // The fused region: the target less patch radius plus search radius on every side.
  auto fusedRegion = region;
  for (unsigned int d = 0; d < D; ++d)
  {
    const unsigned border = given.patchRadius[d] + given.searchRadius[d];
    fusedRegion.SetIndex(d, region.GetIndex(d) + border);
    fusedRegion.SetSize(d, region.GetSize(d) - 2 * border);
  }

  // Voxels whose result could depend on a non-finite intensity: within twice the patch radius plus the search radius.
  const auto unsure = NewImage<D>(Cube<D>(1));
  unsure->SetRegions(region);
  unsure->Allocate();
  unsure->FillBuffer(0.0f);
  for (const std::string & name : given.nonFiniteFiles)
  {
    const auto image = ReadImage<D>(folder / name);
    size_t     nonFinite = 0;
    for (itk::ImageRegionConstIteratorWithIndex<ImageType<D>> it(image, region); !it.IsAtEnd(); ++it)
    {
      if (std::isfinite(it.Get()))
      {
        continue;
      }
      ++nonFinite;
      typename ImageType<D>::RegionType box;
      for (unsigned int d = 0; d < D; ++d)
      {
        const unsigned reach = 2 * given.patchRadius[d] + given.searchRadius[d];
        box.SetIndex(d, it.GetIndex()[d] - static_cast<long>(reach));
        box.SetSize(d, 2 * reach + 1);
      }
      box.Crop(region);
      for (itk::ImageRegionIterator<ImageType<D>> b(unsure, box); !b.IsAtEnd(); ++b)
      {
        b.Set(1.0f);
      }
    }
    EXPECT_GT(nonFinite, 0u) << name << " was meant to hold non-finite intensities";
  }

  const auto fused = ReadImage<D>(folder / given.output);
  ASSERT_EQ(fused->GetLargestPossibleRegion(), region) << "the fused image is not on the target's grid";

  std::map<int, typename ImageType<D>::Pointer> posteriors;
  if (!given.posteriorPattern.empty())
  {
    for (const float label : atlasLabels)
    {
      const fs::path file = folder / PosteriorName(given.posteriorPattern, static_cast<int>(label));
      if (fs::exists(file))
      {
        posteriors[static_cast<int>(label)] = ReadImage<D>(file);
        ASSERT_EQ(posteriors[static_cast<int>(label)]->GetLargestPossibleRegion(), region) << file;
      }
    }
    for (const float label : atlasLabels)
    {
      if (label != 0.0f)
      {
        EXPECT_EQ(posteriors.count(static_cast<int>(label)), 1u) << "no posterior image for label " << label;
      }
    }
  }

  size_t wrongLabels = 0;
  size_t unanimousChecked = 0;
  size_t unanimousWrong = 0;
  size_t badPosteriors = 0;
  size_t truthWrong = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType<D>> it(fused, region); !it.IsAtEnd(); ++it)
  {
    const IndexType index = it.GetIndex();
    const float     label = it.Get();
    if (!fusedRegion.IsInside(index))
    {
      wrongLabels += label != 0.0f;
      continue;
    }
    wrongLabels += atlasLabels.count(label) == 0;
    for (const auto & entry : posteriors)
    {
      const float p = entry.second->GetPixel(index);
      badPosteriors += !(std::isfinite(p) && p >= 0.0f && p <= 1.0f + 1e-5f);
    }
    if constexpr (D == 2)
    {
      if (given.truth)
      {
        truthWrong += label != given.truth(index);
      }
    }
    if (unsure->GetPixel(index) != 0.0f)
    {
      continue;
    }
    // Every vote a voxel receives comes from an atlas voxel within the search radius: when all of them hold the same
    // label, that is the fused label.
    typename ImageType<D>::RegionType window;
    for (unsigned int d = 0; d < D; ++d)
    {
      window.SetIndex(d, index[d] - static_cast<long>(given.searchRadius[d]));
      window.SetSize(d, 2 * given.searchRadius[d] + 1);
    }
    const float first = labels.front()->GetPixel(index);
    bool        unanimous = true;
    for (const auto & atlas : labels)
    {
      for (itk::ImageRegionConstIterator<ImageType<D>> w(atlas, window); unanimous && !w.IsAtEnd(); ++w)
      {
        unanimous = w.Get() == first;
      }
    }
    if (unanimous && first != 0.0f)
    {
      ++unanimousChecked;
      unanimousWrong += label != first;
      if (posteriors.count(static_cast<int>(first)) != 0)
      {
        const float p = posteriors[static_cast<int>(first)]->GetPixel(index);
        unanimousWrong += !(std::abs(p - 1.0f) <= 1e-4f);
      }
    }
  }
  EXPECT_EQ(wrongLabels, 0u) << "voxels whose fused label is no atlas label (or not 0 outside the fused region)";
  EXPECT_EQ(badPosteriors, 0u) << "posterior values that are not finite or not within [0, 1]";
  EXPECT_EQ(unanimousWrong, 0u) << "voxels where every atlas agrees on a label but the result does not (of "
                                << unanimousChecked << ")";
  EXPECT_EQ(truthWrong, 0u) << "voxels whose fused label is not the true label";
  EXPECT_TRUE(unanimousChecked > 0 || given.truth) << "the case has no voxel on which every atlas agrees";

  // Only the outputs are new, and no scratch folder remains.
  std::set<std::string> allowed{ given.output };
  if (given.withRaw)
  {
    allowed.insert(fs::path(given.output).replace_extension(".raw").string());
  }
  for (const auto & entry : posteriors)
  {
    const std::string name = PosteriorName(given.posteriorPattern, entry.first);
    allowed.insert(name);
    if (given.withRaw)
    {
      allowed.insert(fs::path(name).replace_extension(".raw").string());
    }
  }
  for (const auto & entry : TakeSnapshot(folder))
  {
    if (before.count(entry.first) == 0 && allowed.count(entry.first) == 0 && entry.second != "folder")
    {
      ADD_FAILURE() << "the run left " << entry.first << " behind";
    }
  }
  EXPECT_TRUE(ScratchLeftovers(folder).empty()) << "a scratch folder was left behind";
}

// The 2-D scene on a grid of 36 x 36 with some intensities of input `file` replaced by `value` (a short row inside
// the fused region, a few voxels near its edges, away from the middle), and the input then given as a MetaImage: the
// NIfTI reader turns non-finite values into 0.
ValidRun
SceneWithNonFinite(const fs::path & folder, const std::string & file, float value)
{
  const std::string changed = fs::path(file).replace_extension(".mha").string();
  ValidRun          run;
  run.arguments =
    Replaced(WithOutput(WriteBoxScene<2>(folder, 3, 36), { "-p", "post%d.nii" }, "out.nii"), file, changed);
  run.labelFiles = { "label0.nii", "label1.nii", "label2.nii" };
  run.nonFiniteFiles = { changed };
  run.patchRadius = { 2, 2 };
  run.searchRadius = { 3, 3 };
  run.output = "out.nii";
  run.posteriorPattern = "post%d.nii";
  auto image = ReadImage<2>(folder / file);
  // The NIfTI header fields read with the image have no place in a MetaImage.
  image->SetMetaDataDictionary(itk::MetaDataDictionary());
  for (long x = 14; x < 18; ++x)
  {
    image->SetPixel({ { x, 8 } }, value);
  }
  for (const itk::Index<2> & index :
       { itk::Index<2>{ { 30, 30 } }, itk::Index<2>{ { 6, 28 } }, itk::Index<2>{ { 2, 2 } } })
  {
    image->SetPixel(index, value);
  }
  WriteImage<2>(image, folder / changed);
  return run;
}

// A standard 2-D or 3-D run of the scene with the given atlas count and options.
template <unsigned int D>
ValidRun
SceneRun(const fs::path & folder, unsigned int atlases, const Words & options, unsigned patch, unsigned search)
{
  ValidRun run;
  run.arguments = WithOutput(WriteBoxScene<D>(folder, atlases), options, "out.nii");
  for (unsigned int i = 0; i < atlases; ++i)
  {
    run.labelFiles.push_back("label" + std::to_string(i) + ".nii");
  }
  run.patchRadius.assign(D, patch);
  run.searchRadius.assign(D, search);
  run.output = "out.nii";
  const auto p = std::find(options.begin(), options.end(), "-p");
  if (p != options.end())
  {
    run.posteriorPattern = *(p + 1);
  }
  return run;
}

// Noise that is its own at every integer point of the plane, and labels in stripes over it.
float
WorldIntensity(long x, long y)
{
  uint64_t h = static_cast<uint64_t>(x * 73856093L) ^ static_cast<uint64_t>(y * 19349663L);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<float>(h % 10000) / 100.0f;
}

float
WorldLabel(long x, long y)
{
  const long stripe = (x / 3 + 2 * (y / 4)) % 4;
  return static_cast<float>(stripe < 0 ? stripe + 4 : stripe);
}

// Atlases that are the target moved by more than 100 voxels in Manhattan distance, so that every best match lies
// that far away: the fused labels are the target's true labels.
ValidRun
FarMatches(const fs::path & folder)
{
  const std::array<unsigned int, 2>      size{ 125, 121 };
  const std::vector<std::array<long, 2>> moves{ { 52, 50 }, { -51, 53 }, { 53, -52 } };
  auto                                   target = NewImage<2>(size);
  for (itk::ImageRegionIteratorWithIndex<ImageType<2>> it(target, target->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(WorldIntensity(it.GetIndex()[0], it.GetIndex()[1]));
  }
  WriteImage<2>(target, folder / "target.nii");
  ValidRun run;
  run.arguments = { "2", "-tg", "target.nii", "-g" };
  Words                           labelArguments{ "-l" };
  std::mt19937                    engine(5);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  for (size_t i = 0; i < moves.size(); ++i)
  {
    auto atlas = NewImage<2>(size);
    auto labels = NewImage<2>(size);
    for (itk::ImageRegionIteratorWithIndex<ImageType<2>> it(atlas, atlas->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      const long x = it.GetIndex()[0] + moves[i][0];
      const long y = it.GetIndex()[1] + moves[i][1];
      it.Set(WorldIntensity(x, y) + noise(engine));
      labels->SetPixel(it.GetIndex(), WorldLabel(x, y));
    }
    const std::string id = std::to_string(i);
    WriteImage<2>(atlas, folder / ("atlas" + id + ".nii"));
    WriteImage<2>(labels, folder / ("label" + id + ".nii"));
    run.arguments.push_back("atlas" + id + ".nii");
    labelArguments.push_back("label" + id + ".nii");
    run.labelFiles.push_back("label" + id + ".nii");
  }
  run.arguments.insert(run.arguments.end(), labelArguments.begin(), labelArguments.end());
  run.arguments.insert(run.arguments.end(), { "-rp", "1", "-rs", "60x58", "-p", "post%d.nii", "out.nii" });
  run.patchRadius = { 1, 1 };
  run.searchRadius = { 60, 58 };
  run.output = "out.nii";
  run.posteriorPattern = "post%d.nii";
  run.truth = [](const itk::Index<2> & index) { return WorldLabel(index[0], index[1]); };
  return run;
}

const std::vector<ValidCase> &
ValidCases()
{
  static const std::vector<ValidCase> cases = {
    { "not-a-number intensities in an atlas",
      2,
      [](const fs::path & f) { return SceneWithNonFinite(f, "atlas1.nii", std::numeric_limits<float>::quiet_NaN()); } },
    { "infinite intensities in an atlas",
      2,
      [](const fs::path & f) { return SceneWithNonFinite(f, "atlas0.nii", std::numeric_limits<float>::infinity()); } },
    { "negative infinite intensities in an atlas",
      2,
      [](const fs::path & f) { return SceneWithNonFinite(f, "atlas2.nii", -std::numeric_limits<float>::infinity()); } },
    { "not-a-number intensities in the target",
      2,
      [](const fs::path & f) { return SceneWithNonFinite(f, "target.nii", std::numeric_limits<float>::quiet_NaN()); } },
    { "infinite intensities in the target",
      2,
      [](const fs::path & f) { return SceneWithNonFinite(f, "target.nii", std::numeric_limits<float>::infinity()); } },
    { "best matches more than 100 voxels away", 2, FarMatches },
    { "K of 0",
      2,
      [](const fs::path & f) {
        return SceneRun<2>(f, 3, { "-m", "[0,2]", "-p", "post%d.nii" }, 2, 3);
      } },
    { "K far above the number of atlases",
      3,
      [](const fs::path & f)
      {
        ValidRun                      run = SceneRun<3>(f, 3, { "-m", "[2147483647,2]", "-p", "post%d.nii" }, 2, 3);
        run.warnings = "Warning: K = 2147483647 is at least the number of atlases (3): the neighbour graph keeps every "
                       "edge (-m)\n";
        return run;
      } },
    { "dims of the number of atlases plus 1",
      2,
      [](const fs::path & f)
      {
        ValidRun                      run = SceneRun<2>(f, 3, { "-m", "[7,4]", "-p", "post%d.nii" }, 2, 3);
        run.warnings =
          "Warning: K = 7 is at least the number of atlases (3): the neighbour graph keeps every edge (-m)\n";
        return run;
      } },
    { "dims of 1",
      2,
      [](const fs::path & f) {
        return SceneRun<2>(f, 4, { "-m", "[3,1]", "-p", "post%d.nii" }, 2, 3);
      } },
    { "one atlas",
      3,
      [](const fs::path & f) {
        return SceneRun<3>(f, 1, { "-p", "post%d.nii" }, 2, 3);
      } },
    { "60 small atlases",
      2,
      [](const fs::path & f) {
        return SceneRun<2>(f, 60, { "-rp", "1", "-rs", "2", "-p", "post%d.nii" }, 1, 2);
      } },
    { "labels beyond the int range without -p",
      2,
      [](const fs::path & f)
      {
        ValidRun                      run = SceneRun<2>(f, 3, {}, 2, 3);
        for (const std::string & name : run.labelFiles)
        {
          auto labels = ReadImage<2>(f / name);
          for (itk::ImageRegionIterator<ImageType<2>> it(labels, labels->GetBufferedRegion()); !it.IsAtEnd(); ++it)
          {
            it.Set(it.Get() == 1.0f ? 3.0e9f : (it.Get() == 3.0f ? -1.0e12f : it.Get()));
          }
          WriteImage<2>(labels, f / name);
        }
        return run;
      } },
    { "MetaImage outputs in a subfolder",
      2,
      [](const fs::path & f)
      {
        fs::create_directory(f / "res");
        ValidRun                      run = SceneRun<2>(f, 3, { "-p", "res/post%03d.mhd" }, 2, 3);
        run.arguments.back() = "res/fused.mhd";
        run.output = "res/fused.mhd";
        run.withRaw = true;
        // An earlier result is replaced.
        WriteBytes(f / "res/fused.mhd", kEarlierOutput);
        return run;
      } },
  };
  return cases;
}

TEST(Robustness, RunsUnusualButValidInputs)
{
  for (const ValidCase & c : ValidCases())
  {
    ScratchDirectory scratch;
    const ValidRun   given = c.prepare(scratch.Path());
    const Snapshot   before = TakeSnapshot(scratch.Path());

    grenvo_test::ProcessOptions options;
    options.workingDirectory = scratch.Path().string();
    options.timeoutSeconds = 120;
    const grenvo_test::ProcessResult run = grenvo_test::RunGrenvo(given.arguments, options);

    SCOPED_TRACE(std::string(c.name) + ": " + grenvo_test::QuotedCommand(given.arguments));
    EXPECT_TRUE(run.ExitedWith(0)) << run.Describe() << "\nstandard error:\n" << run.stderrText;
    EXPECT_EQ(run.stderrText, given.warnings);
    if (!run.ExitedWith(0))
    {
      continue;
    }
    if (c.dimension == 2)
    {
      ExpectSoundResult<2>(scratch.Path(), given, before);
    }
    else
    {
      ExpectSoundResult<3>(scratch.Path(), given, before);
    }
  }
}

// The first pipelines of a process make some of the toolkit's global flags.
// Here they are several writes set off at the same moment on the pool, in a
// fresh process: a flag made twice at once is a lost allocation, which the
// sanitizer build reports at exit as a non-zero status (and the toolkit's
// registry of globals changed by two threads at once); in any build every
// file must be written.
TEST(ConcurrentWritesDeathTest, FirstWritesOfAProcessAtOnceLeaveTheToolkitSound)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The writes end at slightly different moments: several processes make the
  // race likely.
  for (int process = 0; process < 10; ++process)
  {
    EXPECT_EXIT(
      {
        constexpr size_t    writes = 8;
        const fs::path      folder = fs::temp_directory_path() / ("grenvo-first-writes-" + std::to_string(getpid()));
        std::atomic<size_t> started{ 0 };
        std::vector<grenvo::FileToWrite> images;
        fs::create_directory(folder);
        for (size_t k = 0; k < writes; ++k)
        {
          images.push_back(
            { (folder / ("image" + std::to_string(k) + ".nii")).string(),
              [&started](const grenvo::ScratchWrite & write, itk::ImageIOBase * io, std::mutex * probeLock)
              {
                auto image = ImageType<2>::New();
                image->SetRegions(ImageType<2>::SizeType{ { 4, 4 } });
                image->Allocate(true);
                // All writes start together, or after two seconds if the pool has fewer threads.
                ++started;
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (started < writes && std::chrono::steady_clock::now() < giveUp)
                {
                  std::this_thread::yield();
                }
                return grenvo::WriteIntoScratch<ImageType<2>>(image, write, io, probeLock);
              } });
        }
        const bool written = grenvo::WriteFilesInOrder(images, writes, [](size_t) {});
        size_t     files = 0;
        for (const grenvo::FileToWrite & image : images)
        {
          files += fs::is_regular_file(image.filename) ? 1 : 0;
        }
        fs::remove_all(folder);
        std::exit(written && files == writes ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "")
      << "process " << process;
  }
}

} // namespace
