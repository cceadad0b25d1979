#include "FreedImages.h"

#include "itkImage.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace grenvo
{

namespace
{

// Smaller buffers live in the allocator's heap, where their pages serve the next allocations.
constexpr size_t LargeBuffer = size_t{ 1 } << 20;

// The whole pages inside the buffer of `object`, given back to the system when it is an image of pixel type T and
// dimension D whose buffer nothing else holds; its values read as 0 afterwards.
template <typename T, unsigned int D>
bool
GiveBackPages(itk::DataObject * object)
{
  auto * image = dynamic_cast<itk::Image<T, D> *>(object);
  if (image == nullptr)
  {
    return false;
  }
#ifdef __linux__
  auto *       container = image->GetPixelContainer();
  const size_t bytes = container != nullptr ? container->Size() * sizeof(T) : 0;
  // The caller's reference and the image's own to its container: no other holder.
  if (bytes >= LargeBuffer && image->GetReferenceCount() == 1 && container->GetReferenceCount() == 1 &&
      container->GetContainerManageMemory())
  {
    const auto      page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(container->GetBufferPointer()) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(container->GetBufferPointer()) + bytes) / page * page;
    if (end > start)
    {
      madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
    }
  }
#endif
  return true;
}

void
Free(itk::DataObject::Pointer & object)
{
  if (object)
  {
    (void)(GiveBackPages<float, 3>(object) || GiveBackPages<float, 2>(object) || GiveBackPages<uint8_t, 3>(object) ||
           GiveBackPages<uint8_t, 2>(object));
  }
  object = nullptr;
}

} // namespace

void
FreeImagesSideBySide(std::vector<itk::DataObject::Pointer> images, unsigned int threads)
{
  std::atomic<size_t> next{ 0 };
  auto                free = [&images, &next]()
  {
    for (size_t i = next++; i < images.size(); i = next++)
    {
      Free(images[i]);
    }
  };
  std::vector<std::thread> helpers;
  try
  {
    while (helpers.size() + 1 < std::min<size_t>(threads, images.size()))
    {
      helpers.emplace_back(free);
    }
  }
  catch (const std::system_error &)
  {
    // Fewer threads free the same images.
  }
  free();
  for (std::thread & helper : helpers)
  {
    helper.join();
  }
}

FreedBeside::FreedBeside(std::vector<itk::DataObject::Pointer> images, unsigned int threads)
{
  auto held = std::make_shared<std::vector<itk::DataObject::Pointer>>(std::move(images));
  try
  {
    m_Thread = std::thread([held, threads]() { FreeImagesSideBySide(std::move(*held), threads); });
  }
  catch (const std::system_error &)
  {
    FreeImagesSideBySide(std::move(*held), 1);
  }
}

FreedBeside &
FreedBeside::operator=(FreedBeside && other) noexcept
{
  Join();
  m_Thread = std::move(other.m_Thread);
  return *this;
}

FreedBeside::~FreedBeside() { Join(); }

void
FreedBeside::Join()
{
  if (m_Thread.joinable())
  {
    m_Thread.join();
  }
}

} // namespace grenvo
