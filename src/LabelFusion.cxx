// grenvo: multi-atlas label fusion by patch matching and local voting,
// weighted by each atlas patch's distance to the target in an embedding.
// The executable: the driver library does the work.

#include "CommandLine.h"
#include "FusionRun.h"
#include "ImageFormats.h"

#include <cstring>
#include <ctime>
#include <iostream>
#ifdef __GLIBC__
#include <malloc.h>
#endif

int
main(int argc, char * argv[])
{
  const std::clock_t start_time = std::clock();
#ifdef __GLIBC__
  // Large buffers (image data, a reader's file data) come straight from the
  // kernel and go back to it when freed: the buffers that the reading threads
  // free would otherwise stay with those threads' heaps.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  grenvo::RegisterImageFormats();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
  {
    std::cout << "grenvo " << GRENVO_VERSION << std::endl;
    return 0;
  }
  if (argc <= 3)
  {
    return usage();
  }

  const long long dim = ReadLeadingInteger(argv[1]);
  int             status = 0;
  if (dim == 2)
  {
    status = lfapp<2>(argc, argv);
  }
  else if (dim == 3)
  {
    status = lfapp<3>(argc, argv);
  }
  else
  {
    std::cerr << "Dimension " << argv[1] << " is not supported" << std::endl;
    return -1;
  }

  const std::clock_t end_time = std::clock();
  std::cout << "Running time is: " << static_cast<double>(end_time - start_time) / CLOCKS_PER_SEC / 60.0 << "minutes"
            << std::endl;
  return status;
}
