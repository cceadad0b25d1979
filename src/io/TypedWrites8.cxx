/*
 * Instantiates the typed label writes for unsigned and signed 8-bit pixels.
 */
#include "TypedWrites.hxx"

#include <cstdint>

grenvoInstantiateTypedWrites(uint8_t);
grenvoInstantiateTypedWrites(int8_t);
