#ifndef ScratchDirectory_h
#define ScratchDirectory_h

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace grenvo_test
{

// A fresh empty folder under the system's temporary folder, removed with
// everything in it at the end of the scope.
class ScratchDirectory
{
public:
  explicit ScratchDirectory(const std::string & prefix = "grenvo-test")
  {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
    {
      ADD_FAILURE() << "cannot create a scratch folder from " << pattern;
    }
    m_Path = pattern;
  }
  ~ScratchDirectory()
  {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
  }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &
  operator=(const ScratchDirectory &) = delete;

  const std::filesystem::path &
  Path() const
  {
    return m_Path;
  }

  // The names of the folder's entries, in no particular order.
  std::vector<std::string>
  Entries() const
  {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry & entry : std::filesystem::directory_iterator(m_Path))
    {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

private:
  std::filesystem::path m_Path;
};

} // namespace grenvo_test

#endif
