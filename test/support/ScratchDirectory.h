#ifndef ScratchDirectory_h
#define ScratchDirectory_h

#include <filesystem>
#include <set>
#include <string>

namespace grenvo_test
{

// A fresh empty folder under the system's temporary folder, removed with everything in it at the end of the scope.
// A folder that cannot be made is a test failure.
class ScratchDirectory
{
public:
  explicit ScratchDirectory(const std::string & prefix = "grenvo-test");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &
  operator=(const ScratchDirectory &) = delete;

  const std::filesystem::path &
  Path() const
  {
    return m_Path;
  }

  // The path of `name` in the folder, as the string a command line takes.
  std::string
  operator/(const std::string & name) const
  {
    return (m_Path / name).string();
  }

  // The names of the folder's entries.
  std::set<std::string>
  Entries() const;

private:
  std::filesystem::path m_Path;
};

} // namespace grenvo_test

#endif
