#ifndef grenvo_FreedImages_h
#define grenvo_FreedImages_h

// Giving the memory of large images back to the system on several threads at once, beside other work.

#include "itkDataObject.h"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace grenvo
{

/** Drops `images` (the last references to them, where nothing else holds them) on up to `threads` threads at once.
 * The pages of a large buffer that only its image holds are given back first with madvise: that takes the address
 * space's lock shared, where unmapping takes it alone, so that the threads give pages back side by side and not one
 * after the other. */
void
FreeImagesSideBySide(std::vector<itk::DataObject::Pointer> images, unsigned int threads);

/** A thread that frees what it is given beside the caller's work (its images side by side on up to `threads`
 * threads, FreeImagesSideBySide), joined when it goes, on a failure too. Where no thread can be started, the calling
 * thread frees them. */
class FreedBeside
{
public:
  FreedBeside() = default;
  FreedBeside(std::vector<itk::DataObject::Pointer> images, unsigned int threads);
  FreedBeside(const FreedBeside &) = delete;
  FreedBeside &
  operator=(const FreedBeside &) = delete;
  FreedBeside &
  operator=(FreedBeside && other) noexcept;
  ~FreedBeside();

  void
  Join();

private:
  std::thread m_Thread;
};

} // namespace grenvo

#endif
