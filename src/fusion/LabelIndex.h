#ifndef LabelIndex_h
#define LabelIndex_h

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace grenvo
{

/** The position of a label value among the ascending label values of a run,
 * looked up for every label read from an atlas patch. Label values are mostly
 * small whole numbers, whose single-precision bits end in sixteen zeros: a
 * value of that form finds its position in a table indexed by its upper
 * sixteen bits, any other value by binary search. */
class LabelIndex
{
public:
  /** `labels` ascending, each once. */
  explicit LabelIndex(std::vector<float> labels);

  /** The position of `label`, or Size() when it is not one of the labels
   * (-0 is the label 0; a NaN is none). */
  size_t
  operator()(float label) const
  {
    uint32_t bits = 0;
    std::memcpy(&bits, &label, sizeof bits);
    if ((bits & 0xffffu) == 0)
    {
      return m_ByUpperBits[bits >> 16];
    }
    return Search(label);
  }

  size_t
  Size() const
  {
    return m_Labels.size();
  }

  const std::vector<float> &
  Labels() const
  {
    return m_Labels;
  }

private:
  // Reads the labels only: the compiler may keep what the caller's loop holds in registers across it.
  [[gnu::pure]] size_t
  Search(float label) const;

  std::vector<float>    m_Labels;
  std::vector<uint32_t> m_ByUpperBits;
};

/** One atlas's label image as the votes read it: float values, found among the run's labels by a LabelIndex, or
 * byte codes, each code with its position among the run's labels (their count for none) and its value. */
struct AtlasLabels
{
  const float *    values = nullptr;
  const uint8_t *  codes = nullptr;
  const uint32_t * positions = nullptr;
  const float *    codeValues = nullptr;

  bool
  NonZero(ptrdiff_t offset) const
  {
    return codes != nullptr ? codeValues[codes[offset]] != 0.0f : values[offset] != 0.0f;
  }
};

} // namespace grenvo

#endif
