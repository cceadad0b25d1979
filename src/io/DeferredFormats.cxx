// The image formats whose libraries take long to load: HDF5 (with the many
// libraries it brings) and DICOM (whose library builds its dictionary as it
// is loaded). They are kept out of the tool and built into a module of their
// own, which the tool loads when it first looks for the reader or writer of a
// file (see ImageFormats.h); a program that links this file has them at once.

#include "DeferredFormats.h"

#include "itkGDCMImageIO.h"
#include "itkHDF5ImageIO.h"
#include "itk_hdf5.h"

#include <cstring>

extern "C" itk::LightObject *
grenvo_new_deferred_image_io(const char * format)
{
  itk::LightObject::Pointer io;
  if (std::strcmp(format, "HDF5") == 0)
  {
    // The tool reports every failure itself.
    static const bool silenced = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
    (void)silenced;
    io = itk::HDF5ImageIO::New().GetPointer();
  }
  else if (std::strcmp(format, "GDCM") == 0)
  {
    io = itk::GDCMImageIO::New().GetPointer();
  }
  if (io)
  {
    io->Register(); // the caller takes this reference over
  }
  return io.GetPointer();
}
