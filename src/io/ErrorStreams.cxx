#include "ErrorStreams.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace grenvo
{
namespace detail
{
namespace
{

// The buffer of the calling thread's innermost RedirectedErrorStream; null when it has none.
thread_local std::streambuf * t_ThreadBuffer = nullptr;

// std::cerr's buffer from the first redirection on: each write goes to the writing thread's own buffer if it has
// one, nowhere while some thread has one, and to std::cerr's buffer from before otherwise. It is never taken away
// nor freed, so that std::cerr is sound wherever a thread or the end of the process finds it.
class ThreadRoutedBuffer : public std::streambuf
{
public:
  // Threads that have a buffer of their own now.
  std::atomic<int> redirected{ 0 };

  // Puts this buffer on std::cerr, unless it is there; a buffer that was put there meanwhile becomes the one that
  // this one passes writes on to.
  void
  InstallOnErrorStream()
  {
    const std::lock_guard<std::mutex> guard(m_Installing);
    std::streambuf * const            current = std::cerr.rdbuf();
    if (current != this)
    {
      m_Original = current;
      std::cerr.rdbuf(this);
    }
  }

protected:
  int
  overflow(int c) override
  {
    std::streambuf * destination = Destination();
    if (destination == nullptr || traits_type::eq_int_type(c, traits_type::eof()))
    {
      return traits_type::not_eof(c);
    }
    return destination->sputc(traits_type::to_char_type(c));
  }

  std::streamsize
  xsputn(const char * text, std::streamsize count) override
  {
    std::streambuf * destination = Destination();
    return destination == nullptr ? count : destination->sputn(text, count);
  }

  int
  sync() override
  {
    std::streambuf * destination = Destination();
    return destination == nullptr ? 0 : destination->pubsync();
  }

private:
  std::streambuf *
  Destination() const
  {
    if (t_ThreadBuffer != nullptr)
    {
      return t_ThreadBuffer;
    }
    return redirected.load() > 0 ? nullptr : m_Original.load();
  }

  std::mutex                    m_Installing;
  std::atomic<std::streambuf *> m_Original{ nullptr };
};

ThreadRoutedBuffer &
RoutedErrorStream()
{
  static ThreadRoutedBuffer * const routed = new ThreadRoutedBuffer;
  return *routed;
}

// The standard error descriptor as it was before the first of the StandardErrorDescriptorToNowhere alive.
struct PointedAwayDescriptor
{
  std::mutex lock;
  int        holders = 0;
  int        saved = -1;
};

PointedAwayDescriptor &
PointedAway()
{
  static PointedAwayDescriptor * const descriptor = new PointedAwayDescriptor;
  return *descriptor;
}

} // namespace

StandardErrorDescriptorToNowhere::StandardErrorDescriptorToNowhere()
{
  PointedAwayDescriptor &           descriptor = PointedAway();
  const std::lock_guard<std::mutex> guard(descriptor.lock);
  if (descriptor.holders++ > 0)
  {
    return;
  }
  std::fflush(stderr);
  descriptor.saved = dup(STDERR_FILENO);
  const int nowhere = open("/dev/null", O_WRONLY);
  if (descriptor.saved >= 0 && nowhere >= 0)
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
  PointedAwayDescriptor &           descriptor = PointedAway();
  const std::lock_guard<std::mutex> guard(descriptor.lock);
  if (--descriptor.holders > 0)
  {
    return;
  }
  std::fflush(stderr);
  if (descriptor.saved >= 0)
  {
    dup2(descriptor.saved, STDERR_FILENO);
    close(descriptor.saved);
    descriptor.saved = -1;
  }
}

RedirectedErrorStream::RedirectedErrorStream(std::streambuf * buffer)
  : m_Saved(t_ThreadBuffer)
{
  ThreadRoutedBuffer & routed = RoutedErrorStream();
  ++routed.redirected;
  t_ThreadBuffer = buffer;
  routed.InstallOnErrorStream();
}

RedirectedErrorStream::~RedirectedErrorStream()
{
  t_ThreadBuffer = m_Saved;
  --RoutedErrorStream().redirected;
}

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
