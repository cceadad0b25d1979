/*
 * Turns the text of a label table into a map from label value to name and colour, stopping at the
 * first problem. Each line that is neither blank nor a comment is split into words, its layout is
 * told from them, and its fields are checked before it is stored. The first such line fixes the
 * layout for the rest. Problems travel up as strings, empty meaning none, and the parser puts the
 * source and line number before them. After a problem the table may still hold the earlier
 * entries, so the returned string must be looked at first.
 */
#include "LabelTable.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace grenvo
{

namespace
{

enum class Layout
{
  // Stands both for a line that fits neither layout and for a table whose first entry has not come
  // yet.
  Unknown,
  ItkSnap,    // value R G B alpha visible mesh "name"
  ColourTable // value name R G B A
};

struct Token
{
  std::string text;
  // Kept because the quotes are gone from the text, and LayoutOf needs to know of them.
  bool        quoted = false;
};

/** The line's words; a double-quoted name is one word without its quotes.
 * False for a quote that is not closed. */
bool
SplitLine(const std::string & line, std::vector<Token> & tokens)
{
  tokens.clear();
  size_t at = 0;
  while (true)
  {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string::npos)
    {
      return true;
    }
    Token token;
    if (line[at] == '"')
    {
      const size_t close = line.find('"', at + 1);
      if (close == std::string::npos)
      {
        return false;
      }
      token.text = line.substr(at + 1, close - at - 1);
      token.quoted = true;
      at = close + 1;
    }
    else
    {
      // The last word may run to the end of the line, where the search gives npos; the minimum
      // turns that into the line's length.
      const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
      token.text = line.substr(at, end - at);
      at = end;
    }
    tokens.push_back(token);
  }
}

bool
ReadWhole(const std::string & text, long & value)
{
  if (text.empty())
  {
    return false;
  }
  char * end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise refuse a
  // good number.
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

bool
ReadReal(const std::string & text, double & value)
{
  if (text.empty())
  {
    return false;
  }
  char * end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // Text left over, as in "0.5x", is refused, and so are "nan", "inf" and numbers that overflow to
  // infinity.
  return *end == '\0' && std::isfinite(value);
}

/** The problem with a whole number from `low` to `high` called `what`; empty when there is none. */
std::string
WholeProblem(const std::string & text, long low, long high, const char * what, long & value)
{
  if (!ReadWhole(text, value) || value < low || value > high)
  {
    return std::string(what) + " '" + text + "' is not a whole number from " + std::to_string(low) + " to " +
           std::to_string(high);
  }
  return {};
}

Layout
LayoutOf(const std::vector<Token> & tokens)
{
  if (tokens.size() == 8 && tokens.back().quoted)
  {
    return Layout::ItkSnap;
  }
  if (tokens.size() == 6 && !tokens.back().quoted)
  {
    return Layout::ColourTable;
  }
  return Layout::Unknown;
}

/** The entry of one line in `layout`; the problem, or empty. */
std::string
ParseEntry(const std::vector<Token> & tokens, Layout layout, long & value, LabelTableEntry & entry)
{
  std::string  problem = WholeProblem(tokens[0].text, LONG_MIN, LONG_MAX, "label value", value);
  // The name in second place shifts the colours by one in a colour table. LayoutOf has already
  // fixed the number of words, so the indices used here exist.
  const size_t firstColour = layout == Layout::ItkSnap ? 1 : 2;
  const char * channels[3] = { "red", "green", "blue" };
  for (unsigned int c = 0; c < 3 && problem.empty(); ++c)
  {
    long level = 0;
    problem = WholeProblem(tokens[firstColour + c].text, 0, 255, channels[c], level);
    entry.colour[c] = static_cast<unsigned char>(level);
  }
  if (!problem.empty())
  {
    return problem;
  }
  // Alpha and the two visibility fields are only checked; the entry does not keep them.
  long flag = 0;
  if (layout == Layout::ColourTable)
  {
    entry.name = tokens[1].text;
    return WholeProblem(tokens[5].text, 0, 255, "alpha", flag);
  }
  entry.name = tokens[7].text;
  double alpha = 0.0;
  if (!ReadReal(tokens[4].text, alpha) || alpha < 0.0 || alpha > 1.0)
  {
    return "alpha '" + tokens[4].text + "' is not a number from 0 to 1";
  }
  problem = WholeProblem(tokens[5].text, 0, 1, "visibility", flag);
  return problem.empty() ? WholeProblem(tokens[6].text, 0, 1, "mesh visibility", flag) : problem;
}

bool
EndsWith(const std::string & text, const std::string & end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

const LabelTableEntry *
LabelTable::Find(float value) const
{
  // Written as a negated comparison so that NaN is refused too; the bound also keeps the cast to
  // long in range. For 3.5, nearbyint gives 4, so there is no entry.
  if (!(std::fabs(value) < 1e9f) || std::nearbyint(value) != value)
  {
    return nullptr;
  }
  const auto found = entries.find(static_cast<long>(value));
  return found == entries.end() ? nullptr : &found->second;
}

std::string
ParseLabelTable(std::istream & in, const std::string & source, LabelTable & table)
{
  table = LabelTable();
  const std::string  where = "Label table '" + source + "'";
  Layout             layout = Layout::Unknown;
  bool               slicerHeader = EndsWith(source, ".ctbl");
  std::string        line;
  std::vector<Token> tokens;
  for (size_t number = 1; std::getline(in, line); ++number)
  {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
    {
      // The comment counts only before the first entry; a later one does not change the format.
      slicerHeader = slicerHeader || (layout == Layout::Unknown && line.find("Color table file") != std::string::npos);
      continue;
    }
    const std::string at = where + " line " + std::to_string(number) + ": ";
    if (!SplitLine(line, tokens))
    {
      return at + "a quoted name is not closed";
    }
    const Layout lineLayout = LayoutOf(tokens);
    if (lineLayout == Layout::Unknown)
    {
      return at + std::to_string(tokens.size()) +
             " columns, not 6 (value name R G B A) or 8 (value R G B alpha visible mesh \"name\")";
    }
    if (layout != Layout::Unknown && lineLayout != layout)
    {
      return at + "the columns of another kind of table than the lines before";
    }
    layout = lineLayout;
    long            value = 0;
    LabelTableEntry entry;
    entry.line = number;
    const std::string problem = ParseEntry(tokens, layout, value, entry);
    if (!problem.empty())
    {
      return at + problem;
    }
    const auto earlier = table.entries.find(value);
    if (earlier != table.entries.end())
    {
      return at + "label value " + std::to_string(value) + " is given again (first on line " +
             std::to_string(earlier->second.line) + ")";
    }
    table.entries.emplace(value, entry);
  }
  // getline ends the loop at the end of the input and on a read error alike; asking here keeps a
  // broken read from passing as a complete or empty table.
  if (in.bad())
  {
    return where + ": cannot be read";
  }
  if (table.entries.empty())
  {
    return where + ": holds no labels";
  }
  // Six-column lines in "a.ctbl" give "3D Slicer"; in "a.txt" without the header comment they give
  // "FreeSurfer".
  table.format = layout == Layout::ItkSnap ? "ITK-SNAP" : slicerHeader ? "3D Slicer" : "FreeSurfer";
  return {};
}

std::string
ReadLabelTable(const std::string & filename, LabelTable & table)
{
  std::ifstream in(filename);
  if (!in)
  {
    return "Cannot read label table '" + filename + "'";
  }
  return ParseLabelTable(in, filename, table);
}

} // namespace grenvo
