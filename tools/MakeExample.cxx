// grenvo_make_example: writes a reproducible 3-D phantom case for trying out and benchmarking label fusion.
//
// A fixed brain-like template (head, a thin cortical shell, white matter, ventricles, deep nuclei, two elongated
// structures and a small blob) is defined analytically. Every subject -- the target and each atlas -- is that
// template seen through its own smooth random warp, with partial-volume edges, a small intensity gain and Gaussian
// noise. The target's labels are written as the truth; each atlas comes with its own labels, already on the target's
// grid, as the fusion expects. A seed fixes every subject, so other seeds give other subjects.

#include "ToolkitMessages.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkNiftiImageIOFactory.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr unsigned int Dimension = 3;
using IntensityImage = itk::Image<float, Dimension>;
using LabelImage = itk::Image<unsigned char, Dimension>;
using Point = std::array<double, Dimension>;

constexpr double       Pi = 3.14159265358979323846;
constexpr const char * ProgramName = "grenvo_make_example";

struct Options
{
  std::string   outputFolder = "example"; // created when missing
  unsigned int  size = 48;                // voxels per axis of the cubic grid
  unsigned int  depth = 0;                // voxels along the third axis instead, when not 0
  unsigned int  parcels = 1;              // angular parcels each labelled structure is split into
  unsigned int  atlases = 5;              // number of atlas/label pairs
  std::uint32_t seed = 1;                 // fixes every subject
  double        warp = 1.0;               // RMS displacement per axis, in voxels
  double        noise = 4.0;              // standard deviation of the intensity noise
};

void
printUsage(std::ostream & stream)
{
  stream << "usage: " << ProgramName << " [options]\n"
         << "Writes target.nii.gz, truth.nii.gz and atlasNN.nii.gz/labelNN.nii.gz pairs of a 3-D phantom.\n"
         << "  --output DIR   output folder, created when missing (default example)\n"
         << "  --size N       voxels per axis of the cubic grid, 16 to 512 (default 48)\n"
         << "  --depth N      voxels along the third axis instead, 16 to 512: an N x N x depth grid that the\n"
         << "                 phantom fills (default: as --size)\n"
         << "  --parcels N    split each of the 6 labelled structures into N sectors about the third axis,\n"
         << "                 6 N labels, 1 to 42 (default 1)\n"
         << "  --atlases N    number of atlases, 0 to 99 (default 5)\n"
         << "  --seed N       random seed; other seeds give other subjects (default 1)\n"
         << "  --warp A       RMS displacement per axis in voxels, 0 to 10 (default 1)\n"
         << "  --noise S      intensity noise deviation, 0 to 100 (default 4)\n";
}

/** Random numbers made from the engine's raw 32-bit output only: the standard fixes mt19937 and seed_seq exactly,
 * but not its distributions, and a seed must give the same files with every standard library. */
class RandomSource
{
public:
  RandomSource(std::uint32_t seed, std::uint32_t stream)
  {
    std::seed_seq sequence{ seed, stream };
    m_Engine.seed(sequence);
  }

  /** Uniform in the open interval (0, 1). */
  double
  Uniform()
  {
    return (static_cast<double>(m_Engine()) + 0.5) / 4294967296.0;
  }

  double
  Uniform(double low, double high)
  {
    return low + (high - low) * Uniform();
  }

  /** Standard normal by the Box-Muller transform; one of each pair is kept for the next call. */
  double
  Normal()
  {
    if (m_HasSpare)
    {
      m_HasSpare = false;
      return m_Spare;
    }
    const double radius = std::sqrt(-2.0 * std::log(Uniform()));
    const double angle = 2.0 * Pi * Uniform();
    m_Spare = radius * std::sin(angle);
    m_HasSpare = true;
    return radius * std::cos(angle);
  }

private:
  std::mt19937 m_Engine;
  bool         m_HasSpare = false;
  double       m_Spare = 0.0;
};

// Template coordinates are fractions of the grid width, centred on the grid: the phantom keeps its shape at every
// grid size.

/** Solid ellipsoid, optionally turned about the third axis (radians). */
class Ellipsoid
{
public:
  Ellipsoid(const Point & centre, const Point & radii, double turn = 0.0)
    : m_Centre(centre)
    , m_Radii(radii)
    , m_Cos(std::cos(turn))
    , m_Sin(std::sin(turn))
  {
  }

  bool
  Contains(const Point & p) const
  {
    const double dx = p[0] - m_Centre[0];
    const double dy = p[1] - m_Centre[1];
    const double u = (m_Cos * dx + m_Sin * dy) / m_Radii[0];
    const double v = (-m_Sin * dx + m_Cos * dy) / m_Radii[1];
    const double w = (p[2] - m_Centre[2]) / m_Radii[2];
    return u * u + v * v + w * w <= 1.0;
  }

  const Point &
  Centre() const
  {
    return m_Centre;
  }

private:
  Point  m_Centre;
  Point  m_Radii;
  double m_Cos; // of the turn about the third axis
  double m_Sin;
};

struct Structure
{
  Ellipsoid     shape;
  float         intensity;
  unsigned char label; // 0 for unlabelled tissue
};

struct Tissue
{
  float         intensity = 0.0f;
  unsigned char label = 0;
  Point         centre{}; // of the structure it belongs to
};

const std::vector<Structure> &
phantomTemplate()
{
  static const std::vector<Structure> structures = {
    // head: unlabelled soft tissue around the brain
    { { { 0.0, 0.0, 0.0 }, { 0.34, 0.38, 0.31 } }, 50.0f, 0 },
    // 1 cortex: the brain less the white matter leaves a shell 0.05 widths thick
    { { { 0.0, 0.0, 0.0 }, { 0.30, 0.33, 0.27 } }, 110.0f, 1 },
    // 2 white matter
    { { { 0.0, 0.0, 0.0 }, { 0.25, 0.28, 0.22 } }, 150.0f, 2 },
    // 4 deep nuclei, painted before the ventricles, which cut into them
    { { { -0.12, -0.03, -0.02 }, { 0.07, 0.08, 0.065 } }, 120.0f, 4 },
    { { { 0.12, -0.03, -0.02 }, { 0.07, 0.08, 0.065 } }, 120.0f, 4 },
    // 3 ventricles
    { { { -0.06, 0.03, 0.03 }, { 0.045, 0.13, 0.06 }, 0.2 }, 25.0f, 3 },
    { { { 0.06, 0.03, 0.03 }, { 0.045, 0.13, 0.06 }, -0.2 }, 25.0f, 3 },
    // 5 elongated, turned structures low in the brain
    { { { -0.15, -0.13, -0.11 }, { 0.045, 0.10, 0.045 }, -0.35 }, 95.0f, 5 },
    { { { 0.15, -0.13, -0.11 }, { 0.045, 0.10, 0.045 }, 0.35 }, 95.0f, 5 },
    // 6 small bright blob
    { { { 0.0, -0.19, 0.07 }, { 0.055, 0.055, 0.055 } }, 185.0f, 6 },
  };
  return structures;
}

/** The last structure that contains the point wins, so later structures are painted over earlier ones. */
Tissue
tissueAt(const Point & p)
{
  const auto & structures = phantomTemplate();
  for (auto it = structures.rbegin(); it != structures.rend(); ++it)
  {
    if (it->shape.Contains(p))
    {
      return { it->intensity, it->label, it->shape.Centre() };
    }
  }
  return {};
}

/** Smooth random displacement: per axis a weighted sum of a few plane waves with random direction, frequency and phase,
 * scaled to the requested RMS size. Four waves bound each component by 2.83 times that size. */
class SmoothWarp
{
public:
  SmoothWarp(RandomSource & random, double rmsVoxels)
  {
    for (auto & axisWaves : m_Waves)
    {
      double weightSquares = 0.0;
      for (auto & wave : axisWaves)
      {
        // Between 0.7 and 1.5 cycles per grid width in a random direction: local deformation, not a mere shift.
        Point        direction{ random.Normal(), random.Normal(), random.Normal() };
        const double length =
          std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
        const double cycles = random.Uniform(0.7, 1.5);
        for (unsigned int axis = 0; axis < Dimension; ++axis)
        {
          wave.frequency[axis] = 2.0 * Pi * cycles * direction[axis] / length;
        }
        wave.phase = 2.0 * Pi * random.Uniform();
        wave.weight = random.Uniform(0.5, 1.0);
        weightSquares += wave.weight * wave.weight;
      }
      // A sum of sines with unrelated phases has mean square (sum of squared weights) / 2.
      const double scale = weightSquares > 0.0 ? rmsVoxels * std::sqrt(2.0 / weightSquares) : 0.0;
      for (auto & wave : axisWaves)
      {
        wave.weight *= scale;
      }
    }
  }

  /** Displacement in voxels at a template point. */
  Point
  At(const Point & p) const
  {
    Point displacement{};
    for (unsigned int axis = 0; axis < Dimension; ++axis)
    {
      for (const auto & wave : m_Waves[axis])
      {
        const double argument = wave.frequency[0] * p[0] + wave.frequency[1] * p[1] + wave.frequency[2] * p[2];
        displacement[axis] += wave.weight * std::sin(argument + wave.phase);
      }
    }
    return displacement;
  }

private:
  struct Wave
  {
    Point  frequency{}; // radians per grid width
    double phase = 0.0;
    double weight = 0.0; // voxels
  };
  static constexpr unsigned int                         WavesPerAxis = 4;
  std::array<std::array<Wave, WavesPerAxis>, Dimension> m_Waves;
};

struct Subject
{
  IntensityImage::Pointer image;
  LabelImage::Pointer     labels;
};

template <typename TImage>
typename TImage::Pointer
makeImage(const Options & options)
{
  typename TImage::SizeType imageSize;
  imageSize.Fill(options.size);
  if (options.depth != 0)
  {
    imageSize[2] = options.depth;
  }
  auto image = TImage::New();
  image->SetRegions(typename TImage::RegionType(imageSize));
  image->Allocate();
  return image;
}

/** One subject: the template pulled through the subject's warp. The intensity averages 2x2x2 samples per voxel for
 * partial-volume edges; the label is the tissue at the voxel centre. */
Subject
makeSubject(const Options & options, std::uint32_t stream)
{
  RandomSource     random(options.seed, stream);
  const SmoothWarp warp(random, options.warp);
  const double     gain = random.Uniform(0.9, 1.1);

  Subject      subject{ makeImage<IntensityImage>(options), makeImage<LabelImage>(options) };
  const double width = options.size;
  const double depth = options.depth != 0 ? options.depth : width;
  const double centre = 0.5 * (width - 1.0);
  const double centreDepth = 0.5 * (depth - 1.0);
  auto         toTemplate = [&](const Point & voxel) {
    return Point{ (voxel[0] - centre) / width, (voxel[1] - centre) / width, (voxel[2] - centreDepth) / depth };
  };
  // Parcels: the sector of the template point about its structure's centre and the third axis, so that every
  // structure has all of them and they move with each subject's warp.
  auto parcelled = [&](const Point & p, const Tissue & tissue)
  {
    const unsigned char label = tissue.label;
    if (label == 0 || options.parcels == 1)
    {
      return label;
    }
    const double       turn = (std::atan2(p[1] - tissue.centre[1], p[0] - tissue.centre[0]) + Pi) / (2.0 * Pi);
    const unsigned int sector = std::min(options.parcels - 1, static_cast<unsigned int>(turn * options.parcels));
    return static_cast<unsigned char>((label - 1) * options.parcels + sector + 1);
  };

  itk::ImageRegionIteratorWithIndex<IntensityImage> it(subject.image, subject.image->GetBufferedRegion());
  for (it.GoToBegin(); !it.IsAtEnd(); ++it)
  {
    const auto  index = it.GetIndex();
    const Point voxel{ static_cast<double>(index[0]), static_cast<double>(index[1]), static_cast<double>(index[2]) };
    const Point displacement = warp.At(toTemplate(voxel));
    Point       source{};
    for (unsigned int axis = 0; axis < Dimension; ++axis)
    {
      source[axis] = voxel[axis] + displacement[axis];
    }

    double intensity = 0.0;
    for (unsigned int corner = 0; corner < 8; ++corner)
    {
      Point sample = source;
      for (unsigned int axis = 0; axis < Dimension; ++axis)
      {
        sample[axis] += ((corner >> axis) & 1u) ? 0.25 : -0.25;
      }
      intensity += tissueAt(toTemplate(sample)).intensity;
    }
    it.Set(static_cast<float>(gain * intensity / 8.0 + options.noise * random.Normal()));
    const Point at = toTemplate(source);
    subject.labels->SetPixel(index, parcelled(at, tissueAt(at)));
  }
  return subject;
}

template <typename TImage>
void
writeImage(const TImage * image, const std::filesystem::path & path)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(path.string());
  writer->SetUseCompression(true);
  writer->Update();
}

/** Parses a whole number in [low, high]; throws with a message naming the option otherwise. */
unsigned long
parseWholeNumber(const std::string & option, const std::string & text, unsigned long low, unsigned long high)
{
  char *              end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || value < low || value > high)
  {
    throw std::invalid_argument(option + " needs a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", got '" + text + "'");
  }
  return value;
}

double
parseNumber(const std::string & option, const std::string & text, double low, double high)
{
  char *       end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= low && value <= high))
  {
    std::ostringstream message;
    message << option << " needs a number from " << low << " to " << high << ", got '" << text << "'";
    throw std::invalid_argument(message.str());
  }
  return value;
}

Options
parseOptions(const std::vector<std::string> & arguments)
{
  Options options;
  for (std::size_t i = 0; i < arguments.size(); i += 2)
  {
    const std::string & option = arguments[i];
    if (i + 1 >= arguments.size())
    {
      throw std::invalid_argument(option + " needs a value");
    }
    const std::string & value = arguments[i + 1];
    if (option == "--output")
    {
      options.outputFolder = value;
    }
    else if (option == "--size")
    {
      options.size = static_cast<unsigned int>(parseWholeNumber(option, value, 16, 512));
    }
    else if (option == "--depth")
    {
      options.depth = static_cast<unsigned int>(parseWholeNumber(option, value, 16, 512));
    }
    else if (option == "--parcels")
    {
      options.parcels = static_cast<unsigned int>(parseWholeNumber(option, value, 1, 42));
    }
    else if (option == "--atlases")
    {
      options.atlases = static_cast<unsigned int>(parseWholeNumber(option, value, 0, 99));
    }
    else if (option == "--seed")
    {
      options.seed = static_cast<std::uint32_t>(parseWholeNumber(option, value, 0, 4294967295ul));
    }
    else if (option == "--warp")
    {
      options.warp = parseNumber(option, value, 0.0, 10.0);
    }
    else if (option == "--noise")
    {
      options.noise = parseNumber(option, value, 0.0, 100.0);
    }
    else
    {
      throw std::invalid_argument("unknown option '" + option + "' (see --help)");
    }
  }
  if (options.outputFolder.empty())
  {
    throw std::invalid_argument("--output needs a folder name");
  }
  return options;
}

std::string
numbered(const char * stem, unsigned int number)
{
  char name[32];
  std::snprintf(name, sizeof(name), "%s%02u.nii.gz", stem, number);
  return name;
}

void
writeExample(const Options & options)
{
  const std::filesystem::path folder(options.outputFolder);
  std::filesystem::create_directories(folder);

  // Stream 0 is the target; atlas k uses stream k + 1, so adding atlases leaves the others unchanged.
  const Subject target = makeSubject(options, 0);
  writeImage(target.image.GetPointer(), folder / "target.nii.gz");
  writeImage(target.labels.GetPointer(), folder / "truth.nii.gz");
  for (unsigned int atlas = 0; atlas < options.atlases; ++atlas)
  {
    const Subject subject = makeSubject(options, atlas + 1);
    writeImage(subject.image.GetPointer(), folder / numbered("atlas", atlas));
    writeImage(subject.labels.GetPointer(), folder / numbered("label", atlas));
  }
}

} // namespace

int
main(int argc, char * argv[])
{
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))
  {
    printUsage(std::cout);
    return EXIT_SUCCESS;
  }

  Options options;
  try
  {
    options = parseOptions(arguments);
  }
  catch (const std::invalid_argument & error)
  {
    std::cerr << ProgramName << ": " << error.what() << std::endl;
    return EXIT_FAILURE;
  }

  itk::NiftiImageIOFactory::RegisterOneFactory();
  try
  {
    writeExample(options);
  }
  catch (const itk::ExceptionObject & error)
  {
    std::cerr << ProgramName << ": cannot write into " << options.outputFolder << ": "
              << firstLine(error.GetDescription()) << std::endl;
    return EXIT_FAILURE;
  }
  catch (const std::filesystem::filesystem_error & error)
  {
    std::cerr << ProgramName << ": cannot create " << options.outputFolder << ": " << error.code().message()
              << std::endl;
    return EXIT_FAILURE;
  }

  std::cout << "wrote target.nii.gz, truth.nii.gz and " << options.atlases << " atlas/label pairs (" << options.size;
  if (options.depth != 0)
  {
    std::cout << " x " << options.size << " x " << options.depth;
  }
  else
  {
    std::cout << "^3";
  }
  std::cout << " voxels, seed " << options.seed << ") to " << options.outputFolder << std::endl;
  return EXIT_SUCCESS;
}
