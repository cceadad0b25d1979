/*
 * Tallies the NaN and infinite voxel values of a NIfTI file, either from a count that a reader
 * left under the same name or by streaming the data in chunks through the NIfTI library. A kept
 * count travels with the stamp of the file it came from and is handed out at most once. The kept
 * counts are shared by the whole process behind one mutex.
 */
#include "NiftiValues.h"

#include "nifti1_io.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace grenvo
{
namespace
{

bool
HasNiftiName(const std::string & filename)
{
  for (const char * suffix : { ".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz" })
  {
    const size_t length = std::strlen(suffix);
    // The name must be longer than the suffix, so a bare ".nii" does not match; case matters too.
    if (filename.size() > length && filename.compare(filename.size() - length, length, suffix) == 0)
    {
      return true;
    }
  }
  return false;
}

template <typename TValue>
void
CountValues(const unsigned char * bytes, size_t values, bool swap, NonFiniteCount & count)
{
  // Each value is copied out bytewise, as the buffer promises no alignment for TValue. Swapping
  // mirrors the bytes: for a float, 0 with 3 and 1 with 2.
  for (size_t v = 0; v < values; ++v)
  {
    unsigned char raw[sizeof(TValue)];
    std::memcpy(raw, bytes + v * sizeof(TValue), sizeof(TValue));
    if (swap)
    {
      for (size_t b = 0; b < sizeof(TValue) / 2; ++b)
      {
        std::swap(raw[b], raw[sizeof(TValue) - 1 - b]);
      }
    }
    TValue value;
    std::memcpy(&value, raw, sizeof(TValue));
    if (std::isnan(value))
    {
      ++count.notANumber;
    }
    else if (std::isinf(value))
    {
      ++count.infinite;
    }
  }
}

struct ImageDeleter
{
  void
  operator()(nifti_image * image) const
  {
    nifti_image_free(image);
  }
};

struct KeptCount
{
  FileStamp      stamp;
  NonFiniteCount count;
};

std::mutex &
KeptCountsLock()
{
  static std::mutex lock;
  return lock;
}

// Callers hold KeptCountsLock while they use the map.
std::map<std::string, KeptCount> &
KeptCounts()
{
  static std::map<std::string, KeptCount> counts;
  return counts;
}

// The count kept for `filename` (and forgotten), if the name still names the file that it was made of.
bool
TakeKeptCount(const std::string & filename, NonFiniteCount & count)
{
  KeptCount kept;
  {
    const std::lock_guard<std::mutex> lock(KeptCountsLock());
    const auto                        found = KeptCounts().find(filename);
    if (found == KeptCounts().end())
    {
      return false;
    }
    kept = found->second;
    // Erased before the stamp is checked, so an outdated count is dropped as well. The stat call
    // then runs without the lock.
    KeptCounts().erase(found);
  }
  struct stat status;
  if (stat(filename.c_str(), &status) != 0 || !(StampOf(status) == kept.stamp))
  {
    return false;
  }
  count = kept.count;
  return true;
}

} // namespace

FileStamp
StampOf(const struct stat & status)
{
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(status.st_dev);
  stamp.inode = static_cast<uint64_t>(status.st_ino);
  stamp.size = static_cast<int64_t>(status.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  stamp.modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  stamp.changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return stamp;
}

void
RememberNonFiniteCount(const std::string & filename, const FileStamp & stamp, const NonFiniteCount & count)
{
  const std::lock_guard<std::mutex> lock(KeptCountsLock());
  KeptCounts()[filename] = KeptCount{ stamp, count };
}

bool
CountNonFiniteNiftiValues(const std::string & filename, NonFiniteCount & count)
{
  count = NonFiniteCount();
  if (!HasNiftiName(filename) || TakeKeptCount(filename, count))
  {
    return true;
  }
  // The 0 loads the header without the voxel data, which is streamed below.
  const std::unique_ptr<nifti_image, ImageDeleter> header(nifti_image_read(filename.c_str(), 0));
  if (!header)
  {
    return false;
  }
  const bool isFloat = header->datatype == DT_FLOAT32;
  if (!isFloat && header->datatype != DT_FLOAT64)
  {
    return true;
  }
  znzFile data = znzopen(header->iname, "rb", nifti_is_gzfile(header->iname));
  if (znz_isnull(data))
  {
    return false;
  }
  const size_t               valueSize = isFloat ? sizeof(float) : sizeof(double);
  const bool                 swap = header->byteorder != nifti_short_order();
  bool                       complete = znzseek(data, static_cast<long>(header->iname_offset), SEEK_SET) >= 0;
  size_t                     left = static_cast<size_t>(header->nvox);
  // One MiB holds 262144 floats or 131072 doubles exactly, so no value straddles two chunks.
  std::vector<unsigned char> chunk(size_t{ 1 } << 20);
  while (complete && left > 0)
  {
    const size_t values = std::min(left, chunk.size() / valueSize);
    // A short read ends the loop and makes the result false; `count` then keeps the tally of the
    // earlier chunks.
    complete = znzread(chunk.data(), valueSize, values, data) == values;
    if (complete)
    {
      isFloat ? CountValues<float>(chunk.data(), values, swap, count)
              : CountValues<double>(chunk.data(), values, swap, count);
      left -= values;
    }
  }
  znzclose(data);
  return complete;
}

} // namespace grenvo
