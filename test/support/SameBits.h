#ifndef SameBits_h
#define SameBits_h

#include <cstring>
#include <vector>

namespace grenvo_test
{

// True when both hold the same floats bit for bit: -0 differs from 0, and a NaN equals the same NaN.
inline bool
SameBits(const std::vector<float> & a, const std::vector<float> & b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace grenvo_test

#endif
