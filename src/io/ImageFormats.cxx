#include "ImageFormats.h"

#include "DeferredFormats.h"

#include "itkCreateObjectFunction.h"
#include "itkMacro.h"
#include "itkNiftiImageIO.h"
#include "itkNiftiImageIOFactory.h"
#include "itkObjectFactoryBase.h"
#include "itkVersion.h"
#include "nifti1_io.h"

#include <list>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace grenvo
{
namespace
{

using NewDeferredImageIO = itk::LightObject * (*)(const char *);

// The folder of the running program, with its trailing slash; empty when unknown.
std::string
ProgramFolder()
{
  char          path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0)
  {
    return {};
  }
  const std::string program(path, static_cast<size_t>(length));
  return program.substr(0, program.rfind('/') + 1);
}

// The deferred formats' entry: linked into the program, or from the module, which is installed in lib/grenvo beside
// the program's bin folder and built in lib/grenvo of the build folder (which holds the tool, and the tests in a
// folder of their own). Null, with the reason in `why`, when the module cannot be loaded.
NewDeferredImageIO
DeferredEntry(std::string & why)
{
  static std::string              failure;
  static const NewDeferredImageIO entry = []() -> NewDeferredImageIO
  {
    if (grenvo_new_deferred_image_io != nullptr)
    {
      return grenvo_new_deferred_image_io;
    }
    const std::string folder = ProgramFolder();
    for (const char * place : { "../lib/grenvo/", "lib/grenvo/" })
    {
      const std::string module = folder + place + GRENVO_FORMATS_MODULE;
      if (access(module.c_str(), F_OK) != 0)
      {
        continue;
      }
      // Never closed: the objects it makes live as long as the process.
      void * handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
      void * symbol = handle != nullptr ? dlsym(handle, "grenvo_new_deferred_image_io") : nullptr;
      if (symbol != nullptr)
      {
        return reinterpret_cast<NewDeferredImageIO>(symbol);
      }
      const char * error = dlerror();
      failure = "the module " + module + " cannot be loaded (" + (error != nullptr ? error : "no entry") + ")";
      return nullptr;
    }
    failure = "the module " GRENVO_FORMATS_MODULE " is not installed in " + folder + "../lib/grenvo";
    return nullptr;
  }();
  why = failure;
  return entry;
}

// Makes the image IO objects of one deferred format from its module, loading the module when first asked.
class DeferredImageIOCreator : public itk::CreateObjectFunctionBase
{
public:
  using Self = DeferredImageIOCreator;
  using Pointer = itk::SmartPointer<Self>;

  static Pointer
  New(const char * format)
  {
    Pointer creator = new Self(format);
    creator->UnRegister();
    return creator;
  }

  itk::LightObject::Pointer
  CreateObject() override
  {
    std::string              why;
    const NewDeferredImageIO entry = DeferredEntry(why);
    itk::LightObject * const made = entry != nullptr ? entry(m_Format) : nullptr;
    if (made == nullptr)
    {
      itkGenericExceptionMacro(<< "the image formats other than NIfTI cannot be used: " << why);
    }
    itk::LightObject::Pointer io = made;
    made->UnRegister();
    return io;
  }

private:
  explicit DeferredImageIOCreator(const char * format)
    : m_Format(format)
  {
  }

  const char * m_Format;
};

// Takes a deferred format's place in the order of the formats: the toolkit asks it for its image IO object as it
// asks every other factory when it looks for the format of a file.
class DeferredImageIOFactory : public itk::ObjectFactoryBase
{
public:
  using Self = DeferredImageIOFactory;
  using Pointer = itk::SmartPointer<Self>;

  static Pointer
  New(const char * format, const char * ioClass, const char * ioDescription, const char * description)
  {
    Pointer factory = new Self(format, ioClass, ioDescription, description);
    factory->UnRegister();
    return factory;
  }

  const char *
  GetITKSourceVersion() const override
  {
    return ITK_SOURCE_VERSION;
  }

  const char *
  GetDescription() const override
  {
    return m_Description;
  }

private:
  DeferredImageIOFactory(const char * format,
                         const char * ioClass,
                         const char * ioDescription,
                         const char * description)
    : m_Description(description)
  {
    this->RegisterOverride("itkImageIOBase", ioClass, ioDescription, true, DeferredImageIOCreator::New(format));
  }

  const char * m_Description;
};

// The factory of the format's own library has the same override and description.
void
RegisterDeferredFactory(const char * format, const char * imagesOf, const char * toolkit)
{
  static std::mutex                 namesLock;
  static std::list<std::string>     names; // the factories keep pointers to their texts
  const std::lock_guard<std::mutex> lock(namesLock);
  const std::string &               ioClass = *names.insert(names.end(), std::string("itk") + format + "ImageIO");
  const std::string &               ioDescription = *names.insert(names.end(), std::string(format) + " Image IO");
  const std::string &               description = *names.insert(names.end(),
                                                  std::string(format) + " ImageIO Factory, allows the loading of " +
                                                    imagesOf + " images into " + toolkit);
  itk::ObjectFactoryBase::RegisterFactory(
    DeferredImageIOFactory::New(format, ioClass.c_str(), ioDescription.c_str(), description.c_str()));
}

} // namespace

void
RegisterImageFormats()
{
  // After NIfTI, in the order in which the toolkit asks them: the name its class is known by, and the library's own
  // word for the toolkit in its factory's description.
  static const char * const deferred[][3] = { { "Nrrd", "Nrrd", "insight" },
                                              { "Gipl", "Gipl", "Insight" },
                                              { "HDF5", "HDF5", "insight" },
                                              { "JPEG", "JPEG", "insight" },
                                              { "GDCM", "DICOM", "Insight" },
                                              { "BMP", "BMP", "Insight" },
                                              { "LSM", "LSM", "ITK" },
                                              { "PNG", "PNG", "insight" },
                                              { "TIFF", "TIFF", "insight" },
                                              { "VTK", "VTK", "ITK" },
                                              { "Stimulate", "Stimulate", "ITK" },
                                              { "BioRad", "BioRad", "ITK" },
                                              { "Meta", "Meta", "insight" },
                                              { "MRC", "MRC", "ITK" } };
  static std::once_flag     registered;
  std::call_once(registered,
                 []()
                 {
                   // The tool reports every failure itself.
                   nifti_set_debug_level(0);
                   itk::NiftiImageIOFactory::RegisterOneFactory();
                   for (const auto & format : deferred)
                   {
                     RegisterDeferredFactory(format[0], format[1], format[2]);
                   }
                 });
}

void
LoadDeferredImageFormats()
{
  std::string why;
  (void)DeferredEntry(why);
}

itk::ImageIOBase::Pointer
NiftiWriterFor(const std::string & filename)
{
  const itk::NiftiImageIO::Pointer nifti = itk::NiftiImageIO::New();
  return nifti->CanWriteFile(filename.c_str()) ? itk::ImageIOBase::Pointer(nifti) : nullptr;
}

} // namespace grenvo
