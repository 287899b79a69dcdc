// Short prints of digests: the first bytes in lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovrin {

/// Appends the first `count` bytes (all of them when there are fewer) to
/// `out` as two lower-case hex digits each, the high digit first. Never fails.
void hex_of_bytes(std::span<const std::uint8_t> bytes, std::size_t count, std::string& out);
/// `hex_of_bytes` into a new text: lower-case hex of the first `count` bytes.
std::string hex_lower_first_bytes(std::span<const std::uint8_t> bytes, std::size_t count);
/// Lower-case hex of all the bytes, two digits a byte (a whole digest). Never fails.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tovrin
