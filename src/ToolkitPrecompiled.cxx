// The precompiled header's own target compiles this file only, so that the libraries wait for nothing but the
// header.
#include "ToolkitPrecompiled.h"
