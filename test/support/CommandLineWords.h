#ifndef grenvo_CommandLineWords_h
#define grenvo_CommandLineWords_h

#include <algorithm>
#include <string>
#include <vector>

namespace grenvo_test
{

// A target that no run can read: command lines built with it stop at the read, after their listing.
inline const std::string kMissingTarget = "/nonexistent/t.nii";

// Eight atlas pairs: the least that a run needs is one, and with eight the default K = 7 is below their number.
inline std::vector<std::string>
EightAtlases()
{
  std::vector<std::string> atlases = { "-g" };
  std::vector<std::string> labels = { "-l" };
  for (int i = 1; i <= 8; ++i)
  {
    atlases.push_back("a" + std::to_string(i) + ".nii");
    labels.push_back("l" + std::to_string(i) + ".nii");
  }
  atlases.insert(atlases.end(), labels.begin(), labels.end());
  return atlases;
}

// The arguments for dimension `dim`, then `options` (and eight atlas pairs when they give no "-g"), then the missing
// target and the output name.
inline std::vector<std::string>
CommandLine(const std::string & dim, const std::vector<std::string> & options)
{
  std::vector<std::string> arguments{ dim };
  arguments.insert(arguments.end(), options.begin(), options.end());
  if (std::find(options.begin(), options.end(), "-g") == options.end())
  {
    const std::vector<std::string> atlases = EightAtlases();
    arguments.insert(arguments.end(), atlases.begin(), atlases.end());
  }
  arguments.insert(arguments.end(), { "-tg", kMissingTarget, "out.nii" });
  return arguments;
}

// The text split at newlines; a text that does not end in a newline gets a last line "<no newline>" appended, so
// that a missing final newline shows up as a mismatch.
inline std::vector<std::string>
Lines(const std::string & text)
{
  std::vector<std::string> lines;
  size_t                   begin = 0;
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

} // namespace grenvo_test

#endif
