// Key seeds for the tests: every byte the same, as the fixture generator makes them.
#pragma once

#include <cstdint>

#include "network/rings-core/borsh.hpp"

namespace tovrin::rings {

inline Fixed<32> seed_of(std::uint8_t b) {
  Fixed<32> s;
  s.fill(b);
  return s;
}

}  // namespace tovrin::rings
