#ifndef OrderedBlockPipeline_h
#define OrderedBlockPipeline_h

#include "itkMultiThreaderBase.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace grenvo
{

/** \class OrderedBlockPipeline
 * \brief Fuses the lines of a region on several workers and votes their
 * results block by block, in block order.
 *
 * The region's lines are cut into blocks of `linesPerBlock` lines (the last
 * block may be shorter). Workers take a few neighbouring lines of a block at
 * a time (`linesPerTake`), in region order, from one counter, and fuse them
 * into the block's slot of a ring of `ringSlots` slots (block % ringSlots).
 * The votes of a block are cast in `numberOfParts` parts; each part's blocks
 * are voted in block order by whichever worker holds that part at the time,
 * so that votes reach every accumulator in voxel order without a barrier
 * between blocks. A worker whose next block has no free slot yet votes
 * whatever it can meanwhile, and sleeps only when there is nothing to vote.
 *
 * What it guarantees: each line is fused once; each part of each block is
 * voted once, after every line of the block is fused, and after the part has
 * voted every earlier block; a slot is refilled only after every part has
 * voted the block it held. A worker that throws stops the others at their
 * next take; Run then rethrows the first exception. A cancel flag that
 * becomes true stops the workers at their next take, and Run returns false;
 * the fusion of a take may stop short once the flag is up, since a take that
 * ends with the flag up is not counted. No worker is left running when Run
 * returns. */
class OrderedBlockPipeline
{
public:
  struct Shape
  {
    size_t numberOfBlocks = 0;
    size_t linesPerBlock = 0;
    size_t numberOfLines = 0; // of the whole region
    size_t linesPerTake = 1;
    size_t numberOfParts = 1;
    size_t ringSlots = 4;
  };

  /** Fuses lines firstLine to endLine - 1, all of `block`, on `worker`. */
  using FuseLines = std::function<void(size_t worker, size_t block, size_t firstLine, size_t endLine)>;
  /** Votes `part` of `block`, whose lines are all fused. */
  using VoteBlock = std::function<void(size_t block, size_t part)>;

  OrderedBlockPipeline(const Shape & shape, FuseLines fuseLines, VoteBlock voteBlock);

  /** Runs `workers` workers as work units of `threader` (whose number of work
   * units it sets) until every block is voted. Returns false when `cancel`
   * (null: none) became true; rethrows a worker's exception. Runs once. */
  bool
  Run(itk::MultiThreaderBase * threader, size_t workers, const std::atomic<bool> * cancel);

private:
  size_t
  LinesOfBlock(size_t block) const;
  bool
  IsComplete(size_t block) const;
  bool
  HasVoteToCast() const;
  void
  MarkComplete(size_t block);
  bool
  WaitForSlot(size_t worker, size_t block);
  void
  ReleaseVotedSlots();
  void
  VoteCompleteBlocks(size_t firstPart);
  void
  Work(size_t worker, const std::atomic<bool> * cancel);
  void
  Stop(std::exception_ptr failure, bool cancelled);

  Shape     m_Shape;
  size_t    m_TakesPerBlock;
  FuseLines m_FuseLines;
  VoteBlock m_VoteBlock;

  std::atomic<size_t>              m_NextTake{ 0 };
  std::vector<std::atomic<size_t>> m_LinesLeft;      // per slot
  std::vector<std::atomic<long>>   m_CompletedBlock; // the complete block a slot holds, or -1
  std::vector<std::atomic<size_t>> m_PartVoted;      // blocks voted by each part
  std::vector<std::atomic<bool>>   m_PartBusy;
  std::mutex                       m_SlotMutex;
  std::condition_variable          m_SlotFreed;       // or a block completed
  size_t                           m_VotedBlocks = 0; // voted by every part; guarded by m_SlotMutex
  std::atomic<bool>                m_Stopped{ false };
  bool                             m_Cancelled = false; // guarded by m_SlotMutex
  std::exception_ptr               m_Failure;           // guarded by m_SlotMutex
};

} // namespace grenvo

#endif
