// libFuzzer target over grenvo's reading of image files: the checks of what a header claims against what the file
// holds, the toolkit's readers of NIfTI, NRRD and MetaImage in this process, and the child process that reads the
// other formats. A read must end with an image or with a one-line reason, never with a crash.
//
// The input's first byte chooses the file name's suffix (and so the format); the rest is the file's bytes.

#include "ItkWithClang.h"

#include "ErrorStreams.h"
#include "ImageFiles.h"
#include "ImageFormats.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

namespace
{

grenvo::detail::NowhereBuffer silence;

const char * const Suffixes[] = { ".nii", ".nrrd", ".mha", ".vtk", ".gipl", ".mrc", ".png", ".tif", ".hdr" };

void
Require(bool condition)
{
  if (!condition)
  {
    std::abort();
  }
}

template <unsigned int D>
void
CheckRead(const std::string & file)
{
  std::string                                  error;
  const typename itk::Image<float, D>::Pointer image = grenvo::ReadImageFile<itk::Image<float, D>>(file, error);
  Require(image.IsNull() != error.empty());
  Require(error.find('\n') == std::string::npos);
  if (image)
  {
    Require(image->GetBufferedRegion() == image->GetLargestPossibleRegion());
  }
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  std::cout.rdbuf(&silence);
  std::cerr.rdbuf(&silence);
  grenvo::RegisterImageFormats();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size < 1)
  {
    return 0;
  }
  const char * suffix = Suffixes[data[0] % (sizeof(Suffixes) / sizeof(Suffixes[0]))];
  std::string  file = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                     "/grenvo-fuzz-image-XXXXXX" + suffix;
  const int descriptor = mkstemps(&file[0], static_cast<int>(std::string(suffix).size()));
  if (descriptor < 0)
  {
    return 0;
  }
  const bool written = write(descriptor, data + 1, size - 1) == static_cast<ssize_t>(size - 1);
  close(descriptor);
  if (written)
  {
    CheckRead<2>(file);
    CheckRead<3>(file);
  }
  unlink(file.c_str());
  return 0;
}
