// grenvo_overlap: Dice overlap of label images with a truth, per label of the truth and as the mean over those labels.
// With --atlases it also scores the majority vote of the atlas labels and the best and mean single atlas, the
// baselines that a label fusion has to beat.

#include "LabelTable.h"
#include "ToolkitMessages.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkLabelOverlapMeasuresImageFilter.h"
#include "itkLabelVotingImageFilter.h"
#include "itkMetaImageIOFactory.h"
#include "itkNiftiImageIOFactory.h"
#include "itkNrrdImageIOFactory.h"
#include "itkPNGImageIOFactory.h"
#include "itkTIFFImageIOFactory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr const char * ProgramName = "grenvo_overlap";

// 2-D files read into a 3-D image with one slice, so one image type serves both.
using LabelValue = unsigned short;
using LabelImage = itk::Image<LabelValue, 3>;
using FloatImage = itk::Image<float, 3>;

/** Bad input: the message names the file or argument and says what is wrong. */
class InputError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

struct Arguments
{
  std::string              truth;
  std::vector<std::string> segmentations;
  std::vector<std::string> atlasLabels; // after --atlases
  std::string              labelTable;  // after --labels: names for the label column
};

void
printUsage(std::ostream & stream)
{
  stream << "usage: " << ProgramName << " TRUTH [SEGMENTATION ...] [--atlases LABEL ...] [--labels TABLE]\n"
         << "Prints the Dice overlap of each segmentation with TRUTH, per label of TRUTH and as the mean over them.\n"
         << "With --atlases, also the majority vote of the atlas labels (ties give 0) and the best and mean single\n"
         << "atlas. Every image must be on the grid of TRUTH and hold whole label numbers from 0 to 65535.\n"
         << "With --labels, the rows name the labels of an ITK-SNAP, FreeSurfer or 3D Slicer label table.\n";
}

Arguments
parseArguments(const std::vector<std::string> & arguments)
{
  Arguments parsed;
  bool      readingAtlases = false;
  bool      readingTable = false;
  for (const auto & argument : arguments)
  {
    if (readingTable)
    {
      parsed.labelTable = argument;
      readingTable = false;
    }
    else if (argument == "--labels")
    {
      readingTable = true;
    }
    else if (argument == "--atlases")
    {
      if (readingAtlases)
      {
        throw InputError("--atlases given twice");
      }
      readingAtlases = true;
    }
    else if (argument.size() > 1 && argument[0] == '-')
    {
      throw InputError("unknown option '" + argument + "' (see --help)");
    }
    else if (parsed.truth.empty())
    {
      parsed.truth = argument;
    }
    else if (readingAtlases)
    {
      parsed.atlasLabels.push_back(argument);
    }
    else
    {
      parsed.segmentations.push_back(argument);
    }
  }
  if (readingTable)
  {
    throw InputError("--labels needs a label table");
  }
  if (parsed.truth.empty())
  {
    throw InputError("no truth image given (see --help)");
  }
  if (readingAtlases && parsed.atlasLabels.empty())
  {
    throw InputError("--atlases needs at least one label image");
  }
  if (parsed.segmentations.empty() && parsed.atlasLabels.empty())
  {
    throw InputError("nothing to compare with " + parsed.truth + ": give a segmentation or --atlases");
  }
  return parsed;
}

/** Reads any pixel type as float and insists on whole label numbers, so a fused float image and a small-integer
 * atlas label image are scored alike. */
LabelImage::Pointer
readLabels(const std::string & path)
{
  if (!std::filesystem::is_regular_file(path))
  {
    throw InputError(path + ": no such file");
  }
  auto reader = itk::ImageFileReader<FloatImage>::New();
  reader->SetFileName(path);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    throw InputError(path + ": cannot read: " + firstLine(error.GetDescription()));
  }
  const FloatImage * values = reader->GetOutput();

  auto labels = LabelImage::New();
  labels->CopyInformation(values);
  labels->SetRegions(values->GetBufferedRegion());
  labels->Allocate();

  itk::ImageRegionConstIterator<FloatImage> in(values, values->GetBufferedRegion());
  itk::ImageRegionIterator<LabelImage>      out(labels, labels->GetBufferedRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    const float value = in.Get();
    if (!(value >= 0.0f && value <= std::numeric_limits<LabelValue>::max() && value == std::floor(value)))
    {
      std::ostringstream message;
      message << path << ": voxel " << in.GetIndex() << " holds " << value
              << ", not a whole label number from 0 to 65535";
      throw InputError(message.str());
    }
    out.Set(static_cast<LabelValue>(value));
  }
  return labels;
}

bool
sameGeometry(const LabelImage * a, const LabelImage * b)
{
  const double tolerance = 1e-4 * a->GetSpacing()[0];
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    if (std::abs(a->GetSpacing()[axis] - b->GetSpacing()[axis]) > tolerance ||
        std::abs(a->GetOrigin()[axis] - b->GetOrigin()[axis]) > tolerance)
    {
      return false;
    }
    for (unsigned int column = 0; column < 3; ++column)
    {
      if (std::abs(a->GetDirection()[axis][column] - b->GetDirection()[axis][column]) > 1e-4)
      {
        return false;
      }
    }
  }
  return true;
}

/** The overlap is counted voxel by voxel, so every image must have the truth's size and start; another spacing,
 * origin or direction only gets a warning, as in grenvo, since many formats (PNG, BMP) keep no geometry. */
void
checkSameGrid(const LabelImage * truth, const std::string & truthPath, LabelImage * other, const std::string & path)
{
  const auto & truthRegion = truth->GetLargestPossibleRegion();
  const auto & region = other->GetLargestPossibleRegion();
  if (region != truthRegion)
  {
    std::ostringstream message;
    message << path << ": not on the grid of " << truthPath << ": size " << region.GetSize() << " and start "
            << region.GetIndex() << " differ from " << truthRegion.GetSize() << " and " << truthRegion.GetIndex();
    throw InputError(message.str());
  }
  if (!sameGeometry(truth, other))
  {
    std::cerr << ProgramName << ": warning: " << path << " has another spacing, origin or direction than " << truthPath
              << "; its voxels are compared with the truth's voxel by voxel" << std::endl;
    // The toolkit's filters compare only images that occupy the same physical space.
    other->SetSpacing(truth->GetSpacing());
    other->SetOrigin(truth->GetOrigin());
    other->SetDirection(truth->GetDirection());
  }
}

/** The non-zero labels present in the image, ascending. */
std::vector<LabelValue>
labelsPresent(const LabelImage * image)
{
  std::set<LabelValue>                      labels;
  itk::ImageRegionConstIterator<LabelImage> it(image, image->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (it.Get() != 0)
    {
      labels.insert(it.Get());
    }
  }
  return { labels.begin(), labels.end() };
}

std::vector<double>
diceScores(const LabelImage * truth, const LabelImage * segmentation, const std::vector<LabelValue> & labels)
{
  auto overlap = itk::LabelOverlapMeasuresImageFilter<LabelImage>::New();
  overlap->SetTargetImage(truth);
  overlap->SetSourceImage(segmentation);
  overlap->Update();
  std::vector<double> scores;
  for (const LabelValue label : labels)
  {
    scores.push_back(overlap->GetDiceCoefficient(label));
  }
  return scores;
}

LabelImage::Pointer
majorityVote(const std::vector<LabelImage::Pointer> & atlases)
{
  auto voting = itk::LabelVotingImageFilter<LabelImage, LabelImage>::New();
  for (unsigned int i = 0; i < atlases.size(); ++i)
  {
    voting->SetInput(i, atlases[i]);
  }
  // Ties count as background rather than as a label of their own, which would score as wrong anyway.
  voting->SetLabelForUndecidedPixels(0);
  voting->Update();
  return voting->GetOutput();
}

double
mean(const std::vector<double> & values)
{
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

/** One column of the table: a name and the Dice of each label. */
struct Column
{
  std::string         name;
  std::vector<double> dice;
};

/** Columns show file names, unless two would look the same. */
std::vector<std::string>
columnNames(const std::vector<std::string> & paths)
{
  std::vector<std::string> names;
  for (const auto & path : paths)
  {
    names.push_back(std::filesystem::path(path).filename().string());
  }
  const std::set<std::string> distinct(names.begin(), names.end());
  return distinct.size() == names.size() ? names : paths;
}

/** Each label's number, with its name when the table gives one. */
std::vector<std::string>
rowNames(const std::vector<LabelValue> & labels, const grenvo::LabelTable & table)
{
  std::vector<std::string> names;
  for (const LabelValue label : labels)
  {
    const grenvo::LabelTableEntry * entry = table.Find(static_cast<float>(label));
    names.push_back(std::to_string(label) + (entry != nullptr ? " " + entry->name : std::string()));
  }
  names.push_back("mean");
  return names;
}

void
printTable(const std::string &             truthPath,
           const std::vector<LabelValue> & labels,
           const std::vector<Column> &     columns,
           const grenvo::LabelTable &      table)
{
  std::cout << "Dice overlap with " << truthPath << ", per label and mean over its " << labels.size() << " labels"
            << std::endl;
  const std::vector<std::string> rows = rowNames(labels, table);
  // As wide as "label" and the longest row, and one space; the numbers alone take 6 characters, as they always did.
  int rowWidth = 6;
  for (const std::string & row : rows)
  {
    rowWidth = std::max(rowWidth, static_cast<int>(row.size()) + 1);
  }
  std::vector<int> widths;
  std::printf("%-*s", rowWidth, "label");
  for (const auto & column : columns)
  {
    widths.push_back(static_cast<int>(std::max<std::size_t>(column.name.size(), 6)) + 2);
    std::printf("%*s", widths.back(), column.name.c_str());
  }
  std::printf("\n");
  for (std::size_t row = 0; row <= labels.size(); ++row)
  {
    std::printf("%-*s", rowWidth, rows[row].c_str());
    for (std::size_t c = 0; c < columns.size(); ++c)
    {
      const double value = row < labels.size() ? columns[c].dice[row] : mean(columns[c].dice);
      std::printf("%*.4f", widths[c], value);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

/** Majority vote, the single atlas with the best mean Dice, and the per-label mean over single atlases. */
std::vector<Column>
atlasBaselines(const LabelImage *               truth,
               const std::string &              truthPath,
               const std::vector<std::string> & atlasPaths,
               const std::vector<LabelValue> &  labels,
               std::string &                    bestAtlasPath)
{
  std::vector<LabelImage::Pointer> atlases;
  std::vector<std::vector<double>> atlasDice;
  for (const auto & path : atlasPaths)
  {
    atlases.push_back(readLabels(path));
    checkSameGrid(truth, truthPath, atlases.back(), path);
    atlasDice.push_back(diceScores(truth, atlases.back(), labels));
  }

  std::size_t best = 0;
  for (std::size_t i = 1; i < atlasDice.size(); ++i)
  {
    if (mean(atlasDice[i]) > mean(atlasDice[best]))
    {
      best = i;
    }
  }
  bestAtlasPath = atlasPaths[best];

  std::vector<double> meanDice(labels.size(), 0.0);
  for (const auto & dice : atlasDice)
  {
    for (std::size_t row = 0; row < labels.size(); ++row)
    {
      meanDice[row] += dice[row] / static_cast<double>(atlasDice.size());
    }
  }

  return { { "majority-vote", diceScores(truth, majorityVote(atlases), labels) },
           { "best-atlas", atlasDice[best] },
           { "mean-atlas", meanDice } };
}

void
run(const Arguments & arguments)
{
  grenvo::LabelTable table;
  if (!arguments.labelTable.empty())
  {
    const std::string problem = grenvo::ReadLabelTable(arguments.labelTable, table);
    if (!problem.empty())
    {
      throw InputError(problem);
    }
  }
  const auto truth = readLabels(arguments.truth);
  const auto labels = labelsPresent(truth);
  if (labels.empty())
  {
    throw InputError(arguments.truth + ": holds no label other than 0");
  }

  std::vector<Column> columns;
  const auto          names = columnNames(arguments.segmentations);
  for (std::size_t i = 0; i < arguments.segmentations.size(); ++i)
  {
    const auto segmentation = readLabels(arguments.segmentations[i]);
    checkSameGrid(truth, arguments.truth, segmentation, arguments.segmentations[i]);
    columns.push_back({ names[i], diceScores(truth, segmentation, labels) });
  }

  std::string bestAtlasPath;
  if (!arguments.atlasLabels.empty())
  {
    const auto baselines = atlasBaselines(truth, arguments.truth, arguments.atlasLabels, labels, bestAtlasPath);
    columns.insert(columns.end(), baselines.begin(), baselines.end());
  }

  printTable(arguments.truth, labels, columns, table);
  if (!bestAtlasPath.empty())
  {
    std::cout << "best single atlas: " << bestAtlasPath << " of " << arguments.atlasLabels.size() << std::endl;
  }
}

void
registerImageFormats()
{
  itk::NiftiImageIOFactory::RegisterOneFactory();
  itk::NrrdImageIOFactory::RegisterOneFactory();
  itk::MetaImageIOFactory::RegisterOneFactory();
  itk::PNGImageIOFactory::RegisterOneFactory();
  itk::TIFFImageIOFactory::RegisterOneFactory();
}

} // namespace

int
main(int argc, char * argv[])
{
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h")
  {
    printUsage(arguments.empty() ? std::cerr : std::cout);
    return arguments.empty() ? EXIT_FAILURE : EXIT_SUCCESS;
  }

  registerImageFormats();
  try
  {
    run(parseArguments(arguments));
  }
  catch (const InputError & error)
  {
    std::cerr << ProgramName << ": " << error.what() << std::endl;
    return EXIT_FAILURE;
  }
  catch (const itk::ExceptionObject & error)
  {
    std::cerr << ProgramName << ": " << firstLine(error.GetDescription()) << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
