#include "base/hex_prefix.hpp"

#include <algorithm>

#include "base/encodings.hpp"

namespace tovrin {

std::string hex_lower_first_bytes(std::span<const std::uint8_t> bytes, std::size_t count) {
  return hex_encode(bytes.first(std::min(count, bytes.size())));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

}  // namespace tovrin
