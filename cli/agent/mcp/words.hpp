// Small text helpers the MCP client's words are made with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin::agent::mcp {

/// The words of `text` (split at runs of white space) joined by single blanks:
/// base's `collapse_white_space`, under the name the MCP words use.
std::string collapse_whitespace(std::string_view text);
/// `text` whole when it has at most `n` characters, else its first `n` and "…".
std::string cut_with_ellipsis(std::string_view text, std::size_t n);
/// "1 {singular}", or "{count} {plural}" (zero included).
std::string count_with_noun(std::uint64_t count, std::string_view singular, std::string_view plural);
/// The part of an address after its first "://" up to the first "/", "?" or
/// "#", after its last "@" (the port kept).
std::string address_host(std::string_view url);

}  // namespace tovrin::agent::mcp
