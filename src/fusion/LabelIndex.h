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

} // namespace grenvo

#endif
