/*
 * Instantiates the typed label writes for single and double precision pixels.
 */
#include "TypedWrites.hxx"

#include <cstdint>

grenvoInstantiateTypedWrites(float);
grenvoInstantiateTypedWrites(double);
