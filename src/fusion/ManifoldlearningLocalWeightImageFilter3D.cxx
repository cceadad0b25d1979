// The 3-D filter, compiled once for every user of the library.
#define GRENVO_FILTER_IMPLEMENTATION
#include "ManifoldlearningLocalWeightImageFilter.h"

namespace itk
{
template class ManifoldlearningLocalWeightImageFilter<Image<float, 3>, Image<float, 3>>;
} // namespace itk
