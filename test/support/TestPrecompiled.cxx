// The precompiled header's own target compiles this file only, so that the tests wait for nothing but the header.
#include "TestPrecompiled.h"
