#ifndef grenvo_FuseImages_h
#define grenvo_FuseImages_h

#include "CommandLine.h"

#include "itkImage.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace grenvo
{

/** A failure that a run reports as one line: the message, and what kind of failure it is. */
class RunError : public std::runtime_error
{
public:
  enum class Kind
  {
    Parameters, // a bad parameter or option value (the command line's exit status 255)
    Data,       // images that cannot be fused: other grid, target too small, not-a-number labels (status 1)
    File,       // a file that cannot be read or written (status 1)
    Memory,     // not enough memory (status 1)
    Cancelled   // the caller's cancel flag was raised
  };

  RunError(Kind kind, const std::string & message)
    : std::runtime_error(message)
    , m_Kind(kind)
  {
  }

  Kind
  GetKind() const
  {
    return m_Kind;
  }

private:
  Kind m_Kind;
};

/** Images already in memory, all of one voxel grid, with the names that messages give them (file names for the
 * command line). */
template <unsigned int D>
struct FusionInputs
{
  using ImagePointer = typename itk::Image<float, D>::Pointer;

  ImagePointer              target;
  std::vector<ImagePointer> atlases;
  std::vector<ImagePointer> labels; // entry i belongs to atlas i
  ImagePointer              mask;   // null: every voxel
  std::string               targetName;
  std::vector<std::string>  atlasNames;
  std::vector<std::string>  labelNames;
  std::string               maskName;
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
};

/** What a fusion tells its caller while it runs; every part is optional. */
struct FusionObservers
{
  // The region line, the progress dots, the search-distance histogram and the voting lines; null: none.
  std::ostream * log = nullptr;
  // Warnings that do not stop the fusion (an image with another spacing, origin or direction); null: none.
  std::ostream * warnings = nullptr;
  // Called once the inputs have passed their checks, before the fusion, with the label values in ascending order;
  // it may throw RunError to stop the run (the command line checks the posterior file names here).
  std::function<void(const std::vector<float> & labels)> inputsChecked;
  // Called now and then during the fusion, possibly on one of its threads but never twice at once, with the share of
  // the work done (of the voxels to fuse: those that some atlas labels, inside the mask) and the region's number of
  // voxels.
  std::function<void(float fraction, size_t voxels)> progress;
};

/** Whether a run with `param` computes the confidence: for a confidence map or a check picture. */
template <unsigned int D>
bool
WantsConfidence(const LFParam<D> & param)
{
  return !param.fnConfidence.empty() || !param.fnQualityPicture.empty();
}

/** The number of threads a run with `param` uses: its thread count, or the toolkit's default for 0. */
template <unsigned int D>
unsigned int
ThreadsOf(const LFParam<D> & param);

/** Checks the parameters and the images exactly as the command line does and fuses them. Reads the parameter
 * record's radii, K, dims, thread count, whether posteriors are asked for (fnPosterior non-empty, or
 * wantPosteriors; a non-empty fnPosterior also asks that every label value fits an int, as it names a file) and
 * whether the confidence is (WantsConfidence); its
 * file names are not used, the lists' lengths being the inputs'. Throws RunError with the command line's message;
 * never returns a partial result. When `cancel` becomes true the fusion stops within a fraction of a second and
 * throws RunError of kind Cancelled. The inputs are not changed. */
template <unsigned int D>
FusionResult<D>
FuseImages(const LFParam<D> &        param,
           const FusionInputs<D> &   inputs,
           bool                      wantPosteriors,
           const std::atomic<bool> * cancel = nullptr,
           const FusionObservers &   observers = {});

/** The parameter checks of the command line, with its message; empty when the parameters can be used. */
template <unsigned int D>
std::string
ParameterProblem(const LFParam<D> & param);

} // namespace grenvo

#endif
