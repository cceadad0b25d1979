#ifndef grenvo_ReadImages_h
#define grenvo_ReadImages_h

// Reading all the inputs of a run before any is used: NIfTI files several at
// once, any other file alone.

#include "itkImage.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace grenvo
{

/** Reads every named image into `images` (in the order of `names`) with
 * ReadImageFile, on up to `threads` threads. The other formats' files are read
 * first, one by one; then the NIfTI files at once, the largest first, so that
 * the last reads to finish are short, and fewer at once as the images read
 * add up. Returns empty on success; otherwise the message of the first name in
 * list order that could not be read ("Cannot read image '...': why"), with
 * `images` empty, as if they had been read in that order. Raising `cancel`
 * (when given) stops the reads in child processes. */
template <typename TImage>
std::string
ReadImages(const std::vector<std::string> &        names,
           unsigned int                            threads,
           std::vector<typename TImage::Pointer> & images,
           const std::atomic<bool> *               cancel = nullptr);

extern template std::string
ReadImages<itk::Image<float, 2>>(const std::vector<std::string> &,
                                 unsigned int,
                                 std::vector<itk::Image<float, 2>::Pointer> &,
                                 const std::atomic<bool> *);
extern template std::string
ReadImages<itk::Image<float, 3>>(const std::vector<std::string> &,
                                 unsigned int,
                                 std::vector<itk::Image<float, 3>::Pointer> &,
                                 const std::atomic<bool> *);

namespace detail
{

/** Reads the file at position `k` of the list into wherever the caller keeps
 * it; false, with a one-line reason in `error`, when it cannot. With
 * `probeLock`, as ReadImageFile with that lock. */
using ReadOneImage = std::function<bool(size_t k, std::mutex * probeLock, std::string & error)>;

/** ReadImages for any reader: returns one reason per name, empty where the
 * read succeeded. The files are read the largest first. Where the images are
 * large enough for the readers' memory to matter (over 8 MB as floats), the
 * names marked in `readFirst` (when given) are read before the others, each
 * group the largest first, by the same readers: no reader waits for the first
 * group's last read. */
std::vector<std::string>
ReadEachFile(const std::vector<std::string> & names,
             unsigned int                     threads,
             const ReadOneImage &             read,
             const std::vector<bool> &        readFirst = {});

} // namespace detail

} // namespace grenvo

#endif
