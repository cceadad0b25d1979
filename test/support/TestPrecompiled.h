#ifndef TestPrecompiled_h
#define TestPrecompiled_h

// The headers that the tests read, precompiled once for all of them: GoogleTest, the toolkit's image classes and the
// standard library. The tool's own headers stay out, so that a change in one rebuilds only the tests that read it.

#include <gtest/gtest.h>

#include "ToolkitInstantiations.h"
#include "itkConstNeighborhoodIterator.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"
#include "itkRGBPixel.h"
#include "itkZeroFluxNeumannBoundaryCondition.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#endif
