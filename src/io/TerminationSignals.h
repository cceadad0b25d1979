#ifndef grenvo_TerminationSignals_h
#define grenvo_TerminationSignals_h

// SIGINT, SIGTERM and SIGHUP during a run: the scratch folders of the writes
// in progress are removed before the process ends by the signal, so that an
// interrupted run leaves no temporary files behind.

#include <cstddef>
#include <string>

namespace grenvo
{

/** How many scratch folders the handler can know of at once. */
constexpr size_t ScratchSlots = 16;

/** Makes the termination signals remove the recorded scratch folders before
 * the process ends. Called on the thread that writes the outputs' names into
 * place, before any other thread exists: a signal that reaches another thread
 * is passed on to this one. */
void
RemoveScratchOnTermination();

/** Holds the termination signals back from the calling thread while alive,
 * and lets them through at its end (the writing thread has them blocked at no
 * other time). */
class TerminationSignalsHeld
{
public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld &) = delete;
  TerminationSignalsHeld &
  operator=(const TerminationSignalsHeld &) = delete;
};

/** Makes a folder from `pathTemplate` (ending in XXXXXX, as for mkdtemp, and
 * shorter than MaxFileNameLength) and records it in `slot` (below
 * ScratchSlots) for the handler. Call with the signals held. Returns the
 * folder's path, or empty with errno set when it cannot be made. */
std::string
MakeScratchFolderInSlot(size_t slot, const std::string & pathTemplate);

/** Forgets the folder of `slot`. Call with the signals held, once the folder
 * is gone. */
void
ReleaseScratchSlot(size_t slot);

} // namespace grenvo

#endif
