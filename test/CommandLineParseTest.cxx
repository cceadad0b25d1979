// The option loop and the parameter checks, called in process: the record that ParseCommandLine fills and the one
// line it writes on standard error when it refuses a command line.

#include "CommandLine.h"
#include "FuseImages.h"
#include "CommandLineWords.h"
#include "RunProcess.h"
#include "ScratchDirectory.h"

#include "itkThreadSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

using Words = std::vector<std::string>;

// The fields of a parameter record, radii as plain lists, so that one table holds 2-D and 3-D cases.
struct Record
{
  Words                           atlases;
  Words                           labels;
  std::string                     target;
  std::string                     output;
  std::string                     posterior;
  // K = 7 and dims = 2 are what an accepted command line without -m must leave behind. Cases that
  // build on Plain() without touching these fields therefore test the defaults as well.
  int                             K = 7;
  int                             dims = 2;
  std::vector<itk::SizeValueType> patch;  // empty: 2 on every axis
  std::vector<itk::SizeValueType> search; // empty: 3 on every axis
  // 0 stands for "no -j given"; the parser itself refuses 0 as a value of -j, so the two cannot be
  // confused in an accepted record.
  unsigned int                    threads = 0;
  std::string                     mask;
  std::string                     picture;
};

// Copies the D components in axis order, so that radii of 2-D and 3-D parameters end up in the
// same field type of Record.
template <unsigned int D>
std::vector<itk::SizeValueType>
Components(const itk::Size<D> & size)
{
  return std::vector<itk::SizeValueType>(size.begin(), size.end());
}

// The initialisers are matched to Record's fields by position alone. Target, output, posterior,
// mask and picture are all strings, so a changed order on either side would still compile and
// would only show as failing or misleading comparisons.
template <unsigned int D>
Record
RecordOf(const LFParam<D> & param)
{
  return { param.fnAtlas,
           param.fnLabel,
           param.fnTargetImage,
           param.fnOutput,
           param.fnPosterior,
           param.K,
           param.dims,
           Components<D>(param.r_patch),
           Components<D>(param.r_search),
           param.threads,
           param.fnMask,
           param.fnQualityPicture };
}

// The expected record with the default radii spelt out for D axes.
Record
Completed(Record expected, unsigned int dim)
{
  // An empty list can mean "default" because a parsed radius has D components, never none. A case
  // that does set a radius must spell out all D values: { 1, 2 } for a 2-D run, { 1, 1, 1 } for a
  // scalar 1 in 3-D. Nothing is padded here.
  if (expected.patch.empty())
  {
    expected.patch.assign(dim, 2);
  }
  if (expected.search.empty())
  {
    expected.search.assign(dim, 3);
  }
  return expected;
}

// Turns a whole record into one line, so that a single string comparison covers every field and a
// failure prints both records in full. The quotes keep an empty name or a name with blanks
// visible. A field added to Record is compared only once it is written here too.
std::string
Describe(const Record & r)
{
  std::ostringstream text;
  auto               list = [&text](const char * name, const Words & words)
  {
    text << name << " {";
    for (const std::string & w : words)
    {
      text << " '" << w << "'";
    }
    text << " } ";
  };
  list("atlases", r.atlases);
  list("labels", r.labels);
  text << "target '" << r.target << "' output '" << r.output << "' posterior '" << r.posterior << "' K " << r.K
       << " dims " << r.dims << " patch";
  for (const auto v : r.patch)
  {
    text << ' ' << v;
  }
  text << " search";
  for (const auto v : r.search)
  {
    text << ' ' << v;
  }
  text << " threads " << r.threads << " mask '" << r.mask << "' picture '" << r.picture << "'";
  return text.str();
}

// The outcome of one call of the parser. The record is filled for a refused command line too, with
// what the parameters held when the parser returned; only accepted cases compare it with an
// expected record.
struct Parsed
{
  bool        accepted = false;
  Record      record;
  std::string errorText;
};

// Runs ParseCommandLine<D> on "grenvo" followed by `words` into `param`; whether it accepted them, and what it wrote
// on standard error.
template <unsigned int D>
std::pair<bool, std::string>
RunParser(const Words & words, LFParam<D> & param)
{
  // Owns the writable characters that argv points into. All words must be in place before the
  // first pointer is taken: a later insertion could reallocate the vector and leave the pointers
  // dangling. It must also outlive the call of the parser.
  std::vector<std::string> storage = { "grenvo" };
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (std::string & word : storage)
  {
    argv.push_back(word.data());
  }
  // Ends the array with a null pointer, as the argv of main does. It is not counted: the argument
  // count passed on is storage.size(), the program name included. For { "2", "out.nii" } that is
  // 3, with the null at index 3.
  argv.push_back(nullptr);

  std::ostringstream errors;
  // From here until the buffer is put back, everything written to std::cerr in this process lands
  // in errors. The old buffer must be restored before errors goes out of scope, or std::cerr would
  // keep a pointer to a destroyed buffer.
  std::streambuf *   saved = std::cerr.rdbuf(errors.rdbuf());
  const bool         accepted = ParseCommandLine<D>(static_cast<int>(storage.size()), argv.data(), param);
  std::cerr.rdbuf(saved);
  return { accepted, errors.str() };
}

// Runs ParseCommandLine<D> on "grenvo" followed by `words`, with standard error captured.
template <unsigned int D>
Parsed
Parse(const Words & words)
{
  // A fresh parameter object for each call, so that nothing set by one case can leak into the next
  // and untouched fields show the defaults of LFParam.
  LFParam<D> param;
  Parsed     parsed;
  std::tie(parsed.accepted, parsed.errorText) = RunParser<D>(words, param);
  // Must come after RunParser, which fills param. It is done whatever the parser returned, because
  // ParameterProblemIsThePrintedCheck rebuilds parameters from the records of refused command
  // lines too.
  parsed.record = RecordOf<D>(param);
  return parsed;
}

// One row of the table in Cases(). An empty refusal selects the accepted branch, where expected
// and warnings are compared; with a refusal set, those two are not looked at, which is why such
// rows leave expected as {}.
struct ParseCase
{
  const char * name;
  Words        words;      // argv[1], argv[2], ...: the dimension first, the output name last
  std::string  refusal;    // the one line on standard error, without its newline; empty: accepted
  Record       expected;   // the record of an accepted command line
  // Held as the full text, with "Warning: " and the newline of each line, unlike Case::warnings
  // further down, which leaves both to WarningText.
  std::string  warnings{}; // what an accepted command line writes on standard error
};

// Built from the toolkit's macro instead of a written number, so the expected messages follow
// whatever limit ITK was configured with.
std::string
Limit()
{
  return std::to_string(ITK_MAX_THREADS);
}

// The count is repeated exactly as typed, sign and suffix included, so "2x" and "-4" appear
// unchanged. An empty count leaves two blanks in a row before "(-j)", and the tests compare that
// too.
std::string
ThreadCountRefusal(const std::string & count)
{
  return "Invalid thread count " + count + " (-j): it must be a whole number of at least 1 (above " + Limit() +
         ", the toolkit's limit, " + Limit() + " threads are used)";
}

// The target, an output name and one atlas pair around `options`, as most cases need.
Words
Around(const std::string & dim, const Words & options)
{
  // With a single atlas pair, dims may be at most 1 + 1 = 2, and any K of 1 or more given with -m
  // draws the neighbour graph warning. The options follow the -l list, so an option that begins
  // with "-" ends that list, and the output name is kept last.
  Words words = { dim, "-tg", "t.nii", "-g", "a.nii", "-l", "l.nii" };
  words.insert(words.end(), options.begin(), options.end());
  words.push_back("out.nii");
  return words;
}

// The record of Around with `change` applied.
template <typename Change>
Record
Plain(Change change)
{
  // The starting values mirror the words that Around writes; the two must be changed together. The
  // change is applied last, so that it can replace any of them, the atlas lists included.
  Record r;
  r.target = "t.nii";
  r.output = "out.nii";
  r.atlases = { "a.nii" };
  r.labels = { "l.nii" };
  change(r);
  return r;
}

// The unchanged record, for command lines whose options must leave no trace in it. The callable
// does nothing but satisfy the template.
Record
Plain()
{
  return Plain([](Record &) {});
}

const std::vector<ParseCase> &
Cases()
{
  // Built on the first call and then shared by the two tests that walk the table. Each row is
  // checked for the complete text on standard error, so an absence counts as well: the row with
  // "-j 1000" followed by "-j 3" expects neither a limit warning for the first value nor one about
  // the repetition.
  static const std::vector<ParseCase> cases = {
    { "defaults", Around("3", {}), "", Plain() },
    { "defaults in 2-D", Around("2", {}), "", Plain() },
    { "scalar radii",
      Around("3", { "-rp", "1", "-rs", "4" }),
      "",
      Plain(
        [](Record & r)
        {
          // A single number is spread over all axes, so "1" becomes 1, 1, 1 and "4" becomes 4, 4,
          // 4.
          r.patch = { 1, 1, 1 };
          r.search = { 4, 4, 4 };
        }) },
    { "vector radii",
      Around("3", { "-rp", "1x2x3", "-rs", "x0xx5x6x" }),
      "",
      Plain(
        [](Record & r)
        {
          // Empty fields around the separators are dropped: "x0xx5x6x" leaves 0, 5 and 6. A 0 on
          // one axis of the search radius is accepted.
          r.patch = { 1, 2, 3 };
          r.search = { 0, 5, 6 };
        }) },
    { "a 2-D run reads the first two fields",
      Around("2", { "-rp", "1x2x3" }),
      "",
      Plain(
        [](Record & r) {
          // The third field is surplus in 2-D and is ignored, whereas too few fields, as in the
          // next row, are refused.
          r.patch = { 1, 2 };
        }) },
    { "a radius of two fields in 3-D", Around("3", { "-rs", "1x2" }), "Bad vector spec 1x2", {} },
    { "a negative radius", Around("2", { "-rp", "-1" }), "Bad vector spec -1", {} },
    { "a patch of one voxel",
      Around("2", { "-rp", "0" }),
      "Patch radius [0, 0] is too small: a patch needs at least one axis with radius 1 or more (-rp)",
      {} },
    { "-m with K and dims",
      Around("3", { "-m", "[5,1]" }),
      "",
      Plain(
        [](Record & r)
        {
          // dims = 1 is within the limit of 2 for one atlas, so the line is accepted. K = 5 is not
          // below the one atlas, which draws a warning but no refusal, and K is stored as given,
          // not reduced.
          r.K = 5;
          r.dims = 1;
        }),
      "Warning: K = 5 is at least the number of atlases (1): the neighbour graph keeps every edge (-m)\n" },
    { "-m with K only",
      Around("3", { "-m", "[4]" }),
      "",
      Plain([](Record & r) { r.K = 4; }),
      "Warning: K = 4 is at least the number of atlases (1): the neighbour graph keeps every edge (-m)\n" },
    { "-m that reads nothing",
      Around("3", { "-m", "4,1" }),
      "",
      Plain(),
      "Warning: -m value '4,1' is not [K,dims] or [K] with whole numbers: K = 7 and dims = 2 are used\n"
      "Warning: K = 7 is at least the number of atlases (1): the neighbour graph keeps every edge (-m)\n" },
    { "-m with K below the number of atlases",
      { "3", "-tg", "t.nii", "-g", "a.nii", "b.nii", "-l", "l.nii", "m.nii", "-m", "[1,2]", "out.nii" },
      "",
      Plain(
        [](Record & r)
        {
          // K = 1 is below the two atlases, so no warning is expected: the counterpart of the rows
          // above, which all have K at or over the number of atlases.
          r.K = 1;
          r.atlases = { "a.nii", "b.nii" };
          r.labels = { "l.nii", "m.nii" };
        }) },
    { "a later -m keeps an earlier dims",
      Around("2", { "-m", "[5,1]", "-m", "[3]" }),
      "",
      Plain(
        [](Record & r)
        {
          // "[3]" sets K and does not touch dims, so the 1 from "[5,1]" survives instead of going
          // back to the default 2. The repetition warning comes before the one about K.
          r.K = 3;
          r.dims = 1;
        }),
      "Warning: -m is given 2 times; the last one, '[3]', is used\n"
      "Warning: K = 3 is at least the number of atlases (1): the neighbour graph keeps every edge (-m)\n" },
    { "a negative K",
      Around("2", { "-m", "[-1,2]" }),
      "Invalid Isomap parameter K = -1 (-m): it must be at least 0",
      {} },
    { "dims of 0",
      Around("2", { "-m", "[3,0]" }),
      "Invalid Isomap parameter dims = 0 (-m): it must be at least 1",
      {} },
    { "dims above the atlases plus 1",
      Around("2", { "-m", "[3,3]" }),
      "Invalid Isomap parameter dims = 3 (-m): it must not exceed the number of atlases plus 1 (2)",
      {} },
    { "-j", Around("3", { "-j", "4" }), "", Plain([](Record & r) { r.threads = 4; }) },
    { "-j at the toolkit's limit",
      Around("3", { "-j", Limit() }),
      "",
      Plain([](Record & r) { r.threads = ITK_MAX_THREADS; }) },
    { "-j above the toolkit's limit",
      Around("3", { "-j", std::to_string(ITK_MAX_THREADS + 1) }),
      "",
      Plain([](Record & r) { r.threads = ITK_MAX_THREADS; }),
      "Warning: -j " + std::to_string(ITK_MAX_THREADS + 1) + " is more threads than the toolkit's limit; " + Limit() +
        " threads are used\n" },
    { "-j beyond any integer",
      Around("2", { "-j", "+99999999999999999999999" }),
      "",
      Plain([](Record & r) { r.threads = ITK_MAX_THREADS; }),
      "Warning: -j +99999999999999999999999 is more threads than the toolkit's limit; " + Limit() +
        " threads are used\n" },
    { "a later -j within the limit",
      Around("3", { "-j", "1000", "-j", "3" }),
      "",
      Plain([](Record & r) { r.threads = 3; }) },
    { "-j 0", Around("3", { "-j", "0" }), ThreadCountRefusal("0"), {} },
    { "-j negative", Around("3", { "-j", "-4" }), ThreadCountRefusal("-4"), {} },
    { "-j far below 0",
      Around("3", { "-j", "-99999999999999999999999" }),
      ThreadCountRefusal("-99999999999999999999999"),
      {} },
    { "-j with a suffix", Around("3", { "-j", "2x" }), ThreadCountRefusal("2x"), {} },
    { "-j with a fraction", Around("2", { "-j", "2.5" }), ThreadCountRefusal("2.5"), {} },
    { "-j empty", Around("2", { "-j", "" }), ThreadCountRefusal(""), {} },
    { "mask, picture and posterior pattern",
      Around("3", { "-x", "m.nii", "-qc", "check.PNG", "-p", "p%03d.nii.gz" }),
      "",
      Plain(
        [](Record & r)
        {
          // The capital letters matter: the check for a .png ending accepts "check.PNG", and the
          // name is stored as typed.
          r.mask = "m.nii";
          r.picture = "check.PNG";
          r.posterior = "p%03d.nii.gz";
        }) },
    { "a picture that is no PNG",
      Around("2", { "-qc", "check.jpg" }),
      "QC picture 'check.jpg' must be a PNG file name ending in .png (-qc)",
      {} },
    { "a pattern without a conversion", Around("2", { "-p", "p.nii" }), "Invalid filename pattern p.nii", {} },
    { "an unknown option", Around("3", { "-q", "1" }), "Unkown option -q", {} },
    { "unequal lists",
      { "3", "-tg", "t.nii", "-g", "a.nii", "b.nii", "-l", "l.nii", "out.nii" },
      "Unequal numbers of atlas and label images: 2 after -g, 1 after -l",
      {} },
    { "lists end at the next option",
      { "3", "-g", "a.nii", "b.nii", "-tg", "t.nii", "-l", "l.nii", "m.nii", "out.nii" },
      "",
      Plain(
        [](Record & r)
        {
          // Both lists have two members, and the first is ended by -tg, not by -l. If "-tg" or
          // "t.nii" were taken into the atlas list, the two counts would no longer agree.
          r.atlases = { "a.nii", "b.nii" };
          r.labels = { "l.nii", "m.nii" };
        }) },
    { "the output name is the last word",
      { "2", "-tg", "t.nii", "-g", "a.nii", "-l", "l.nii", "-j", "2", "fused.nii.gz" },
      "",
      Plain(
        [](Record & r)
        {
          r.output = "fused.nii.gz";
          r.threads = 2;
        }) },
    { "an option word just before the output is ignored",
      { "3", "-tg", "t.nii", "-g", "a.nii", "-l", "l.nii", "-q", "out.nii" },
      "",
      Plain(),
      "Warning: option -q just before the output name 'out.nii' is ignored: the last argument is always the output "
      "image\n" },
    { "a list takes the word before the output but never the output",
      { "2", "-tg", "t.nii", "-g", "a.nii", "-l", "l.nii", "out.nii" },
      "",
      Plain() },
    { "the first error of the option loop ends it", Around("2", { "-Q", "-rp", "x" }), "Unkown option -Q", {} },
    { "no target", { "2", "-g", "a.nii", "-l", "l.nii", "out.nii" }, "no target image given (-tg)", {} },
    { "no atlas", { "3", "-tg", "target.nii.gz", "out.nii.gz" }, "no atlas images given (-g)", {} },
    { "empty lists",
      { "2", "-tg", "t.nii", "-g", "-l", "-p", "p%d.nii", "out.nii" },
      "no atlas images given (-g)",
      {} },
  };
  return cases;
}

// Runs every row of Cases() through the parser of its dimension and compares all that comes out.
// The checks are EXPECT and not ASSERT, so one failing row does not hide those after it.
TEST(CommandLineParse, RecordAndMessageOfEachCommandLine)
{
  for (const ParseCase & c : Cases())
  {
    SCOPED_TRACE(c.name);
    // The rows of this table write the dimension as exactly "2" or "3", so a plain comparison is
    // enough; other spellings are covered by DimensionIsTheLeadingIntegerOfTheFirstArgument.
    const unsigned int dim = c.words.front() == "2" ? 2 : 3;
    const Parsed       parsed = dim == 2 ? Parse<2>(c.words) : Parse<3>(c.words);
    if (c.refusal.empty())
    {
      EXPECT_TRUE(parsed.accepted) << parsed.errorText;
      // Compared with the complete text, so an accepted line must write just its expected
      // warnings; for most rows that means nothing at all.
      EXPECT_EQ(parsed.errorText, c.warnings);
      // Completed fills in the default radii first, since the table leaves them empty and the
      // parsed record always has dim values.
      EXPECT_EQ(Describe(parsed.record), Describe(Completed(c.expected, dim)));
    }
    else
    {
      EXPECT_FALSE(parsed.accepted) << Describe(parsed.record);
      // The refusal must be the only text on standard error: one line and one newline, with no
      // warning before it.
      EXPECT_EQ(parsed.errorText, c.refusal + "\n");
    }
  }
}

// The option loop reads -m as before; every value that it does not read as written gets a warning naming the value
// and the K and dims used. Eight atlases, so that no K here reaches their number.
TEST(CommandLineParse, IsomapValuesNotReadAsWrittenAreNamed)
{
  // K and dims are the values in force after parsing, whether or not the text was read to its end.
  // A false readAsWritten only adds the warning; it does not mean that the defaults are kept.
  struct IsomapCase
  {
    std::string value;
    int         K;
    int         dims;
    bool        readAsWritten;
  };
  // Reading stops at the first character that does not fit, and what was read until then is kept.
  // "[3.5,2]" gives K = 3 and stops at the point, so dims is the default 2 and not the 2 in the
  // text; "[5 ,3]" shows this more clearly, with dims 2 instead of 3. "[5,3" sets both numbers and
  // is warned about only for its missing bracket. Blanks before a number are accepted, and so are
  // "+5" and "03".
  const std::vector<IsomapCase> cases = {
    { "[5,3]", 5, 3, true },    { "[5]", 5, 2, true },     { "[7]", 7, 2, true },      { "[0,1]", 0, 1, true },
    { "[+5,03]", 5, 3, true },  { "[ 5, 3]", 5, 3, true }, { "5", 7, 2, false },       { "5,2", 7, 2, false },
    { "(5,2)", 7, 2, false },   { "[a,b]", 7, 2, false },  { "[3.5,2]", 3, 2, false }, { "[4,2.5]", 4, 2, false },
    { "[3,2,1]", 3, 2, false }, { "[5 ,3]", 5, 2, false }, { "[5,3", 5, 3, false },    { "[5,3]x", 5, 3, false },
    { "[5,3] ", 5, 3, false },  { "[]", 7, 2, false },     { "", 7, 2, false },        { "[5,]", 5, 2, false },
  };
  // Each list begins with its own option word, so the two can be put into a command line as they
  // are.
  Words atlases = { "-g" };
  Words labels = { "-l" };
  for (int i = 0; i < 8; ++i)
  {
    atlases.push_back("a" + std::to_string(i) + ".nii");
    labels.push_back("l" + std::to_string(i) + ".nii");
  }
  for (const IsomapCase & c : cases)
  {
    // The quotes make the empty value and the one with a trailing blank recognisable in a failure
    // message.
    SCOPED_TRACE("-m '" + c.value + "'");
    Words words = { "2", "-tg", "t.nii" };
    words.insert(words.end(), atlases.begin(), atlases.end());
    words.insert(words.end(), labels.begin(), labels.end());
    // The -m option ends the label list, and the output name stays the last word, where the parser
    // takes it.
    words.insert(words.end(), { "-m", c.value, "out.nii" });
    const Parsed parsed = Parse<2>(words);
    EXPECT_TRUE(parsed.accepted) << parsed.errorText;
    EXPECT_EQ(parsed.record.K, c.K);
    EXPECT_EQ(parsed.record.dims, c.dims);
    // Built from the expected K and dims, not from the parsed ones, so a wrong number in the
    // message fails even if the record is right.
    const std::string warning = "Warning: -m value '" + c.value +
                                "' is not [K,dims] or [K] with whole numbers: K = " + std::to_string(c.K) +
                                " and dims = " + std::to_string(c.dims) + " are used\n";
    EXPECT_EQ(parsed.errorText, c.readAsWritten ? "" : warning);
  }
}

// The parser prints what ParameterProblem finds, and ParameterProblem finds nothing in an accepted record.
TEST(CommandLineParse, ParameterProblemIsThePrintedCheck)
{
  // Rebuilds parameters from what the parser stored and asks ParameterProblem about them. An
  // accepted record must give an empty answer, and a refusal made after the option loop must give
  // the same text that the parser printed.
  for (const ParseCase & c : Cases())
  {
    SCOPED_TRACE(c.name);
    // The body is written for LFParam<3> only, so rows of the other dimension are skipped.
    if (c.words.front() != "3")
    {
      continue;
    }
    const Parsed parsed = Parse<3>(c.words);
    LFParam<3>   param;
    // Only some fields are carried over. The target name is left out, which is possible because
    // ParameterProblem does not ask for it: the next test gets an empty answer from a record
    // without a target.
    param.fnAtlas = parsed.record.atlases;
    param.fnLabel = parsed.record.labels;
    param.fnPosterior = parsed.record.posterior;
    param.fnQualityPicture = parsed.record.picture;
    param.K = parsed.record.K;
    param.dims = parsed.record.dims;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // The parsed record has exactly three components per radius here, since RecordOf<3> made it
      // from an itk::Size<3>, so indices 0 to 2 exist even for a refused line.
      param.r_patch[d] = parsed.record.patch[d];
      param.r_search[d] = parsed.record.search[d];
    }
    const std::string problem = grenvo::ParameterProblem<3>(param);
    if (parsed.accepted)
    {
      EXPECT_EQ(problem, "");
    }
    else if (c.refusal.rfind("Bad vector spec", 0) != 0 && c.refusal.rfind("Unkown option", 0) != 0 &&
             c.refusal.rfind("Invalid thread count", 0) != 0)
    {
      // A refusal of the checks after the option loop: the loop filled the record, and the check gives its line.
      EXPECT_EQ(problem, c.refusal);
    }
  }
}

// Uses one record throughout and adds faults without repairing the earlier ones, so the later
// steps also show which check comes first.
TEST(CommandLineParse, ParameterProblemOfARecordMadeInCode)
{
  LFParam<2> param;
  // The default record has neither target nor atlases, and the answer names the atlases.
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "no atlas images given (-g)");
  param.fnAtlas = { "a", "b", "c" };
  param.fnLabel = { "l", "m", "n" };
  // Three atlases allow dims up to 3 + 1 = 4, so 4 passes here and 5, just below, is the first
  // value refused.
  param.dims = 4;
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "");
  param.dims = 5;
  EXPECT_EQ(grenvo::ParameterProblem<2>(param),
            "Invalid Isomap parameter dims = 5 (-m): it must not exceed the number of atlases plus 1 (4)");
  // dims is still 5 at this point, but the unequal lists are reported: the counts are checked
  // before dims.
  param.fnLabel.pop_back();
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "Unequal numbers of atlas and label images: 3 after -g, 2 after -l");
  // In printf terms "%%" is a literal percent sign, so the pattern holds no conversion for a
  // number. The lists are still unequal and dims still too large, which shows that the pattern is
  // checked before both.
  param.fnPosterior = "%%";
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "Invalid filename pattern %%");
}

// Whole command lines, the tables of cases that the executable once ran one process each for.

using grenvo_test::CommandLine;
using grenvo_test::EightAtlases;
using grenvo_test::kMissingTarget;
using grenvo_test::Lines;

// The warning lines a case expects, each ended by a newline, before its one error line.
std::string
WarningText(const Words & warnings)
{
  // The order of the list is the order expected on standard error. An empty list gives an empty
  // string, so the callers can put it in front of a message or compare with it directly.
  std::string text;
  for (const std::string & warning : warnings)
  {
    text += "Warning: " + warning + "\n";
  }
  return text;
}

// What a table case expects: the command line refused with a message, or accepted with given listing lines present,
// or accepted without any listing line that begins with a prefix.
struct Outcome
{
  // The kinds differ in how CheckCases uses the texts: Refused compares one message with the whole
  // of standard error, Shows looks for each text as a complete listing line, and Omits treats each
  // text as the beginning of a line that must not occur.
  enum class Kind
  {
    Refused,
    Shows,
    Omits
  };
  Kind  kind;
  // Refuses and Omits put exactly one text here, and CheckCases relies on it for a refusal by
  // taking the front element. Shows may hold several, which are searched for independently and in
  // no particular order.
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
// Takes a prefix because the value after it is not of interest: "Modality weights" rules out the
// line with any weights.
Outcome
Omits(const std::string & prefix)
{
  return { Outcome::Kind::Omits, { prefix } };
}

// K and dims are the values in force after the faulty text, so "[5x,3]" is passed with 5 and 2.
// The leading "Warning: " is left out, as WarningText adds it.
std::string
NotReadAsWritten(const std::string & value, int K, int dims)
{
  return "-m value '" + value + "' is not [K,dims] or [K] with whole numbers: K = " + std::to_string(K) +
         " and dims = " + std::to_string(dims) + " are used";
}

// The radius is given in the printed form and not as typed: "-rp abc" in 3-D is refused with "[0,
// 0, 0]".
std::string
PatchTooSmall(const std::string & radius)
{
  return "Patch radius " + radius + " is too small: a patch needs at least one axis with radius 1 or more (-rp)";
}

// The output name is fixed in the text, so it fits only command lines that end in out.nii.
std::string
IgnoredBeforeOutput(const std::string & option)
{
  return "option " + option +
         " just before the output name 'out.nii' is ignored: the last argument is always the output "
         "image";
}

// Like ParseCase, but for whole command lines judged by their listing and not by a record. The
// warnings apply to refused lines as well, where they must come before the message.
struct Case
{
  Words   arguments;
  Outcome outcome;
  Words   warnings{}; // lines on standard error before the outcome's, without their "Warning: "
};

// Puts a list into one string with each line ended by a newline. Comparing two lists in this form
// checks order, number and content at once, and a failure shows them line by line.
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

// What the option loop made of a whole command line: whether it was accepted, what it wrote on standard error, and
// the parameter listing of an accepted one (the lines the run prints after "PARAMETERS: ").
struct ListedParse
{
  bool        accepted = false;
  std::string errorText;
  Words       listing;
};

// Runs the parser for one dimension and keeps the listing in place of the record, so the tests
// below see the parameters as a user of the program would.
template <unsigned int D>
ListedParse
ParseAndList(const Words & words)
{
  LFParam<D>  param;
  ListedParse parsed;
  std::tie(parsed.accepted, parsed.errorText) = RunParser<D>(words, param);
  // Only an accepted line is printed; after a refusal the listing stays empty, and the checks that
  // look for lines in it fail as well.
  if (parsed.accepted)
  {
    std::ostringstream listing;
    param.Print(listing);
    parsed.listing = Lines(listing.str());
  }
  return parsed;
}

// The dimension is read from the first word as the executable reads it.
ListedParse
ParseWholeCommandLine(const Words & words)
{
  // Anything but 2 or 3 is a mistake in the calling test: the check below records a failure, and
  // the run then goes on as 3-D. Tests of refused dimensions must therefore not come through here.
  const long long dim = ReadLeadingInteger(words.front().c_str());
  EXPECT_TRUE(dim == 2 || dim == 3) << "dimension " << words.front();
  return dim == 2 ? ParseAndList<2>(words) : ParseAndList<3>(words);
}

// A refusal: the expected warnings, then the one message line, on standard error.
void
ExpectRefused(const ListedParse & parsed, const std::string & message, const Words & warnings = {})
{
  // On failure the listing is shown, since an unexpectedly accepted line has nothing useful on
  // standard error.
  EXPECT_FALSE(parsed.accepted) << Joined(parsed.listing);
  // An exact comparison: a missing or additional warning fails, and so does a second error line.
  EXPECT_EQ(parsed.errorText, WarningText(warnings) + message + "\n");
}

// An accepted command line: only the expected warnings on standard error. Returns the listing.
Words
ExpectListed(const ListedParse & parsed, const Words & warnings = {})
{
  EXPECT_TRUE(parsed.accepted) << parsed.errorText;
  // Without expected warnings this asks for an empty standard error, so every accepted case also
  // checks that nothing was complained about.
  EXPECT_EQ(parsed.errorText, WarningText(warnings));
  return parsed.listing;
}

// The common path of the table tests: parse the words, check acceptance and standard error against
// the outcome, then search the listing. A case never stops the loop, so one run reports all
// failing cases with their command lines.
void
CheckCases(const std::vector<Case> & cases)
{
  for (const Case & c : cases)
  {
    SCOPED_TRACE(grenvo_test::QuotedCommand(c.arguments));
    const ListedParse parsed = ParseWholeCommandLine(c.arguments);
    if (c.outcome.kind == Outcome::Kind::Refused)
    {
      ExpectRefused(parsed, c.outcome.texts.front(), c.warnings);
      // A refused line has no listing to search, and its only text has just been compared.
      continue;
    }
    const Words listing = ExpectListed(parsed, c.warnings);
    for (const std::string & text : c.outcome.texts)
    {
      size_t matches = 0;
      for (const std::string & line : listing)
      {
        // The comparison yields a bool that is added as 0 or 1. For Omits, rfind with position 0
        // can match only at the start of the line, so "Modality" does not count when it stands
        // further along.
        matches += c.outcome.kind == Outcome::Kind::Shows ? line == text : line.rfind(text, 0) == 0;
      }
      if (c.outcome.kind == Outcome::Kind::Shows)
      {
        // Exactly one match is required, so a line printed twice fails just like a missing one.
        EXPECT_EQ(matches, 1u) << "expected the line \"" << text << "\" once in the listing:\n" << Joined(listing);
      }
      else
      {
        EXPECT_EQ(matches, 0u) << "expected no line beginning \"" << text << "\" in the listing:\n" << Joined(listing);
      }
    }
  }
}

// Checks which words -type takes, by acceptance alone: the known line "Atlas images: 8" merely
// shows that the options after -type were still read as usual.
TEST(CommandLineWords, LabelTypeForms)
{
  std::vector<Case> cases;
  for (const std::string & type : Words{ "uchar", "char", "ushort", "short", "uint", "int", "float", "double" })
  {
    cases.push_back({ CommandLine("3", { "-type", type }), Shows({ "Atlas images: 8" }) });
  }
  // The names must match as a whole and in lower case: "Float" is refused although "float" is
  // accepted. The empty word is refused too, and leaves two blanks in a row in the message.
  for (const std::string & type : Words{ "long", "unsigned char", "", "Float", "int8" })
  {
    cases.push_back({ CommandLine("2", { "-type", type }),
                      Refuses("Unknown label type " + type +
                              " (-type): it must be one of uchar, char, ushort, short, uint, int, float, double") });
  }
  CheckCases(cases);
}

// Checks the number itself with ReadLeadingInteger and, for 2 and 3, that the same words then
// parse with the right number of axes.
TEST(CommandLineWords, DimensionIsTheLeadingIntegerOfTheFirstArgument)
{
  struct DimensionCase
  {
    std::string firstArgument;
    int         dimension; // 0: refused
  };
  // Leading blanks, a plus sign and zeros are accepted, and what follows the digits is ignored, so
  // "3d" is 3. Without digits at the start, as in "d3" or the empty word, the result must simply
  // be neither 2 nor 3.
  const std::vector<DimensionCase> cases = {
    { "2", 2 }, { "3", 3 }, { "03", 3 }, { "3d", 3 }, { "2abc", 2 }, { " 3", 3 }, { "+2", 2 },
    { "4", 0 }, { "x", 0 }, { "1", 0 },  { "-3", 0 }, { "", 0 },     { "d3", 0 }, { "0", 0 },
  };
  for (const DimensionCase & c : cases)
  {
    const Words arguments = CommandLine(c.firstArgument, {});
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    const long long dim = ReadLeadingInteger(c.firstArgument.c_str());
    if (c.dimension == 0)
    {
      // The executable refuses these before any option is read (its exit and message are tested on it).
      EXPECT_TRUE(dim != 2 && dim != 3) << dim;
      continue;
    }
    EXPECT_EQ(dim, c.dimension);
    const Words       listing = ExpectListed(ParseWholeCommandLine(arguments));
    // The listing does not state the dimension, but the default patch radius prints one number per
    // axis, which tells the two parsers apart.
    const std::string expected = c.dimension == 2 ? "Patch Radius: [2, 2]" : "Patch Radius: [2, 2, 2]";
    EXPECT_NE(std::find(listing.begin(), listing.end(), expected), listing.end()) << Joined(listing);
  }
}

// Compares the complete listing, unlike the tests through CheckCases, so an additional, missing or
// moved line fails. Lines for options that were not given must therefore be absent.
TEST(CommandLineWords, ListingHasItsLinesInOrder)
{
  struct ListingCase
  {
    Words arguments;
    Words listing;
    Words warnings{};
  };
  // The blank at the end of "Method:   Isomap " belongs to the expected line. In the second case
  // "[4]" replaces K only, so dims stays 1 from "[4,1]", and -rp 5 gives way to 1. The repetition
  // warnings are expected in a fixed order, not that of the command line: -m is repeated before -p
  // there, yet -p is named first. Repeating -g and -l draws no warning, since their lists grow
  // instead.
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
        "Patch Radius: [2, 2]" } },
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
        "Patch Radius: [2, 2]" } },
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
        "Posterior Filename Pattern: -%d.nii" } },
  };
  for (const ListingCase & c : cases)
  {
    SCOPED_TRACE(grenvo_test::QuotedCommand(c.arguments));
    // ExpectListed checks standard error first and then returns the listing for the comparison.
    EXPECT_EQ(Joined(ExpectListed(ParseWholeCommandLine(c.arguments), c.warnings)), Joined(c.listing));
  }
}

// Covers words where no option is expected: just before the output name, where an option word is
// ignored with a warning, and earlier, where an unknown word ends the run.
TEST(CommandLineWords, WordsOutsideOptionPositions)
{
  // "stray" before the output name is passed over silently, while "-rp" and "-bogus" at the same
  // place are warned about: beginning with "-" makes the difference, not being a known option. In
  // the third-last group "-a2.nii" was meant as a list member but ends the list and is then
  // refused as an option.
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
    // "--version" is an option only when given alone.
    { CommandLine("2", { "--version" }), Refuses("Unkown option --version") },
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

// Covers how the text of -rp and -rs becomes D numbers, with the printed radius as evidence, and
// how a refusal repeats the text as typed.
TEST(CommandLineWords, RadiusForms)
{
  // Fields are split at a small x, and empty ones are dropped. One remaining field is spread over
  // all axes, so "3x" gives 3 everywhere; otherwise at least D are needed, and "1x2" is refused in
  // 3-D. Each field counts up to its first non-digit: "1a2x3" gives 1 and 3. A capital X does not
  // separate, so "2X3" is the single field 2, and "0x1" is not hexadecimal but the fields 0 and 1.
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

// Covers the texts of -m together with the limits for K and dims, which depend on the number of
// atlases: eight from CommandLine by default, or two through withAtlases.
TEST(CommandLineWords, IsomapParameterForms)
{
  // Two pairs bring the limits within reach of small numbers: dims up to 3, and a warning from K =
  // 2 on.
  const Words twoAtlases = { "-g", "a1.nii", "a2.nii", "-l", "l1.nii", "l2.nii" };
  auto        withAtlases = [&](const Words & more)
  {
    // Works on a copy, so each case starts from the same two pairs. The option that follows ends
    // the label list.
    Words options = twoAtlases;
    options.insert(options.end(), more.begin(), more.end());
    return options;
  };
  // A value that is not read to its end is still accepted with what was read. "[5x,3]" stops at
  // the x, so K is 5 and dims keeps its default 2 rather than the 3 in the text. With eight
  // atlases "[7,9]" lies on both limits, 7 being below 8 and 9 equal to 8 + 1, and passes without
  // a warning.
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

// Covers which printf patterns -p takes. The accepted ones are only listed here, with the pattern
// unchanged; no file name is formed from them.
TEST(CommandLineWords, PosteriorPatternForms)
{
  // Longer than the 4096 characters by itself, so the pattern must be refused for its fixed text
  // even though its "%d" is valid.
  const std::string longName(5000, 'p');
  // A pattern needs exactly one conversion, d or i, and may give it flags, a width and a
  // precision. "100%%_%d%%.nii" passes, since each "%%" is only a percent sign, but in "p%%d.nii"
  // the d is plain text and no conversion is left. Length modifiers, "*" and "1$" are refused even
  // in front of a d, and so is a lone percent sign at the end. A width of 20 is accepted, one of
  // 5000 is not.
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

// Each of the last rows carries several faults at once and names the one that must be reported;
// from row to row the fault reported first is removed, so the next check comes to light.
TEST(CommandLineWords, WholeCommandLineChecksInOrder)
{
  // When the options bring a -g or -l of their own, the expected counts are theirs alone: "-g
  // a1.nii" gives 1 and 0, not 9 and 8. A list option directly followed by another option counts 0
  // members.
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

// The listing does not mention threads, so the test can show only that -j changes nothing else in
// it and that the right warnings or refusals appear.
TEST(CommandLineWords, ThreadCount)
{
  // One atlas with K = 0 and dims = 2 lies within both limits (0 is below 1, and 2 equals 1 + 1),
  // so no warning about -m mixes with those about -j.
  const Words options = { "-g", "a1.nii", "-l", "l1.nii", "-m", "[0,2]" };
  // The listing of the same options without -j, which all accepted counts below must reproduce.
  const Words expected = ExpectListed(ParseWholeCommandLine(CommandLine("3", options)));
  for (const std::string & count : Words{ "1", "4", "64" })
  {
    // -j goes in front of the other options, so those after it are also shown to be read normally.
    Words withThreads = { "-j", count };
    withThreads.insert(withThreads.end(), options.begin(), options.end());
    const Words arguments = CommandLine("3", withThreads);
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    EXPECT_EQ(Joined(ExpectListed(ParseWholeCommandLine(arguments))), Joined(expected));
  }

  // Counts beyond the toolkit's limit run with the limit, and say so.
  const std::string limit = std::to_string(ITK_MAX_THREADS);
  // The first count is the smallest one above the limit. Both are accepted, with a warning that
  // names the count as typed and the number used in its place.
  for (const std::string & count : Words{ std::to_string(ITK_MAX_THREADS + 1), "1000" })
  {
    Words withThreads = { "-j", count };
    withThreads.insert(withThreads.end(), options.begin(), options.end());
    const Words arguments = CommandLine("3", withThreads);
    SCOPED_TRACE(grenvo_test::QuotedCommand(arguments));
    // Braces with one string make a list of one warning, without its prefix, as ExpectListed
    // expects.
    const Words warning = { "-j " + count + " is more threads than the toolkit's limit; " + limit +
                            " threads are used" };
    EXPECT_EQ(Joined(ExpectListed(ParseWholeCommandLine(arguments), warning)), Joined(expected));
  }

  std::vector<Case> refused;
  for (const std::string & count : Words{ "0", "-2", "abc", "3x", "", "1.5", "x4" })
  {
    // Collected first and checked together below. Unlike a count that is too large, which is
    // reduced, a count below 1 or one that is not a whole number ends the run.
    refused.push_back(
      { CommandLine("2", { "-j", count }),
        Refuses("Invalid thread count " + count + " (-j): it must be a whole number of at least 1 (above " + limit +
                ", the toolkit's limit, " + limit + " threads are used)") });
  }
  CheckCases(refused);
}

} // namespace

namespace
{

// -mg with the target's image of one more modality, then one image per atlas of CommandLine's eight.
Words
ModalityOption(const std::string & name, size_t atlases = 8)
{
  // The target's image comes first and the atlas images are numbered from 1, so "t2" gives
  // t2-t.nii, then t2-a1.nii to t2-a8.nii. Another number of atlases makes the option wrong on
  // purpose, as the rows with 7 and 1 need.
  Words option = { "-mg", name + "-t.nii" };
  for (size_t i = 1; i <= atlases; ++i)
  {
    option.push_back(name + "-a" + std::to_string(i) + ".nii");
  }
  return option;
}

// Takes the first list by value and extends that copy, so t2 can be reused in many cases without
// growing.
Words
Concatenated(Words first, const Words & second)
{
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The value is repeated as typed, and the reason differs between a wrong number of weights, a
// weight out of range and a text that cannot be split into numbers.
std::string
WeightsRefusal(const std::string & value, const std::string & why)
{
  return "Invalid modality weights " + value + " (-mw): " + why;
}

// One text for all faults of -sel, whether the value is too small, not a number or too large to
// hold.
std::string
SelectionRefusal(const std::string & value)
{
  return "Invalid atlas selection " + value + " (-sel): it must be a whole number of at least 1";
}

} // namespace

// The options that add modalities, outputs and an atlas selection: each value in the listing, only when given, and
// each faulty value refused with one line that names the option and the value.
TEST(CommandLineWords, AddedOptions)
{
  const Words       t2 = ModalityOption("t2");
  const Words       flair = ModalityOption("flair");
  // The part that the messages for -fi and -aw have in common; each goes on with whose number the
  // pattern takes.
  const std::string patternNote = "it must be in C printf format, taking the ";
  // The modalities counted for -mw are the first one plus one per -mg, so "-mg t2" needs two
  // weights. "1xx2" is refused here, although a radius would drop the empty field. A plain name
  // for -fi is valid only without -mg. -sel 30 is accepted with eight atlases, but "+2" is not,
  // although -j takes a plus sign. With -sel 2 the limits follow the atlases kept: dims up to 2 +
  // 1 = 3, and K = 3 is warned about.
  CheckCases({
    { CommandLine("3", t2), Shows({ "Modality 1 target image: t2-t.nii", "0 : t2-a1.nii", "7 : t2-a8.nii" }) },
    { CommandLine("3", Concatenated(t2, flair)),
      Shows({ "Modality 1 target image: t2-t.nii", "Modality 2 target image: flair-t.nii" }) },
    { CommandLine("3", {}), Omits("Modality") },
    { CommandLine("3", ModalityOption("t2", 7)),
      Refuses("-mg t2-t.nii: 7 atlas images after the modality's target image, one per atlas needed (8)") },
    { CommandLine("3", ModalityOption("t2", 1)),
      Refuses("-mg t2-t.nii: 1 atlas image after the modality's target image, one per atlas needed (8)") },
    { CommandLine("3", { "-mg", "-x", "m.nii" }),
      Refuses("-mg without images: it needs the modality's target image, then each atlas's image of it") },
    { CommandLine("3", Concatenated(t2, { "-mw", "1x0.5" })), Shows({ "Modality weights: 1x0.5" }) },
    { CommandLine("3", {}), Omits("Modality weights") },
    { CommandLine("3", { "-mw", "1x2" }),
      Refuses(WeightsRefusal("1x2", "2 weights for 1 modality; give one per modality, the first included")) },
    { CommandLine("3", Concatenated(t2, { "-mw", "2" })),
      Refuses(WeightsRefusal("2", "1 weight for 2 modalities; give one per modality, the first included")) },
    { CommandLine("3", Concatenated(t2, { "-mw", "1x0" })),
      Refuses(WeightsRefusal("1x0", "every weight must be a finite number above 0")) },
    { CommandLine("3", Concatenated(t2, { "-mw", "1x-2" })),
      Refuses(WeightsRefusal("1x-2", "every weight must be a finite number above 0")) },
    { CommandLine("3", Concatenated(t2, { "-mw", "1xinf" })),
      Refuses(WeightsRefusal("1xinf", "every weight must be a finite number above 0")) },
    { CommandLine("3", Concatenated(t2, { "-mw", "1,2" })),
      Refuses(WeightsRefusal("1,2", "give one number per modality, the first included, separated by x (e.g. 1x0.5)")) },
    { CommandLine("3", Concatenated(t2, { "-mw", "1xx2" })),
      Refuses(
        WeightsRefusal("1xx2", "give one number per modality, the first included, separated by x (e.g. 1x0.5)")) },
    { CommandLine("3", { "-fi", "fused.nii" }), Shows({ "Fused intensities: fused.nii" }) },
    { CommandLine("3", Concatenated(t2, { "-fi", "fused%d.nii" })), Shows({ "Fused intensities: fused%d.nii" }) },
    { CommandLine("3", Concatenated(t2, { "-fi", "fused.nii" })),
      Refuses("Invalid filename pattern fused.nii (-fi): with -mg " + patternNote +
              "modality's number, e.g. fused%d.nii.gz") },
    { CommandLine("3", { "-fi", "a.nii", "-fi", "b.nii" }),
      Shows({ "Fused intensities: b.nii" }),
      { "-fi is given 2 times; the last one, 'b.nii', is used" } },
    { CommandLine("3", { "-aw", "w%03d.nii" }), Shows({ "Atlas Weight Filename Pattern: w%03d.nii" }) },
    { CommandLine("3", {}), Omits("Atlas Weight") },
    { CommandLine("3", { "-aw", "w.nii" }),
      Refuses("Invalid filename pattern w.nii (-aw): " + patternNote + "atlas's number, e.g. weight%03d.nii.gz") },
    { CommandLine("3", { "-aw", "w%s.nii" }),
      Refuses("Invalid filename pattern w%s.nii (-aw): " + patternNote + "atlas's number, e.g. weight%03d.nii.gz") },
    { CommandLine("3", { "-sel", "3" }), Shows({ "Atlas selection: keep the 3 most like the target" }) },
    { CommandLine("3", { "-sel", "30" }), Shows({ "Atlas selection: keep the 30 most like the target" }) },
    { CommandLine("3", {}), Omits("Atlas selection") },
    { CommandLine("3", { "-sel", "0" }), Refuses(SelectionRefusal("0")) },
    { CommandLine("3", { "-sel", "-2" }), Refuses(SelectionRefusal("-2")) },
    { CommandLine("3", { "-sel", "+2" }), Refuses(SelectionRefusal("+2")) },
    { CommandLine("3", { "-sel", "2x" }), Refuses(SelectionRefusal("2x")) },
    { CommandLine("3", { "-sel", "" }), Refuses(SelectionRefusal("")) },
    { CommandLine("3", { "-sel", "99999999999999999999999" }), Refuses(SelectionRefusal("99999999999999999999999")) },
    { CommandLine("3", { "-sel", "2", "-m", "[3,4]" }),
      Refuses(
        "Invalid Isomap parameter dims = 4 (-m): it must not exceed the number of atlases kept (-sel) plus 1 (3)") },
    { CommandLine("3", { "-sel", "2", "-m", "[3,3]" }),
      Shows({ "K = 3", "dims= 3" }),
      { "K = 3 is at least the number of atlases kept (-sel) (2): the neighbour graph keeps every edge (-m)" } },
  });
}

// An atlas list: its pairs after those of -g and -l, in file order, relative names taken from the list's folder;
// comments, blank lines, tabs, commas, blanks around names and line ends of either kind; a line without exactly two
// names refused with the file and the line's number.
TEST(CommandLineWords, AtlasListFile)
{
  grenvo_test::ScratchDirectory scratch;
  // A folder of its own for the lists, apart from the working directory, so that the expected
  // paths prove which of the two relative names are taken from.
  std::filesystem::create_directory(scratch.Path() / "library");
  const std::string folder = scratch / "library";
  auto              write = [&](const std::string & name, const std::string & text)
  {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the path is returned and parsed. Opening it this way also empties
    // an existing file.
    std::ofstream(folder + "/" + name) << text;
    return folder + "/" + name;
  };
  // The first comment contains a comma and would pass for a pair if it were not skipped. The third
  // line ends in a carriage return that must not become part of the label name, and the last line
  // has no newline at all yet must still be read.
  const std::string good = write("atlases.csv",
                                 "# atlas, labels\n"
                                 "\n"
                                 "a1.nii,l1.nii\r\n"
                                 "  sub/a2.nii\t\t sub/l2.nii  \n"
                                 "   # indented comment\n"
                                 "/abs/a3.nii , /abs/l3.nii");
  // The pair from -g and -l gets number 0, and those of the list follow as 1 to 3.
  const Words       words = { "3", "-tg", "t.nii", "-g", "a0.nii", "-l", "l0.nii", "-al", good, "out.nii" };
  const ListedParse parsed = ParseWholeCommandLine(words);
  // Relative names, "sub/a2.nii" included, get the list's folder in front, while names beginning
  // with "/" stay as written.
  EXPECT_EQ(Joined(ExpectListed(parsed)),
            Joined({ "Target image: t.nii",
                     "Output image: out.nii",
                     "Atlas images: 4",
                     "0 : a0.nii | l0.nii",
                     "1 : " + folder + "/a1.nii | " + folder + "/l1.nii",
                     "2 : " + folder + "/sub/a2.nii | " + folder + "/sub/l2.nii",
                     "3 : /abs/a3.nii | /abs/l3.nii",
                     "Method:   Isomap ",
                     "K = 7",
                     "dims= 2",
                     "Search Radius: [3, 3, 3]",
                     "Patch Radius: [2, 2, 2]",
                     "Atlas list: " + good }));
  // The line number is kept as text, because it is only pasted into the expected message.
  struct BadList
  {
    std::string text;
    std::string line;
  };
  // A blank does not separate names, so "a2.nii l2.nii" counts as one. In the second list the
  // faulty line is the third of the file: comments and blank lines are skipped but still counted.
  // In the last one, nothing follows the comma, which leaves the second name empty.
  const std::vector<BadList> badLists = {
    { "a1.nii,l1.nii\na2.nii l2.nii\n", "2" },
    { "# header\n\na1.nii,l1.nii,x.nii\n", "3" },
    { "a1.nii,\n", "1" },
  };
  for (const BadList & bad : badLists)
  {
    SCOPED_TRACE(bad.text);
    // The same file is rewritten for each text, so the command lines differ only in what the list
    // holds.
    const std::string list = write("bad.csv", bad.text);
    ExpectRefused(ParseWholeCommandLine({ "2", "-tg", "t.nii", "-al", list, "out.nii" }),
                  "Atlas list '" + list + "' line " + bad.line +
                    " does not hold exactly two names, an atlas image and its label image, separated by a tab or a "
                    "comma (-al)");
  }
  // The words after the colon are the system's usual text for a file that does not exist.
  ExpectRefused(ParseWholeCommandLine({ "2", "-tg", "t.nii", "-al", folder + "/none.csv", "out.nii" }),
                "Cannot read atlas list '" + folder + "/none.csv' (-al): No such file or directory");
  // A list of atlases alone counts with -g's for the pairs.
  ExpectRefused(ParseWholeCommandLine({ "2", "-tg", "t.nii", "-g", "a0.nii", "-al", good, "out.nii" }),
                "Unequal numbers of atlas and label images: 4 after -g and -al, 3 after -l and -al");
  // A folder exists and so gets a message of its own, different from that for a missing file.
  ExpectRefused(ParseWholeCommandLine({ "2", "-tg", "t.nii", "-al", folder, "out.nii" }),
                "Cannot read atlas list '" + folder + "' (-al): it is not a regular file");
}
