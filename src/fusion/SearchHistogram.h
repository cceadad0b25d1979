#ifndef SearchHistogram_h
#define SearchHistogram_h

#include <cstddef>
#include <ostream>
#include <vector>

namespace grenvo
{

/** How far the best matches lay from the voxels searched: one count per
 * Manhattan distance that the search window allows. Each worker keeps its
 * own; they are added up after the run. */
class SearchHistogram
{
public:
  explicit SearchHistogram(size_t largestDistance)
    : m_Counts(largestDistance + 1, 0)
  {
  }

  void
  Count(int distance)
  {
    m_Counts[static_cast<size_t>(distance)] += 1;
  }

  void
  Add(const SearchHistogram & other);

  /** Writes the heading and a line per distance, up to the first distance
   * that no match had. */
  void
  Print(std::ostream & out) const;

private:
  std::vector<long> m_Counts;
};

} // namespace grenvo

#endif
