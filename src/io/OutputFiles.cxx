#include "OutputFiles.h"

#include "ScratchFolders.h"

#include "itkNiftiImageIO.h"
#include "itkThreadPool.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

namespace grenvo
{

void
RemoveScratchDirectory(const std::string & scratch)
{
  if (DIR * dir = opendir(scratch.c_str()))
  {
    while (const dirent * entry = readdir(dir))
    {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      {
        unlink((scratch + "/" + entry->d_name).c_str());
      }
    }
    closedir(dir);
  }
  // rmdir removes only an empty folder, so the entries have to go first.
  rmdir(scratch.c_str());
}

std::string
ToolkitReason(const std::string & description)
{
  std::string reason = OneLine(description);
  if (reason.find("Could not create IO object") != std::string::npos)
  {
    return "no format reads it";
  }
  const std::string marker = "ITK ERROR: ";
  for (size_t at = reason.find(marker); at != std::string::npos; at = reason.find(marker, at))
  {
    const size_t end = reason.find("): ", at);
    reason.erase(at, end == std::string::npos ? marker.size() : end + 3 - at);
  }
  return reason;
}

std::string
WhyWriteFailed(const ScratchWrite & write, const std::string & reason)
{
  const std::string storage = StorageProblem(write.scratch);
  return storage.empty() ? reason : storage;
}

bool
BeginScratchWrite(const std::string & filename, size_t slot, ScratchWrite & write, std::string & failure)
{
  write.filename = filename;
  write.folder = DirectoryOf(filename);
  write.base = BaseNameOf(filename);
  write.slot = slot;
  const std::string scratchTemplate = ScratchTemplateIn(write.folder);
  if (write.base.empty() || scratchTemplate.size() >= MaxFileNameLength)
  {
    failure = write.base.empty() ? "the name is a folder" : "the name is too long";
    return false;
  }
  RemoveStaleScratch(write.folder);
  const TerminationSignalsHeld held;
  write.scratch = MakeScratchFolderInSlot(slot, scratchTemplate);
  if (write.scratch.empty())
  {
    failure = errno == ENOSPC ? "no space left on device" : std::strerror(errno);
    return false;
  }
  return true;
}

std::string
FinishScratchWrite(const ScratchWrite & write, bool written)
{
  std::vector<std::string> companions;
  if (DIR * dir = opendir(write.scratch.c_str()))
  {
    while (const dirent * entry = readdir(dir))
    {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != write.base)
      {
        companions.push_back(name);
      }
    }
    closedir(dir);
  }
  const bool pair = !companions.empty();
  companions.push_back(write.base);

  // Another run writing the same pair at once could put its header in place
  // between these renames, beside this run's data: the pair's renames hold
  // the folder's pair lock. An interruption between two renames would pair an
  // old header with new data: the signals wait until every file is in place.
  std::unique_ptr<PairLock> pairLock;
  if (written && pair)
  {
    pairLock = std::make_unique<PairLock>(write.folder);
  }
  std::string                  failure;
  const TerminationSignalsHeld held;
  for (size_t i = 0; written && failure.empty() && i < companions.size(); ++i)
  {
    if (std::rename((write.scratch + "/" + companions[i]).c_str(), (write.folder + "/" + companions[i]).c_str()) != 0)
    {
      failure = std::strerror(errno);
    }
  }
  RemoveScratchDirectory(write.scratch);
  ReleaseScratchSlot(write.slot);
  return failure;
}

bool
WriteFileAtomically(const std::string & filename, const ScratchWriter & writeInto)
{
  ScratchWrite write;
  std::string  failure;
  // Slot 0 is free here even for OrderedWrites, which calls this only when its queue is empty.
  if (BeginScratchWrite(filename, 0, write, failure))
  {
    try
    {
      // Without a writer object and a lock, the writer finds the format from the name and catches
      // the libraries' messages itself.
      failure = writeInto(write, nullptr, nullptr);
    }
    catch (...)
    {
      FinishScratchWrite(write, false);
      throw;
    }
    // Called after a failed write too, since it removes the folder. It then returns empty, and the
    // writer's own reason is the one reported.
    const std::string renaming = FinishScratchWrite(write, failure.empty());
    if (failure.empty())
    {
      failure = renaming;
    }
  }
  if (!failure.empty())
  {
    std::cerr << "Cannot write image '" << filename << "': " << failure << std::endl;
    return false;
  }
  return true;
}

namespace
{

// The writes of WriteFilesInOrder: NIfTI files queued on the toolkit's pool,
// at most `concurrency` at once, and put in place oldest first; any other
// file written alone once the queue is empty. The first failure is kept and
// every later write discarded.
class OrderedWrites
{
public:
  OrderedWrites(size_t concurrency, const std::function<void(size_t)> & placed);
  // Whatever happened, no write may still run on the pool when this is gone:
  // they use the scratch folders and the lock.
  ~OrderedWrites();
  OrderedWrites(const OrderedWrites &) = delete;
  OrderedWrites &
  operator=(const OrderedWrites &) = delete;

  bool
  Write(const std::vector<FileToWrite> & files);

private:
  struct InFlight
  {
    // Index in the caller's list, handed to m_Placed once the file is in place.
    size_t                   position;
    ScratchWrite             write;
    std::future<std::string> failure;
  };

  // False when a write failed: its message is then printed already.
  bool
  WriteAlone(const FileToWrite & file, size_t position);
  void
  Queue(const FileToWrite & file, size_t position, const itk::ImageIOBase::Pointer & io);
  void
  FinishOldest();
  void
  FinishAll();
  size_t
  FreeSlot() const;
  void
  Fail(const std::string & why, const std::string & filename);

  // A reference: the caller's function must outlive this object.
  const std::function<void(size_t)> & m_Placed;
  size_t                              m_Concurrency;
  const itk::ThreadPool::Pointer      m_Pool = itk::ThreadPool::GetInstance();
  // Held by the writes as well: the reads that check them probe the formats
  // under this lock.
  const std::shared_ptr<std::mutex>          m_ProbeLock = std::make_shared<std::mutex>();
  // Oldest write in front, in list order; a write stays here until its turn, even if it ended
  // early.
  std::deque<InFlight>                       m_Flight;
  // Set while writes are in flight. The error stream belongs to the whole process, so the tasks
  // cannot each catch it for themselves.
  std::optional<detail::SilencedErrorStream> m_Quiet;
  // Empty means that no write has failed yet; the loops test it to stop.
  std::string                                m_Failure;
  std::string                                m_FailedName;
};

// Concurrency is held between 1 and ScratchSlots. With 0, Write would try to finish the oldest
// write of an empty queue; above ScratchSlots, FreeSlot could return a slot that does not exist.
OrderedWrites::OrderedWrites(size_t concurrency, const std::function<void(size_t)> & placed)
  : m_Placed(placed)
  , m_Concurrency(std::max<size_t>(1, std::min(concurrency, ScratchSlots)))
{
  MakeToolkitGlobalsBeforeThreads();
  // The pool is shared with the toolkit, so it is only ever enlarged: with 2 threads and a
  // concurrency of 4, 2 are added.
  if (m_Pool->GetMaximumNumberOfThreads() < m_Concurrency)
  {
    m_Pool->AddThreads(static_cast<itk::ThreadIdType>(m_Concurrency - m_Pool->GetMaximumNumberOfThreads()));
  }
}

// The queue is empty here after a normal Write; entries remain only when an exception cut it
// short. Each task must end before its folder is removed, and its result no longer matters.
OrderedWrites::~OrderedWrites()
{
  for (InFlight & f : m_Flight)
  {
    f.failure.wait();
    FinishScratchWrite(f.write, false);
  }
}

bool
OrderedWrites::Write(const std::vector<FileToWrite> & files)
{
  for (size_t k = 0; k < files.size() && m_Failure.empty(); ++k)
  {
    // One IO object per file, because the queued tasks use theirs at the same time.
    const itk::ImageIOBase::Pointer io = itk::NiftiImageIO::New();
    if (!io->CanWriteFile(files[k].filename.c_str()))
    {
      // Emptying the queue keeps the list order and also ends the silence, so that WriteAlone can
      // print its own failure.
      FinishAll();
      if (m_Failure.empty() && !WriteAlone(files[k], k))
      {
        return false;
      }
      continue;
    }
    // With a concurrency of 2 and files A, B and C, C is queued only after A is in place, even if
    // B ended first.
    while (m_Flight.size() >= m_Concurrency && m_Failure.empty())
    {
      FinishOldest();
    }
    if (m_Failure.empty())
    {
      Queue(files[k], k, io);
    }
  }
  // Places what is still queued, or discards it after a failure. The error stream is back
  // afterwards, so the message below is seen.
  FinishAll();
  if (!m_Failure.empty())
  {
    std::cerr << "Cannot write image '" << m_FailedName << "': " << m_Failure << std::endl;
    return false;
  }
  return true;
}

bool
OrderedWrites::WriteAlone(const FileToWrite & file, size_t position)
{
  if (!WriteFileAtomically(file.filename, file.writeInto))
  {
    return false;
  }
  m_Placed(position);
  return true;
}

void
OrderedWrites::Queue(const FileToWrite & file, size_t position, const itk::ImageIOBase::Pointer & io)
{
  ScratchWrite write;
  std::string  why;
  if (!BeginScratchWrite(file.filename, FreeSlot(), write, why))
  {
    // The writes before this one come first, as they would one by one.
    FinishAll();
    Fail(why, file.filename);
    return;
  }
  if (!m_Quiet)
  {
    m_Quiet.emplace();
  }
  auto task = [probeLock = m_ProbeLock, write, io, writeInto = file.writeInto]() -> std::string
  {
    try
    {
      return writeInto(write, io, probeLock.get());
    }
    catch (const std::bad_alloc &)
    {
      return "not enough memory";
    }
    catch (const itk::ExceptionObject & e)
    {
      return ToolkitReason(e.GetDescription());
    }
    catch (const std::exception & e)
    {
      return OneLine(e.what());
    }
    catch (...)
    {
      return "unexpected failure";
    }
  };
  InFlight queued{ position, write, {} };
  try
  {
    queued.failure = m_Pool->AddWork(std::move(task));
    m_Flight.push_back(std::move(queued));
  }
  catch (...)
  {
    // A write that was queued but not recorded must end before its scratch
    // folder goes.
    if (queued.failure.valid())
    {
      queued.failure.wait();
    }
    FinishScratchWrite(write, false);
    throw;
  }
}

// Waits for the oldest write and puts it in place, or on failure keeps its
// reason and discards it.
void
OrderedWrites::FinishOldest()
{
  InFlight oldest = std::move(m_Flight.front());
  m_Flight.pop_front();
  // Blocks until the task has ended, so its scratch folder is at rest from here on.
  std::string why = oldest.failure.get();
  // A write that follows a failed one is discarded even if it went well, so that nothing after the
  // failure gets its name.
  if (!m_Failure.empty())
  {
    FinishScratchWrite(oldest.write, false);
  }
  else
  {
    const std::string renaming = FinishScratchWrite(oldest.write, why.empty());
    why = why.empty() ? renaming : why;
    if (why.empty())
    {
      m_Placed(oldest.position);
    }
    else
    {
      Fail(why, oldest.write.filename);
    }
  }
  if (m_Flight.empty())
  {
    m_Quiet.reset();
  }
}

void
OrderedWrites::FinishAll()
{
  while (!m_Flight.empty())
  {
    FinishOldest();
  }
}

size_t
OrderedWrites::FreeSlot() const
{
  size_t slot = 0;
  // Takes the lowest slot not in flight: with 0 and 2 busy, 1. Queue runs with fewer than
  // m_Concurrency writes in flight, so the result stays below that number.
  while (std::any_of(m_Flight.begin(), m_Flight.end(), [slot](const InFlight & f) { return f.write.slot == slot; }))
  {
    ++slot;
  }
  return slot;
}

// Keeps the first failure only.
void
OrderedWrites::Fail(const std::string & why, const std::string & filename)
{
  if (m_Failure.empty())
  {
    m_Failure = why;
    m_FailedName = filename;
  }
}

} // namespace

bool
WriteFilesInOrder(const std::vector<FileToWrite> &    files,
                  size_t                              concurrency,
                  const std::function<void(size_t)> & placed)
{
  OrderedWrites writes(concurrency, placed);
  return writes.Write(files);
}

std::string
ForgetScratchPaths(const std::string & written)
{
  if (!EndsWith(written, ".spr"))
  {
    return {};
  }
  std::ifstream in(written);
  std::string   kept;
  std::string   line;
  while (std::getline(in, line))
  {
    // Searching backwards from position 0 can match only there, so this tests how the line begins.
    if (line.rfind("stimFileName:", 0) != 0)
    {
      kept += line + "\n";
    }
  }
  // Closed before the same file is reopened and emptied; its text is held in `kept`.
  in.close();
  std::ofstream out(written, std::ios::trunc);
  out << kept;
  out.close();
  // Tested after close, which flushes, so that a full disk shows up as a failure here.
  return out ? std::string() : "the header cannot be rewritten: " + std::string(std::strerror(errno));
}

} // namespace grenvo
