/*
 * Instantiates the typed label writes for unsigned and signed 32-bit pixels.
 */
#include "TypedWrites.hxx"

#include <cstdint>

grenvoInstantiateTypedWrites(uint32_t);
grenvoInstantiateTypedWrites(int32_t);
