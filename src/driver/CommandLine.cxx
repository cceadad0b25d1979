#include "CommandLine.h"

#include "FileNames.h"
#include "FuseImages.h"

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
  for (const char * line : lines)
  {
    std::cout << line << std::endl;
  }
  return -1;
}

long long
ReadLeadingInteger(const char * text)
{
  return std::strtoll(text, nullptr, 10);
}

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
    const size_t begin = spec.find_first_not_of('x', pos);
    if (begin == std::string::npos)
    {
      break;
    }
    const size_t end = spec.find('x', begin);
    values[nFields++] = ReadLeadingInteger(spec.substr(begin, end - begin).c_str());
    pos = end;
  }

  if (nFields != D && nFields != 1)
  {
    return false;
  }
  for (unsigned int d = 0; d < nFields; ++d)
  {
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
    const auto x = static_cast<int>(r.GetIndex(d));
    const auto s = static_cast<int>(r.GetSize(d));
    if (idx[d] < x)
    {
      r.SetSize(d, static_cast<itk::SizeValueType>((x + s) - idx[d]));
      r.SetIndex(d, idx[d]);
    }
    else if (idx[d] >= x + s)
    {
      r.SetSize(d, static_cast<itk::SizeValueType>(idx[d] - x + 1));
    }
  }
}
namespace
{

bool
ParseThreadCount(const char * text, unsigned int & threads)
{
  if (*text == '\0')
  {
    return false;
  }
  errno = 0;
  char *     end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > static_cast<long>(ITK_MAX_THREADS))
  {
    return false;
  }
  threads = static_cast<unsigned int>(value);
  return true;
}

bool
EndsWithPNG(const std::string & name)
{
  if (name.size() < 5 || name[name.size() - 5] == '/')
  {
    return false;
  }
  std::string suffix = name.substr(name.size() - 4);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  return suffix == ".png";
}

// Options that take one value keep the last one given; saying so catches a
// mistyped command line. Counts the option words and keeps their last values.
class RepeatedOptions
{
public:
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

  bool
  Given(const char * option) const
  {
    for (const Entry & entry : m_Entries)
    {
      if (!strcmp(option, entry.option))
      {
        return entry.count > 0;
      }
    }
    return false;
  }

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
  std::vector<Entry> m_Entries = { { "-tg", 0, {} },
                                   { "-p", 0, {} },
                                   { "-rp", 0, {} },
                                   { "-rs", 0, {} },
                                   { "-m", 0, {} } };
};

template <unsigned int D>
bool
OnePixelPatch(const itk::Size<D> & radius)
{
  bool onePixel = true;
  for (unsigned int d = 0; d < D; ++d)
  {
    onePixel = onePixel && radius[d] == 0;
  }
  return onePixel;
}

} // namespace

namespace grenvo
{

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
  else if (param.fnAtlas.size() != param.fnLabel.size())
  {
    problem << "Unequal numbers of atlas and label images: " << param.fnAtlas.size() << " after -g, "
            << param.fnLabel.size() << " after -l";
  }
  else if (OnePixelPatch<D>(param.r_patch))
  {
    problem << "Patch radius " << param.r_patch
            << " is too small: a patch needs at least one axis with radius 1 or more (-rp)";
  }
  else if (param.K < 0)
  {
    problem << "Invalid Isomap parameter K = " << param.K << " (-m): it must be at least 0";
  }
  else if (param.dims < 1)
  {
    problem << "Invalid Isomap parameter dims = " << param.dims << " (-m): it must be at least 1";
  }
  else if (!param.fnAtlas.empty() && static_cast<size_t>(param.dims) > param.fnAtlas.size() + 1)
  {
    problem << "Invalid Isomap parameter dims = " << param.dims
            << " (-m): it must not exceed the number of atlases plus 1 (" << param.fnAtlas.size() + 1 << ")";
  }
  return problem.str();
}

template std::string
ParameterProblem<2>(const LFParam<2> &);
template std::string
ParameterProblem<3>(const LFParam<3> &);

} // namespace grenvo

namespace
{

// Reads the value of an option that takes exactly the next word, whatever it
// begins with. Sets `known` to whether `word` is such an option; returns false
// after an error in the value, which it has reported on standard error.
template <unsigned int D>
bool
ReadOptionValue(const char * word, const char * value, LFParam<D> & param, bool & known)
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
    if (!parse_vector<D>(value, word[2] == 's' ? param.r_search : param.r_patch))
    {
      std::cerr << "Bad vector spec " << value << std::endl;
      return false;
    }
  }
  else if (!strcmp(word, "-m"))
  {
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
    if (!ParseThreadCount(value, param.threads))
    {
      std::cerr << "Invalid thread count " << value << " (-j): it must be an integer of at least 1" << std::endl;
      return false;
    }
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
    known = false;
  }
  return true;
}

// The option loop. Returns false after an option's error, which it has
// reported on standard error.
template <unsigned int D>
bool
ParseOptions(int argc, char * argv[], LFParam<D> & param, bool & isKGiven)
{
  param.fnOutput = argv[argc - 1];
  const int       argend = argc - 2;
  RepeatedOptions repeated;
  int             j = 2;
  for (; j < argend; ++j)
  {
    const char * word = argv[j];
    repeated.Note(word, argv[j + 1]);
    if (!strcmp(word, "-g") || !strcmp(word, "-l"))
    {
      std::vector<std::string> & list = word[1] == 'g' ? param.fnAtlas : param.fnLabel;
      while (argv[j + 1][0] != '-' && j < argend)
      {
        ++j;
        list.emplace_back(argv[j]);
      }
      continue;
    }
    bool known = false;
    if (!ReadOptionValue<D>(word, argv[j + 1], param, known))
    {
      return false;
    }
    if (!known)
    {
      std::cerr << "Unkown option " << word << std::endl;
      return false;
    }
    ++j;
  }
  repeated.Warn();
  // The last argument is always the output: an option word just before it
  // was never read.
  if (j == argend && argend >= 2 && argv[argend][0] == '-')
  {
    std::cerr << "Warning: option " << argv[argend] << " just before the output name '" << param.fnOutput
              << "' is ignored: the last argument is always the output image" << std::endl;
  }
  isKGiven = repeated.Given("-m");
  return true;
}

} // namespace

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
  bool isKGiven = false;
  if (!ParseOptions(argc, argv, param, isKGiven))
  {
    return false;
  }
  std::string problem = grenvo::ParameterProblem<D>(param);
  if (problem.empty() && param.fnTargetImage.empty())
  {
    problem = "no target image given (-tg)";
  }
  if (!problem.empty())
  {
    std::cerr << problem << std::endl;
    return false;
  }
  // Only a K the user chose: the default with few atlases is no mistake of theirs.
  if (isKGiven && !param.fnAtlas.empty() && static_cast<size_t>(param.K) >= param.fnAtlas.size())
  {
    std::cerr << "Warning: K = " << param.K << " is at least the number of atlases (" << param.fnAtlas.size()
              << "): the neighbour graph keeps every edge (-m)" << std::endl;
  }
  return true;
}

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
