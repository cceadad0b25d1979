/*
 * Names temporary folders after the process that makes them, and later uses those names to clear
 * out folders whose process is gone. ScratchTemplateIn writes process id, start time, boot,
 * namespace and host into the name; IsStaleScratchName splits such a name again and compares it
 * with the running system, so both sides must keep the same field order and the same helpers.
 * RemoveStaleScratch applies that test to a folder's entries. PairLock serialises runs through a
 * lock file that its holder deletes, and StorageProblem probes for a full disk by writing a small
 * file.
 */
#include "ScratchFolders.h"

#include "OutputFiles.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace grenvo
{
namespace
{

const char * const ScratchPrefix = ".grenvo-";
const char * const PairLockName = ".grenvo-lock";
// mkdtemp's "-XXXXXX".
constexpr size_t RandomSuffixLength = 7;
// Folders of the earlier naming record no owner: removed once no write can
// still be using them.
constexpr time_t UnownedScratchAge = 24 * 60 * 60;

// The start time of process `pid` in clock ticks since boot, from its stat
// line; empty when the process does not exist, "?" when it cannot be told.
std::string
StartTimeOf(const std::string & pid)
{
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in)
  {
    // Only a missing entry proves that the process is gone. Any other failure gives "?", which
    // IsStaleScratchName takes as possibly alive, so the folder is kept.
    return errno == ENOENT ? std::string() : std::string("?");
  }
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos)
  {
    return "?";
  }
  // Field 22 of the line; the name, field 2, ends at the last ')'.
  std::istringstream fields(line.substr(close + 1));
  std::string        field;
  // The text after the last ')' begins at field 3, so the twentieth extraction leaves field 22 in
  // `field`. A shorter line fails the stream and yields "?".
  for (int k = 3; k <= 22 && (fields >> field); ++k)
  {
  }
  return fields ? field : std::string("?");
}

std::string
FirstLineOf(const std::string & file)
{
  std::ifstream in(file);
  std::string   line;
  std::getline(in, line);
  return line;
}

// The boot's id (its first eight characters) and the process id namespace:
// process ids compare only within both.
std::string
BootAndNamespace()
{
  char         link[128] = {};
  const auto   length = readlink("/proc/self/ns/pid", link, sizeof(link) - 1);
  std::string  space = length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string("0");
  const size_t open = space.find('[');
  // A link "pid:[4026531836]" gives "4026531836"; one without a bracket gives "0".
  space = open == std::string::npos ? "0" : space.substr(open + 1, space.find(']') - open - 1);
  const std::string boot = FirstLineOf("/proc/sys/kernel/random/boot_id").substr(0, 8);
  return (boot.empty() ? "0" : boot) + "." + space;
}

std::string
HostName()
{
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
  {
    return "localhost";
  }
  std::string name(host);
  for (char & c : name)
  {
    const bool plain =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    // A replaced '/' cannot split the folder's path. Names are compared in this altered form, so
    // writing and checking must both go through this function.
    c = plain ? c : '_';
  }
  return name.substr(0, 64);
}

// The owner of a scratch folder, as its name records it.
struct ScratchOwner
{
  std::string pid;
  std::string start;
  std::string bootAndNamespace;
  std::string host;
};

// Splits a name from both ends: the random suffix is cut off by its fixed length, so a '-' in the
// host does no harm, and the host comes last and takes the rest, dots included.
// ".grenvo-412.9876.1a2b3c4d.4026531836.node.lan-Ab12Cd" gives pid "412", start "9876" and host
// "node.lan". False unless all five fields are there and the pid is all digits.
bool
ParseScratchName(const std::string & name, ScratchOwner & owner)
{
  const size_t prefix = std::strlen(ScratchPrefix);
  if (name.compare(0, prefix, ScratchPrefix) != 0 || name.size() <= prefix + RandomSuffixLength ||
      name[name.size() - RandomSuffixLength] != '-')
  {
    return false;
  }
  std::istringstream fields(name.substr(prefix, name.size() - prefix - RandomSuffixLength));
  std::string        boot;
  std::string        space;
  if (!std::getline(fields, owner.pid, '.') || !std::getline(fields, owner.start, '.') ||
      !std::getline(fields, boot, '.') || !std::getline(fields, space, '.') || !std::getline(fields, owner.host))
  {
    return false;
  }
  owner.bootAndNamespace = boot + "." + space;
  return !owner.pid.empty() && owner.pid.find_first_not_of("0123456789") == std::string::npos;
}

// Removes the pair lock when no run holds it, as its holder would.
void
RemoveUnheldPairLock(const std::string & path)
{
  const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0)
  {
    return;
  }
  struct stat held;
  struct stat named;
  // LOCK_NB gives up at once when a run holds the lock. The inode and device must match because
  // the name may by now belong to a newer file, which another run may have locked.
  if (flock(descriptor, LOCK_EX | LOCK_NB) == 0 && fstat(descriptor, &held) == 0 && stat(path.c_str(), &named) == 0 &&
      held.st_ino == named.st_ino && held.st_dev == named.st_dev)
  {
    unlink(path.c_str());
  }
  close(descriptor);
}

bool
IsOldUnownedScratch(const std::string & name, const struct stat & info)
{
  // The length fits the prefix plus six random characters with no owner between, 14 in all; the
  // caller has already checked the prefix.
  return name.size() == std::strlen(ScratchPrefix) + RandomSuffixLength - 1 &&
         std::time(nullptr) - info.st_mtime > UnownedScratchAge;
}

} // namespace

std::string
ScratchTemplateIn(const std::string & folder)
{
  const std::string pid = std::to_string(getpid());
  return folder + "/" + ScratchPrefix + pid + "." + StartTimeOf("self") + "." + BootAndNamespace() + "." + HostName() +
         "-XXXXXX";
}

bool
IsStaleScratchName(const std::string & name)
{
  ScratchOwner owner;
  if (!ParseScratchName(name, owner) || owner.host != HostName())
  {
    return false;
  }
  const std::string here = BootAndNamespace();
  // Another boot of this host: its processes are all gone. Another process
  // namespace of it: its process ids mean nothing here.
  if (owner.bootAndNamespace.substr(0, 8) != here.substr(0, 8))
  {
    return true;
  }
  if (owner.bootAndNamespace != here)
  {
    return false;
  }
  const std::string start = StartTimeOf(owner.pid);
  // An empty start, for a process that no longer exists, differs from the recorded one and so
  // counts as stale. A differing number means the process id was reused.
  return start != "?" && start != owner.start;
}

void
RemoveStaleScratch(const std::string & folder)
{
  static std::mutex            lock;
  static std::set<std::string> cleaned;
  {
    const std::lock_guard<std::mutex> guard(lock);
    // The folder is marked before it is scanned, so a second thread returns at once, perhaps while
    // the first is still removing.
    if (!cleaned.insert(folder).second)
    {
      return;
    }
  }
  std::vector<std::string> stale;
  if (DIR * dir = opendir(folder.c_str()))
  {
    while (const dirent * entry = readdir(dir))
    {
      const std::string name = entry->d_name;
      struct stat       info;
      // lstat does not follow links, so a symbolic link with a matching name is neither a folder
      // nor a regular file here and stays.
      if (name.compare(0, std::strlen(ScratchPrefix), ScratchPrefix) != 0 ||
          lstat((folder + "/" + name).c_str(), &info) != 0)
      {
        continue;
      }
      if (S_ISDIR(info.st_mode) && (IsStaleScratchName(name) || IsOldUnownedScratch(name, info)))
      {
        stale.push_back(folder + "/" + name);
      }
      else if (S_ISREG(info.st_mode) && name == PairLockName)
      {
        RemoveUnheldPairLock(folder + "/" + name);
      }
    }
    closedir(dir);
  }
  for (const std::string & path : stale)
  {
    RemoveScratchDirectory(path);
  }
}

PairLock::PairLock(const std::string & folder)
  : m_Path(folder + "/" + PairLockName)
{
  for (int attempt = 0; attempt < 1000; ++attempt)
  {
    const int descriptor = open(m_Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
    {
      return;
    }
    int locked = -1;
    // A signal handler can interrupt the wait without the lock being gained, so the call is
    // repeated.
    while ((locked = flock(descriptor, LOCK_EX)) != 0 && errno == EINTR)
    {
    }
    struct stat held;
    struct stat named;
    if (locked != 0)
    {
      close(descriptor);
      return;
    }
    // The file may have been removed by the holder this run waited for.
    if (fstat(descriptor, &held) == 0 && stat(m_Path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
    {
      m_Descriptor = descriptor;
      return;
    }
    // The locked file no longer has the name, so its lock excludes nobody; the next attempt opens
    // or creates the current one. When the attempts run out, m_Descriptor stays -1 and the
    // destructor does nothing.
    close(descriptor);
  }
}

PairLock::~PairLock()
{
  if (m_Descriptor >= 0)
  {
    // Unlink before close: once the lock is let go, the name could belong to the next holder, and
    // removing it then would let a third run lock a new file beside that holder.
    unlink(m_Path.c_str());
    close(m_Descriptor);
  }
}

std::string
StorageProblem(const std::string & scratch)
{
  const std::string probe = scratch + "/.space-probe";
  const int         descriptor = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int               error = descriptor < 0 ? errno : 0;
  if (descriptor >= 0)
  {
    const std::vector<char> block(4096, 0);
    size_t                  written = 0;
    while (error == 0 && written < block.size())
    {
      const ssize_t count = write(descriptor, block.data() + written, block.size() - written);
      error = count < 0 ? errno : 0;
      written += count > 0 ? static_cast<size_t>(count) : 0;
    }
    // Some file systems allocate blocks late, so a full disk may show only at fsync or close. The
    // first error is kept.
    if (error == 0 && fsync(descriptor) != 0)
    {
      error = errno;
    }
    if (close(descriptor) != 0 && error == 0)
    {
      error = errno;
    }
    unlink(probe.c_str());
  }
  if (error == ENOSPC)
  {
    return "no space left on device";
  }
  return error == EDQUOT ? "disk quota exceeded" : std::string();
}

bool
IsStorageProblem(const std::string & reason)
{
  // These texts must stay identical to those StorageProblem returns.
  return reason == "no space left on device" || reason == "disk quota exceeded";
}

} // namespace grenvo
