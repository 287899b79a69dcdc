#include "cli/app/proxy/responses/ids.hpp"

#include <cstdint>
#include <span>

#include <sodium.h>

#include "base/encodings.hpp"

namespace tovrin::app::proxy {

std::string random_id(std::string_view prefix) {
  std::uint8_t bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  std::string id(prefix);
  id += hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
  return id;
}

}  // namespace tovrin::app::proxy
