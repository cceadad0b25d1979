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
};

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

/** The settings' checks (SettingsProblem) for these inputs, and an image for every role. Throws RunError of kind
 * Parameters. */
template <unsigned int D>
void
CheckParameters(const FusionSettings<D> & settings, const FusionInputs<D> & inputs);

/** Every image on the target's grid, every label value usable (not a number, or one that does not fit an int when
 * settings.labelsFitInt is set), and the region that the radii leave usable; what is wrong is reported in
 * the order target, atlas 0, label 0, atlas 1, ..., mask, region, as RunError of kind Data. Images on the grid but
 * with another spacing, origin or direction are named on `warnings` (when not null). The label images are scanned
 * on `threads` threads. */
template <unsigned int D>
CheckedInputs<D>
CheckInputs(const FusionSettings<D> & settings,
            const FusionInputs<D> &   inputs,
            unsigned int              threads,
            std::ostream *            warnings);

} // namespace grenvo

#endif
