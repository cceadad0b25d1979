// bench_compare_outputs: how far two runs' outputs lie apart. Given two folders, it compares the fused label image
// (fused.nii.gz, or fused.nii) and every posterior image of the first folder (a file name beginning with
// "posterior") with the file of the same name in the second: the share of voxels whose fused labels are equal, and
// the largest difference of a posterior probability. It exits with 0 when the share is at least --labels (default
// 0.9999) and the difference at most --posteriors (default 1e-5), with 1 when not, and with 2 on bad input.

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageRegionConstIterator.h"
#include "itkMetaImageIOFactory.h"
#include "itkNiftiImageIOFactory.h"
#include "itkNrrdImageIOFactory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// 2-D files read into a 3-D image with one slice, so one image type serves both.
using Image = itk::Image<float, 3>;

class InputError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

Image::Pointer
Read(const fs::path & path)
{
  if (!fs::is_regular_file(path))
  {
    throw InputError(path.string() + ": no such file");
  }
  auto reader = itk::ImageFileReader<Image>::New();
  reader->SetFileName(path.string());
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    throw InputError(path.string() + ": cannot be read (" + error.GetDescription() + ")");
  }
  return reader->GetOutput();
}

struct Difference
{
  size_t voxels = 0;
  size_t differing = 0;
  size_t beyond = 0; // by more than the limit
  double largest = 0.0;
};

Difference
Compare(const fs::path & a, const fs::path & b, double limit)
{
  const Image::Pointer first = Read(a);
  const Image::Pointer second = Read(b);
  if (first->GetLargestPossibleRegion() != second->GetLargestPossibleRegion())
  {
    throw InputError(a.string() + " and " + b.string() + " have different extents");
  }
  Difference                           result;
  itk::ImageRegionConstIterator<Image> i(first, first->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<Image> j(second, second->GetLargestPossibleRegion());
  for (; !i.IsAtEnd(); ++i, ++j)
  {
    ++result.voxels;
    const double difference = std::fabs(static_cast<double>(i.Get()) - static_cast<double>(j.Get()));
    // Not-a-number on one side only counts as the largest difference there is.
    const bool   same = i.Get() == j.Get() || (std::isnan(i.Get()) && std::isnan(j.Get()));
    const double apart = same ? 0.0 : (std::isnan(difference) ? HUGE_VAL : difference);
    result.differing += same ? 0 : 1;
    result.beyond += apart > limit ? 1 : 0;
    result.largest = std::max(result.largest, apart);
  }
  return result;
}

void
PrintUsage(std::ostream & stream)
{
  stream << "usage: bench_compare_outputs [--labels SHARE] [--posteriors DIFFERENCE] FOLDER_A FOLDER_B\n"
         << "Compares fused.nii.gz (or fused.nii) and every posterior* image of FOLDER_A with FOLDER_B's file of the\n"
         << "same name: the share of equal fused labels (at least SHARE, default 0.9999) and the largest posterior\n"
         << "difference (at most DIFFERENCE, default 1e-5). Exit status 0 within both, 1 outside, 2 on bad input.\n";
}

double
Number(const std::string & option, const char * text)
{
  char *       end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0.0))
  {
    throw InputError(option + " needs a non-negative number, got '" + text + "'");
  }
  return value;
}

} // namespace

int
main(int argc, char * argv[])
{
  itk::NiftiImageIOFactory::RegisterOneFactory();
  itk::NrrdImageIOFactory::RegisterOneFactory();
  itk::MetaImageIOFactory::RegisterOneFactory();
  try
  {
    double                labelShare = 0.9999;
    double                posteriorLimit = 1e-5;
    std::vector<fs::path> folders;
    for (int a = 1; a < argc; ++a)
    {
      const std::string argument = argv[a];
      if (argument == "-h" || argument == "--help")
      {
        PrintUsage(std::cout);
        return 0;
      }
      if ((argument == "--labels" || argument == "--posteriors") && a + 1 < argc)
      {
        (argument == "--labels" ? labelShare : posteriorLimit) = Number(argument, argv[++a]);
      }
      else if (!argument.empty() && argument[0] == '-')
      {
        throw InputError("unknown option or missing value: '" + argument + "' (see --help)");
      }
      else
      {
        folders.emplace_back(argument);
      }
    }
    if (folders.size() != 2)
    {
      throw InputError("give two folders (see --help)");
    }
    fs::path fusedName = "fused.nii.gz";
    if (!fs::exists(folders[0] / fusedName))
    {
      fusedName = "fused.nii";
    }
    const Difference fused = Compare(folders[0] / fusedName, folders[1] / fusedName, 0.0);
    const double     share = 1.0 - static_cast<double>(fused.differing) / static_cast<double>(fused.voxels);

    std::vector<std::string> posteriors;
    for (const auto & entry : fs::directory_iterator(folders[0]))
    {
      const std::string name = entry.path().filename().string();
      if (name.rfind("posterior", 0) == 0)
      {
        posteriors.push_back(name);
      }
    }
    std::sort(posteriors.begin(), posteriors.end());
    Difference posterior;
    for (const std::string & name : posteriors)
    {
      const Difference d = Compare(folders[0] / name, folders[1] / name, posteriorLimit);
      posterior.voxels += d.voxels;
      posterior.differing += d.differing;
      posterior.beyond += d.beyond;
      posterior.largest = std::max(posterior.largest, d.largest);
    }

    const bool within = share >= labelShare && posterior.largest <= posteriorLimit;
    std::printf("fused labels: %zu of %zu voxels differ (%.6f %% equal); posteriors: %zu maps, %zu of %zu values "
                "differ, %zu by more than %g, largest difference %.3g; %s\n",
                fused.differing,
                fused.voxels,
                100.0 * share,
                posteriors.size(),
                posterior.differing,
                posterior.voxels,
                posterior.beyond,
                posteriorLimit,
                posterior.largest,
                within ? "within the limits" : "OUTSIDE the limits");
    return within ? 0 : 1;
  }
  catch (const InputError & error)
  {
    std::cerr << "bench_compare_outputs: " << error.what() << std::endl;
    return 2;
  }
}
