#ifndef grenvo_InputFiles_h
#define grenvo_InputFiles_h

// Reading a fusion's input files, as the command line and the Python module both read them.

#include "FuseImages.h"

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace grenvo
{

/** The files of a fusion's images; an empty name stands for an image that is given otherwise. */
struct FusionFiles
{
  std::string              target;
  std::vector<std::string> atlases;
  std::vector<std::string> labels; // entry i belongs to atlas i
  std::string              mask;

  // A further modality's files: its target image and each atlas's image of it, in the order of `atlases`.
  struct Modality
  {
    std::string              target;
    std::vector<std::string> atlases;
  };
  std::vector<Modality> modalities;
};

/** Reads every named file several at once on `threads` threads, in the order target, atlas 0, label 0, atlas 1,
 * ..., each further modality's target and atlas images, mask, a failure being reported for the first of them in that
 * order (RunError of kind File), and looks at the NIfTI files' own values (CheckNiftiValues, its warnings on
 * `warnings`). The images of files not named are null; each image's name is its file's. Raising `cancel` stops reads in
 * child processes. With `codeLabels` the label files are read first and each label image that byte codes can
 * hold is kept as codes (FusionInputs::codedLabels): a quarter of the memory. */
template <unsigned int D>
FusionInputs<D>
ReadInputFiles(const FusionFiles &       files,
               unsigned int              threads,
               std::ostream &            warnings,
               const std::atomic<bool> * cancel = nullptr,
               bool                      codeLabels = false);

/** The toolkit's NIfTI reader turns non-finite voxels into 0, so the NIfTI files among `files` are looked at
 * themselves, on up to `threads` threads: the first label file (isLabel) in their order that holds not-a-number or
 * infinite values is refused as RunError of kind Data; every other file with such values gets a warning line on
 * `warnings`. */
void
CheckNiftiValues(const std::vector<std::string> & files,
                 const std::vector<bool> &        isLabel,
                 unsigned int                     threads,
                 std::ostream &                   warnings);

} // namespace grenvo

#endif
