/*
 * Turns a text file of atlas and label names into two parallel lists of paths. Each line is
 * trimmed, skipped when it is blank or a remark, split into names and, when there are exactly two,
 * resolved against the list's own folder. The pairs gather in a local list and reach the caller's
 * vectors only after the whole file was read, so a failure leaves both vectors as they were.
 */
#include "AtlasList.h"

#include "FileNames.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace grenvo
{
namespace
{

std::string
Trimmed(const std::string & text)
{
  const char * const blanks = " \t\r\n\v\f";
  const size_t       begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos)
  {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The line's names, split at tabs and commas; a run of tabs (columns lined up) is one separator.
std::vector<std::string>
NamesOf(const std::string & line)
{
  std::vector<std::string> names;
  size_t                   begin = 0;
  // "a<tab><tab>b" gives a and b, because the empty piece between the tabs is dropped. "a,,b"
  // gives three names with an empty one in the middle, which ReadAtlasList refuses.
  while (true)
  {
    const size_t      end = line.find_first_of("\t,", begin);
    const std::string name = Trimmed(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    const bool        betweenTabs =
      name.empty() && begin > 0 && line[begin - 1] == '\t' && end != std::string::npos && line[end] == '\t';
    if (!betweenTabs)
    {
      names.push_back(name);
    }
    if (end == std::string::npos)
    {
      return names;
    }
    begin = end + 1;
  }
}

std::string
RelativeTo(const std::string & folder, const std::string & name)
{
  // A folder "/" gets no second slash: "/" and "a.nii" give "/a.nii", "/data" and "a.nii" give
  // "/data/a.nii".
  return name[0] == '/' || folder == "." ? name : (folder == "/" ? "/" : folder + "/") + name;
}

} // namespace

std::string
ReadAtlasList(const std::string & filename, std::vector<std::string> & atlases, std::vector<std::string> & labels)
{
  std::ifstream file(filename);
  if (!file)
  {
    return "Cannot read atlas list '" + filename + "' (-al): " + std::strerror(errno);
  }
  const std::string        folder = DirectoryOf(filename);
  std::vector<std::string> listed;
  std::string              line;
  for (size_t number = 1; std::getline(file, line); ++number)
  {
    const std::string content = Trimmed(line);
    if (content.empty() || content[0] == '#')
    {
      continue;
    }
    const std::vector<std::string> names = NamesOf(content);
    if (names.size() != 2 || names[0].empty() || names[1].empty())
    {
      std::ostringstream problem;
      problem << "Atlas list '" << filename << "' line " << number
              << " does not hold exactly two names, an atlas image and its label image, separated by a tab or a "
                 "comma (-al)";
      return problem.str();
    }
    // Images take the even places and their labels the odd ones; the last loop relies on this.
    listed.push_back(RelativeTo(folder, names[0]));
    listed.push_back(RelativeTo(folder, names[1]));
  }
  // getline stops alike at the end of the file and at a read error; only bad() tells them apart.
  if (file.bad())
  {
    return "Cannot read atlas list '" + filename + "' (-al): " + std::strerror(errno);
  }
  for (size_t k = 0; k < listed.size(); k += 2)
  {
    atlases.push_back(listed[k]);
    labels.push_back(listed[k + 1]);
  }
  return {};
}

} // namespace grenvo
