#include "base/hex_prefix.hpp"

#include <algorithm>

#include "base/encodings.hpp"

namespace tovrin {

void hex_of_bytes(std::span<const std::uint8_t> bytes, std::size_t count, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t n = std::min(count, bytes.size());
  out.reserve(out.size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
}

std::string hex_lower_first_bytes(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::string out;
  hex_of_bytes(bytes, count, out);
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

}  // namespace tovrin
