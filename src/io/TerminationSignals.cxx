#include "TerminationSignals.h"

#include "FileNames.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace grenvo
{
namespace
{

// Scratch folders being written, for the signal handler; a slot is set and
// cleared only by the signal thread, with the termination signals blocked.
char                  scratchInUse[ScratchSlots][MaxFileNameLength] = {};
volatile sig_atomic_t scratchIsSet[ScratchSlots] = {};
// The thread that handles the termination signals, and the only one that
// blocks them.
pthread_t             signalThread{};
volatile sig_atomic_t signalThreadIsSet = 0;

void
BlockTerminationSignals(bool block)
{
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

// Removes the folder and its files with async-signal-safe calls only. A
// writing thread may add a file while the folder is emptied: then again.
void
RemoveFolderInHandler(const char * path)
{
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    const int folder = open(path, O_RDONLY | O_DIRECTORY);
    if (folder < 0)
    {
      return;
    }
    alignas(8) char entries[4096];
    long            length = 0;
    while ((length = syscall(SYS_getdents64, folder, entries, sizeof(entries))) > 0)
    {
      for (long at = 0; at < length;)
      {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short recordLength = 0;
        std::memcpy(&recordLength, entries + at + 16, sizeof(recordLength));
        const char * name = entries + at + 19;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
        {
          unlinkat(folder, name, 0);
        }
        at += recordLength;
      }
    }
    close(folder);
    if (rmdir(path) == 0 || errno != ENOTEMPTY)
    {
      return;
    }
  }
}

// Removes the scratch folders, then ends the process by the signal's default
// action. A signal that reaches another thread is passed on to the signal
// thread, where it waits while that thread has it blocked: the folders'
// contents are only being renamed into place then.
void
RemoveScratchAndExit(int signalNumber)
{
  if (signalThreadIsSet && !pthread_equal(pthread_self(), signalThread))
  {
    pthread_kill(signalThread, signalNumber);
    return;
  }
  for (size_t slot = 0; slot < ScratchSlots; ++slot)
  {
    if (scratchIsSet[slot])
    {
      RemoveFolderInHandler(scratchInUse[slot]);
    }
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

} // namespace

void
RemoveScratchOnTermination()
{
  signalThread = pthread_self();
  signalThreadIsSet = 1;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = RemoveScratchAndExit;
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
  {
    sigaction(signalNumber, &action, nullptr);
  }
}

TerminationSignalsHeld::TerminationSignalsHeld() { BlockTerminationSignals(true); }

TerminationSignalsHeld::~TerminationSignalsHeld() { BlockTerminationSignals(false); }

std::string
MakeScratchFolderInSlot(size_t slot, const std::string & pathTemplate)
{
  char * path = scratchInUse[slot];
  std::memcpy(path, pathTemplate.c_str(), pathTemplate.size() + 1);
  if (mkdtemp(path) == nullptr)
  {
    return {};
  }
  scratchIsSet[slot] = 1;
  return path;
}

void
ReleaseScratchSlot(size_t slot)
{
  scratchIsSet[slot] = 0;
}

} // namespace grenvo
