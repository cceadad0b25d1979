#ifndef grenvo_ImageFormats_h
#define grenvo_ImageFormats_h

#include "itkImageIOBase.h"

#include <string>

namespace grenvo
{

/** Registers the toolkit's image-IO factories of the fifteen formats the tool reads and writes, in the order in
 * which the toolkit then offers them when it looks for one that accepts a file, and silences the NIfTI library's own
 * diagnostics (the HDF5 library's are silenced when its first reader is made). Call once, before any image is read;
 * later calls do nothing. The formats other than NIfTI, whose libraries take longer to load than a small run takes,
 * are loaded from a module of their own (DeferredFormats.h) when the toolkit first asks for their image IO objects:
 * whenever it looks through the formats for a file's, which the NIfTI files' reads and writes do not. */
void
RegisterImageFormats();

/** Loads the formats other than NIfTI now if not yet loaded: before a child process is forked to read a file, so that
 * the child does not load them itself. */
void
LoadDeferredImageFormats();

/** The toolkit's NIfTI writer when it takes `filename`, null otherwise: the writer that the toolkit's own search
 * would pick, NIfTI being the first format it asks, without the search, which makes an image IO object of every
 * format (and so loads them all). */
itk::ImageIOBase::Pointer
NiftiWriterFor(const std::string & filename);

} // namespace grenvo

#endif
