#ifndef LabelIndex_h
#define LabelIndex_h

#include <cstddef>
#include <vector>

namespace grenvo
{

/** The position of a label value among the ascending label values of a run,
 * looked up for every label read from an atlas patch. Label values are mostly
 * small whole numbers: those find their position in a table, any other value
 * by binary search. */
class LabelIndex
{
public:
  /** `labels` ascending, each once. */
  explicit LabelIndex(std::vector<float> labels);

  /** The position of `label`, or Size() when it is not one of the labels. */
  size_t
  operator()(float label) const
  {
    if (label >= 0.0f && label < static_cast<float>(DirectLabels) &&
        label == static_cast<float>(static_cast<int>(label)))
    {
      return m_Direct[static_cast<size_t>(label)];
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
  static constexpr int DirectLabels = 256;

  size_t
  Search(float label) const;

  std::vector<float>  m_Labels;
  std::vector<size_t> m_Direct;
};

} // namespace grenvo

#endif
