// The grenvo command line, run against the real executable: help text, version, unsupported dimensions, exit
// statuses and streams of a refusal and of a listed run. The option tables are run in process (CommandLineParseTest).
//
// No test here has real images: a run that passes the command line is pointed at a target that does not exist, so it
// prints its parameter listing and then stops on the unreadable target with exit status 1. Every run happens in an
// empty scratch directory, which must still be empty afterwards.

#include "CommandLineWords.h"
#include "RunProcess.h"
#include "ScratchDirectory.h"

#include "itkThreadSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using grenvo_test::ProcessResult;
using grenvo_test::ScratchDirectory;
using Words = std::vector<std::string>;

using grenvo_test::CommandLine;
using grenvo_test::EightAtlases;
using grenvo_test::kMissingTarget;
using grenvo_test::Lines;

struct ScratchRun
{
  ProcessResult process;
  // Whatever the run left in its working directory.
  std::set<std::string> createdFiles;
};

ScratchRun
RunInScratch(const Words & arguments)
{
  ScratchDirectory            scratch;
  grenvo_test::ProcessOptions options;
  options.workingDirectory = scratch.Path().string();
  options.timeoutSeconds = 60;
  ScratchRun run;
  run.process = grenvo_test::RunGrenvo(arguments, options);
  run.createdFiles = scratch.Entries();
  return run;
}

bool
IsRunningTimeLine(const std::string & line)
{
  // The processor time in minutes in the stream's default notation (digits, an optional fraction, an optional
  // exponent), glued to "minutes".
  const std::string prefix = "Running time is: ";
  const std::string suffix = "minutes";
  if (line.size() <= prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
  {
    return false;
  }
  const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  size_t            at = 0;
  auto              digits = [&number, &at]()
  {
    const size_t start = at;
    while (at < number.size() && std::isdigit(static_cast<unsigned char>(number[at])))
    {
      ++at;
    }
    return at > start;
  };
  if (!digits())
  {
    return false;
  }
  if (at < number.size() && number[at] == '.' && (++at, !digits()))
  {
    return false;
  }
  if (at < number.size() && number[at] == 'e')
  {
    ++at;
    if (at >= number.size() || (number[at] != '-' && number[at] != '+'))
    {
      return false;
    }
    ++at;
    if (!digits())
    {
      return false;
    }
  }
  return at == number.size();
}

// A command-line refusal: the one message line on standard error, the running-time line alone on standard output,
// exit status 255, no file created.
// The warning lines a case expects, each ended by a newline, before its one error line.
std::string
WarningText(const Words & warnings)
{
  std::string text;
  for (const std::string & warning : warnings)
  {
    text += "Warning: " + warning + "\n";
  }
  return text;
}

void
ExpectRefused(const ScratchRun & run, const std::string & message, const Words & warnings = {})
{
  EXPECT_TRUE(run.process.ExitedWith(255)) << run.process.Describe();
  EXPECT_EQ(run.process.stderrText, WarningText(warnings) + message + "\n");
  const Words out = Lines(run.process.stdoutText);
  EXPECT_TRUE(out.size() == 1 && IsRunningTimeLine(out[0])) << "standard output:\n" << run.process.stdoutText;
  EXPECT_TRUE(run.createdFiles.empty()) << "a refused run created " << *run.createdFiles.begin();
}

// A command line that was accepted and a run that then stopped on the unreadable target: "PARAMETERS: ", the listing,
// the running-time line; the expected warnings, then one "Cannot read image" line naming the target; exit status 1; no
// file created. Returns the listing lines (without "PARAMETERS: " and the running-time line).
Words
ExpectListed(const ScratchRun & run, const std::string & target = kMissingTarget, const Words & warnings = {})
{
  EXPECT_TRUE(run.process.ExitedWith(1)) << run.process.Describe() << "\nstandard error:\n" << run.process.stderrText;
  const Words err = Lines(run.process.stderrText);
  EXPECT_EQ(err.size(), warnings.size() + 1) << "standard error:\n" << run.process.stderrText;
  const std::string expectedWarnings = WarningText(warnings);
  EXPECT_EQ(run.process.stderrText.substr(0, expectedWarnings.size()), expectedWarnings);
  EXPECT_EQ(run.process.stderrText.find("Cannot read image"), expectedWarnings.size()) << run.process.stderrText;
  EXPECT_NE(run.process.stderrText.find(target), std::string::npos) << run.process.stderrText;
  EXPECT_TRUE(run.createdFiles.empty()) << "a failed run created " << *run.createdFiles.begin();

  Words      out = Lines(run.process.stdoutText);
  const bool framed = out.size() >= 2 && out.front() == "PARAMETERS: " && IsRunningTimeLine(out.back());
  EXPECT_TRUE(framed) << "standard output:\n" << run.process.stdoutText;
  if (!framed)
  {
    return out;
  }
  return Words(out.begin() + 1, out.end() - 1);
}

// What a table case expects: the command line refused with a message, or accepted with given listing lines present,
// or accepted without any listing line that begins with a prefix.
std::string
Joined(const Words & lines)
{
  std::string text;
  for (const std::string & line : lines)
  {
    text += line + "\n";
  }
  return text;
}

std::string
HelpLine(const std::string & option, const std::string & description)
{
  std::string line = option.empty() ? "" : "  " + option;
  line.resize(34, ' ');
  return line + description;
}

TEST(CommandLine, ThreeArgumentsOrFewerPrintTheHelpTextAndExit255)
{
  const std::string helpText =
    Joined({ "Grenvo: ",
             "usage: ",
             " grenvo dim [options] output_image",
             "",
             "required options:",
             HelpLine("dim", "Image dimension (2 or 3)"),
             "  -g atlas1.nii ...atlasN.nii ... ",
             std::string(34, ' ') + "Warped atlas images",
             "  -tg target.nii ",
             std::string(34, ' ') + "Target image(s)",
             HelpLine("-l label1.nii ... labelN.nii", "Warped atlas segmentation"),
             HelpLine("-m [parameters]", "Isomap parameters K, dims in brackets"),
             "other options: ",
             HelpLine("-rp radius", "Patch radius for similarity measures, scalar or vector (AxBxC) "),
             std::string(34, ' ') + "Default: 2x2x2",
             HelpLine("-rs radius", "Local search radius."),
             std::string(34, ' ') + "Default: 3x3x3",
             HelpLine("-p filenamePattern",
                      "Save the posterior maps (probability that each voxel belongs to each "
                      "label) as images."),
             std::string(34, ' ') + "The number of images saved equals the number of labels.",
             std::string(34, ' ') + "The filename pattern must be in C printf format, e.g. posterior%04d.nii.gz" });
  ASSERT_EQ(Lines(helpText).size(), 20u);
  // The options beyond those, with their defaults.
  const std::string limit = std::to_string(ITK_MAX_THREADS);
  const std::string moreOptions = Joined(
    { HelpLine("-j threads",
               "Number of worker threads, a whole number of at least 1 (above " + limit + ": " + limit +
                 ", the toolkit's limit)"),
      HelpLine("", "Default: all cores, or ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS when it is set"),
      HelpLine("-x mask", "Fuse only the voxels where the mask image is non-zero"),
      HelpLine("", "Default: every voxel"),
      HelpLine("-type type", "Pixel type of the fused image: uchar, char, ushort, short, uint, int, float or double"),
      HelpLine("",
               "Default: float, or for a format that takes only some types the smallest integer type that holds "
               "every label"),
      HelpLine("-qc picture.png", "Save a PNG picture of the target with the fused labels, to check them by eye"),
      HelpLine("", "Default: none"),
      HelpLine("-lt table", "Label names and colours for the picture (ITK-SNAP, FreeSurfer or 3D Slicer table)"),
      HelpLine("", "Default: label numbers, each in a colour of its own"),
      HelpLine("-cm confidence",
               "Save the confidence map: the winning label's share of the votes less the runner-up's"),
      HelpLine("", "Default: none"),
      HelpLine("--version", "Print the version (given alone)") });
  // The options that add modalities, outputs and atlas choices, an option part too long for its column on a line of
  // its own.
  const std::string addedOptions = Joined(
    { "  -mg target.nii atlas1.nii ... atlasN.nii",
      HelpLine("", "One more modality: its target image, then each atlas's image of it in the order of -g"),
      HelpLine("", "Repeatable, one modality per -mg. Default: the target and atlas images alone"),
      HelpLine("-mw weights", "Weight of each modality, the first included, e.g. 1x0.5 for two modalities"),
      HelpLine("", "Default: 1 for every modality"),
      HelpLine("-fi intensities",
               "Save the fused intensities: the atlases' intensities voted with the labels' weights"),
      HelpLine("", "With -mg a printf pattern taking the modality's number (0: the target's), e.g. fused%d.nii.gz"),
      HelpLine("-aw filenamePattern", "Save the weight each fused atlas received at every voxel, one image per atlas"),
      HelpLine("", "The filename pattern takes the atlas's number from 0, in C printf format, e.g. weight%03d.nii.gz"),
      HelpLine("-sel N", "Fuse only the N atlases most like the target (normalised cross-correlation)"),
      HelpLine("", "Default: every atlas"),
      HelpLine("-al atlases.csv", "Atlas and label image names, one pair per line, after those of -g and -l"),
      HelpLine("", "Tab- or comma-separated, # comments; names relative to the list's folder") });

  const std::vector<Words> commandLines = {
    {}, { "2" }, { "3" }, { "2", "out.nii" }, { "2", "-tg" }, { "4", "x" }, { "-g", "a1.nii" },
  };
  for (const Words & arguments : commandLines)
  {
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    const ScratchRun run = RunInScratch(arguments);
    EXPECT_TRUE(run.process.ExitedWith(255)) << run.process.Describe();
    EXPECT_EQ(run.process.stdoutText, helpText + moreOptions + addedOptions);
    EXPECT_EQ(run.process.stderrText, "");
    EXPECT_TRUE(run.createdFiles.empty());
  }
}

TEST(CommandLine, VersionAlonePrintsTheVersion)
{
  const ScratchRun run = RunInScratch({ "--version" });
  EXPECT_TRUE(run.process.ExitedWith(0)) << run.process.Describe();
  EXPECT_EQ(run.process.stdoutText, "grenvo " GRENVO_VERSION "\n");
  EXPECT_EQ(run.process.stderrText, "");
}

TEST(CommandLine, UnsupportedDimensionExits255BeforeAnyOption)
{
  for (const std::string & first : Words{ "4", "x", "1", "-3", "", "d3", "0" })
  {
    const Words arguments = CommandLine(first, {});
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    const ScratchRun run = RunInScratch(arguments);
    EXPECT_TRUE(run.process.ExitedWith(255)) << run.process.Describe();
    EXPECT_EQ(run.process.stderrText, "Dimension " + first + " is not supported\n");
    EXPECT_EQ(run.process.stdoutText, "");
    EXPECT_TRUE(run.createdFiles.empty());
  }
}

// What the process does with a command line (its tables of cases are run in process): a refusal exits 255 with its
// lines and the running-time line, an accepted one prints its listing and stops on the unreadable target.
TEST(CommandLine, RefusalAndListingOfTheProcess)
{
  ExpectRefused(RunInScratch(CommandLine("2", { "-rp", "1", "--rp", "1" })), "Unkown option --rp");
  ExpectRefused(RunInScratch(Words{ "2", "-tg", "out.nii" }),
                "no atlas images given (-g)",
                { "option -tg just before the output name 'out.nii' is ignored: the last argument is always the "
                  "output image" });
  const Words listing = ExpectListed(RunInScratch(CommandLine("2", { "-m", "[5,3]", "-m", "[4]" })),
                                     kMissingTarget,
                                     { "-m is given 2 times; the last one, '[4]', is used" });
  EXPECT_EQ(Joined(listing),
            Joined({ "Target image: " + kMissingTarget,
                     "Output image: out.nii",
                     "Atlas images: 8",
                     "0 : a1.nii | l1.nii",
                     "1 : a2.nii | l2.nii",
                     "2 : a3.nii | l3.nii",
                     "3 : a4.nii | l4.nii",
                     "4 : a5.nii | l5.nii",
                     "5 : a6.nii | l6.nii",
                     "6 : a7.nii | l7.nii",
                     "7 : a8.nii | l8.nii",
                     "Method:   Isomap ",
                     "K = 4",
                     "dims= 3",
                     "Search Radius: [3, 3]",
                     "Patch Radius: [2, 2]" }));
  const Words target = { "3", "-tg", "-t.nii", "-g", "a1.nii", "-l", "l1.nii", "out.nii" };
  EXPECT_EQ(ExpectListed(RunInScratch(target), "-t.nii").front(), "Target image: -t.nii");
}

// The helper itself, on a shell: separate streams, exit status, signal, working directory, time limit, no program.
TEST(RunProcess, ReportsStreamsAndHowTheChildEnded)
{
  using grenvo_test::RunProcess;
  const ProcessResult streams = RunProcess("/bin/sh", { "-c", "printf 'out\\n'; printf 'err\\n' >&2; cat; exit 3" });
  EXPECT_TRUE(streams.ExitedWith(3)) << streams.Describe();
  EXPECT_EQ(streams.stdoutText, "out\n");
  EXPECT_EQ(streams.stderrText, "err\n");

  // More than a pipe holds on both streams at once must not dead-lock.
  const ProcessResult large = RunProcess(
    "/bin/sh", { "-c", "i=0; while [ $i -lt 20000 ]; do echo 0123456789; echo abcdefghij >&2; i=$((i+1)); done" });
  EXPECT_TRUE(large.ExitedWith(0)) << large.Describe();
  EXPECT_EQ(large.stdoutText.size(), 220000u);
  EXPECT_EQ(large.stderrText.size(), 220000u);

  const ProcessResult killed = RunProcess("/bin/sh", { "-c", "kill -SEGV $$" });
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.terminatingSignal, SIGSEGV);
  EXPECT_EQ(killed.Describe().rfind("killed by signal " + std::to_string(SIGSEGV), 0), 0u) << killed.Describe();

  ScratchDirectory            scratch;
  grenvo_test::ProcessOptions inScratch;
  inScratch.workingDirectory = scratch.Path().string();
  inScratch.environment = { "GRENVO_TEST_VALUE=seen" };
  const ProcessResult located = RunProcess("/bin/sh", { "-c", "pwd -P; echo $GRENVO_TEST_VALUE" }, inScratch);
  EXPECT_EQ(located.stdoutText, fs::canonical(scratch.Path()).string() + "\nseen\n");

  grenvo_test::ProcessOptions brief;
  brief.timeoutSeconds = 0.2;
  const ProcessResult slow = RunProcess("/bin/sh", { "-c", "exec sleep 30" }, brief);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.terminatingSignal, SIGKILL);

  const ProcessResult missing = RunProcess("/nonexistent/program", {});
  EXPECT_NE(missing.launchError.find("/nonexistent/program"), std::string::npos) << missing.Describe();
  EXPECT_FALSE(missing.ExitedWith(127));
}

} // namespace
