#ifndef TestImageFormats_h
#define TestImageFormats_h

#include "ImageFormats.h"

namespace grenvo_test
{

// For a test process that reads or writes image files itself: registers the formats as the tool does (the toolkit's
// automatic registration is off). One object at namespace scope in each such test file; needs the tool's io library.
struct ToolImageFormats
{
  ToolImageFormats() { grenvo::RegisterImageFormats(); }
};

} // namespace grenvo_test

#endif
