/*
 * Silences or captures standard error at two levels while an object lives. Constructors swap
 * std::cerr's buffer or the process's error descriptor and destructors put the saved one back, so
 * nested objects must end in reverse order of creation.
 */
#include "ErrorStreams.h"

#include <cstdio>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

namespace grenvo
{
namespace detail
{

StandardErrorDescriptorToNowhere::StandardErrorDescriptorToNowhere()
{
  // Flushed before the switch, so that text already buffered still reaches the old target.
  std::fflush(stderr);
  m_Saved = dup(STDERR_FILENO);
  const int nowhere = open("/dev/null", O_WRONLY);
  if (m_Saved >= 0 && nowhere >= 0)
  {
    dup2(nowhere, STDERR_FILENO);
  }
  if (nowhere >= 0)
  {
    close(nowhere);
  }
}

StandardErrorDescriptorToNowhere::~StandardErrorDescriptorToNowhere()
{
  std::fflush(stderr);
  if (m_Saved >= 0)
  {
    dup2(m_Saved, STDERR_FILENO);
    close(m_Saved);
  }
}

RedirectedErrorStream::RedirectedErrorStream(std::streambuf * buffer)
  : m_Saved(std::cerr.rdbuf(buffer))
{
}

RedirectedErrorStream::~RedirectedErrorStream() { std::cerr.rdbuf(m_Saved); }

std::string
CapturedErrorStream::Text() const
{
  return m_Text.str();
}

int
NowhereBuffer::overflow(int c)
{
  // A plain EOF would signal failure and set the stream's bad state.
  return traits_type::not_eof(c);
}

std::streamsize
NowhereBuffer::xsputn(const char *, std::streamsize count)
{
  return count;
}

} // namespace detail
} // namespace grenvo
