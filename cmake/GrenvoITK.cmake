# The toolkit modules that the tool's libraries use; the top-level project and the fuzzer both find them here.
find_package(ITK 5.2 REQUIRED
  COMPONENTS
    ITKCommon
    ITKImageFilterBase
    ITKImageStatistics
    ITKIOImageBase
    ITKIONIFTI
    ITKNIFTI
    ITKIONRRD
    ITKIOGIPL
    ITKIOHDF5
    ITKIOJPEG
    ITKIOGDCM
    ITKIOBMP
    ITKIOLSM
    ITKIOPNG
    ITKIOTIFF
    ITKIOVTK
    ITKIOStimulate
    ITKIOBioRad
    ITKIOMeta
    ITKIOMRC)
# The image-IO factories are registered by the driver itself, in a fixed order.
set(ITK_NO_IO_FACTORY_REGISTER_MANAGER ON)
include(${ITK_USE_FILE})
