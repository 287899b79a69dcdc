// Short prints of digests: the first bytes in lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovrin {

/// Lower-case hex of the first `count` bytes (all of them when there are
/// fewer), two digits a byte. Never fails.
std::string hex_lower_first_bytes(std::span<const std::uint8_t> bytes, std::size_t count);
/// Lower-case hex of all the bytes, two digits a byte (a whole digest). Never fails.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tovrin
