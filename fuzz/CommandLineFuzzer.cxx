// libFuzzer target over grenvo's command-line handling: the option loop with its checks, the radius reader and the
// posterior pattern test and formatting. No image is read.
//
// The input is a list of words separated by NUL bytes; they become argv[1], argv[2], ... of a run, after a program
// name, as main receives them. The first word selects the dimension as main does.

#include "ItkWithClang.h"

#include "CommandLine.h"
#include "ErrorStreams.h"
#include "FileNames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Swallows everything: the messages of refused command lines would otherwise slow the fuzzer down.
grenvo::detail::NowhereBuffer silence;

// A broken promise of the routines under test: stop with a crash that the fuzzer records.
void
Require(bool condition)
{
  if (!condition)
  {
    std::abort();
  }
}

template <unsigned int D>
void
CheckCommandLine(std::vector<char *> & argv)
{
  const int  argc = static_cast<int>(argv.size()) - 1;
  LFParam<D> param;
  if (ParseCommandLine<D>(argc, argv.data(), param))
  {
    Require(param.fnOutput == argv[argc - 1]);
    Require(param.fnAtlas.size() == param.fnLabel.size());
    Require(param.K >= 0 && param.dims >= 1);
    Require(param.fnPosterior.empty() || grenvo::IsValidPosteriorPattern(param.fnPosterior));
    Require(grenvo::ParameterProblem<D>(param).empty());
    for (const std::vector<std::string> & modality : param.fnModalities)
    {
      Require(modality.size() == param.fnAtlas.size() + 1);
    }
    Require(param.modalityWeights.empty() || param.modalityWeights.size() == param.fnModalities.size() + 1);
    std::ostringstream listing;
    param.Print(listing);
  }
}

template <unsigned int D>
void
CheckRadius(const std::string & word)
{
  itk::Size<D> radius;
  radius.Fill(7);
  if (parse_vector<D>(word.c_str(), radius))
  {
    for (unsigned int d = 0; d < D; ++d)
    {
      Require(radius[d] <= static_cast<itk::SizeValueType>(INT_MAX));
    }
  }
}

void
CheckPattern(const std::string & word, int value)
{
  const bool  valid = grenvo::IsValidPosteriorPattern(word);
  std::string name;
  if (grenvo::FormatPosteriorName(word, value, name))
  {
    Require(valid);
    Require(name.size() < grenvo::MaxFileNameLength && name != word);
  }
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  std::cout.rdbuf(&silence);
  std::cerr.rdbuf(&silence);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  std::vector<std::string> words{ "grenvo" };
  std::string              word;
  for (size_t i = 0; i < size; ++i)
  {
    if (data[i] == 0)
    {
      words.push_back(word);
      word.clear();
    }
    else
    {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);

  // Every word through the radius reader and the pattern routines, with a label value taken from the input.
  const int value = size >= 4 ? static_cast<int>(uint32_t{ data[0] } | uint32_t{ data[1] } << 8 |
                                                 uint32_t{ data[2] } << 16 | uint32_t{ data[3] } << 24)
                              : 100;
  for (size_t i = 1; i < words.size(); ++i)
  {
    CheckRadius<2>(words[i]);
    CheckRadius<3>(words[i]);
    CheckPattern(words[i], value);
  }

  // As main: fewer than three arguments after the program name give the help text, and only 2 and 3 are dimensions.
  if (words.size() < 4)
  {
    return 0;
  }
  std::vector<char *> argv;
  for (std::string & w : words)
  {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  const long long dim = ReadLeadingInteger(argv[1]);
  if (dim == 2)
  {
    CheckCommandLine<2>(argv);
  }
  else if (dim == 3)
  {
    CheckCommandLine<3>(argv);
  }
  return 0;
}
