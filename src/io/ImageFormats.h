#ifndef grenvo_ImageFormats_h
#define grenvo_ImageFormats_h

namespace grenvo
{

/** Registers the toolkit's image-IO factories of the fifteen formats the tool reads and writes, in the order in
 * which the toolkit then offers them when it looks for one that accepts a file, and silences the NIfTI and HDF5
 * libraries' own diagnostics. Call once, before any image is read; later calls do nothing. */
void
RegisterImageFormats();

} // namespace grenvo

#endif
