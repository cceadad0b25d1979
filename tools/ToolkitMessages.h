#ifndef ToolkitMessages_h
#define ToolkitMessages_h

#include <string>

/** Toolkit descriptions can run over several lines; the first one says what went wrong. */
inline std::string
firstLine(const std::string & text)
{
  const auto begin = text.find_first_not_of(" \n");
  if (begin == std::string::npos)
  {
    return "unknown error";
  }
  const auto end = text.find('\n', begin);
  const auto line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

#endif
