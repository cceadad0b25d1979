/*
 * Runs the pipeline with callbacks that record what they are given, and checks that every line is
 * fused once, that every part votes every block once and in order, and that no block is voted
 * before it is complete. Recorder checks this inside the worker threads with atomic counters, and
 * its totals are read after Run has returned. Varying delays give unusual orders of work a chance
 * to occur. Other tests throw or raise a cancel flag in a callback and check that the workers stop
 * soon and for good.
 */
#include "OrderedBlockPipeline.h"

#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Pipeline = grenvo::OrderedBlockPipeline;

// A region of lines is cut into blocks, lines are fused in takes of at most linesPerTake within
// one block, and each complete block is voted once for each part. `slots` bounds how far the
// fusion can run ahead of the votes.
struct PipelineCase
{
  const char * name;
  size_t       blocks;
  size_t       linesPerBlock;
  size_t       lines; // of the region: fewer than blocks * linesPerBlock leaves the last block short
  size_t       linesPerTake;
  size_t       parts;
  size_t       slots = 4;
};

std::vector<PipelineCase>
Cases()
{
  return {
    { "one block, one part", 1, 10, 10, 3, 1 },
    { "more blocks than ring slots", 13, 12, 156, 4, 3 },
    { "short last block", 9, 16, 137, 5, 8 },
    { "takes of whole blocks", 11, 6, 66, 6, 2 },
    { "single-line takes and blocks", 25, 1, 25, 1, 4 },
    { "one ring slot", 7, 8, 56, 3, 3, 1 },
    { "more ring slots than blocks", 5, 9, 45, 2, 4, 16 },
    { "eight ring slots, many small blocks", 40, 3, 119, 1, 8, 8 },
  };
}

size_t
LinesOfBlock(const PipelineCase & c, size_t block)
{
  // The inner minimum keeps the unsigned subtraction from wrapping when a block starts beyond the
  // region. With 137 lines in blocks of 16, block 8 starts at 128 and gets min(16, 9) = 9 lines.
  return std::min(c.linesPerBlock, c.lines - std::min(c.lines, block * c.linesPerBlock));
}

Pipeline::Shape
ShapeOf(const PipelineCase & c)
{
  Pipeline::Shape shape;
  shape.numberOfBlocks = c.blocks;
  shape.linesPerBlock = c.linesPerBlock;
  shape.numberOfLines = c.lines;
  shape.linesPerTake = c.linesPerTake;
  shape.numberOfParts = c.parts;
  shape.ringSlots = c.slots;
  return shape;
}

itk::MultiThreaderBase::Pointer
Threader(size_t workers)
{
  itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->SetMaximumNumberOfThreads(static_cast<itk::ThreadIdType>(std::max<size_t>(workers, 1)));
  return threader;
}

// Keeps a worker busy for a while that varies from call to call, so that
// workers overtake each other and votes lag behind the fusion.
void
Busy(size_t seed, long longest)
{
  // The wait is shorter than `longest` microseconds, which must not be 0. With 300, seed 1 waits
  // 7919 % 300 = 119 and seed 2 waits 238, the same in each run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((seed * 7919) % longest);
  while (std::chrono::steady_clock::now() < until)
  {
  }
}

// Records what the callbacks see, and the first broken guarantee.
class Recorder
{
public:
  // Atomics cannot be copied, so the vectors get their sizes here, with counters starting at 0,
  // and the -1 is stored in a loop. It stands for no block voted yet and makes block 0 the right
  // successor.
  explicit Recorder(const PipelineCase & c)
    : m_Case(c)
    , m_FusedLines(c.lines)
    , m_FusedInBlock(c.blocks)
    , m_VotedParts(c.blocks)
    , m_PartVotes(c.blocks * c.parts)
    , m_LastVoted(c.parts)
  {
    for (auto & last : m_LastVoted)
    {
      last = -1;
    }
  }

  void
  Fuse(size_t worker, size_t block, size_t firstLine, size_t endLine, size_t workers)
  {
    ++m_Active;
    if (worker >= workers)
    {
      Fail("worker " + std::to_string(worker) + " beyond the worker count");
    }
    // A take must not be empty or too long, and its first and last line must lie in the block
    // named. With blocks of 16, the take 14..17 fails for block 0, since its last line, 16,
    // belongs to block 1.
    if (firstLine >= endLine || endLine - firstLine > m_Case.linesPerTake ||
        firstLine / m_Case.linesPerBlock != block || (endLine - 1) / m_Case.linesPerBlock != block ||
        endLine > m_Case.lines)
    {
      Fail("take " + std::to_string(firstLine) + ".." + std::to_string(endLine) + " is not within block " +
           std::to_string(block));
    }
    // Block b reuses the slot of block b - slots: with 4 slots, block 5 may be fused only after
    // all parts have voted block 1. The first condition lets the blocks through that find an
    // unused slot and keeps the index from wrapping.
    if (block >= m_Case.slots && m_VotedParts[block - m_Case.slots] != m_Case.parts)
    {
      Fail("block " + std::to_string(block) + " fused before every part voted the block its slot held");
    }
    for (size_t line = firstLine; line < endLine; ++line)
    {
      Busy(line, 300);
      ++m_FusedLines[line];
    }
    // Added only after the lines are done, so that a vote which starts too early finds the block
    // short.
    m_FusedInBlock[block] += endLine - firstLine;
    --m_Active;
  }

  void
  Vote(size_t block, size_t part)
  {
    ++m_Active;
    if (m_FusedInBlock[block] != LinesOfBlock(m_Case, block))
    {
      Fail("block " + std::to_string(block) + " voted before it was complete");
    }
    // exchange stores this block and returns the previous one in a single step, so two threads
    // voting the same block for a part cannot both pass. If a part last voted 2 and now gets 4,
    // the 2 returned is not 3 and the order is broken.
    if (m_LastVoted[part].exchange(static_cast<long>(block)) != static_cast<long>(block) - 1)
    {
      Fail("part " + std::to_string(part) + " voted block " + std::to_string(block) + " out of order");
    }
    Busy(block * m_Case.parts + part, 2000);
    ++m_PartVotes[block * m_Case.parts + part];
    // Counted after the delay, so that Fuse catches a slot that is reused while this vote is still
    // at work.
    ++m_VotedParts[block];
    --m_Active;
  }

  // Throws as well: the pipeline then stops instead of running on into
  // what the broken guarantee leads to.
  void
  Fail(const std::string & what)
  {
    {
      const std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Failure.empty())
      {
        m_Failure = what;
      }
    }
    // The throw skips the decrement at the end of Fuse or Vote, so it is made here; otherwise
    // Active would stay above 0 after a failure.
    --m_Active;
    throw std::logic_error(what);
  }

  void
  ExpectEverythingDoneOnce() const
  {
    // Read without the lock, so this may be called only once Run has returned.
    EXPECT_EQ(m_Failure, "");
    for (size_t line = 0; line < m_Case.lines; ++line)
    {
      ASSERT_EQ(m_FusedLines[line], 1) << "line " << line;
    }
    for (size_t vote = 0; vote < m_PartVotes.size(); ++vote)
    {
      ASSERT_EQ(m_PartVotes[vote], 1) << "block " << vote / m_Case.parts << ", part " << vote % m_Case.parts;
    }
  }

  size_t
  FusedLines() const
  {
    size_t count = 0;
    for (const auto & fused : m_FusedLines)
    {
      count += fused;
    }
    return count;
  }

  size_t
  Votes() const
  {
    size_t count = 0;
    for (const auto & votes : m_PartVotes)
    {
      count += votes;
    }
    return count;
  }

  int
  Active() const
  {
    return m_Active;
  }

private:
  PipelineCase                     m_Case;
  std::vector<std::atomic<int>>    m_FusedLines;
  std::vector<std::atomic<size_t>> m_FusedInBlock;
  std::vector<std::atomic<size_t>> m_VotedParts;
  // Indexed by block * parts + part: with 3 parts, index 7 is block 2, part 1.
  std::vector<std::atomic<int>>    m_PartVotes;
  std::vector<std::atomic<long>>   m_LastVoted;
  std::atomic<int>                 m_Active{ 0 };
  std::mutex                       m_Mutex;
  std::string                      m_Failure;
};

} // namespace

TEST(OrderedBlockPipeline, VotesEveryPartInBlockOrderAndOnlyCompleteBlocks)
{
  for (const PipelineCase & c : Cases())
  {
    for (const size_t workers : { 1u, 2u, 3u, 8u })
    {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      Recorder recorder(c);
      Pipeline pipeline(
        ShapeOf(c),
        [&](size_t worker, size_t block, size_t first, size_t end)
        { recorder.Fuse(worker, block, first, end, workers); },
        [&](size_t block, size_t part) { recorder.Vote(block, part); });
      // The recorder's exception arrives here through Run. Catching it fails this case and lets
      // the remaining ones go on.
      try
      {
        EXPECT_TRUE(pipeline.Run(Threader(workers), workers, nullptr));
      }
      catch (const std::logic_error & e)
      {
        ADD_FAILURE() << e.what();
      }
      recorder.ExpectEverythingDoneOnce();
    }
  }
}

// One slot, blocks of one line, two parts, two workers: while one worker
// fuses block 0 slowly, the other takes block 1 and finds no free slot. Once
// block 0 is complete, the worker that completed it votes one part and waits
// there for the other part to begin, which only the waiting worker can do.
TEST(OrderedBlockPipeline, AWorkerWaitingForASlotVotesMeanwhile)
{
  const PipelineCase c{ "one slot, one-line blocks", 6, 1, 6, 1, 2, 1 };
  Recorder           recorder(c);
  std::atomic<int>   partsBegun{ 0 };
  std::atomic<bool>  overlapped{ false };
  Pipeline           pipeline(
    ShapeOf(c),
    [&](size_t worker, size_t block, size_t first, size_t end)
    {
      if (block == 0)
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      recorder.Fuse(worker, block, first, end, 2);
    },
    [&](size_t block, size_t part)
    {
      // Only the first part of block 0 to begin waits here. The limit of 3 seconds turns a
      // pipeline that votes the parts in turn into a failed expectation instead of a hang.
      if (block == 0 && ++partsBegun == 1)
      {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (partsBegun < 2 && std::chrono::steady_clock::now() < until)
        {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        overlapped = partsBegun == 2;
      }
      recorder.Vote(block, part);
    });
  EXPECT_TRUE(pipeline.Run(Threader(2), 2, nullptr));
  recorder.ExpectEverythingDoneOnce();
  EXPECT_TRUE(overlapped) << "the parts of block 0 were voted one after the other";
}

TEST(OrderedBlockPipeline, AnEmptyRegionCallsNothing)
{
  Pipeline pipeline(
    Pipeline::Shape{},
    [](size_t, size_t, size_t, size_t) { FAIL() << "fused"; },
    [](size_t, size_t) { FAIL() << "voted"; });
  EXPECT_TRUE(pipeline.Run(Threader(4), 4, nullptr));
}

TEST(OrderedBlockPipeline, AThrowingWorkerStopsTheOthersAndItsExceptionArrives)
{
  // With 4 slots, an unfinished block 2 keeps block 6 from starting, and an unvoted block 3 keeps
  // block 7 from starting. So at most 6 or 7 blocks of 16 lines, 96 or 112 lines, are fused, well
  // below the limit of 960 / 4 = 240.
  const PipelineCase c{ "many blocks", 60, 16, 960, 2, 3 };
  for (const bool inVote : { false, true })
  {
    for (const size_t workers : { 1u, 2u, 5u, 8u })
    {
      SCOPED_TRACE(std::string(inVote ? "vote" : "fusion") + " throws, " + std::to_string(workers) + " workers");
      Recorder recorder(c);
      Pipeline pipeline(
        ShapeOf(c),
        [&](size_t worker, size_t block, size_t first, size_t end)
        {
          if (!inVote && first == 40)
          {
            throw std::runtime_error("fusion failed at line 40");
          }
          recorder.Fuse(worker, block, first, end, workers);
        },
        [&](size_t block, size_t part)
        {
          if (inVote && block == 3 && part == 1)
          {
            throw std::runtime_error("vote failed at block 3");
          }
          recorder.Vote(block, part);
        });
      try
      {
        pipeline.Run(Threader(workers), workers, nullptr);
        ADD_FAILURE() << "no exception";
      }
      catch (const std::runtime_error & e)
      {
        EXPECT_STREQ(e.what(), inVote ? "vote failed at block 3" : "fusion failed at line 40");
      }
      // The other workers stop once the failure is recorded, which on a
      // busy machine may be some takes later; the ring keeps them within a
      // few blocks of the failure whatever the scheduling.
      EXPECT_LT(recorder.FusedLines(), c.lines / 4);
      EXPECT_EQ(recorder.Active(), 0);
    }
  }
}

TEST(OrderedBlockPipeline, ARaisedCancelFlagStopsEveryWorkerBeforeRunReturns)
{
  const PipelineCase c{ "many blocks", 60, 16, 960, 2, 3 };
  for (const size_t workers : { 1u, 2u, 5u, 8u })
  {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    Recorder          recorder(c);
    std::atomic<bool> cancel{ false };
    Pipeline          pipeline(
      ShapeOf(c),
      [&](size_t worker, size_t block, size_t first, size_t end)
      {
        if (first == 100)
        {
          cancel = true;
        }
        recorder.Fuse(worker, block, first, end, workers);
      },
      [&](size_t block, size_t part) { recorder.Vote(block, part); });
    EXPECT_FALSE(pipeline.Run(Threader(workers), workers, &cancel));
    EXPECT_EQ(recorder.Active(), 0);
    const size_t fused = recorder.FusedLines();
    const size_t votes = recorder.Votes();
    EXPECT_LT(fused, c.lines / 4);
    // A take of 2 lines is busy for less than 600 microseconds and a vote for less than 2
    // milliseconds, so a worker left running would most likely change the totals within this
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.FusedLines(), fused) << "a worker went on after Run returned";
    EXPECT_EQ(recorder.Votes(), votes) << "a worker went on after Run returned";
  }
}
