#ifndef ToolkitPrecompiled_h
#define ToolkitPrecompiled_h

// The toolkit's and the standard library's headers that the libraries' sources read, precompiled once for all of
// them. The tool's own headers stay out, so that a change in one rebuilds only the sources that read it.

#include "itkConstNeighborhoodIterator.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkImageToImageFilter.h"
#include "itkMultiThreaderBase.h"
#include "itkRGBPixel.h"
#include "itkZeroFluxNeumannBoundaryCondition.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#endif
