// The grenvo command line, run against the real executable: help text, dimension, option loop, radius and Isomap
// parameter reading, posterior pattern test, parameter listing, refusals and exit statuses.
//
// No test here has real images: a run that passes the command line is pointed at a target that does not exist, so it
// prints its parameter listing and then stops on the unreadable target with exit status 1. Every run happens in an
// empty scratch directory, which must still be empty afterwards.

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

const std::string kMissingTarget = "/nonexistent/t.nii";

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

// The text split at newlines; a text that does not end in a newline gets a last line "<no newline>" appended, so
// that a missing final newline shows up as a mismatch.
Words
Lines(const std::string & text)
{
  Words  lines;
  size_t begin = 0;
  while (begin < text.size())
  {
    const size_t end = text.find('\n', begin);
    if (end == std::string::npos)
    {
      lines.push_back(text.substr(begin));
      lines.push_back("<no newline>");
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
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

// Eight atlas pairs: the least that a run needs is one, and with eight the default K = 7 is below their number.
Words
EightAtlases()
{
  Words atlases = { "-g" };
  Words labels = { "-l" };
  for (int i = 1; i <= 8; ++i)
  {
    atlases.push_back("a" + std::to_string(i) + ".nii");
    labels.push_back("l" + std::to_string(i) + ".nii");
  }
  atlases.insert(atlases.end(), labels.begin(), labels.end());
  return atlases;
}

// The arguments for dimension `dim`, then `options` (and eight atlas pairs when they give no "-g"), then a missing
// target and the output name.
Words
CommandLine(const std::string & dim, const Words & options)
{
  Words arguments{ dim };
  arguments.insert(arguments.end(), options.begin(), options.end());
  if (std::find(options.begin(), options.end(), "-g") == options.end())
  {
    const Words atlases = EightAtlases();
    arguments.insert(arguments.end(), atlases.begin(), atlases.end());
  }
  arguments.insert(arguments.end(), { "-tg", kMissingTarget, "out.nii" });
  return arguments;
}

// What a table case expects: the command line refused with a message, or accepted with given listing lines present,
// or accepted without any listing line that begins with a prefix.
struct Outcome
{
  enum class Kind
  {
    Refused,
    Shows,
    Omits
  };
  Kind  kind;
  Words texts;
};

Outcome
Refuses(const std::string & message)
{
  return { Outcome::Kind::Refused, { message } };
}
Outcome
Shows(const Words & lines)
{
  return { Outcome::Kind::Shows, lines };
}
Outcome
Omits(const std::string & prefix)
{
  return { Outcome::Kind::Omits, { prefix } };
}

std::string
NotReadAsWritten(const std::string & value, int K, int dims)
{
  return "-m value '" + value + "' is not [K,dims] or [K] with whole numbers: K = " + std::to_string(K) +
         " and dims = " + std::to_string(dims) + " are used";
}

std::string
PatchTooSmall(const std::string & radius)
{
  return "Patch radius " + radius + " is too small: a patch needs at least one axis with radius 1 or more (-rp)";
}

std::string
IgnoredBeforeOutput(const std::string & option)
{
  return "option " + option +
         " just before the output name 'out.nii' is ignored: the last argument is always the output "
         "image";
}

struct Case
{
  Words   arguments;
  Outcome outcome;
  Words   warnings{}; // lines on standard error before the outcome's, without their "Warning: "
};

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

void
CheckCases(const std::vector<Case> & cases)
{
  for (const Case & c : cases)
  {
    SCOPED_TRACE(grenvo_test::QuotedCommand(c.arguments));
    const ScratchRun run = RunInScratch(c.arguments);
    if (c.outcome.kind == Outcome::Kind::Refused)
    {
      ExpectRefused(run, c.outcome.texts.front(), c.warnings);
      continue;
    }
    const Words listing = ExpectListed(run, kMissingTarget, c.warnings);
    for (const std::string & text : c.outcome.texts)
    {
      size_t matches = 0;
      for (const std::string & line : listing)
      {
        matches += c.outcome.kind == Outcome::Kind::Shows ? line == text : line.rfind(text, 0) == 0;
      }
      if (c.outcome.kind == Outcome::Kind::Shows)
      {
        EXPECT_EQ(matches, 1u) << "expected the line \"" << text << "\" once in the listing:\n" << Joined(listing);
      }
      else
      {
        EXPECT_EQ(matches, 0u) << "expected no line beginning \"" << text << "\" in the listing:\n" << Joined(listing);
      }
    }
  }
}

// An option line of the help text: the option part filled with blanks to 34 characters, so that the description
// begins in column 35.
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

  const std::vector<Words> commandLines = {
    {}, { "2" }, { "3" }, { "2", "out.nii" }, { "2", "-tg" }, { "4", "x" }, { "-g", "a1.nii" },
  };
  for (const Words & arguments : commandLines)
  {
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    const ScratchRun run = RunInScratch(arguments);
    EXPECT_TRUE(run.process.ExitedWith(255)) << run.process.Describe();
    EXPECT_EQ(run.process.stdoutText, helpText + moreOptions);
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
  // Among other words it is no option.
  ExpectRefused(RunInScratch(CommandLine("2", { "--version" })), "Unkown option --version");
}

TEST(CommandLine, LabelTypeForms)
{
  std::vector<Case> cases;
  for (const std::string & type : Words{ "uchar", "char", "ushort", "short", "uint", "int", "float", "double" })
  {
    cases.push_back({ CommandLine("3", { "-type", type }), Shows({ "Atlas images: 8" }) });
  }
  for (const std::string & type : Words{ "long", "unsigned char", "", "Float", "int8" })
  {
    cases.push_back({ CommandLine("2", { "-type", type }),
                      Refuses("Unknown label type " + type +
                              " (-type): it must be one of uchar, char, ushort, short, uint, int, float, double") });
  }
  CheckCases(cases);
}

TEST(CommandLine, DimensionIsTheLeadingIntegerOfTheFirstArgument)
{
  struct DimensionCase
  {
    std::string firstArgument;
    int         dimension; // 0: refused
  };
  const std::vector<DimensionCase> cases = {
    { "2", 2 }, { "3", 3 }, { "03", 3 }, { "3d", 3 }, { "2abc", 2 }, { " 3", 3 }, { "+2", 2 },
    { "4", 0 }, { "x", 0 }, { "1", 0 },  { "-3", 0 }, { "", 0 },     { "d3", 0 }, { "0", 0 },
  };
  for (const DimensionCase & c : cases)
  {
    const Words arguments = CommandLine(c.firstArgument, {});
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    const ScratchRun run = RunInScratch(arguments);
    if (c.dimension == 0)
    {
      EXPECT_TRUE(run.process.ExitedWith(255)) << run.process.Describe();
      EXPECT_EQ(run.process.stderrText, "Dimension " + c.firstArgument + " is not supported\n");
      EXPECT_EQ(run.process.stdoutText, "");
      EXPECT_TRUE(run.createdFiles.empty());
      continue;
    }
    const Words       listing = ExpectListed(run);
    const std::string expected = c.dimension == 2 ? "Patch Radius: [2, 2]" : "Patch Radius: [2, 2, 2]";
    EXPECT_NE(std::find(listing.begin(), listing.end(), expected), listing.end()) << Joined(listing);
  }
}

TEST(CommandLine, ListingHasItsLinesInOrder)
{
  struct ListingCase
  {
    Words       arguments;
    Words       listing;
    std::string target;
    Words       warnings{};
  };
  const std::vector<ListingCase> cases = {
    { CommandLine("2", { "-g", "a1.nii", "a2.nii", "-l", "l1.nii", "l2.nii" }),
      { "Target image: " + kMissingTarget,
        "Output image: out.nii",
        "Atlas images: 2",
        "0 : a1.nii | l1.nii",
        "1 : a2.nii | l2.nii",
        "Method:   Isomap ",
        "K = 7",
        "dims= 2",
        "Search Radius: [3, 3]",
        "Patch Radius: [2, 2]" },
      kMissingTarget },
    // Later values replace earlier ones, later lists are appended, and options come in any order.
    { CommandLine("3", { "-p",     "post%03d.nii.gz",
                         "-tg",    "/nonexistent/first.nii",
                         "-g",     "a1.nii",
                         "-l",     "l1.nii",
                         "-m",     "[4,1]",
                         "-rs",    "1x2x3",
                         "-g",     "a2.nii",
                         "a3.nii", "-rp",
                         "5",      "-l",
                         "l2.nii", "l3.nii",
                         "-rp",    "1",
                         "-m",     "[4]",
                         "-p",     "p%d.nii" }),
      { "Target image: " + kMissingTarget,
        "Output image: out.nii",
        "Atlas images: 3",
        "0 : a1.nii | l1.nii",
        "1 : a2.nii | l2.nii",
        "2 : a3.nii | l3.nii",
        "Method:   Isomap ",
        "K = 4",
        "dims= 1",
        "Search Radius: [1, 2, 3]",
        "Patch Radius: [1, 1, 1]",
        "Posterior Filename Pattern: p%d.nii" },
      kMissingTarget,
      { "-tg is given 2 times; the last one, '" + kMissingTarget + "', is used",
        "-p is given 2 times; the last one, 'p%d.nii', is used",
        "-rp is given 2 times; the last one, '1', is used",
        "-m is given 2 times; the last one, '[4]', is used",
        "K = 4 is at least the number of atlases (3): the neighbour graph keeps every edge (-m)" } },
    // A list's last member may stand at the word before the output name; the output name never joins a list.
    { { "2", "-g", "a1.nii", "-tg", kMissingTarget, "-l", "l1.nii", "out.nii" },
      { "Target image: " + kMissingTarget,
        "Output image: out.nii",
        "Atlas images: 1",
        "0 : a1.nii | l1.nii",
        "Method:   Isomap ",
        "K = 7",
        "dims= 2",
        "Search Radius: [3, 3]",
        "Patch Radius: [2, 2]" },
      kMissingTarget },
    // Value options take the next word whatever it begins with.
    { { "3", "-tg", "-t.nii", "-g", "a1.nii", "-l", "l1.nii", "-p", "-%d.nii", "out.nii" },
      { "Target image: -t.nii",
        "Output image: out.nii",
        "Atlas images: 1",
        "0 : a1.nii | l1.nii",
        "Method:   Isomap ",
        "K = 7",
        "dims= 2",
        "Search Radius: [3, 3, 3]",
        "Patch Radius: [2, 2, 2]",
        "Posterior Filename Pattern: -%d.nii" },
      "-t.nii" },
  };
  for (const ListingCase & c : cases)
  {
    SCOPED_TRACE(grenvo_test::QuotedCommand(c.arguments));
    const ScratchRun run = RunInScratch(c.arguments);
    EXPECT_EQ(Joined(ExpectListed(run, c.target, c.warnings)), Joined(c.listing));
  }
}

TEST(CommandLine, WordsOutsideOptionPositions)
{
  CheckCases({
    // The word just before the output name is never read as an option.
    { Words{ "2", "-g", "a1.nii", "-l", "l1.nii", "-tg", kMissingTarget, "stray", "out.nii" },
      Shows({ "Output image: out.nii", "Atlas images: 1" }) },
    { Words{ "2", "-g", "a1.nii", "-l", "l1.nii", "-tg", kMissingTarget, "-rp", "out.nii" },
      Shows({ "Patch Radius: [2, 2]" }),
      { IgnoredBeforeOutput("-rp") } },
    { Words{ "2", "-g", "a1.nii", "-l", "l1.nii", "-tg", kMissingTarget, "-bogus", "out.nii" },
      Shows({ "Atlas images: 1" }),
      { IgnoredBeforeOutput("-bogus") } },
    // Three arguments after the command name: the loop looks at no word, so no target is given.
    { Words{ "2", "-tg", "out.nii" }, Refuses("no atlas images given (-g)"), { IgnoredBeforeOutput("-tg") } },
    // Earlier, any word that is no option name stops the run.
    { CommandLine("2", { "stray" }), Refuses("Unkown option stray") },
    { CommandLine("2", { "-G", "a1.nii" }), Refuses("Unkown option -G") },
    { CommandLine("2", { "-rp", "1", "--rp", "1" }), Refuses("Unkown option --rp") },
    // A list ends before the first word that begins with "-", which is then read as an option.
    { CommandLine("2", { "-g", "a1.nii", "-a2.nii", "-l", "l1.nii", "l2.nii" }), Refuses("Unkown option -a2.nii") },
    { CommandLine("2", { "-l", "l1.nii", "-", "-g", "a1.nii" }), Refuses("Unkown option -") },
    // The first error of the option loop ends it, before any check of the whole command line.
    { CommandLine("2", { "-Q", "-rp", "x" }), Refuses("Unkown option -Q") },
    { CommandLine("2", { "-rp", "0", "-p", "out.nii", "-rs", "x" }), Refuses("Bad vector spec x") },
  });
}

TEST(CommandLine, RadiusForms)
{
  CheckCases({
    { CommandLine("2", { "-rp", "3" }), Shows({ "Patch Radius: [3, 3]" }) },
    { CommandLine("3", { "-rp", "3" }), Shows({ "Patch Radius: [3, 3, 3]" }) },
    { CommandLine("3", { "-rp", "1x2x3" }), Shows({ "Patch Radius: [1, 2, 3]" }) },
    { CommandLine("2", { "-rp", "1x2x3" }), Shows({ "Patch Radius: [1, 2]" }) },
    { CommandLine("3", { "-rp", "1x2x3x4" }), Shows({ "Patch Radius: [1, 2, 3]" }) },
    { CommandLine("3", { "-rp", "1x2" }), Refuses("Bad vector spec 1x2") },
    { CommandLine("2", { "-rp", "x" }), Refuses("Bad vector spec x") },
    { CommandLine("3", { "-rp", "xxx" }), Refuses("Bad vector spec xxx") },
    { CommandLine("2", { "-rp", "" }), Refuses("Bad vector spec ") },
    { CommandLine("2", { "-rp", "3x" }), Shows({ "Patch Radius: [3, 3]" }) },
    { CommandLine("3", { "-rp", "3x" }), Shows({ "Patch Radius: [3, 3, 3]" }) },
    { CommandLine("3", { "-rp", "x3" }), Shows({ "Patch Radius: [3, 3, 3]" }) },
    { CommandLine("2", { "-rp", "1xx2" }), Shows({ "Patch Radius: [1, 2]" }) },
    { CommandLine("3", { "-rp", "x1xx2x3x" }), Shows({ "Patch Radius: [1, 2, 3]" }) },
    { CommandLine("2", { "-rp", "2X3" }), Shows({ "Patch Radius: [2, 2]" }) },
    { CommandLine("3", { "-rp", " 4x+5x06" }), Shows({ "Patch Radius: [4, 5, 6]" }) },
    { CommandLine("2", { "-rp", "1a2x3" }), Shows({ "Patch Radius: [1, 3]" }) },
    { CommandLine("2", { "-rp", "0x1" }), Shows({ "Patch Radius: [0, 1]" }) },
    { CommandLine("3", { "-rp", "0x0x1" }), Shows({ "Patch Radius: [0, 0, 1]" }) },
    // Only the first D fields are components; a negative field after them is never read.
    { CommandLine("2", { "-rp", "1x2x-3" }), Shows({ "Patch Radius: [1, 2]" }) },
    { CommandLine("3", { "-rs", "1x2x3" }), Shows({ "Search Radius: [1, 2, 3]", "Patch Radius: [2, 2, 2]" }) },
    { CommandLine("2", { "-rs", "4x5" }), Shows({ "Search Radius: [4, 5]", "Patch Radius: [2, 2]" }) },
    { CommandLine("3", { "-rs", "1x2" }), Refuses("Bad vector spec 1x2") },
    // A field without leading digits reads as 0; a search radius of 0 is allowed.
    { CommandLine("2", { "-rs", "abc" }), Shows({ "Search Radius: [0, 0]" }) },
    { CommandLine("3", { "-rs", "abc" }), Shows({ "Search Radius: [0, 0, 0]" }) },
    { CommandLine("2", { "-rs", "0" }), Shows({ "Search Radius: [0, 0]" }) },
    // Negative components.
    { CommandLine("2", { "-rp", "-1" }), Refuses("Bad vector spec -1") },
    { CommandLine("3", { "-rs", "-1" }), Refuses("Bad vector spec -1") },
    { CommandLine("2", { "-rp", "2x-1" }), Refuses("Bad vector spec 2x-1") },
    { CommandLine("3", { "-rp", "1x-2x3" }), Refuses("Bad vector spec 1x-2x3") },
    { CommandLine("3", { "-rs", "3x3x-3" }), Refuses("Bad vector spec 3x3x-3") },
    // A patch of one voxel on every axis.
    { CommandLine("2", { "-rp", "0" }), Refuses(PatchTooSmall("[0, 0]")) },
    { CommandLine("3", { "-rp", "abc" }), Refuses(PatchTooSmall("[0, 0, 0]")) },
    { CommandLine("3", { "-rp", "0x0x0x7" }), Refuses(PatchTooSmall("[0, 0, 0]")) },
  });
}

TEST(CommandLine, IsomapParameterForms)
{
  const Words twoAtlases = { "-g", "a1.nii", "a2.nii", "-l", "l1.nii", "l2.nii" };
  auto        withAtlases = [&](const Words & more)
  {
    Words options = twoAtlases;
    options.insert(options.end(), more.begin(), more.end());
    return options;
  };
  CheckCases({
    { CommandLine("2", { "-m", "[5,3]" }), Shows({ "K = 5", "dims= 3" }) },
    { CommandLine("3", { "-m", "[5]" }), Shows({ "K = 5", "dims= 2" }) },
    { CommandLine("2", { "-m", "[5 ,3]" }), Shows({ "K = 5", "dims= 2" }), { NotReadAsWritten("[5 ,3]", 5, 2) } },
    { CommandLine("2", { "-m", "[ 5, 3]" }), Shows({ "K = 5", "dims= 3" }) },
    { CommandLine("2", { "-m", "[+5,03]" }), Shows({ "K = 5", "dims= 3" }) },
    { CommandLine("2", { "-m", "5,3" }), Shows({ "K = 7", "dims= 2" }), { NotReadAsWritten("5,3", 7, 2) } },
    { CommandLine("2", { "-m", "[]" }), Shows({ "K = 7", "dims= 2" }), { NotReadAsWritten("[]", 7, 2) } },
    { CommandLine("2", { "-m", "" }), Shows({ "K = 7", "dims= 2" }), { NotReadAsWritten("", 7, 2) } },
    { CommandLine("2", { "-m", "[5,3" }), Shows({ "K = 5", "dims= 3" }), { NotReadAsWritten("[5,3", 5, 3) } },
    { CommandLine("2", { "-m", "[5,3]junk" }), Shows({ "K = 5", "dims= 3" }), { NotReadAsWritten("[5,3]junk", 5, 3) } },
    { CommandLine("2", { "-m", "[5x,3]" }), Shows({ "K = 5", "dims= 2" }), { NotReadAsWritten("[5x,3]", 5, 2) } },
    { CommandLine("3", { "-m", "[3.5,2]" }), Shows({ "K = 3", "dims= 2" }), { NotReadAsWritten("[3.5,2]", 3, 2) } },
    { CommandLine("3", { "-m", "[3,2,1]" }), Shows({ "K = 3", "dims= 2" }), { NotReadAsWritten("[3,2,1]", 3, 2) } },
    { CommandLine("3", { "-m", "(5,2)" }), Shows({ "K = 7", "dims= 2" }), { NotReadAsWritten("(5,2)", 7, 2) } },
    { CommandLine("2", { "-m", "[0,1]" }), Shows({ "K = 0", "dims= 1" }) },
    { CommandLine("2", { "-m", "[5,3]", "-m", "[4]" }),
      Shows({ "K = 4", "dims= 3" }),
      { "-m is given 2 times; the last one, '[4]', is used" } },
    // Eight atlases: dims may reach 9.
    { CommandLine("2", { "-m", "[7,9]" }), Shows({ "K = 7", "dims= 9" }) },
    // Two atlases: dims may reach 3.
    { CommandLine("2", withAtlases({ "-m", "[5,3]" })),
      Shows({ "Atlas images: 2", "K = 5", "dims= 3" }),
      { "K = 5 is at least the number of atlases (2): the neighbour graph keeps every edge (-m)" } },
    { CommandLine("2", withAtlases({ "-m", "[1,3]" })), Shows({ "Atlas images: 2", "K = 1", "dims= 3" }) },
    { CommandLine("2", withAtlases({ "-m", "[7,5]" })),
      Refuses("Invalid Isomap parameter dims = 5 (-m): it must not exceed the number of atlases plus 1 (3)") },
    { CommandLine("3", withAtlases({ "-m", "[7,4]" })),
      Refuses("Invalid Isomap parameter dims = 4 (-m): it must not exceed the number of atlases plus 1 (3)") },
    { CommandLine("2", { "-m", "[5,0]" }), Refuses("Invalid Isomap parameter dims = 0 (-m): it must be at least 1") },
    { CommandLine("2", { "-m", "[5,-3]" }), Refuses("Invalid Isomap parameter dims = -3 (-m): it must be at least 1") },
    { CommandLine("2", { "-m", "[-1,2]" }), Refuses("Invalid Isomap parameter K = -1 (-m): it must be at least 0") },
    { CommandLine("2", { "-m", "[-1]" }), Refuses("Invalid Isomap parameter K = -1 (-m): it must be at least 0") },
    // K is checked before dims.
    { CommandLine("2", { "-m", "[-1,0]" }), Refuses("Invalid Isomap parameter K = -1 (-m): it must be at least 0") },
    { CommandLine("2", withAtlases({ "-m", "[-2,9]" })),
      Refuses("Invalid Isomap parameter K = -2 (-m): it must be at least 0") },
  });
}

TEST(CommandLine, PosteriorPatternForms)
{
  const std::string longName(5000, 'p');
  CheckCases({
    { CommandLine("2", { "-p", "posterior%04d.nii.gz" }),
      Shows({ "Posterior Filename Pattern: posterior%04d.nii.gz" }) },
    { CommandLine("3", { "-p", "p%i.nii" }), Shows({ "Posterior Filename Pattern: p%i.nii" }) },
    { CommandLine("2", { "-p", "%d.nii" }), Shows({ "Posterior Filename Pattern: %d.nii" }) },
    { CommandLine("2", { "-p", "p%-+ #08.3d.nii" }), Shows({ "Posterior Filename Pattern: p%-+ #08.3d.nii" }) },
    { CommandLine("2", { "-p", "p%.5i.nii" }), Shows({ "Posterior Filename Pattern: p%.5i.nii" }) },
    { CommandLine("2", { "-p", "100%%_%d%%.nii" }), Shows({ "Posterior Filename Pattern: 100%%_%d%%.nii" }) },
    { CommandLine("2", { "-p", "p%20d.nii" }), Shows({ "Posterior Filename Pattern: p%20d.nii" }) },
    // The last "-p" wins, and an empty value means no posterior images.
    { CommandLine("2", { "-p", "p%d.nii", "-p", "q%d.nii" }),
      Shows({ "Posterior Filename Pattern: q%d.nii" }),
      { "-p is given 2 times; the last one, 'q%d.nii', is used" } },
    { CommandLine("2", { "-p", "" }), Omits("Posterior Filename Pattern: ") },
    { CommandLine("2", { "-p", "p%d.nii", "-p", "" }),
      Omits("Posterior Filename Pattern: "),
      { "-p is given 2 times; the last one, '', is used" } },
    { CommandLine("2", {}), Omits("Posterior Filename Pattern: ") },
    // No conversion, or a conversion that does not take one int.
    { CommandLine("2", { "-p", "out.nii" }), Refuses("Invalid filename pattern out.nii") },
    { CommandLine("2", { "-p", "p%%d.nii" }), Refuses("Invalid filename pattern p%%d.nii") },
    { CommandLine("2", { "-p", "p%s.nii" }), Refuses("Invalid filename pattern p%s.nii") },
    { CommandLine("2", { "-p", "p%n.nii" }), Refuses("Invalid filename pattern p%n.nii") },
    { CommandLine("2", { "-p", "p%ld.nii" }), Refuses("Invalid filename pattern p%ld.nii") },
    { CommandLine("2", { "-p", "p%hd.nii" }), Refuses("Invalid filename pattern p%hd.nii") },
    { CommandLine("2", { "-p", "p%*d.nii" }), Refuses("Invalid filename pattern p%*d.nii") },
    { CommandLine("2", { "-p", "p%u.nii" }), Refuses("Invalid filename pattern p%u.nii") },
    { CommandLine("2", { "-p", "p%x.nii" }), Refuses("Invalid filename pattern p%x.nii") },
    { CommandLine("2", { "-p", "p%f.nii" }), Refuses("Invalid filename pattern p%f.nii") },
    { CommandLine("2", { "-p", "p%5s.nii" }), Refuses("Invalid filename pattern p%5s.nii") },
    { CommandLine("2", { "-p", "p%1$d.nii" }), Refuses("Invalid filename pattern p%1$d.nii") },
    { CommandLine("2", { "-p", "p%d_%d.nii" }), Refuses("Invalid filename pattern p%d_%d.nii") },
    { CommandLine("2", { "-p", "p%d_%s.nii" }), Refuses("Invalid filename pattern p%d_%s.nii") },
    { CommandLine("2", { "-p", "p%d.nii%" }), Refuses("Invalid filename pattern p%d.nii%") },
    { CommandLine("2", { "-p", "p%" }), Refuses("Invalid filename pattern p%") },
    // Names that cannot fit in 4096 characters.
    { CommandLine("2", { "-p", "p%5000d.nii" }), Refuses("Invalid filename pattern p%5000d.nii") },
    { CommandLine("2", { "-p", "p%01863379194d.nii" }), Refuses("Invalid filename pattern p%01863379194d.nii") },
    { CommandLine("2", { "-p", "p%.99999999999999999999d.nii" }),
      Refuses("Invalid filename pattern p%.99999999999999999999d.nii") },
    { CommandLine("2", { "-p", longName + "%d" }), Refuses("Invalid filename pattern " + longName + "%d") },
  });
}

TEST(CommandLine, WholeCommandLineChecksInOrder)
{
  CheckCases({
    { CommandLine("2", { "-g", "a1.nii", "a2.nii", "-l", "l1.nii", "l2.nii", "l3.nii" }),
      Refuses("Unequal numbers of atlas and label images: 2 after -g, 3 after -l") },
    { CommandLine("3", { "-g", "a1.nii" }),
      Refuses("Unequal numbers of atlas and label images: 1 after -g, 0 after -l") },
    { CommandLine("2", { "-g", "-l", "l1.nii" }),
      Refuses("Unequal numbers of atlas and label images: 0 after -g, 1 after -l") },
    // The list reaches the word before the output name but never the output name.
    { Words{ "2", "-tg", kMissingTarget, "-g", "a1.nii", "out.nii" },
      Refuses("Unequal numbers of atlas and label images: 1 after -g, 0 after -l") },
    // Pattern, then counts, then patch radius, then K, then dims.
    { CommandLine("2", { "-m", "[-1,0]", "-rp", "0", "-g", "a1.nii", "-p", "out.nii" }),
      Refuses("Invalid filename pattern out.nii") },
    { CommandLine("2", { "-m", "[-1,0]", "-rp", "0", "-g", "a1.nii", "a2.nii", "-l", "l1.nii" }),
      Refuses("Unequal numbers of atlas and label images: 2 after -g, 1 after -l") },
    { CommandLine("2", { "-m", "[-1,0]", "-rp", "0" }), Refuses(PatchTooSmall("[0, 0]")) },
    { CommandLine("2", { "-m", "[-1,0]" }), Refuses("Invalid Isomap parameter K = -1 (-m): it must be at least 0") },
  });
}

TEST(CommandLine, ThreadCount)
{
  const Words      options = { "-g", "a1.nii", "-l", "l1.nii", "-m", "[0,2]" };
  const ScratchRun plain = RunInScratch(CommandLine("3", options));
  const Words      expected = ExpectListed(plain);
  for (const std::string & count : Words{ "1", "4", "64" })
  {
    Words withThreads = { "-j", count };
    withThreads.insert(withThreads.end(), options.begin(), options.end());
    const Words arguments = CommandLine("3", withThreads);
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    EXPECT_EQ(Joined(ExpectListed(RunInScratch(arguments))), Joined(expected));
  }

  // Counts beyond the toolkit's limit run with the limit, and say so.
  const std::string limit = std::to_string(ITK_MAX_THREADS);
  for (const std::string & count : Words{ std::to_string(ITK_MAX_THREADS + 1), "1000" })
  {
    Words withThreads = { "-j", count };
    withThreads.insert(withThreads.end(), options.begin(), options.end());
    const Words arguments = CommandLine("3", withThreads);
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    const Words warning = { "-j " + count + " is more threads than the toolkit's limit; " + limit +
                            " threads are used" };
    EXPECT_EQ(Joined(ExpectListed(RunInScratch(arguments), kMissingTarget, warning)), Joined(expected));
  }

  std::vector<Case> refused;
  for (const std::string & count : Words{ "0", "-2", "abc", "3x", "", "1.5", "x4" })
  {
    refused.push_back(
      { CommandLine("2", { "-j", count }),
        Refuses("Invalid thread count " + count + " (-j): it must be a whole number of at least 1 (above " + limit +
                ", the toolkit's limit, " + limit + " threads are used)") });
  }
  CheckCases(refused);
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
