/*
 * Makes a uniquely named folder on construction, lists it on request and deletes it on
 * destruction.
 */
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

namespace grenvo_test
{

ScratchDirectory::ScratchDirectory(const std::string & prefix)
{
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr)
  {
    ADD_FAILURE() << "cannot create a scratch folder from " << pattern;
  }
  m_Path = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_Path, ignored);
}

std::set<std::string>
ScratchDirectory::Entries() const
{
  std::set<std::string> names;
  for (const std::filesystem::directory_entry & entry : std::filesystem::directory_iterator(m_Path))
  {
    names.insert(entry.path().filename().string());
  }
  return names;
}

} // namespace grenvo_test
