#ifndef grenvo_FuseImages_h
#define grenvo_FuseImages_h

#include "FusionSettings.h"
#include "LabelCodes.h"
#include "RunError.h"

#include "itkImage.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace grenvo
{

/** Images already in memory, all of one voxel grid, with the names that messages give them (file names for the
 * command line). */
template <unsigned int D>
struct FusionInputs
{
  using ImagePointer = typename itk::Image<float, D>::Pointer;

  ImagePointer              target;
  std::vector<ImagePointer> atlases;
  std::vector<ImagePointer> labels; // entry i belongs to atlas i; null where codedLabels holds it
  // Label images held as byte codes: entry i, where its codes are not null, is label image i. Empty: none.
  std::vector<CodedLabels<D>> codedLabels;
  ImagePointer                mask; // null: every voxel
  std::string                 targetName;
  std::vector<std::string>    atlasNames;
  std::vector<std::string>    labelNames;
  std::string                 maskName;

  // A further modality: its target image and each atlas's image of it, in the order of `atlases`.
  struct Modality
  {
    ImagePointer              target;
    std::vector<ImagePointer> atlases;
    std::string               targetName;
    std::vector<std::string>  atlasNames;
  };
  std::vector<Modality> modalities; // beyond the first, which is `target` and `atlases`

  bool
  IsCoded(size_t i) const
  {
    return i < codedLabels.size() && codedLabels[i].codes;
  }

  // Label image i's grid and regions, whichever way it is held (null when missing).
  const itk::ImageBase<D> *
  LabelImage(size_t i) const
  {
    return IsCoded(i) ? static_cast<const itk::ImageBase<D> *>(codedLabels[i].codes.GetPointer())
                      : static_cast<const itk::ImageBase<D> *>(labels[i].GetPointer());
  }

  // Whether label image i labels the voxel at `index` non-zero.
  bool
  Labelled(size_t i, const itk::Index<D> & index) const
  {
    return IsCoded(i) ? codedLabels[i].values[codedLabels[i].codes->GetPixel(index)] != 0.0f
                      : labels[i]->GetPixel(index) != 0.0f;
  }
};

/** The outputs of one fusion, each on the target's grid and with its geometry. */
template <unsigned int D>
struct FusionResult
{
  using ImagePointer = typename itk::Image<float, D>::Pointer;

  ImagePointer                  fused;      // 0 outside the fused region and the mask
  std::map<float, ImagePointer> posteriors; // one per label value, ascending; only when asked for
  // How sure the fusion is of each voxel's label (the winner's vote less the runner-up's, as a share of all votes),
  // 0 outside the fused region and the mask; only when asked for, and then the mean over the voxels of a non-zero
  // fused label (not-a-number when there are none).
  ImagePointer        confidence;
  double              meanConfidence = 0.0;
  itk::ImageRegion<D> fusedRegion; // where the filter ran, on the target's grid
  // The atlases' intensities voted with the labels' weights, one image per modality (the first's first); only when
  // asked for.
  std::vector<ImagePointer> intensities;
  // The weight each atlas received at every fused voxel, one image per atlas in input order, null for an atlas that
  // the selection left out; only when asked for.
  std::vector<ImagePointer> atlasWeights;
};

/** What a fusion will make, as its check finds it: what a caller needs to name and type the outputs before the
 * fusion runs. The rest is for the fusion itself. */
template <unsigned int D>
struct FusionPlan
{
  std::vector<float>  labels;            // every label value of the label images, ascending
  itk::ImageRegion<D> fusedRegion;       // where the filter runs, on the target's grid
  itk::ImageRegion<D> outputRegion;      // every output's region: the target's grid
  size_t              posteriorMaps = 0; // one per label value when posteriors are asked for, else none
  unsigned int        threads = 1;       // the settings' thread count, or the toolkit's default for 0
  // What makes a label image look like an intensity image, one line per such image: warnings once the fusion runs,
  // and the first said after a caller's own refusal of the plan (LabelNote).
  std::vector<std::string>             labelNotes;
  std::map<float, itk::ImageRegion<D>> labelBoxes; // each label value's smallest box, for the filter
  // The atlases that are fused, as ascending positions in the inputs: all of them unless the settings select.
  std::vector<size_t> keptAtlases;
  // With a selection, each input atlas's normalised cross-correlation with the target over the fused region.
  std::vector<double> atlasScores;
};

/** What a fusion tells its caller while it runs; every part is optional. */
struct FusionObservers
{
  // The region line, the progress dots, the search-distance histogram and the voting lines; null: none.
  std::ostream * log = nullptr;
  // Warnings that do not stop the fusion (an image with another spacing, origin or direction, a label image that
  // looks like an intensity image); null: none.
  std::ostream * warnings = nullptr;
  // Called now and then during the fusion, possibly on one of its threads but never twice at once, with the share of
  // the work done (of the voxels to fuse: those that some atlas labels, inside the mask) and the region's number of
  // voxels.
  std::function<void(float fraction, size_t voxels)> progress;
  // Called once, on the calling thread, as soon as the fusion needs the atlas images no more (their label images and
  // their images of the further modalities, and those modalities' target images, neither): a caller that owns them
  // may free them then, while the fusion goes on with the target and the mask. Null: none.
  std::function<void()> atlasesDone;
};

/** The number of threads a fusion with `settings` uses: its thread count, or the toolkit's default for 0. */
template <unsigned int D>
unsigned int
ThreadsOf(const FusionSettings<D> & settings);

/** Checks the settings (SettingsProblem) and the images exactly as the command line does, and says what a fusion
 * of them will make; nothing large is allocated. Throws RunError with the command line's message: Parameters for
 * bad settings or a missing image, Data for images that cannot be fused, Memory for a fusion that would not fit.
 * Images on the grid but with another spacing, origin or direction are named on `warnings` (when not null). */
template <unsigned int D>
FusionPlan<D>
CheckFusion(const FusionSettings<D> & settings, const FusionInputs<D> & inputs, std::ostream * warnings = nullptr);

/** `plan` with its first label note added to `refusal`, the caller's refusal of it (a posterior name, a pixel type
 * that does not hold the labels): the note may say why. */
template <unsigned int D>
RunError
WithLabelNote(const FusionPlan<D> & plan, const RunError & refusal);

/** Fuses the inputs that CheckFusion passed with the same settings as `plan`. Throws RunError; never returns a
 * partial result. When `cancel` becomes true the fusion stops within a fraction of a second and throws RunError of
 * kind Cancelled. The inputs are not changed. */
template <unsigned int D>
FusionResult<D>
Fuse(const FusionSettings<D> & settings,
     const FusionInputs<D> &   inputs,
     const FusionPlan<D> &     plan,
     const std::atomic<bool> * cancel = nullptr,
     const FusionObservers &   observers = {});

} // namespace grenvo

#endif
