/*
 * Merges distance counts bin by bin and prints them as text.
 */
#include "SearchHistogram.h"

namespace grenvo
{

void
SearchHistogram::Add(const SearchHistogram & other)
{
  // Stops at the shorter histogram, so bins that only one of them has are not merged.
  for (size_t d = 0; d < m_Counts.size() && d < other.m_Counts.size(); ++d)
  {
    m_Counts[d] += other.m_Counts[d];
  }
}

void
SearchHistogram::Print(std::ostream & out) const
{
  out << std::endl << "Search Manhattan Distance Histogram " << std::endl;
  for (size_t d = 0; d < m_Counts.size() && m_Counts[d] > 0; ++d)
  {
    out << "    " << d << "\t" << m_Counts[d] << std::endl;
  }
}

} // namespace grenvo
