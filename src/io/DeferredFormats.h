#ifndef grenvo_DeferredFormats_h
#define grenvo_DeferredFormats_h

#include "itkLightObject.h"

/** A new image IO object of the format named `format` (its class name
 * without "itk" and "ImageIO": "Nrrd", "HDF5", "GDCM", ...; any but NIfTI),
 * holding one reference that the caller takes over; null for any other name. Defined in the formats' module, or in a
 * program that links DeferredFormats.cxx; the tool itself leaves it undefined and loads the module. */
extern "C" itk::LightObject *
grenvo_new_deferred_image_io(const char * format) __attribute__((weak));

/** The file name of the module that defines it, in its folder below the
 * tool's (see ImageFormats.cxx). */
#define GRENVO_FORMATS_MODULE "grenvo-formats.so"

#endif
