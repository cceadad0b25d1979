// The 2-D filter, compiled once for every user of the library.
#define GRENVO_FILTER_IMPLEMENTATION
#include "ManifoldlearningLocalWeightImageFilter.h"

namespace itk
{
template class ManifoldlearningLocalWeightImageFilter<Image<float, 2>, Image<float, 2>>;
} // namespace itk
