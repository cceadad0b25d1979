#include "LabelIndex.h"

#include <algorithm>
#include <utility>

namespace grenvo
{

LabelIndex::LabelIndex(std::vector<float> labels)
  : m_Labels(std::move(labels))
  , m_ByUpperBits(size_t{ 1 } << 16)
{
  // Every value whose lower sixteen bits are zero is looked up once here, as Search would look it up: the table
  // then answers for it exactly, NaNs and -0 included.
  for (uint32_t upper = 0; upper < m_ByUpperBits.size(); ++upper)
  {
    const uint32_t bits = upper << 16;
    float          value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    m_ByUpperBits[upper] = static_cast<uint32_t>(Search(value));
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
