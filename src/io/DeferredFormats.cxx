// The image formats other than NIfTI. Their libraries, HDF5's (with the many
// libraries it brings) and DICOM's (which builds its dictionary as it is
// loaded) above all, take longer to load than a small run takes: they are
// kept out of the tool and built into a module of their own, which the tool
// loads when it first looks through the formats for a file's reader or writer
// (see ImageFormats.h); a program that links this file has them at once.

#include "DeferredFormats.h"

#include "itkBMPImageIO.h"
#include "itkBioRadImageIO.h"
#include "itkGDCMImageIO.h"
#include "itkGiplImageIO.h"
#include "itkHDF5ImageIO.h"
#include "itkJPEGImageIO.h"
#include "itkLSMImageIO.h"
#include "itkMRCImageIO.h"
#include "itkMetaImageIO.h"
#include "itkNrrdImageIO.h"
#include "itkPNGImageIO.h"
#include "itkStimulateImageIO.h"
#include "itkTIFFImageIO.h"
#include "itkVTKImageIO.h"
#include "itk_hdf5.h"

#include <cstring>

namespace
{

template <typename TImageIO>
itk::LightObject::Pointer
Make()
{
  return TImageIO::New().GetPointer();
}

itk::LightObject::Pointer
MakeHDF5()
{
  // The tool reports every failure itself.
  static const bool silenced = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
  (void)silenced;
  return Make<itk::HDF5ImageIO>();
}

struct Format
{
  const char * name;
  itk::LightObject::Pointer (*make)();
};

const Format formats[] = { { "Nrrd", Make<itk::NrrdImageIO> },
                           { "Gipl", Make<itk::GiplImageIO> },
                           { "HDF5", MakeHDF5 },
                           { "JPEG", Make<itk::JPEGImageIO> },
                           { "GDCM", Make<itk::GDCMImageIO> },
                           { "BMP", Make<itk::BMPImageIO> },
                           { "LSM", Make<itk::LSMImageIO> },
                           { "PNG", Make<itk::PNGImageIO> },
                           { "TIFF", Make<itk::TIFFImageIO> },
                           { "VTK", Make<itk::VTKImageIO> },
                           { "Stimulate", Make<itk::StimulateImageIO> },
                           { "BioRad", Make<itk::BioRadImageIO> },
                           { "Meta", Make<itk::MetaImageIO> },
                           { "MRC", Make<itk::MRCImageIO> } };

} // namespace

extern "C" itk::LightObject *
grenvo_new_deferred_image_io(const char * format)
{
  for (const Format & known : formats)
  {
    if (std::strcmp(format, known.name) == 0)
    {
      itk::LightObject::Pointer io = known.make();
      io->Register(); // the caller takes this reference over
      return io.GetPointer();
    }
  }
  return nullptr;
}
