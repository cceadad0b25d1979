/*
 * Turns the words of the command line into an LFParam and prints the help text. ParseCommandLine
 * first runs the option loop, which fills the parameters and keeps notes on what was typed; then
 * it reads the atlas lists, checks the parameters as a whole, and last warns about values it
 * accepted but adjusted or read loosely. That order matters: the counts checked must include the
 * atlases from the lists, and the notes describe the last value of an option, not an earlier one.
 * Errors and warnings go to standard error and the help to standard output; a false result means
 * the error has already been reported.
 */
#include "CommandLine.h"

#include "AtlasList.h"
#include "FileNames.h"
#include "FusionSettings.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace
{

// The help text's layout: the option part filled with blanks to 34 characters, so that descriptions begin in column 35;
// an option part too long for that has a line of its own.
void
PrintOptionLine(const std::string & option, const std::string & description)
{
  // An empty option gives a continuation line: 34 blanks, then the description under the one
  // above.
  std::string line = option.empty() ? std::string() : "  " + option;
  // The limit is 34 and not 35 so that at least one blank parts the option from its description.
  // The -mg line, for example, is 42 characters with its indent and gets a line of its own.
  if (line.size() >= 34)
  {
    std::cout << line << std::endl;
    line.clear();
  }
  // Pads a short option part; after the clear above it yields 34 blanks.
  line.resize(34, ' ');
  std::cout << line << description << std::endl;
}

// The options that add modalities, outputs and atlas choices.
void
PrintAddedOptions()
{
  PrintOptionLine("-mg target.nii atlas1.nii ... atlasN.nii",
                  "One more modality: its target image, then each atlas's image of it in the order of -g");
  PrintOptionLine("", "Repeatable, one modality per -mg. Default: the target and atlas images alone");
  PrintOptionLine("-mw weights", "Weight of each modality, the first included, e.g. 1x0.5 for two modalities");
  PrintOptionLine("", "Default: 1 for every modality");
  PrintOptionLine("-fi intensities",
                  "Save the fused intensities: the atlases' intensities voted with the labels' weights");
  PrintOptionLine("", "With -mg a printf pattern taking the modality's number (0: the target's), e.g. fused%d.nii.gz");
  PrintOptionLine("-aw filenamePattern",
                  "Save the weight each fused atlas received at every voxel, one image per atlas");
  PrintOptionLine("",
                  "The filename pattern takes the atlas's number from 0, in C printf format, e.g. weight%03d.nii.gz");
  PrintOptionLine("-sel N", "Fuse only the N atlases most like the target (normalised cross-correlation)");
  PrintOptionLine("", "Default: every atlas");
  PrintOptionLine("-al atlases.csv", "Atlas and label image names, one pair per line, after those of -g and -l");
  PrintOptionLine("", "Tab- or comma-separated, # comments; names relative to the list's folder");
}

// The options beyond the help's first lines, with their defaults.
void
PrintMoreOptions()
{
  // Asked at run time, so the help shows the same limit that ParseThreadCount applies.
  const std::string limit = std::to_string(ThreadLimit());
  PrintOptionLine("-j threads",
                  "Number of worker threads, a whole number of at least 1 (above " + limit + ": " + limit +
                    ", the toolkit's limit)");
  PrintOptionLine("", "Default: all cores, or ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS when it is set");
  PrintOptionLine("-x mask", "Fuse only the voxels where the mask image is non-zero");
  PrintOptionLine("", "Default: every voxel");
  std::string                      types;
  const std::vector<std::string> & names = LabelTypeNames();
  for (size_t n = 0; n < names.size(); ++n)
  {
    // Commas between the names and "or" before the last, as in "uchar, char, ..., float or
    // double".
    types += (n == 0 ? "" : n + 1 < names.size() ? ", " : " or ") + names[n];
  }
  PrintOptionLine("-type type", "Pixel type of the fused image: " + types);
  PrintOptionLine(
    "", "Default: float, or for a format that takes only some types the smallest integer type that holds every label");
  PrintOptionLine("-qc picture.png", "Save a PNG picture of the target with the fused labels, to check them by eye");
  PrintOptionLine("", "Default: none");
  PrintOptionLine("-lt table", "Label names and colours for the picture (ITK-SNAP, FreeSurfer or 3D Slicer table)");
  PrintOptionLine("", "Default: label numbers, each in a colour of its own");
  PrintOptionLine("-cm confidence",
                  "Save the confidence map: the winning label's share of the votes less the runner-up's");
  PrintOptionLine("", "Default: none");
  PrintOptionLine("--version", "Print the version (given alone)");
  PrintAddedOptions();
}

} // namespace

// Returns -1 in every case.
int
usage()
{
  static const char * const lines[] = {
    "Grenvo: ",
    "usage: ",
    " grenvo dim [options] output_image",
    "",
    "required options:",
    "  dim                             Image dimension (2 or 3)",
    "  -g atlas1.nii ...atlasN.nii ... ",
    "                                  Warped atlas images",
    "  -tg target.nii ",
    "                                  Target image(s)",
    "  -l label1.nii ... labelN.nii    Warped atlas segmentation",
    "  -m [parameters]                 Isomap parameters K, dims in brackets",
    "other options: ",
    "  -rp radius                      Patch radius for similarity measures, scalar or vector (AxBxC) ",
    "                                  Default: 2x2x2",
    "  -rs radius                      Local search radius.",
    "                                  Default: 3x3x3",
    // One line of the help text, split only to keep the source narrow.
    ("  -p filenamePattern              Save the posterior maps (probability that each voxel belongs to each label) "
     "as images."),
    "                                  The number of images saved equals the number of labels.",
    "                                  The filename pattern must be in C printf format, e.g. posterior%04d.nii.gz",
  };
  // These lines are laid out by hand to the same column 35 that PrintOptionLine produces; the rest
  // of the help goes through that function.
  for (const char * line : lines)
  {
    std::cout << line << std::endl;
  }
  PrintMoreOptions();
  return -1;
}

// Reads the number at the start of `text` and ignores what follows it, so "2mm" gives 2. Text that
// does not begin with a number gives 0, and a number too large for the type gives the type's
// nearest limit, which parse_vector's range check then refuses.
long long
ReadLeadingInteger(const char * text)
{
  return std::strtoll(text, nullptr, 10);
}

// Reads a radius such as "3x2x1", or a single number that stands for every axis: "2" becomes 2x2x2
// in 3D. In 3D two fields, "3x2", are refused. Reading stops after D fields, so further ones are
// not looked at. `s` is written only on success; after a false result it still holds what it held
// before.
template <unsigned int D>
bool
parse_vector(const char * text, itk::Size<D> & s)
{
  // Fields are the runs of characters between lower-case 'x's; empty fields
  // do not count, as with strtok.
  unsigned int      nFields = 0;
  long long         values[D] = {};
  const std::string spec(text);
  size_t            pos = 0;
  while (nFields < D)
  {
    // Skipping a whole run of 'x's is what makes empty fields vanish: "x3xx2" has the two fields 3
    // and 2.
    const size_t begin = spec.find_first_not_of('x', pos);
    if (begin == std::string::npos)
    {
      break;
    }
    // For the last field `end` is npos: substr then takes the rest of the text, and the next
    // search from npos finds nothing, which ends the loop.
    const size_t end = spec.find('x', begin);
    values[nFields++] = ReadLeadingInteger(spec.substr(begin, end - begin).c_str());
    pos = end;
  }

  // No field at all, as in "" or "xx", fails here too, since neither count matches 0.
  if (nFields != D && nFields != 1)
  {
    return false;
  }
  for (unsigned int d = 0; d < nFields; ++d)
  {
    // Checked before the conversion to itk::SizeValueType, which is unsigned: a negative radius
    // would otherwise turn into a huge one.
    if (values[d] < 0 || values[d] > INT_MAX)
    {
      return false;
    }
  }
  for (unsigned int d = 0; d < D; ++d)
  {
    s[d] = static_cast<itk::SizeValueType>(nFields == D ? values[d] : values[0]);
  }
  return true;
}

// Grows the box `r` just enough to contain `idx`. While `isinit` is false the old contents of `r`
// are ignored and the box becomes the single voxel `idx`; the caller starts with false and passes
// the same flag on each call. Index and size pass through int, so both must fit one.
template <unsigned int D>
void
ExpandRegion(itk::ImageRegion<D> & r, bool & isinit, const itk::Index<D> & idx)
{
  if (!isinit)
  {
    for (unsigned int d = 0; d < D; ++d)
    {
      r.SetIndex(d, idx[d]);
      r.SetSize(d, 1);
    }
    isinit = true;
    return;
  }
  for (unsigned int d = 0; d < D; ++d)
  {
    // Copies of the old start and length: the branches below overwrite the region while still
    // computing from them. The signed size also keeps the comparisons with negative indices
    // correct.
    const auto x = static_cast<int>(r.GetIndex(d));
    const auto s = static_cast<int>(r.GetSize(d));
    if (idx[d] < x)
    {
      // The far end x + s stays where it is while the start moves down. A box holding only 5 (x =
      // 5, s = 1) extended to 3 gets size 5 + 1 - 3 = 3 and covers 3 to 5.
      r.SetSize(d, static_cast<itk::SizeValueType>((x + s) - idx[d]));
      r.SetIndex(d, idx[d]);
    }
    else if (idx[d] >= x + s)
    {
      // The start stays and the box now ends at idx[d] inclusive: x = 3 extended to 8 gets size 8
      // - 3 + 1 = 6.
      r.SetSize(d, static_cast<itk::SizeValueType>(idx[d] - x + 1));
    }
  }
}
namespace
{

// Any whole number of at least 1; a count above the toolkit's limit becomes the limit (`limited` says so).
bool
ParseThreadCount(const char * text, unsigned int & threads, bool & limited)
{
  // strtoll sets errno on failure but does not clear it on success, so an old ERANGE would be
  // taken for an overflow of this value.
  errno = 0;
  char *          end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // A count too big even for long long is still a whole number above the limit, so it is accepted
  // and limited like any other large count.
  const bool      positiveOverflow = errno == ERANGE && value > 0;
  // Refuses text without digits, trailing characters such as in "4a", zero, and negative numbers,
  // including those that overflow downwards.
  if (end == text || *end != '\0' || (errno != 0 && !positiveOverflow) || value < 1)
  {
    return false;
  }
  const unsigned int limit = ThreadLimit();
  limited = positiveOverflow || value > static_cast<long long>(limit);
  threads = limited ? limit : static_cast<unsigned int>(value);
  return true;
}

// A whole number of at least 1, digits alone (-sel).
bool
ParseCount(const char * text, size_t & count)
{
  errno = 0;
  char *                   end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // The first character must be a digit because strtoull skips blanks and accepts a sign: "-1"
  // would wrap round to a very large count. The test also refuses empty text. The comparison with
  // SIZE_MAX matters where size_t is narrower than unsigned long long.
  if (!std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0 || value < 1 || value > SIZE_MAX)
  {
    return false;
  }
  count = static_cast<size_t>(value);
  return true;
}

// Numbers separated by 'x' (-mw), each written whole; their values are the settings' to check.
bool
ParseWeights(const std::string & text, std::vector<double> & weights)
{
  // Collected apart, so that `weights` stays unchanged when a later field turns out to be bad.
  std::vector<double> read;
  size_t              begin = 0;
  while (true)
  {
    // Unlike parse_vector, an empty field counts and is an error: "1x" and "1xx2" are refused,
    // while "1x0.5" gives 1 and 0.5.
    const size_t      end = text.find('x', begin);
    const std::string field = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    char *            stop = nullptr;
    read.push_back(std::strtod(field.c_str(), &stop));
    // An empty field needs its own test, since strtod would stop at its terminator and look
    // successful. Leading blanks do too, because strtod skips them.
    if (field.empty() || std::isspace(static_cast<unsigned char>(field[0])) || *stop != '\0')
    {
      return false;
    }
    if (end == std::string::npos)
    {
      weights = read;
      return true;
    }
    begin = end + 1;
  }
}

// Whether the option loop's "[%d,%d]" reads `text` as written: exactly [K,dims] or [K], whole numbers that fit an
// int, nothing after the bracket.
bool
IsPlainIsomapValue(const char * text)
{
  const int length = static_cast<int>(std::strlen(text));
  long long first = 0;
  long long second = 0;
  // %n is stored only if the scan gets past the closing bracket, and it does not count in the
  // result. For "[5,2" the scan returns 2 but `consumed` stays -1, which no length equals.
  int       consumed = -1;
  const int pair = sscanf(text, "[%lld,%lld]%n", &first, &second, &consumed);
  if (pair != 2 || consumed != length)
  {
    // Second try, for the form [K]: "[5]" stops the first scan at the missing comma with one
    // number read.
    consumed = -1;
    second = 0;
    if (sscanf(text, "[%lld]%n", &first, &consumed) != 1 || consumed != length)
    {
      return false;
    }
  }
  // The numbers are scanned as long long so that one too large for the option loop's %d can be
  // recognised here.
  auto fitsAnInt = [](long long value) { return value >= INT_MIN && value <= INT_MAX; };
  return fitsAnInt(first) && fitsAnInt(second);
}

// Whether `name` ends in .png in any mix of cases, with at least one character of file name before
// it: ".png" and "out/.png" are refused.
bool
EndsWithPNG(const std::string & name)
{
  if (name.size() < 5 || name[name.size() - 5] == '/')
  {
    return false;
  }
  std::string suffix = name.substr(name.size() - 4);
  // The lambda takes unsigned char because tolower is undefined for negative char values, which
  // bytes outside ASCII can be.
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  return suffix == ".png";
}

// Options that take one value keep the last one given; saying so catches a
// mistyped command line. Counts the option words and keeps their last values.
class RepeatedOptions
{
public:
  // Takes any word of the option loop and ignores those without an entry, so the loop need not
  // choose which to pass. The value is recorded before it is checked.
  void
  Note(const char * word, const char * value)
  {
    for (Entry & entry : m_Entries)
    {
      if (!strcmp(word, entry.option))
      {
        ++entry.count;
        entry.last = value;
      }
    }
  }

  // Tells an option the user typed from a default; ParseCommandLine's warnings on -m depend on it.
  bool
  Given(const char * option) const
  {
    const Entry * entry = Find(option);
    return entry != nullptr && entry->count > 0;
  }

  // The last value of `option`; empty when it was not given.
  std::string
  Last(const char * option) const
  {
    const Entry * entry = Find(option);
    return entry != nullptr ? entry->last : std::string();
  }

  // To be called once the loop has ended, when the counts and last values are final.
  void
  Warn() const
  {
    for (const Entry & entry : m_Entries)
    {
      if (entry.count > 1)
      {
        std::cerr << "Warning: " << entry.option << " is given " << entry.count << " times; the last one, '"
                  << entry.last << "', is used" << std::endl;
      }
    }
  }

private:
  struct Entry
  {
    const char * option;
    int          count;
    std::string  last;
  };

  // Returns null for an option without an entry, which Given and Last turn into false and an empty
  // string.
  const Entry *
  Find(const char * option) const
  {
    for (const Entry & entry : m_Entries)
    {
      if (!strcmp(option, entry.option))
      {
        return &entry;
      }
    }
    return nullptr;
  }
  // Only options with an entry are counted. A new single-value option needs one here for its
  // repetition to be warned about.
  std::vector<Entry> m_Entries = { { "-tg", 0, {} }, { "-p", 0, {} },  { "-rp", 0, {} },
                                   { "-rs", 0, {} }, { "-m", 0, {} },  { "-mw", 0, {} },
                                   { "-fi", 0, {} }, { "-aw", 0, {} }, { "-sel", 0, {} } };
};

} // namespace

namespace
{

// What is wrong with the further modalities, the fused intensities' name and the atlas weights' pattern; empty when
// nothing is.
template <unsigned int D>
std::string
AddedOptionsProblem(const LFParam<D> & param)
{
  std::ostringstream problem;
  // Takes the result of a trial formatting with the number 100; only whether the pattern was
  // accepted matters here.
  std::string        formatted;
  for (const std::vector<std::string> & files : param.fnModalities)
  {
    // Has to come first: the code below reads files[0] and subtracts 1 from the size, which would
    // wrap round for an empty list.
    if (files.empty())
    {
      return "-mg without images: it needs the modality's target image, then each atlas's image of it";
    }
    // The first name is the modality's target, the others its atlases: with 3 atlases each -mg
    // needs 4 names.
    if (files.size() - 1 != param.fnAtlas.size())
    {
      return grenvo::ModalityAtlasCountProblem(files[0], files.size() - 1, param.fnAtlas.size());
    }
  }
  // A number in the -fi name is needed only with -mg, when there is one image per modality;
  // without it any name passes this check.
  if (!param.fnIntensities.empty() && !param.fnModalities.empty() &&
      !grenvo::FormatPosteriorName(param.fnIntensities, 100, formatted))
  {
    problem << "Invalid filename pattern " << param.fnIntensities
            << " (-fi): with -mg it must be in C printf format, taking the modality's number, e.g. fused%d.nii.gz";
  }
  else if (!param.fnAtlasWeights.empty() && !grenvo::FormatPosteriorName(param.fnAtlasWeights, 100, formatted))
  {
    problem << "Invalid filename pattern " << param.fnAtlasWeights
            << " (-aw): it must be in C printf format, taking the atlas's number, e.g. weight%03d.nii.gz";
  }
  return problem.str();
}

} // namespace

namespace grenvo
{

// Describes the first problem found in the parameters, or returns an empty string. File name
// patterns and the picture's name are checked here, the remaining settings by SettingsProblem.
template <unsigned int D>
std::string
ParameterProblem(const LFParam<D> & param)
{
  std::ostringstream problem;
  std::string        formatted;
  if (!param.fnPosterior.empty() && !FormatPosteriorName(param.fnPosterior, 100, formatted))
  {
    problem << "Invalid filename pattern " << param.fnPosterior;
  }
  else if (!param.fnQualityPicture.empty() && !EndsWithPNG(param.fnQualityPicture))
  {
    problem << "QC picture '" << param.fnQualityPicture << "' must be a PNG file name ending in .png (-qc)";
  }
  else
  {
    // May add nothing, which is why the next step looks at the text collected so far and not at
    // the branch taken.
    problem << AddedOptionsProblem<D>(param);
  }
  if (problem.str().empty())
  {
    // The 1 stands for the target and atlas images themselves, the first modality; each -mg adds
    // one.
    problem << SettingsProblem<D>(
      param.Settings(), param.fnAtlas.size(), param.fnLabel.size(), 1 + param.fnModalities.size());
  }
  return problem.str();
}

// The template's body is in this source, so other sources can link only the dimensions
// instantiated here, 2 and 3.
template std::string
ParameterProblem<2>(const LFParam<2> &);
template std::string
ParameterProblem<3>(const LFParam<3> &);

} // namespace grenvo

namespace
{

// What the option loop read that an accepted command line warns of.
struct OptionNotes
{
  // Set only when the option loop ends without an error, as is the -m value below.
  bool        isKGiven = false;
  std::string isomapValue;  // the last -m value
  std::string limitedCount; // the last -j value, when it was above the toolkit's limit
};

// The values of the options that add modality weights, outputs and atlas choices; as ReadOptionValue.
template <unsigned int D>
bool
ReadAddedOptionValue(const char * word, const char * value, LFParam<D> & param, bool & known)
{
  // Assumed true for the whole chain; only the final else, reached when no name matches, clears
  // it. A word that is not known returns true, so the caller must look at both results.
  known = true;
  if (!strcmp(word, "-mw"))
  {
    // The text is kept as typed beside the numbers parsed from it.
    param.modalityWeightsText = value;
    if (!ParseWeights(value, param.modalityWeights))
    {
      std::cerr << "Invalid modality weights " << value
                << " (-mw): give one number per modality, the first included, separated by x (e.g. 1x0.5)" << std::endl;
      return false;
    }
  }
  else if (!strcmp(word, "-fi") || !strcmp(word, "-aw"))
  {
    (word[1] == 'f' ? param.fnIntensities : param.fnAtlasWeights) = value;
  }
  else if (!strcmp(word, "-sel"))
  {
    if (!ParseCount(value, param.select))
    {
      std::cerr << "Invalid atlas selection " << value << " (-sel): it must be a whole number of at least 1"
                << std::endl;
      return false;
    }
  }
  else if (!strcmp(word, "-al"))
  {
    // Only the name is noted; the list is read after the loop, so its atlases follow those of -g
    // and -l wherever -al stands.
    param.fnAtlasLists.emplace_back(value);
  }
  else
  {
    known = false;
  }
  return true;
}

// Reads the value of an option that takes exactly the next word, whatever it
// begins with. Sets `known` to whether `word` is such an option; returns false
// after an error in the value, which it has reported on standard error.
template <unsigned int D>
bool
ReadOptionValue(const char * word, const char * value, LFParam<D> & param, OptionNotes & notes, bool & known)
{
  known = true;
  if (!strcmp(word, "-tg"))
  {
    param.fnTargetImage = value;
  }
  else if (!strcmp(word, "-p"))
  {
    param.fnPosterior = value;
  }
  else if (!strcmp(word, "-rs") || !strcmp(word, "-rp"))
  {
    // The third character tells the search radius from the patch radius; a value that fails leaves
    // the radius unchanged.
    if (!parse_vector<D>(value, word[2] == 's' ? param.r_search : param.r_patch))
    {
      std::cerr << "Bad vector spec " << value << std::endl;
      return false;
    }
  }
  else if (!strcmp(word, "-m"))
  {
    // Fields that do not match keep their earlier values: "[5]" sets K alone, and text without a
    // bracket sets neither. ParseCommandLine warns afterwards when the value was not written
    // plainly.
    sscanf(value, "[%d,%d]", &param.K, &param.dims);
  }
  else if (!strcmp(word, "-x"))
  {
    param.fnMask = value;
  }
  else if (!strcmp(word, "-qc"))
  {
    param.fnQualityPicture = value;
  }
  else if (!strcmp(word, "-lt") || !strcmp(word, "-cm"))
  {
    (word[1] == 'l' ? param.fnLabelTable : param.fnConfidence) = value;
  }
  else if (!strcmp(word, "-j"))
  {
    bool limited = false;
    if (!ParseThreadCount(value, param.threads, limited))
    {
      std::cerr << "Invalid thread count " << value << " (-j): it must be a whole number of at least 1 (above "
                << ThreadLimit() << ", the toolkit's limit, " << ThreadLimit() << " threads are used)" << std::endl;
      return false;
    }
    // Cleared by a later -j within the limit, so that the warning is about the count in use.
    notes.limitedCount = limited ? value : "";
  }
  else if (!strcmp(word, "-type"))
  {
    param.labelType = value;
    const std::vector<std::string> & names = LabelTypeNames();
    if (std::find(names.begin(), names.end(), param.labelType) == names.end())
    {
      std::cerr << "Unknown label type " << param.labelType << " (-type): it must be one of ";
      for (size_t n = 0; n < names.size(); ++n)
      {
        std::cerr << (n > 0 ? ", " : "") << names[n];
      }
      std::cerr << std::endl;
      return false;
    }
  }
  else
  {
    // The rest of the same chain: its `known` and its result become this function's.
    return ReadAddedOptionValue<D>(word, value, param, known);
  }
  return true;
}

// The option loop. Returns false after an option's error, which it has
// reported on standard error.
template <unsigned int D>
bool
ParseOptions(int argc, char * argv[], LFParam<D> & param, OptionNotes & notes)
{
  param.fnOutput = argv[argc - 1];
  // Index of the last word before the output name. The loop stops short of it, so argv[j + 1] is
  // never the output: in "grenvo 3 -g a.nii -l b.nii -tg t.nii out.nii" argc is 9, argend is 7,
  // and -tg at 6 takes t.nii at 7.
  const int       argend = argc - 2;
  RepeatedOptions repeated;
  int             j = 2;
  for (; j < argend; ++j)
  {
    const char * word = argv[j];
    // Words that the loop skips as values do not get here, so a value that looks like an option is
    // not counted as one.
    repeated.Note(word, argv[j + 1]);
    const bool isModality = !strcmp(word, "-mg");
    if (!strcmp(word, "-g") || !strcmp(word, "-l") || isModality)
    {
      if (isModality)
      {
        // Each -mg opens a list of its own, while repeated -g or -l words add to the one list they
        // have. An -mg with no names leaves an empty list, which AddedOptionsProblem reports.
        param.fnModalities.emplace_back();
      }
      std::vector<std::string> & list = isModality       ? param.fnModalities.back()
                                        : word[1] == 'g' ? param.fnAtlas
                                                         : param.fnLabel;
      // Takes names up to the next word that begins with '-'. The test on j lets the list include
      // argv[argend] but not the output after it; argv[j + 1] is still a valid word when j equals
      // argend.
      while (argv[j + 1][0] != '-' && j < argend)
      {
        ++j;
        list.emplace_back(argv[j]);
      }
      // j rests on the last name taken, or on the option itself if there was none, and the for
      // loop steps past it.
      continue;
    }
    bool known = false;
    if (!ReadOptionValue<D>(word, argv[j + 1], param, notes, known))
    {
      return false;
    }
    if (!known)
    {
      std::cerr << "Unkown option " << word << std::endl;
      return false;
    }
    // Steps over the value; the for loop then steps to the next word.
    ++j;
  }
  repeated.Warn();
  // The last argument is always the output: an option word just before it
  // was never read.
  if (j == argend && argend >= 2 && argv[argend][0] == '-')
  {
    // A value without an extension is that option's value, not an image name.
    if (!grenvo::HasExtension(param.fnOutput))
    {
      // With "grenvo 3 -j 4" the output name would be "4", which is really the value of -j.
      std::cerr << "Output image name missing: the last argument, '" << param.fnOutput << "', is the value of "
                << argv[argend] << " (the output image is always the last argument)" << std::endl;
      return false;
    }
    std::cerr << "Warning: option " << argv[argend] << " just before the output name '" << param.fnOutput
              << "' is ignored: the last argument is always the output image" << std::endl;
  }
  notes.isKGiven = repeated.Given("-m");
  notes.isomapValue = repeated.Last("-m");
  return true;
}

} // namespace

// Sets the toolkit's process-wide maximum and returns what it then reports, so even printing the
// help has this effect. Repeated calls set the same value.
unsigned int
ThreadLimit()
{
  // The toolkit's threaders hold arrays of ITK_MAX_THREADS entries: that is as far as its global maximum goes.
  itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(ITK_MAX_THREADS);
  return itk::MultiThreaderBase::GetGlobalMaximumNumberOfThreads();
}

// The names -type accepts, in the order shown by the help and the error message. The list is built
// on the first call and lives until the program ends, so the reference may be kept.
const std::vector<std::string> &
LabelTypeNames()
{
  static const std::vector<std::string> names = {
    "uchar", "char", "ushort", "short", "uint", "int", "float", "double"
  };
  return names;
}

template <unsigned int D>
bool
ParseCommandLine(int argc, char * argv[], LFParam<D> & param)
{
  OptionNotes notes;
  if (!ParseOptions(argc, argv, param, notes))
  {
    return false;
  }
  for (const std::string & list : param.fnAtlasLists)
  {
    // Adds the list's pairs to the atlas and label names; a non-empty result is the error text.
    const std::string listProblem = grenvo::ReadAtlasList(list, param.fnAtlas, param.fnLabel);
    if (!listProblem.empty())
    {
      std::cerr << listProblem << std::endl;
      return false;
    }
  }
  // Needs the lists read: it compares the numbers of atlases, labels and modality images.
  std::string problem = grenvo::ParameterProblem<D>(param);
  // Reported only when the other checks found nothing, so that one error is printed at a time.
  if (problem.empty() && param.fnTargetImage.empty())
  {
    problem = "no target image given (-tg)";
  }
  if (!problem.empty())
  {
    std::cerr << problem << std::endl;
    return false;
  }
  if (!notes.limitedCount.empty())
  {
    std::cerr << "Warning: -j " << notes.limitedCount << " is more threads than the toolkit's limit; " << param.threads
              << " threads are used" << std::endl;
  }
  // Stored scripts may rely on how the loop reads other forms: they keep working, but not unnoticed.
  if (notes.isKGiven && !IsPlainIsomapValue(notes.isomapValue.c_str()))
  {
    // Shows the numbers in force, since part of the value may have been read: "[5,2.5]" gives K =
    // 5 and dims = 2.
    std::cerr << "Warning: -m value '" << notes.isomapValue
              << "' is not [K,dims] or [K] with whole numbers: K = " << param.K << " and dims = " << param.dims
              << " are used" << std::endl;
  }
  // Only a K the user chose: the default with few atlases is no mistake of theirs.
  const size_t fused = grenvo::FusedAtlasCount(param.Settings(), param.fnAtlas.size());
  // Compared with the atlases left after -sel, not with all those given: K = 5 with 8 atlases
  // passes quietly, but with -sel 4 it draws the warning.
  if (notes.isKGiven && static_cast<size_t>(param.K) >= fused)
  {
    std::cerr << "Warning: K = " << param.K << " is at least the number of atlases"
              << (fused < param.fnAtlas.size() ? " kept (-sel)" : "") << " (" << fused
              << "): the neighbour graph keeps every edge (-m)" << std::endl;
  }
  return true;
}

// As for ParameterProblem above, these make the templates available to other sources for 2 and 3
// dimensions.
template bool
parse_vector<2>(const char *, itk::Size<2> &);
template bool
parse_vector<3>(const char *, itk::Size<3> &);
template void
ExpandRegion<2>(itk::ImageRegion<2> &, bool &, const itk::Index<2> &);
template void
ExpandRegion<3>(itk::ImageRegion<3> &, bool &, const itk::Index<3> &);
template bool
ParseCommandLine<2>(int, char *[], LFParam<2> &);
template bool
ParseCommandLine<3>(int, char *[], LFParam<3> &);
