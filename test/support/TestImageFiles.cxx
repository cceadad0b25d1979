/*
 * Reads and writes whole files as raw bytes; binary mode keeps line ends and zero bytes as they
 * are.
 */
#include "TestImageFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace grenvo_test
{

std::string
ReadBytes(const std::filesystem::path & file)
{
  std::ifstream stream(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void
WriteBytes(const std::filesystem::path & file, const std::string & bytes)
{
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from this function only, so the calling test goes on.
  ASSERT_TRUE(stream.good()) << "cannot write " << file;
}

} // namespace grenvo_test
