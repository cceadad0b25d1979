/*
 * Fills the toolkit's process-wide factory list and turns off two C libraries' own printing, all
 * inside one run-once block. Any code that later lets the toolkit pick a format for a file depends
 * on this list.
 */
#include "ImageFormats.h"

#include "itkBMPImageIOFactory.h"
#include "itkBioRadImageIOFactory.h"
#include "itkGDCMImageIOFactory.h"
#include "itkGiplImageIOFactory.h"
#include "itkHDF5ImageIOFactory.h"
#include "itkJPEGImageIOFactory.h"
#include "itkLSMImageIOFactory.h"
#include "itkMRCImageIOFactory.h"
#include "itkMetaImageIOFactory.h"
#include "itkNiftiImageIOFactory.h"
#include "itkNrrdImageIOFactory.h"
#include "itkPNGImageIOFactory.h"
#include "itkStimulateImageIOFactory.h"
#include "itkTIFFImageIOFactory.h"
#include "itkVTKImageIOFactory.h"
#include "itk_hdf5.h"
#include "nifti1_io.h"

#include <mutex>

namespace grenvo
{

void
RegisterImageFormats()
{
  // Threads that arrive during the first call wait in call_once until the whole list is
  // registered, so none goes on with half of it.
  static std::once_flag registered;
  std::call_once(registered,
                 []()
                 {
                   // The tool reports every failure itself.
                   nifti_set_debug_level(0);
                   // A null handler stops HDF5 from printing its error stack; its calls still
                   // report failure through their return values.
                   H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
                   itk::NiftiImageIOFactory::RegisterOneFactory();
                   itk::NrrdImageIOFactory::RegisterOneFactory();
                   itk::GiplImageIOFactory::RegisterOneFactory();
                   itk::HDF5ImageIOFactory::RegisterOneFactory();
                   itk::JPEGImageIOFactory::RegisterOneFactory();
                   itk::GDCMImageIOFactory::RegisterOneFactory();
                   itk::BMPImageIOFactory::RegisterOneFactory();
                   // An LSM file is a TIFF file inside, so LSM has to be offered it before TIFF,
                   // which could take it as well.
                   itk::LSMImageIOFactory::RegisterOneFactory();
                   itk::PNGImageIOFactory::RegisterOneFactory();
                   itk::TIFFImageIOFactory::RegisterOneFactory();
                   itk::VTKImageIOFactory::RegisterOneFactory();
                   itk::StimulateImageIOFactory::RegisterOneFactory();
                   itk::BioRadImageIOFactory::RegisterOneFactory();
                   itk::MetaImageIOFactory::RegisterOneFactory();
                   itk::MRCImageIOFactory::RegisterOneFactory();
                 });
}

} // namespace grenvo
