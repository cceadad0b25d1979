// The option loop and the parameter checks, called in process: the record that ParseCommandLine fills and the one
// line it writes on standard error when it refuses a command line.

#include "CommandLine.h"
#include "FuseImages.h"

#include "itkThreadSupport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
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
  int                             K = 7;
  int                             dims = 2;
  std::vector<itk::SizeValueType> patch;  // empty: 2 on every axis
  std::vector<itk::SizeValueType> search; // empty: 3 on every axis
  unsigned int                    threads = 0;
  std::string                     mask;
  std::string                     picture;
};

template <unsigned int D>
std::vector<itk::SizeValueType>
Components(const itk::Size<D> & size)
{
  return std::vector<itk::SizeValueType>(size.begin(), size.end());
}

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

struct Parsed
{
  bool        accepted = false;
  Record      record;
  std::string errorText;
};

// Runs ParseCommandLine<D> on "grenvo" followed by `words`, with standard error captured.
template <unsigned int D>
Parsed
Parse(const Words & words)
{
  std::vector<std::string> storage = { "grenvo" };
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (std::string & word : storage)
  {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  std::ostringstream errors;
  std::streambuf *   saved = std::cerr.rdbuf(errors.rdbuf());
  LFParam<D>         param;
  Parsed             parsed;
  parsed.accepted = ParseCommandLine<D>(static_cast<int>(storage.size()), argv.data(), param);
  std::cerr.rdbuf(saved);
  parsed.record = RecordOf<D>(param);
  parsed.errorText = errors.str();
  return parsed;
}

struct ParseCase
{
  const char * name;
  Words        words;      // argv[1], argv[2], ...: the dimension first, the output name last
  std::string  refusal;    // the one line on standard error, without its newline; empty: accepted
  Record       expected;   // the record of an accepted command line
  std::string  warnings{}; // what an accepted command line writes on standard error
};

std::string
Limit()
{
  return std::to_string(ITK_MAX_THREADS);
}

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
  Record r;
  r.target = "t.nii";
  r.output = "out.nii";
  r.atlases = { "a.nii" };
  r.labels = { "l.nii" };
  change(r);
  return r;
}

Record
Plain()
{
  return Plain([](Record &) {});
}

const std::vector<ParseCase> &
Cases()
{
  static const std::vector<ParseCase> cases = {
    { "defaults", Around("3", {}), "", Plain() },
    { "defaults in 2-D", Around("2", {}), "", Plain() },
    { "scalar radii",
      Around("3", { "-rp", "1", "-rs", "4" }),
      "",
      Plain(
        [](Record & r)
        {
          r.patch = { 1, 1, 1 };
          r.search = { 4, 4, 4 };
        }) },
    { "vector radii",
      Around("3", { "-rp", "1x2x3", "-rs", "x0xx5x6x" }),
      "",
      Plain(
        [](Record & r)
        {
          r.patch = { 1, 2, 3 };
          r.search = { 0, 5, 6 };
        }) },
    { "a 2-D run reads the first two fields",
      Around("2", { "-rp", "1x2x3" }),
      "",
      Plain(
        [](Record & r) {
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

TEST(CommandLineParse, RecordAndMessageOfEachCommandLine)
{
  for (const ParseCase & c : Cases())
  {
    SCOPED_TRACE(c.name);
    const unsigned int dim = c.words.front() == "2" ? 2 : 3;
    const Parsed       parsed = dim == 2 ? Parse<2>(c.words) : Parse<3>(c.words);
    if (c.refusal.empty())
    {
      EXPECT_TRUE(parsed.accepted) << parsed.errorText;
      EXPECT_EQ(parsed.errorText, c.warnings);
      EXPECT_EQ(Describe(parsed.record), Describe(Completed(c.expected, dim)));
    }
    else
    {
      EXPECT_FALSE(parsed.accepted) << Describe(parsed.record);
      EXPECT_EQ(parsed.errorText, c.refusal + "\n");
    }
  }
}

// The option loop reads -m as before; every value that it does not read as written gets a warning naming the value
// and the K and dims used. Eight atlases, so that no K here reaches their number.
TEST(CommandLineParse, IsomapValuesNotReadAsWrittenAreNamed)
{
  struct IsomapCase
  {
    std::string value;
    int         K;
    int         dims;
    bool        readAsWritten;
  };
  const std::vector<IsomapCase> cases = {
    { "[5,3]", 5, 3, true },    { "[5]", 5, 2, true },     { "[7]", 7, 2, true },      { "[0,1]", 0, 1, true },
    { "[+5,03]", 5, 3, true },  { "[ 5, 3]", 5, 3, true }, { "5", 7, 2, false },       { "5,2", 7, 2, false },
    { "(5,2)", 7, 2, false },   { "[a,b]", 7, 2, false },  { "[3.5,2]", 3, 2, false }, { "[4,2.5]", 4, 2, false },
    { "[3,2,1]", 3, 2, false }, { "[5 ,3]", 5, 2, false }, { "[5,3", 5, 3, false },    { "[5,3]x", 5, 3, false },
    { "[5,3] ", 5, 3, false },  { "[]", 7, 2, false },     { "", 7, 2, false },        { "[5,]", 5, 2, false },
  };
  Words atlases = { "-g" };
  Words labels = { "-l" };
  for (int i = 0; i < 8; ++i)
  {
    atlases.push_back("a" + std::to_string(i) + ".nii");
    labels.push_back("l" + std::to_string(i) + ".nii");
  }
  for (const IsomapCase & c : cases)
  {
    SCOPED_TRACE("-m '" + c.value + "'");
    Words words = { "2", "-tg", "t.nii" };
    words.insert(words.end(), atlases.begin(), atlases.end());
    words.insert(words.end(), labels.begin(), labels.end());
    words.insert(words.end(), { "-m", c.value, "out.nii" });
    const Parsed parsed = Parse<2>(words);
    EXPECT_TRUE(parsed.accepted) << parsed.errorText;
    EXPECT_EQ(parsed.record.K, c.K);
    EXPECT_EQ(parsed.record.dims, c.dims);
    const std::string warning = "Warning: -m value '" + c.value +
                                "' is not [K,dims] or [K] with whole numbers: K = " + std::to_string(c.K) +
                                " and dims = " + std::to_string(c.dims) + " are used\n";
    EXPECT_EQ(parsed.errorText, c.readAsWritten ? "" : warning);
  }
}

// The parser prints what ParameterProblem finds, and ParameterProblem finds nothing in an accepted record.
TEST(CommandLineParse, ParameterProblemIsThePrintedCheck)
{
  for (const ParseCase & c : Cases())
  {
    SCOPED_TRACE(c.name);
    if (c.words.front() != "3")
    {
      continue;
    }
    const Parsed parsed = Parse<3>(c.words);
    LFParam<3>   param;
    param.fnAtlas = parsed.record.atlases;
    param.fnLabel = parsed.record.labels;
    param.fnPosterior = parsed.record.posterior;
    param.fnQualityPicture = parsed.record.picture;
    param.K = parsed.record.K;
    param.dims = parsed.record.dims;
    for (unsigned int d = 0; d < 3; ++d)
    {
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

TEST(CommandLineParse, ParameterProblemOfARecordMadeInCode)
{
  LFParam<2> param;
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "no atlas images given (-g)");
  param.fnAtlas = { "a", "b", "c" };
  param.fnLabel = { "l", "m", "n" };
  param.dims = 4;
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "");
  param.dims = 5;
  EXPECT_EQ(grenvo::ParameterProblem<2>(param),
            "Invalid Isomap parameter dims = 5 (-m): it must not exceed the number of atlases plus 1 (4)");
  param.fnLabel.pop_back();
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "Unequal numbers of atlas and label images: 3 after -g, 2 after -l");
  param.fnPosterior = "%%";
  EXPECT_EQ(grenvo::ParameterProblem<2>(param), "Invalid filename pattern %%");
}

} // namespace
