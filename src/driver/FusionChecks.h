#ifndef grenvo_FusionChecks_h
#define grenvo_FusionChecks_h

// The checks of the parameters and the images that FuseImages makes before it fuses, in the command line's order and
// with its messages.

#include "FuseImages.h"

#include "itkImageRegion.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace grenvo
{

/** What the checks of the images found: every label value with the smallest box that holds its voxels (as the
 * filter would find them, each label image scanned once), and the region to fuse. */
template <unsigned int D>
struct CheckedInputs
{
  std::map<float, itk::ImageRegion<D>> labelBoxes;
  itk::ImageRegion<D>                  region;
  // One line for each label image that looks like an intensity image (LabelImageNote), in atlas order.
  std::vector<std::string> labelNotes;
  // Each label image's own boxes and note (empty: none), in atlas order, from which KeepAtlases merges the above.
  std::vector<std::map<float, itk::ImageRegion<D>>> atlasBoxes;
  std::vector<std::string>                          atlasNotes;
};

/** The label boxes, the label notes and the region of `checked` made again from the atlases at the ascending
 * positions `kept` alone, as CheckInputs makes them from all. */
template <unsigned int D>
void
KeepAtlases(const FusionSettings<D> &   settings,
            const FusionInputs<D> &     inputs,
            const std::vector<size_t> & kept,
            CheckedInputs<D> &          checked);

/** Each atlas's normalised cross-correlation with the target over `region` (inside the mask when there is one),
 * in atlas order, on `threads` threads; 0 for an atlas or a target without variation there. */
template <unsigned int D>
std::vector<double>
AtlasScores(const FusionInputs<D> & inputs, const itk::ImageRegion<D> & region, unsigned int threads);

/** The ascending positions of the `count` best of `scores` (the higher the better; of equal scores the earlier;
 * not-a-number the worst). */
std::vector<size_t>
BestAtlases(const std::vector<double> & scores, size_t count);

/** More distinct values than this in one label image are taken for a sign of an intensity image. */
constexpr size_t MostLabelsExpected = 1000;

/** What makes a label image with these values look like an intensity image (more than MostLabelsExpected values,
 * or values that are not whole numbers), as a line that names it; empty when nothing does. */
template <unsigned int D>
std::string
LabelImageNote(const std::map<float, itk::ImageRegion<D>> & boxes, const std::string & name);

/** The bytes of memory that this process can still take: the system's available memory and free swap, at most the
 * limit of its control group; 0 when the system does not tell. */
double
AvailableMemory();

/** The line that refuses a fusion that needs `needed` bytes (for `what`, e.g. "the votes of 5 labels") where
 * `available` bytes are left, followed by `note` when it is not empty; empty when the fusion fits or `available` is
 * 0 (unknown). */
std::string
MemoryProblem(double needed, const std::string & what, double available, const std::string & note);

/** A number of bytes for people: "812 kB", "25.3 GB". */
std::string
ReadableBytes(double bytes);

/** The inputs with a name for every image, for the messages: the given one, or its role and position. */
template <unsigned int D>
FusionInputs<D>
WithNames(const FusionInputs<D> & inputs);

/** The settings' checks (SettingsProblem) for these inputs, one image per atlas in every further modality, and an
 * image for every role. Throws RunError of kind Parameters. */
template <unsigned int D>
void
CheckParameters(const FusionSettings<D> & settings, const FusionInputs<D> & inputs);

/** Every image on the target's grid, every label value usable (not a number, or one that does not fit an int when
 * settings.labelsFitInt is set), and the region that the radii leave usable; what is wrong is reported in
 * the order target, atlas 0, label 0, atlas 1, ..., each further modality's target and atlases, mask, region, as
 * RunError of kind Data. The label boxes, notes and region are those of every atlas (KeepAtlases keeps fewer). Images
 * on the grid but with another spacing, origin or direction are named on `warnings` (when not null). The label images
 * are scanned on `threads` threads. */
template <unsigned int D>
CheckedInputs<D>
CheckInputs(const FusionSettings<D> & settings,
            const FusionInputs<D> &   inputs,
            unsigned int              threads,
            std::ostream *            warnings);

} // namespace grenvo

#endif
