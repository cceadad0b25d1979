#ifndef grenvo_ErrorStreams_h
#define grenvo_ErrorStreams_h

// Keeping the libraries' own chatter on the standard error stream out of the tool's one-line messages: the toolkit
// writes on std::cerr, the C libraries below it on the standard error descriptor. Several threads (the Python
// module's callers) may each keep their own at once, in any order: std::cerr gets a buffer for good (put back if
// something else replaced it) that hands each thread's writes to that thread's own buffer, and the descriptor is
// pointed away while any of them is alive.

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace grenvo
{
namespace detail
{

// Points C code's standard error descriptor at /dev/null while this or any other one is alive.
class StandardErrorDescriptorToNowhere
{
public:
  StandardErrorDescriptorToNowhere();
  ~StandardErrorDescriptorToNowhere();
  StandardErrorDescriptorToNowhere(const StandardErrorDescriptorToNowhere &) = delete;
  StandardErrorDescriptorToNowhere &
  operator=(const StandardErrorDescriptorToNowhere &) = delete;
};

// Sends what the calling thread writes on std::cerr to `buffer` while alive, and discards what other threads
// without a buffer of their own (the toolkit's workers) write on it meanwhile.
class RedirectedErrorStream
{
public:
  explicit RedirectedErrorStream(std::streambuf * buffer);
  ~RedirectedErrorStream();
  RedirectedErrorStream(const RedirectedErrorStream &) = delete;
  RedirectedErrorStream &
  operator=(const RedirectedErrorStream &) = delete;

private:
  std::streambuf * m_Saved; // the thread's buffer before
};

// Sends what the libraries write on std::cerr on this thread to a string, and
// what C code writes on the standard error descriptor to nowhere, while alive.
class CapturedErrorStream
{
public:
  std::string
  Text() const;

private:
  std::ostringstream               m_Text;
  RedirectedErrorStream            m_Stream{ m_Text.rdbuf() };
  StandardErrorDescriptorToNowhere m_Descriptor;
};

// A stream buffer that discards whatever is written to it.
struct NowhereBuffer : std::streambuf
{
  int
  overflow(int c) override;
  std::streamsize
  xsputn(const char *, std::streamsize count) override;
};

// Discards what is written to std::cerr, and C code's standard error, while
// alive; safe when several threads write at once.
class SilencedErrorStream
{
  NowhereBuffer                    m_Nowhere;
  RedirectedErrorStream            m_Stream{ &m_Nowhere };
  StandardErrorDescriptorToNowhere m_Descriptor;
};

} // namespace detail
} // namespace grenvo

#endif
