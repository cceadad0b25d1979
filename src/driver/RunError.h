#ifndef grenvo_RunError_h
#define grenvo_RunError_h

#include <exception>
#include <stdexcept>
#include <string>

namespace grenvo
{

/** A failure that a run reports as one line: the message, and what kind of failure it is. */
class RunError : public std::runtime_error
{
public:
  enum class Kind
  {
    Parameters, // a bad parameter or option value (the command line's exit status 255)
    Data,       // images that cannot be fused: other grid, target too small, not-a-number labels (status 1)
    File,       // a file that cannot be read or written (status 1)
    Memory,     // not enough memory (status 1)
    Cancelled   // the caller's cancel flag was raised
  };

  RunError(Kind kind, const std::string & message)
    : std::runtime_error(message)
    , m_Kind(kind)
  {
  }

  Kind
  GetKind() const
  {
    return m_Kind;
  }

private:
  Kind m_Kind;
};

/** The failure `error` as a RunError: itself when it is one; otherwise its kind (Memory for bad_alloc and the
 * toolkit's MemoryAllocationError, Cancelled for the toolkit's ProcessAborted, Data for any other exception) with
 * its message on one line after `stage` ("Run failed", "Fusion failed"). */
RunError
RunErrorOf(const std::exception_ptr & error, const std::string & stage);

} // namespace grenvo

#endif
