/*
 * Instantiates the typed label writes for unsigned and signed 16-bit pixels.
 */
#include "TypedWrites.hxx"

#include <cstdint>

grenvoInstantiateTypedWrites(uint16_t);
grenvoInstantiateTypedWrites(int16_t);
