// Bytes written for a test's or a fuzz finding's report: printable ASCII as it
// is, every other byte (and the backslash) as \xNN.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tovrin::testing {

inline std::string bytes_shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace tovrin::testing
