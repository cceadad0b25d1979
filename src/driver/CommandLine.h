#ifndef grenvo_CommandLine_h
#define grenvo_CommandLine_h

#include "FusionSettings.h"

#include "itkImageRegion.h"
#include "itkSize.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// The command line: the parameter record, the help text and the option loop.

template <unsigned int D>
struct LFParam
{
  std::vector<std::string> fnAtlas;                           // atlas intensity images, in command-line order
  std::vector<std::string> fnLabel;                           // atlas label images; entry i belongs to atlas i
  std::string              fnTargetImage;                     // target intensity image
  std::string              fnOutput;                          // fused label image
  std::string              fnPosterior;                       // printf pattern of the posterior images; empty: none
  int                      K = grenvo::FusionSettings<D>().K; // nearest neighbours of the Isomap graph
  int                      dims = grenvo::FusionSettings<D>().dims;             // embedding dimensions
  itk::Size<D>             r_patch = grenvo::FusionSettings<D>().patchRadius;   // patch radius per axis
  itk::Size<D>             r_search = grenvo::FusionSettings<D>().searchRadius; // search radius per axis
  unsigned int             threads = 0;      // worker threads; 0: the toolkit's default
  std::string              fnMask;           // voxels to fuse (non-zero); empty: all
  std::string              fnQualityPicture; // PNG picture of the result; empty: none
  std::string              fnLabelTable;     // label names and colours for the picture (-lt); empty: none
  std::string              fnConfidence;     // confidence map (-cm); empty: none
  std::string              labelType; // pixel type of the fused image (-type); empty: float, or what the format holds
  // Further modalities (-mg), each its target image's name followed by each atlas's image of it.
  std::vector<std::vector<std::string>> fnModalities;
  std::vector<double>                   modalityWeights;     // -mw, one per modality, the first included; empty: equal
  std::string                           modalityWeightsText; // -mw as it was typed
  std::string                           fnIntensities;       // fused intensities (-fi); empty: none
  std::string                           fnAtlasWeights;      // printf pattern of the atlas weight images; empty: none
  size_t                                select = 0;          // atlases to keep (-sel); 0: every atlas
  std::vector<std::string>              fnAtlasLists;        // files of atlas and label names (-al)

  /** The fusion's settings for this command line: posterior maps for a -p pattern (whose names need labels that fit
   * an int), the confidence for a confidence map or a check picture. */
  grenvo::FusionSettings<D>
  Settings() const
  {
    grenvo::FusionSettings<D> settings;
    settings.patchRadius = r_patch;
    settings.searchRadius = r_search;
    settings.K = K;
    settings.dims = dims;
    settings.threads = threads;
    settings.posteriors = !fnPosterior.empty();
    settings.confidence = !fnConfidence.empty() || !fnQualityPicture.empty();
    settings.labelsFitInt = !fnPosterior.empty();
    settings.intensities = !fnIntensities.empty();
    settings.atlasWeights = !fnAtlasWeights.empty();
    settings.select = select;
    settings.modalityWeights = modalityWeights;
    return settings;
  }

  void
  Print(std::ostream & oss) const
  {
    oss << "Target image: " << fnTargetImage << std::endl;
    oss << "Output image: " << fnOutput << std::endl;
    oss << "Atlas images: " << fnAtlas.size() << std::endl;
    for (size_t i = 0; i < fnAtlas.size(); ++i)
    {
      oss << i << " : " << fnAtlas[i] << " | " << (i < fnLabel.size() ? fnLabel[i] : std::string()) << std::endl;
    }
    oss << "Method:   Isomap " << std::endl;
    oss << "K = " << K << std::endl;
    oss << "dims= " << dims << std::endl;
    oss << "Search Radius: " << r_search << std::endl;
    oss << "Patch Radius: " << r_patch << std::endl;
    if (!fnPosterior.empty())
    {
      oss << "Posterior Filename Pattern: " << fnPosterior << std::endl;
    }
    PrintAdded(oss);
  }

  // The lines of the options that add to the fusion, each only when it is given.
  void
  PrintAdded(std::ostream & oss) const
  {
    for (const std::string & list : fnAtlasLists)
    {
      oss << "Atlas list: " << list << std::endl;
    }
    for (size_t m = 0; m < fnModalities.size(); ++m)
    {
      const std::vector<std::string> & files = fnModalities[m];
      oss << "Modality " << m + 1 << " target image: " << (files.empty() ? std::string() : files[0]) << std::endl;
      for (size_t i = 1; i < files.size(); ++i)
      {
        oss << i - 1 << " : " << files[i] << std::endl;
      }
    }
    if (!modalityWeightsText.empty())
    {
      oss << "Modality weights: " << modalityWeightsText << std::endl;
    }
    if (!fnIntensities.empty())
    {
      oss << "Fused intensities: " << fnIntensities << std::endl;
    }
    if (!fnAtlasWeights.empty())
    {
      oss << "Atlas Weight Filename Pattern: " << fnAtlasWeights << std::endl;
    }
    if (select > 0)
    {
      oss << "Atlas selection: keep the " << select << " most like the target" << std::endl;
    }
  }
};

/** Prints the help text to standard output; returns -1. */
int
usage();

/** atoi's reading (leading blanks, a sign, digits up to the first other character), without its undefined behaviour
 * on overflow. */
long long
ReadLeadingInteger(const char * text);

/** Reads a radius, a scalar or one value per axis separated by 'x'; false when it is not one. */
template <unsigned int D>
bool
parse_vector(const char * text, itk::Size<D> & s);

/** Grows r (or starts it, while isinit is false) to hold idx. */
template <unsigned int D>
void
ExpandRegion(itk::ImageRegion<D> & r, bool & isinit, const itk::Index<D> & idx);

/** The most threads a run can use (-j): the toolkit's limit, after raising its global maximum to it. */
unsigned int
ThreadLimit();

/** The pixel types that -type names, smallest first within each kind; the io library's LabelPixelTypes() lists the
 * same types in the same order. */
const std::vector<std::string> &
LabelTypeNames();

namespace grenvo
{

/** The command line's parameter checks (the posterior pattern, the picture's name, then SettingsProblem), with its
 * message; empty when the parameters can be used. */
template <unsigned int D>
std::string
ParameterProblem(const LFParam<D> & param);

} // namespace grenvo

/** The option loop over argv[2] .. argv[argc - 2], argv[argc - 1] being the output, then the parameter checks
 * (grenvo::ParameterProblem). Returns false after a command-line error, which it has reported on standard error in
 * one line. */
template <unsigned int D>
bool
ParseCommandLine(int argc, char * argv[], LFParam<D> & param);

#endif
