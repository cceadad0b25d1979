#ifndef grenvo_FusionRun_h
#define grenvo_FusionRun_h

#include "CommandLine.h"
#include "InputFiles.h"

/** Runs the tool for dimension D on a command line of more than three words: parses it, fuses and writes the
 * outputs. Returns 0, 1 when the data cannot be read, fused or written, and -1 after a command-line error; every
 * failure has been reported on standard error. */
template <unsigned int D>
int
lfapp(int argc, char * argv[]);

/** The input files that the command line names, as ReadInputFiles takes them. */
template <unsigned int D>
grenvo::FusionFiles
InputFilesOf(const LFParam<D> & param);

#endif
