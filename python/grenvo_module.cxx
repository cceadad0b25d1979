// _grenvo: the compiled half of the Python module. It turns numpy arrays and file names into the tool's images,
// fuses them on a thread of its own with the interpreter's lock released, and hands back the fused labels and
// posterior maps as numpy arrays that keep the images' buffers alive. The pure-Python package around it
// (grenvo/__init__.py) checks the arguments' kinds and builds nibabel images.

#include "CommandLine.h"
#include "FuseImages.h"
#include "InputFiles.h"
#include "ErrorStreams.h"
#include "ImageFiles.h"
#include "ImageFormats.h"

#include "itkImage.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "itkMultiThreaderBase.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace
{

template <unsigned int D>
using ImageType = itk::Image<float, D>;

// Python's exception for each kind of failure that a run reports.
[[noreturn]] void
RaisePython(PyObject * type, const std::string & message)
{
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// One image as the Python side hands it over: a file to read, or voxels indexed [i, j(, k)] with the geometry that
// the toolkit would have read from the image's file, or none: a plain array lies on the target's grid.
template <unsigned int D>
struct ImageSource
{
  std::string                    name;
  std::string                    file;
  py::array_t<float>             voxels;
  typename ImageType<D>::Pointer image; // made from the voxels while the interpreter's lock is held
  bool                           targetsGeometry = false;
};

std::vector<double>
ReadNumbers(const py::handle & sequence, size_t count, const char * what, const std::string & name)
{
  std::vector<double> numbers = py::cast<std::vector<double>>(sequence);
  if (numbers.size() != count)
  {
    RaisePython(PyExc_ValueError,
                "Image '" + name + "': " + what + " has " + std::to_string(numbers.size()) + " values, not " +
                  std::to_string(count));
  }
  return numbers;
}

// Copies the voxels with the array's own strides, whatever its memory order: array[i, j, k] is the voxel of index
// (i, j, k), and the image's buffer runs with index 0 fastest.
template <unsigned int D>
void
CopyVoxels(const py::array_t<float> & voxels, ImageType<D> * image)
{
  const typename ImageType<D>::SizeType size = image->GetBufferedRegion().GetSize();
  float *                               out = image->GetBufferPointer();
  const char *                          base = reinterpret_cast<const char *>(voxels.data());
  const py::ssize_t *                   strides = voxels.strides();
  const size_t                          lineLength = size[0];
  const size_t lines = lineLength == 0 ? 0 : image->GetBufferedRegion().GetNumberOfPixels() / lineLength;
  for (size_t line = 0; line < lines; ++line)
  {
    // The line's start: its index along axes 1.. taken apart from the line number.
    const char * start = base;
    size_t       rest = line;
    for (unsigned int d = 1; d < D; ++d)
    {
      start += static_cast<py::ssize_t>(rest % size[d]) * strides[d];
      rest /= size[d];
    }
    if (strides[0] == static_cast<py::ssize_t>(sizeof(float)))
    {
      std::memcpy(out, start, lineLength * sizeof(float));
    }
    else
    {
      for (size_t i = 0; i < lineLength; ++i)
      {
        std::memcpy(out + i, start + static_cast<py::ssize_t>(i) * strides[0], sizeof(float));
      }
    }
    out += lineLength;
  }
}

// True when the array's voxels lie in memory as the image's buffer would hold them, aligned.
bool
InBufferOrder(const py::array_t<float> & voxels)
{
  if (!(voxels.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
  {
    return false;
  }
  py::ssize_t stride = sizeof(float);
  for (py::ssize_t d = 0; d < voxels.ndim(); ++d)
  {
    if (voxels.shape(d) > 1 && voxels.strides(d) != stride)
    {
      return false;
    }
    stride *= voxels.shape(d);
  }
  return true;
}

// The image of an array, with the given geometry (spacing, origin, row-major direction) or the toolkit's default.
// An array in Fortran order lends its buffer, which the caller keeps alive and unchanged while the image is used;
// any other is copied.
template <unsigned int D>
typename ImageType<D>::Pointer
ImageFromArray(const py::array_t<float> & voxels, const py::handle & geometry, const std::string & name)
{
  if (voxels.ndim() != static_cast<py::ssize_t>(D))
  {
    RaisePython(PyExc_ValueError,
                "Image '" + name + "' is a " + std::to_string(voxels.ndim()) + "-D array, this run is " +
                  std::to_string(D) + "-D");
  }
  std::vector<double> spacing(D, 1.0);
  std::vector<double> origin(D, 0.0);
  std::vector<double> direction(D * D, 0.0);
  for (unsigned int d = 0; d < D; ++d)
  {
    direction[d * D + d] = 1.0;
  }
  if (!geometry.is_none())
  {
    const py::tuple parts = py::reinterpret_borrow<py::tuple>(geometry);
    spacing = ReadNumbers(parts[0], D, "the spacing", name);
    origin = ReadNumbers(parts[1], D, "the origin", name);
    direction = ReadNumbers(parts[2], D * D, "the direction", name);
  }

  std::vector<uint64_t> shape(D);
  for (unsigned int d = 0; d < D; ++d)
  {
    shape[d] = static_cast<uint64_t>(voxels.shape(d));
  }
  const std::string misplaced =
    grenvo::detail::GeometryProblem(spacing.data(), origin.data(), direction.data(), shape.data(), D);
  if (!misplaced.empty())
  {
    RaisePython(PyExc_ValueError, "Image '" + name + "' cannot be placed in space: " + misplaced);
  }
  typename ImageType<D>::RegionType    region;
  typename ImageType<D>::SpacingType   imageSpacing;
  typename ImageType<D>::PointType     imageOrigin;
  typename ImageType<D>::DirectionType imageDirection;
  for (unsigned int d = 0; d < D; ++d)
  {
    region.SetSize(d, static_cast<itk::SizeValueType>(voxels.shape(d)));
    imageSpacing[d] = spacing[d];
    imageOrigin[d] = origin[d];
    for (unsigned int e = 0; e < D; ++e)
    {
      imageDirection[d][e] = direction[d * D + e];
    }
  }
  typename ImageType<D>::Pointer image = ImageType<D>::New();
  image->SetRegions(region);
  image->SetSpacing(imageSpacing);
  image->SetOrigin(imageOrigin);
  image->SetDirection(imageDirection);
  if (InBufferOrder(voxels) && region.GetNumberOfPixels() > 0)
  {
    // The fusion only reads its inputs.
    image->GetPixelContainer()->SetImportPointer(const_cast<float *>(voxels.data()), region.GetNumberOfPixels(), false);
  }
  else
  {
    image->Allocate();
    CopyVoxels<D>(voxels, image);
  }
  return image;
}

// The voxels of an image on the target's grid, as an array indexed [i, j(, k)] in Fortran order over the image's
// own buffer, which the array keeps alive.
template <unsigned int D>
py::array_t<float>
ArrayOfImage(const typename ImageType<D>::Pointer & image)
{
  auto *      owner = new typename ImageType<D>::Pointer(image);
  py::capsule keeper(owner, [](void * pointer) { delete static_cast<typename ImageType<D>::Pointer *>(pointer); });
  std::vector<py::ssize_t> shape(D);
  std::vector<py::ssize_t> strides(D);
  py::ssize_t              stride = sizeof(float);
  for (unsigned int d = 0; d < D; ++d)
  {
    shape[d] = static_cast<py::ssize_t>(image->GetBufferedRegion().GetSize(d));
    strides[d] = stride;
    stride *= shape[d];
  }
  return py::array_t<float>(shape, strides, image->GetBufferPointer(), keeper);
}

// Spacing, origin and direction (row by row) as the toolkit holds them: LPS physical space.
template <unsigned int D>
py::tuple
GeometryOf(const ImageType<D> * image)
{
  py::list spacing;
  py::list origin;
  py::list direction;
  for (unsigned int d = 0; d < D; ++d)
  {
    spacing.append(image->GetSpacing()[d]);
    origin.append(image->GetOrigin()[d]);
    py::list row;
    for (unsigned int e = 0; e < D; ++e)
    {
      row.append(image->GetDirection()[d][e]);
    }
    direction.append(row);
  }
  return py::make_tuple(spacing, origin, direction);
}

template <unsigned int D>
typename ImageType<D>::Pointer
ReadInput(const std::string & file)
{
  std::string                    error;
  typename ImageType<D>::Pointer image = grenvo::ReadImageFile<ImageType<D>>(file, error);
  if (!image)
  {
    throw grenvo::RunError(grenvo::RunError::Kind::File, "Cannot read image '" + file + "': " + error);
  }
  return image;
}

// Raises the Python exception that stands for the failure in `error`, of the kind the command line gives it.
[[noreturn]] void
RaiseFailure(const std::exception_ptr & error)
{
  const grenvo::RunError failure = grenvo::RunErrorOf(error, "Run failed");
  switch (failure.GetKind())
  {
    case grenvo::RunError::Kind::Parameters:
    case grenvo::RunError::Kind::Data:
      RaisePython(PyExc_ValueError, failure.what());
    case grenvo::RunError::Kind::File:
      RaisePython(PyExc_OSError, failure.what());
    case grenvo::RunError::Kind::Memory:
      RaisePython(PyExc_MemoryError, failure.what());
    case grenvo::RunError::Kind::Cancelled:
      RaisePython(PyExc_KeyboardInterrupt, failure.what());
  }
  RaisePython(PyExc_RuntimeError, failure.what());
}

// Runs `work` on a thread of its own while the calling thread, without the interpreter's lock, looks every 50 ms
// for a signal that Python wants handled. On KeyboardInterrupt (or any exception a signal handler raises) it raises
// `cancel`, waits for the work to stop and re-raises that exception; otherwise it raises the work's own failure.
template <typename Work>
void
RunInterruptibly(Work && work, std::atomic<bool> & cancel)
{
  std::mutex              lock;
  std::condition_variable finished;
  bool                    done = false;
  std::exception_ptr      failure;
  PyObject *              signalType = nullptr;
  PyObject *              signalValue = nullptr;
  PyObject *              signalTrace = nullptr;
  {
    py::gil_scoped_release unlocked;
    std::thread            worker(
      [&]()
      {
        try
        {
          work();
        }
        catch (...)
        {
          failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> guard(lock);
        done = true;
        finished.notify_all();
      });
    std::unique_lock<std::mutex> waiting(lock);
    while (!finished.wait_for(waiting, std::chrono::milliseconds(50), [&done]() { return done; }))
    {
      waiting.unlock();
      {
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0)
        {
          PyErr_Fetch(&signalType, &signalValue, &signalTrace);
          cancel = true;
        }
      }
      waiting.lock();
      if (cancel)
      {
        finished.wait(waiting, [&done]() { return done; });
      }
    }
    waiting.unlock();
    worker.join();
  }
  if (signalType != nullptr)
  {
    PyErr_Restore(signalType, signalValue, signalTrace);
    throw py::error_already_set();
  }
  if (failure)
  {
    RaiseFailure(failure);
  }
}

template <unsigned int D>
std::vector<ImageSource<D>>
ReadSources(const py::object & descriptions)
{
  std::vector<ImageSource<D>> sources;
  for (const py::handle description : descriptions)
  {
    const py::tuple parts = py::reinterpret_borrow<py::tuple>(description);
    ImageSource<D>  source;
    source.name = py::cast<std::string>(parts[0]);
    if (py::isinstance<py::str>(parts[1]))
    {
      source.file = py::cast<std::string>(parts[1]);
    }
    else
    {
      source.voxels = py::cast<py::array_t<float>>(parts[1]);
      source.image = ImageFromArray<D>(source.voxels, parts[2], source.name);
      source.targetsGeometry = parts[2].is_none();
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

// The fusion's settings from the Python side's options; the radii as the command line reads them.
template <unsigned int D>
grenvo::FusionSettings<D>
SettingsOf(const py::dict & options)
{
  grenvo::FusionSettings<D> settings;
  for (const char * option : { "patch_radius", "search_radius" })
  {
    const std::string text = py::cast<std::string>(options[option]);
    if (!parse_vector<D>(text.c_str(), option[0] == 'p' ? settings.patchRadius : settings.searchRadius))
    {
      RaisePython(PyExc_ValueError, "Bad vector spec " + text);
    }
  }
  settings.K = py::cast<int>(options["k"]);
  settings.dims = py::cast<int>(options["dims"]);
  settings.threads = py::cast<unsigned int>(options["threads"]);
  settings.posteriors = py::cast<bool>(options["posteriors"]);
  settings.confidence = py::cast<bool>(options["confidence"]);
  settings.intensities = py::cast<bool>(options["intensities"]);
  settings.atlasWeights = py::cast<bool>(options["atlas_weights"]);
  settings.select = py::cast<size_t>(options["select"]);
  settings.modalityWeights = py::cast<std::vector<double>>(options["modality_weights"]);
  return settings;
}

// Module-wide: the thread count of a call that does not give one, taken before any call changes the toolkit's.
unsigned int
DefaultThreadCount()
{
  static const unsigned int count = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return count;
}

// The images of one call: the first modality's with the labels in the command line's order (target, atlas 0,
// label 0, atlas 1, ..., mask: an empty source when there is none), and each further modality's target, then its
// atlases.
template <unsigned int D>
struct CallSources
{
  std::vector<ImageSource<D>>              first;
  std::vector<std::vector<ImageSource<D>>> modalities;
};

template <unsigned int D>
CallSources<D>
SourcesInOrder(const py::tuple &  target,
               const py::list &   atlases,
               const py::list &   labels,
               const py::object & mask,
               const py::list &   modalities)
{
  CallSources<D> sources;
  sources.first = ReadSources<D>(py::make_tuple(target));
  const std::vector<ImageSource<D>> atlasSources = ReadSources<D>(atlases);
  const std::vector<ImageSource<D>> labelSources = ReadSources<D>(labels);
  for (size_t i = 0; i < std::min(atlasSources.size(), labelSources.size()); ++i)
  {
    sources.first.push_back(atlasSources[i]);
    sources.first.push_back(labelSources[i]);
  }
  sources.first.push_back(mask.is_none() ? ImageSource<D>() : std::move(ReadSources<D>(py::make_tuple(mask))[0]));
  for (const py::handle modality : modalities)
  {
    const py::tuple             parts = py::reinterpret_borrow<py::tuple>(modality);
    std::vector<ImageSource<D>> images = ReadSources<D>(py::make_tuple(parts[0]));
    for (ImageSource<D> & atlas : ReadSources<D>(parts[1]))
    {
      images.push_back(std::move(atlas));
    }
    sources.modalities.push_back(std::move(images));
  }
  return sources;
}

// The files among the sources; an array's is empty.
template <unsigned int D>
grenvo::FusionFiles
FilesOf(const CallSources<D> & sources)
{
  grenvo::FusionFiles files;
  files.target = sources.first.front().file;
  for (size_t k = 1; k + 1 < sources.first.size(); k += 2)
  {
    files.atlases.push_back(sources.first[k].file);
    files.labels.push_back(sources.first[k + 1].file);
  }
  files.mask = sources.first.back().file;
  for (const std::vector<ImageSource<D>> & images : sources.modalities)
  {
    grenvo::FusionFiles::Modality modality;
    modality.target = images.front().file;
    for (size_t k = 1; k < images.size(); ++k)
    {
      modality.atlases.push_back(images[k].file);
    }
    files.modalities.push_back(std::move(modality));
  }
  return files;
}

// Where each source's image and name go in the inputs, in the order of the sources.
template <unsigned int D>
struct SourcePlaces
{
  std::vector<typename ImageType<D>::Pointer *> images;
  std::vector<std::string *>                    names;
  std::vector<const ImageSource<D> *>           sources;

  void
  Add(typename ImageType<D>::Pointer * image, std::string * name, const ImageSource<D> & source)
  {
    images.push_back(image);
    names.push_back(name);
    this->sources.push_back(&source);
  }
};

template <unsigned int D>
SourcePlaces<D>
PlacesOf(grenvo::FusionInputs<D> & inputs, const CallSources<D> & sources)
{
  SourcePlaces<D> places;
  places.Add(&inputs.target, &inputs.targetName, sources.first.front());
  for (size_t i = 0; i < inputs.labels.size(); ++i)
  {
    places.Add(&inputs.atlases[i], &inputs.atlasNames[i], sources.first[1 + 2 * i]);
    places.Add(&inputs.labels[i], &inputs.labelNames[i], sources.first[2 + 2 * i]);
  }
  places.Add(&inputs.mask, &inputs.maskName, sources.first.back());
  // Files that were read have their places already; arrays need theirs.
  inputs.modalities.resize(sources.modalities.size());
  for (size_t m = 0; m < sources.modalities.size(); ++m)
  {
    const std::vector<ImageSource<D>> &          images = sources.modalities[m];
    typename grenvo::FusionInputs<D>::Modality & modality = inputs.modalities[m];
    modality.atlases.resize(images.size() - 1);
    modality.atlasNames.resize(images.size() - 1);
    places.Add(&modality.target, &modality.targetName, images.front());
    for (size_t i = 1; i < images.size(); ++i)
    {
      places.Add(&modality.atlases[i - 1], &modality.atlasNames[i - 1], images[i]);
    }
  }
  return places;
}

// The arrays in place of the null images of `inputs` (one without geometry takes the target's), and every image's
// name for the messages.
template <unsigned int D>
void
AddArrays(grenvo::FusionInputs<D> & inputs, const CallSources<D> & sources)
{
  const SourcePlaces<D> places = PlacesOf<D>(inputs, sources);
  for (size_t k = 0; k < places.sources.size(); ++k)
  {
    const ImageSource<D> & source = *places.sources[k];
    *places.images[k] = source.file.empty() ? source.image : *places.images[k];
    *places.names[k] = source.name;
  }
  for (size_t k = 1; k < places.sources.size(); ++k)
  {
    if (places.sources[k]->targetsGeometry)
    {
      (*places.images[k])->SetSpacing(inputs.target->GetSpacing());
      (*places.images[k])->SetOrigin(inputs.target->GetOrigin());
      (*places.images[k])->SetDirection(inputs.target->GetDirection());
    }
  }
}

// The warning lines without their "Warning: ".
py::list
WarningLines(const std::string & text)
{
  py::list           warningLines;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
  {
    const std::string prefix = "Warning: ";
    warningLines.append(line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line);
  }
  return warningLines;
}

// An image as an array, None for a null image.
template <unsigned int D>
py::object
ArrayOrNone(const typename ImageType<D>::Pointer & image)
{
  return image ? py::object(ArrayOfImage<D>(image)) : py::object(py::none());
}

template <unsigned int D>
py::list
ArraysOf(const std::vector<typename ImageType<D>::Pointer> & images)
{
  py::list arrays;
  for (const typename ImageType<D>::Pointer & image : images)
  {
    arrays.append(ArrayOrNone<D>(image));
  }
  return arrays;
}

// The outputs of a fusion as the Python side takes them apart.
template <unsigned int D>
py::dict
OutputsOf(const grenvo::FusionResult<D> & result,
          const grenvo::FusionInputs<D> & inputs,
          const grenvo::FusionPlan<D> &   plan,
          const std::string &             warnings)
{
  py::dict posteriors;
  for (const auto & entry : result.posteriors)
  {
    posteriors[py::float_(entry.first)] = ArrayOfImage<D>(entry.second);
  }
  py::dict outputs;
  outputs["fused"] = ArrayOfImage<D>(result.fused);
  outputs["posteriors"] = posteriors;
  outputs["geometry"] = GeometryOf<D>(inputs.target);
  outputs["warnings"] = WarningLines(warnings);
  outputs["confidence"] = ArrayOrNone<D>(result.confidence);
  outputs["mean_confidence"] = result.meanConfidence;
  outputs["intensities"] = ArraysOf<D>(result.intensities);
  outputs["atlas_weights"] = ArraysOf<D>(result.atlasWeights);
  outputs["kept_atlases"] = py::cast(plan.keptAtlases);
  outputs["atlas_scores"] = py::cast(plan.atlasScores);
  return outputs;
}

// What is wrong with the call's parameters, as the command line says it: a further modality without one image per
// atlas, or the settings' own problem; empty when nothing is.
template <unsigned int D>
std::string
ParameterProblem(const grenvo::FusionSettings<D> & settings,
                 const CallSources<D> &            sources,
                 size_t                            atlases,
                 size_t                            labels)
{
  for (const std::vector<ImageSource<D>> & images : sources.modalities)
  {
    if (images.size() - 1 != atlases)
    {
      return grenvo::ModalityAtlasCountProblem(images.front().name, images.size() - 1, atlases);
    }
  }
  return grenvo::SettingsProblem<D>(settings, atlases, labels, 1 + sources.modalities.size());
}

template <unsigned int D>
py::dict
Fuse(const py::tuple &  target,
     const py::list &   atlases,
     const py::list &   labels,
     const py::object & mask,
     const py::list &   modalities,
     const py::dict &   options)
{
  const CallSources<D>      sources = SourcesInOrder<D>(target, atlases, labels, mask, modalities);
  grenvo::FusionSettings<D> settings = SettingsOf<D>(options);
  settings.threads = settings.threads == 0 ? DefaultThreadCount() : settings.threads;
  // The command line reports a bad parameter before it reads any image.
  const std::string problem = ParameterProblem<D>(settings, sources, py::len(atlases), py::len(labels));
  if (!problem.empty())
  {
    RaisePython(PyExc_ValueError, problem);
  }
  grenvo::FusionResult<D> result;
  grenvo::FusionInputs<D> inputs;
  grenvo::FusionPlan<D>   plan;
  std::ostringstream      warnings;
  std::atomic<bool>       cancel{ false };
  RunInterruptibly(
    [&]()
    {
      inputs = grenvo::ReadInputFiles<D>(FilesOf<D>(sources), settings.threads, warnings, &cancel);
      AddArrays<D>(inputs, sources);
      plan = grenvo::CheckFusion<D>(settings, inputs, &warnings);
      grenvo::FusionObservers observers;
      observers.warnings = &warnings;
      result = grenvo::Fuse<D>(settings, inputs, plan, &cancel, observers);
    },
    cancel);
  return OutputsOf<D>(result, inputs, plan, warnings.str());
}

// The dimension of an image file as the command line would read it (trailing axes of size 1 dropped down to 2);
// 0 when the toolkit cannot tell, so that the read itself reports why.
unsigned int
FileDimension(const std::string & file)
{
  grenvo::detail::ReadPlace place = grenvo::detail::ReadPlace::Isolated;
  if (!grenvo::detail::ClaimProblem(file, place).empty())
  {
    return 0;
  }
  if (place == grenvo::detail::ReadPlace::Isolated)
  {
    // Its reader is not trusted in this process: a child reads the header.
    return grenvo::detail::FileDimensionInChildProcess(file);
  }
  const grenvo::detail::SilencedErrorStream quiet;
  try
  {
    itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    if (!io)
    {
      return 0;
    }
    io->SetFileName(file);
    io->ReadImageInformation();
    unsigned int dimension = io->GetNumberOfDimensions();
    while (dimension > 2 && io->GetDimensions(dimension - 1) == 1)
    {
      --dimension;
    }
    return dimension;
  }
  catch (const std::exception &)
  {
    return 0;
  }
}

// What the toolkit reads from a file: the voxels (indexed [i, j(, k)]) and the geometry. For tests that compare
// the Python side's conversions with the toolkit's own.
template <unsigned int D>
py::tuple
ReadImage(const std::string & file)
{
  typename ImageType<D>::Pointer image;
  try
  {
    image = ReadInput<D>(file);
  }
  catch (...)
  {
    RaiseFailure(std::current_exception());
  }
  return py::make_tuple(ArrayOfImage<D>(image), GeometryOf<D>(image));
}

} // namespace

PYBIND11_MODULE(_grenvo, m)
{
  m.doc() = "The compiled half of grenvo: fusion of numpy arrays and image files on the tool's own libraries.";
  m.attr("__version__") = GRENVO_VERSION;
  grenvo::RegisterImageFormats();
  (void)DefaultThreadCount();

  const char * fuseDoc = "fuse_D(target, atlases, labels, mask, modalities, options) -> {output: value}\n\n"
                         "Each image is (name, file name) or (name, float32 array, (spacing, origin, direction)); each "
                         "further modality is (target, [atlas, ...]) of such images.";
  m.def("fuse_2", &Fuse<2>, fuseDoc);
  m.def("fuse_3", &Fuse<3>, fuseDoc);
  m.def("file_dimension", &FileDimension, "The dimension of an image file as the tool reads it; 0 if unknown.");
  m.def("read_image_2", &ReadImage<2>, "A 2-D image file as the tool reads it: (voxels, geometry).");
  m.def("read_image_3", &ReadImage<3>, "A 3-D image file as the tool reads it: (voxels, geometry).");
  m.def("default_threads", &DefaultThreadCount, "Threads of a fusion that does not say how many.");
  m.attr("max_threads") = ITK_MAX_THREADS;
  // The defaults of fuse(): the settings' own, one radius for every axis.
  const grenvo::FusionSettings<3> defaults;
  py::dict                        fuseDefaults;
  fuseDefaults["patch_radius"] = defaults.patchRadius[0];
  fuseDefaults["search_radius"] = defaults.searchRadius[0];
  fuseDefaults["k"] = defaults.K;
  fuseDefaults["dims"] = defaults.dims;
  fuseDefaults["posteriors"] = defaults.posteriors;
  fuseDefaults["confidence"] = defaults.confidence;
  fuseDefaults["intensities"] = defaults.intensities;
  fuseDefaults["atlas_weights"] = defaults.atlasWeights;
  m.attr("defaults") = fuseDefaults;
}
