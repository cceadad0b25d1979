/*
 * Tabulates the positions of whole labels from 0 to 255 at construction and binary-searches for
 * other values; an absent label gives the label count.
 */
#include "LabelIndex.h"

#include <algorithm>
#include <utility>

namespace grenvo
{

LabelIndex::LabelIndex(std::vector<float> labels)
  : m_Labels(std::move(labels))
  , m_Direct(DirectLabels, m_Labels.size())
{
  for (size_t l = 0; l < m_Labels.size(); ++l)
  {
    const float label = m_Labels[l];
    // The range test must come first, as casting NaN or a huge float to int is undefined.
    if (label >= 0.0f && label < static_cast<float>(DirectLabels) &&
        label == static_cast<float>(static_cast<int>(label)))
    {
      m_Direct[static_cast<size_t>(label)] = l;
    }
  }
}

size_t
LabelIndex::Search(float label) const
{
  const size_t l = static_cast<size_t>(std::lower_bound(m_Labels.begin(), m_Labels.end(), label) - m_Labels.begin());
  // With labels 0, 300 and 500, seeking 400 lands on 500, fails the equality and gives 3.
  return l < m_Labels.size() && m_Labels[l] == label ? l : m_Labels.size();
}

} // namespace grenvo
