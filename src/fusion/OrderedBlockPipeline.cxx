#include "OrderedBlockPipeline.h"

#include <algorithm>
#include <utility>

namespace grenvo
{

OrderedBlockPipeline::OrderedBlockPipeline(const Shape & shape, FuseLines fuseLines, VoteBlock voteBlock)
  : m_Shape(shape)
  , m_TakesPerBlock(0)
  , m_FuseLines(std::move(fuseLines))
  , m_VoteBlock(std::move(voteBlock))
  , m_LinesLeft(std::max<size_t>(1, shape.ringSlots))
  , m_CompletedBlock(std::max<size_t>(1, shape.ringSlots))
  , m_PartVoted(std::max<size_t>(1, shape.numberOfParts))
  , m_PartBusy(std::max<size_t>(1, shape.numberOfParts))
{
  m_Shape.numberOfParts = std::max<size_t>(1, m_Shape.numberOfParts);
  m_Shape.linesPerTake = std::max<size_t>(1, m_Shape.linesPerTake);
  m_Shape.ringSlots = std::max<size_t>(1, m_Shape.ringSlots);
  m_TakesPerBlock = std::max<size_t>(1, (m_Shape.linesPerBlock + m_Shape.linesPerTake - 1) / m_Shape.linesPerTake);
  for (size_t r = 0; r < m_Shape.ringSlots; ++r)
  {
    m_LinesLeft[r] = LinesOfBlock(r);
    m_CompletedBlock[r] = -1;
  }
  for (size_t p = 0; p < m_Shape.numberOfParts; ++p)
  {
    m_PartVoted[p] = 0;
    m_PartBusy[p] = false;
  }
}

size_t
OrderedBlockPipeline::LinesOfBlock(size_t block) const
{
  const size_t all = m_Shape.numberOfLines;
  // The inner min keeps the unsigned subtraction from wrapping past the region's end. With 10
  // lines and 4 per block, block 2 has 2 lines and block 3 has 0.
  return std::min(m_Shape.linesPerBlock, all - std::min(all, block * m_Shape.linesPerBlock));
}

bool
OrderedBlockPipeline::IsComplete(size_t block) const
{
  return block < m_Shape.numberOfBlocks &&
         m_CompletedBlock[block % m_Shape.ringSlots].load(std::memory_order_acquire) == static_cast<long>(block);
}

// Whether some part that no worker holds has a complete block to vote.
bool
OrderedBlockPipeline::HasVoteToCast() const
{
  for (size_t p = 0; p < m_Shape.numberOfParts; ++p)
  {
    if (!m_PartBusy[p].load(std::memory_order_acquire) && IsComplete(m_PartVoted[p].load(std::memory_order_acquire)))
    {
      return true;
    }
  }
  return false;
}

// Taking the lock before the wake-up makes sure that a worker about to sleep
// for want of votes either sees the block complete or hears of it.
void
OrderedBlockPipeline::MarkComplete(size_t block)
{
  m_CompletedBlock[block % m_Shape.ringSlots].store(static_cast<long>(block), std::memory_order_release);
  {
    const std::lock_guard<std::mutex> lock(m_SlotMutex);
  }
  m_SlotFreed.notify_all();
}

// Votes what it can until the slot of `block` is free; false when the
// pipeline stopped meanwhile.
bool
OrderedBlockPipeline::WaitForSlot(size_t worker, size_t block)
{
  for (;;)
  {
    VoteCompleteBlocks(worker);
    std::unique_lock<std::mutex> lock(m_SlotMutex);
    const auto                   slotFree = [&]() { return m_VotedBlocks + m_Shape.ringSlots > block; };
    m_SlotFreed.wait(lock, [&]() { return slotFree() || m_Stopped || HasVoteToCast(); });
    if (m_Stopped)
    {
      return false;
    }
    if (slotFree())
    {
      return true;
    }
  }
}

// Frees the slots of the blocks that every part has voted.
void
OrderedBlockPipeline::ReleaseVotedSlots()
{
  {
    const std::lock_guard<std::mutex> lock(m_SlotMutex);
    size_t                            everyPart = m_Shape.numberOfBlocks;
    for (size_t p = 0; p < m_Shape.numberOfParts; ++p)
    {
      everyPart = std::min<size_t>(everyPart, m_PartVoted[p].load(std::memory_order_acquire));
    }
    for (; m_VotedBlocks < everyPart; ++m_VotedBlocks)
    {
      const size_t slot = m_VotedBlocks % m_Shape.ringSlots;
      m_LinesLeft[slot] = LinesOfBlock(m_VotedBlocks + m_Shape.ringSlots);
      m_CompletedBlock[slot].store(-1, std::memory_order_release);
    }
  }
  m_SlotFreed.notify_all();
}

// Votes every complete block of every part that no other worker holds.
void
OrderedBlockPipeline::VoteCompleteBlocks(size_t firstPart)
{
  const size_t parts = m_Shape.numberOfParts;
  for (size_t q = 0; q < parts; ++q)
  {
    const size_t p = (firstPart + q) % parts;
    for (;;)
    {
      bool idle = false;
      // Losing this exchange means another worker holds the part and will look for newly complete
      // blocks itself after releasing it, so moving on loses no votes.
      if (!m_PartBusy[p].compare_exchange_strong(idle, true, std::memory_order_acq_rel))
      {
        break;
      }
      size_t b = m_PartVoted[p].load(std::memory_order_acquire);
      bool   votedAny = false;
      while (IsComplete(b))
      {
        m_VoteBlock(b, p);
        m_PartVoted[p].store(++b, std::memory_order_release);
        votedAny = true;
      }
      m_PartBusy[p].store(false, std::memory_order_release);
      if (votedAny)
      {
        ReleaseVotedSlots();
      }
      // A block may have completed after the check above, while the part
      // was still held: look again now that it is free.
      if (!IsComplete(b))
      {
        break;
      }
    }
  }
}

// Set under the lock, so that a worker about to wait for a slot sees it.
void
OrderedBlockPipeline::Stop(std::exception_ptr failure, bool cancelled)
{
  {
    const std::lock_guard<std::mutex> lock(m_SlotMutex);
    if (failure && !m_Failure)
    {
      m_Failure = failure;
    }
    m_Cancelled = m_Cancelled || cancelled;
    m_Stopped = true;
  }
  m_SlotFreed.notify_all();
}

void
OrderedBlockPipeline::Work(size_t worker, const std::atomic<bool> * cancel)
{
  const Shape & s = m_Shape;
  for (size_t take = m_NextTake++; !m_Stopped; take = m_NextTake++)
  {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
    {
      Stop(nullptr, true);
      return;
    }
    const size_t b = take / m_TakesPerBlock;
    const size_t firstLine = b * s.linesPerBlock + (take % m_TakesPerBlock) * s.linesPerTake;
    if (b >= s.numberOfBlocks)
    {
      break;
    }
    const size_t endLine = std::min({ firstLine + s.linesPerTake, (b + 1) * s.linesPerBlock, s.numberOfLines });
    if (firstLine >= endLine)
    {
      continue;
    }
    if (!WaitForSlot(worker, b))
    {
      return;
    }
    m_FuseLines(worker, b, firstLine, endLine);
    // A take that the flag may have cut short is never counted, so never voted.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
    {
      Stop(nullptr, true);
      return;
    }
    if (m_LinesLeft[b % s.ringSlots].fetch_sub(endLine - firstLine) == endLine - firstLine)
    {
      MarkComplete(b);
      VoteCompleteBlocks(worker);
    }
  }
  VoteCompleteBlocks(worker);
}

bool
OrderedBlockPipeline::Run(itk::MultiThreaderBase * threader, size_t workers, const std::atomic<bool> * cancel)
{
  workers = std::max<size_t>(1, workers);
  threader->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(workers));
  threader->ParallelizeArray(
    0,
    workers,
    [&](itk::SizeValueType worker)
    {
      try
      {
        Work(worker, cancel);
      }
      catch (...)
      {
        Stop(std::current_exception(), false);
      }
    },
    nullptr);
  // A failure outranks a cancellation. The workers have ended by now, so these fields are read
  // without the lock.
  if (m_Failure)
  {
    std::rethrow_exception(m_Failure);
  }
  if (m_Cancelled)
  {
    return false;
  }
  // Every block completion hands its votes on, so nothing is left here; this
  // only makes sure of it.
  VoteCompleteBlocks(0);
  return true;
}

} // namespace grenvo
