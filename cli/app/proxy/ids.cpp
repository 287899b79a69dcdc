#include "cli/app/proxy/ids.hpp"

#include <array>
#include <cstdint>
#include <span>

#include <sodium.h>

#include "base/encodings.hpp"

namespace tovrin::app::proxy {

std::string random_id(std::string_view prefix) {
  std::array<std::uint8_t, 12> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string id(prefix);
  id += hex_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return id;
}

}  // namespace tovrin::app::proxy
