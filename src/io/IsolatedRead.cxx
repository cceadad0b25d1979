#include "IsolatedRead.h"

#include "ImageFiles.h"
#include "ImageFormats.h"

#include "itkImageIOFactory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace grenvo
{
namespace detail
{
namespace
{

// What the child sends first: whether it read the file, and then either the reason or the image's grid.
template <unsigned int D>
struct ReadHeader
{
  uint32_t ok = 0;
  uint32_t reasonLength = 0;
  uint64_t size[D] = {};
  int64_t  index[D] = {};
  double   spacing[D] = {};
  double   origin[D] = {};
  double   direction[D * D] = {};
};

// A longer reason is cut: the child's reasons are one line.
constexpr uint32_t LongestReason = 4096;

bool
SendAll(int fd, const void * data, size_t length)
{
  const char * bytes = static_cast<const char *>(data);
  while (length > 0)
  {
    const ssize_t sent = write(fd, bytes, length);
    if (sent < 0 && errno == EINTR)
    {
      continue;
    }
    if (sent <= 0)
    {
      return false;
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// The child ends with its parent, takes the signals' default actions (the parent's handlers remove the parent's
// scratch folders), and writes nothing on the parent's output streams.
void
BecomeReader()
{
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int signal : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
  {
    std::signal(signal, SIG_DFL);
  }
  const int nowhere = open("/dev/null", O_WRONLY);
  if (nowhere >= 0)
  {
    dup2(nowhere, STDOUT_FILENO);
    dup2(nowhere, STDERR_FILENO);
  }
}

// The child: reads the file as this process would, sends the result and ends without running any of the parent's
// exit handlers.
template <unsigned int D>
[[noreturn]] void
ReadAndSend(const std::string & filename, int fd)
{
  BecomeReader();
  std::string                            reason;
  typename itk::Image<float, D>::Pointer image;
  try
  {
    image = ReadWithToolkit<itk::Image<float, D>>(filename, reason, nullptr, true);
  }
  catch (const std::exception & e)
  {
    reason = OneLine(e.what());
  }
  catch (...)
  {
    reason = "its format's reader failed on it";
  }
  ReadHeader<D> header;
  if (!image)
  {
    reason = reason.empty() ? "its format's reader failed on it" : reason.substr(0, LongestReason);
    header.reasonLength = static_cast<uint32_t>(reason.size());
    _exit(SendAll(fd, &header, sizeof(header)) && SendAll(fd, reason.data(), reason.size()) ? 0 : 1);
  }
  header.ok = 1;
  for (unsigned int d = 0; d < D; ++d)
  {
    header.size[d] = image->GetBufferedRegion().GetSize(d);
    header.index[d] = image->GetBufferedRegion().GetIndex(d);
    header.spacing[d] = image->GetSpacing()[d];
    header.origin[d] = image->GetOrigin()[d];
    for (unsigned int e = 0; e < D; ++e)
    {
      header.direction[d * D + e] = image->GetDirection()[d][e];
    }
  }
  const size_t bytes = image->GetBufferedRegion().GetNumberOfPixels() * sizeof(float);
  _exit(SendAll(fd, &header, sizeof(header)) && SendAll(fd, image->GetBufferPointer(), bytes) ? 0 : 1);
}

// The parent's end of the pipe: receives what the child sends, while the child lives, within the time allowed and
// until the caller cancels.
class ChildPipe
{
public:
  ChildPipe(int fd, pid_t child, double seconds, const std::atomic<bool> * cancel)
    : m_Fd(fd)
    , m_Child(child)
    , m_Deadline(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(seconds)))
    , m_Cancel(cancel)
  {
  }

  // False, with a reason, when the bytes do not all come.
  bool
  Receive(void * data, size_t length, std::string & reason)
  {
    char * bytes = static_cast<char *>(data);
    while (length > 0)
    {
      if (m_Cancel != nullptr && *m_Cancel)
      {
        reason = "reading it was cancelled";
        return false;
      }
      if (std::chrono::steady_clock::now() > m_Deadline)
      {
        reason = "its format's reader did not finish in time: the file is damaged, or too large to read this way";
        return false;
      }
      pollfd ready = { m_Fd, POLLIN, 0 };
      if (poll(&ready, 1, 100) <= 0)
      {
        continue;
      }
      const ssize_t got = read(m_Fd, bytes, std::min<size_t>(length, size_t{ 1 } << 24));
      if (got < 0 && errno == EINTR)
      {
        continue;
      }
      if (got <= 0)
      {
        m_ClosedByChild = true;
        reason = "its format's reader ended before it had sent the voxels";
        return false;
      }
      bytes += got;
      length -= static_cast<size_t>(got);
    }
    return true;
  }

  // True when the child closed its end before all was sent: it ended, or died.
  bool
  ClosedByChild() const
  {
    return m_ClosedByChild;
  }

  // Ends the child (killed when it has not finished) and says how it ended: empty when it exited normally.
  std::string
  Finish(bool kill)
  {
    close(m_Fd);
    if (kill)
    {
      ::kill(m_Child, SIGKILL);
    }
    int status = 0;
    while (waitpid(m_Child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!kill && WIFSIGNALED(status))
    {
      return "its format's reader crashed on it (signal " + std::to_string(WTERMSIG(status)) + "): the file is damaged";
    }
    return {};
  }

private:
  int                                   m_Fd;
  pid_t                                 m_Child;
  std::chrono::steady_clock::time_point m_Deadline;
  const std::atomic<bool> *             m_Cancel;
  bool                                  m_ClosedByChild = false;
};

// A minute, and a second more for every megabyte of file: the slowest of the isolated formats' readers (VTK) reads
// a few megabytes a second. A read that takes longer is one that would never end.
double
SecondsAllowed(const std::string & filename)
{
  struct stat  info;
  const double bytes = stat(filename.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0.0;
  return 60.0 + bytes / 1e6;
}

template <unsigned int D>
typename itk::Image<float, D>::Pointer
ImageOfHeader(const ReadHeader<D> & header)
{
  using ImageType = itk::Image<float, D>;
  typename ImageType::RegionType    region;
  typename ImageType::SpacingType   spacing;
  typename ImageType::PointType     origin;
  typename ImageType::DirectionType direction;
  for (unsigned int d = 0; d < D; ++d)
  {
    region.SetSize(d, header.size[d]);
    region.SetIndex(d, header.index[d]);
    spacing[d] = header.spacing[d];
    origin[d] = header.origin[d];
    for (unsigned int e = 0; e < D; ++e)
    {
      direction[d][e] = header.direction[d * D + e];
    }
  }
  typename ImageType::Pointer image = ImageType::New();
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
  image->Allocate();
  return image;
}

template <unsigned int D>
typename itk::Image<float, D>::Pointer
ReceiveImage(ChildPipe & pipe, std::string & error)
{
  ReadHeader<D> header;
  if (!pipe.Receive(&header, sizeof(header), error))
  {
    return nullptr;
  }
  if (!header.ok)
  {
    std::string reason(std::min(header.reasonLength, LongestReason), '\0');
    error = pipe.Receive(&reason[0], reason.size(), error) ? reason : error;
    return nullptr;
  }
  double voxels = 1;
  for (unsigned int d = 0; d < D; ++d)
  {
    voxels *= static_cast<double>(header.size[d]);
  }
  if (voxels > 9e15)
  {
    error = "its format's reader sent more voxels than any file holds";
    return nullptr;
  }
  typename itk::Image<float, D>::Pointer image = ImageOfHeader<D>(header);
  const size_t                           bytes = image->GetBufferedRegion().GetNumberOfPixels() * sizeof(float);
  return pipe.Receive(image->GetBufferPointer(), bytes, error) ? image : nullptr;
}

} // namespace

template <unsigned int D>
typename itk::Image<float, D>::Pointer
ReadInChildProcess(const std::string & filename, std::string & error, const std::atomic<bool> * cancel)
{
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
  {
    error = std::string("cannot start its reader: ") + std::strerror(errno);
    return nullptr;
  }
  LoadDeferredImageFormats(); // once, here, rather than in every child
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0)
  {
    error = std::string("cannot start its reader: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return nullptr;
  }
  if (child == 0)
  {
    close(ends[0]);
    ReadAndSend<D>(filename, ends[1]);
  }
  close(ends[1]);
  ChildPipe                              pipe(ends[0], child, SecondsAllowed(filename), cancel);
  typename itk::Image<float, D>::Pointer image;
  try
  {
    image = ReceiveImage<D>(pipe, error);
  }
  catch (...)
  {
    pipe.Finish(true);
    throw;
  }
  // A child that stopped sending of itself may have died of the file: that is the better reason.
  const std::string ending = pipe.Finish(!image && !pipe.ClosedByChild());
  if (!ending.empty())
  {
    error = ending;
    return nullptr;
  }
  return image;
}

unsigned int
FileDimensionInChildProcess(const std::string & filename)
{
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
  {
    return 0;
  }
  LoadDeferredImageFormats(); // once, here, rather than in every child
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0)
  {
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  if (child == 0)
  {
    close(ends[0]);
    BecomeReader();
    uint32_t dimension = 0;
    try
    {
      itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(filename.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
      if (io)
      {
        io->SetFileName(filename);
        io->ReadImageInformation();
        dimension = io->GetNumberOfDimensions();
        while (dimension > 2 && io->GetDimensions(dimension - 1) == 1)
        {
          --dimension;
        }
      }
    }
    catch (...)
    {
      dimension = 0;
    }
    _exit(SendAll(ends[1], &dimension, sizeof(dimension)) ? 0 : 1);
  }
  close(ends[1]);
  ChildPipe   pipe(ends[0], child, SecondsAllowed(filename), nullptr);
  uint32_t    dimension = 0;
  std::string error;
  const bool  received = pipe.Receive(&dimension, sizeof(dimension), error);
  const bool  died = !pipe.Finish(!received && !pipe.ClosedByChild()).empty();
  return received && !died ? dimension : 0;
}

template itk::Image<float, 2>::Pointer
ReadInChildProcess<2>(const std::string &, std::string &, const std::atomic<bool> *);
template itk::Image<float, 3>::Pointer
ReadInChildProcess<3>(const std::string &, std::string &, const std::atomic<bool> *);

} // namespace detail
} // namespace grenvo
