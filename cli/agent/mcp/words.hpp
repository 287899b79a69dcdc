// Small text helpers the MCP client's words are made with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin::agent::mcp {

/// The words of `text` (split at runs of white space) joined by single blanks:
/// base's `collapse_white_space`, under the name the MCP words use.
std::string collapse_whitespace(std::string_view text);
/// The part of an address after its first "://" up to the first "/", "?" or
/// "#", after its last "@" (the port kept).
std::string address_host(std::string_view url);

}  // namespace tovrin::agent::mcp
