#ifndef grenvo_OutputTypes_h
#define grenvo_OutputTypes_h

#include "OutputFiles.h"

#include "itkImage.h"
#include "itkImageIOBase.h"

#include <string>
#include <vector>

namespace grenvo
{

/** A pixel type that the fused labels can be written as, by the name -type gives it. */
struct LabelPixelType
{
  const char *         name;
  itk::IOComponentEnum component;
  bool                 integer;
  double               lowest;
  double               highest;
};

/** The label types in the order -type lists them: the integer types, smallest first, then float and double. */
const std::vector<LabelPixelType> &
LabelPixelTypes();

/** The type of a -type name; null for a name that is none. */
const LabelPixelType *
FindLabelPixelType(const std::string & name);

/** The first of `labels` that `type` does not hold exactly, in `value`; false when it holds every one. */
bool
FindLabelNotHeld(const std::vector<float> & labels, const LabelPixelType & type, float & value);

/** Why an image of `dimension` axes and component type `component` holding `values` cannot be written as `filename`
 * and read back as written (a trial write of a tiny image into a scratch folder beside it); empty when it can. */
std::string
WriteProblem(const std::string &        filename,
             unsigned int               dimension,
             itk::IOComponentEnum       component,
             const std::vector<float> & values);

/** The pixel type to write the fused labels as: the `requested` one (a -type name), or, when none was requested,
 * float if the file's format holds it, else the smallest integer type that holds every label exactly and that the
 * format takes. Null, with the reason in `problem`, when there is none. */
const LabelPixelType *
ChooseLabelPixelType(const std::string &        filename,
                     unsigned int               dimension,
                     const std::string &        requested,
                     const std::vector<float> & labels,
                     std::string &              problem);

/** WriteIntoScratch for the fused labels as pixels of `component` (one of the label types). */
template <unsigned int D>
std::string
WriteLabelsIntoScratch(const itk::Image<float, D> * labels,
                       itk::IOComponentEnum         component,
                       const ScratchWrite &         write,
                       itk::ImageIOBase *           io,
                       std::mutex *                 probeLock);

} // namespace grenvo

#endif
