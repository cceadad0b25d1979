#ifndef grenvo_ScratchFolders_h
#define grenvo_ScratchFolders_h

// The scratch folders that writes make beside their outputs: named after the
// process that owns them, so that a later run can tell a killed run's folder
// from a live one's and remove it; the lock that puts a two-file pair in place
// as one; and telling a full disk from other failed writes.

#include <string>

namespace grenvo
{

/** The mkdtemp template of a scratch folder in `folder` owned by this process:
 * ".grenvo-PID.START.BOOT.HOST-XXXXXX", where START is the process's start
 * time in clock ticks since the system's boot, BOOT the start of the boot's
 * id and HOST the host's name. */
std::string
ScratchTemplateIn(const std::string & folder);

/** True when the scratch folder named `name` (no path) belongs to a process
 * that is gone: one of this host whose process id no longer runs, or runs a
 * process started at another time, or one of an earlier boot. Folders of
 * other hosts and of live processes are never stale. */
bool
IsStaleScratchName(const std::string & name);

/** Removes from `folder` the scratch folders of runs that are gone, and a
 * pair lock that no run holds; once per folder and process. */
void
RemoveStaleScratch(const std::string & folder);

/** Held while the two files of a pair are renamed into place in `folder`: two
 * runs writing the same pair put theirs in place one after the other, never
 * one's header beside the other's data. An advisory lock (flock) on the file
 * ".grenvo-lock" in the folder, which the holder removes before it lets go:
 * a run that waited on a removed file tries again, so no lock file stays
 * behind and no two runs ever hold the lock at once. Without a lock (a file
 * system that has none) the renames go ahead as before. */
class PairLock
{
public:
  explicit PairLock(const std::string & folder);
  ~PairLock();
  PairLock(const PairLock &) = delete;
  PairLock &
  operator=(const PairLock &) = delete;

private:
  std::string m_Path;
  int         m_Descriptor = -1;
};

/** After a failed write in `scratch`: "no space left on device" or "disk
 * quota exceeded" when a small file can no longer be written there, empty
 * otherwise. The image writers do not report their own short writes. */
std::string
StorageProblem(const std::string & scratch);

/** True for the reasons of StorageProblem. */
bool
IsStorageProblem(const std::string & reason);

} // namespace grenvo

#endif
