#ifndef ItkWithClang_h
#define ItkWithClang_h

// Debian's ITK 5.2 compiler-detection header knows only GCC and stops with "Unsupported compiler" under clang. Clang
// speaks GCC's dialect, so that one header is read as GCC 12 would see it (clang's own macro hidden, the GCC version
// ITK was built with); everything else sees clang as it is.
#pragma push_macro("__clang__")
#pragma push_macro("__GNUC__")
#pragma push_macro("__GNUC_MINOR__")
#undef __clang__
#undef __GNUC__
#undef __GNUC_MINOR__
#define __GNUC__ 12
#define __GNUC_MINOR__ 2
#include "itk_compiler_detection.h"
#pragma pop_macro("__GNUC_MINOR__")
#pragma pop_macro("__GNUC__")
#pragma pop_macro("__clang__")

#endif
