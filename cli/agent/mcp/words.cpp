// Small text helpers the MCP client's words are made with.
#include "cli/agent/mcp/words.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::agent::mcp {

std::string collapse_whitespace(std::string_view text) { return collapse_white_space(text); }

std::string cut_with_ellipsis(std::string_view text, std::size_t n) {
  std::size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < n) {
    (void)decode_utf8_at(text, pos);
    ++chars;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

std::string count_with_noun(std::uint64_t count, std::string_view singular, std::string_view plural) {
  if (count == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", count, plural);
}

std::string address_host(std::string_view url) {
  if (std::size_t s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

}  // namespace tovrin::agent::mcp
