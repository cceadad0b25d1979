#ifndef grenvo_FusionSettings_h
#define grenvo_FusionSettings_h

// The settings of one fusion, apart from where its images come from and where its outputs go: the record that the
// command line and the Python module both fill, with the defaults of both.

#include "itkSize.h"

#include <cstddef>
#include <string>
#include <vector>

namespace grenvo
{

template <unsigned int D>
struct FusionSettings
{
  itk::Size<D> patchRadius = itk::Size<D>::Filled(2);  // per axis
  itk::Size<D> searchRadius = itk::Size<D>::Filled(3); // per axis
  int          K = 7;                                  // nearest neighbours of the Isomap graph
  int          dims = 2;                               // embedding dimensions
  unsigned int threads = 0;                            // worker threads; 0: the toolkit's default
  bool         posteriors = false;                     // keep a posterior map per label value
  bool         confidence = false;                     // compute the confidence map and its mean
  // Every label value must fit an int: the caller names a file after each (the command line's -p pattern).
  bool   labelsFitInt = false;
  bool   intensities = false;  // fuse the atlases' intensities too, one image per modality
  bool   atlasWeights = false; // keep the weight each atlas received at every fused voxel
  size_t select = 0;           // fuse only this many atlases, those most like the target; 0: every atlas
  // One weight per modality, the first included, for its share of the match score and the patch distances; empty:
  // every modality the same.
  std::vector<double> modalityWeights;
};

/** What is wrong with fusing `atlases` atlases and `labels` label images in `modalities` modalities (the first
 * included) with these settings, as one line (the command line's, naming its options); empty when they can be used. */
template <unsigned int D>
std::string
SettingsProblem(const FusionSettings<D> & settings, size_t atlases, size_t labels, size_t modalities = 1);

/** The line that refuses a further modality, of target image `target`, with `given` atlas images for `atlases`
 * atlases. */
std::string
ModalityAtlasCountProblem(const std::string & target, size_t given, size_t atlases);

/** The number of atlases that a fusion of `atlases` atlases with these settings fuses: all of them, or as many as
 * its selection keeps. */
template <unsigned int D>
size_t
FusedAtlasCount(const FusionSettings<D> & settings, size_t atlases);

} // namespace grenvo

#endif
