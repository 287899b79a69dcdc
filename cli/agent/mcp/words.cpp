// Small text helpers the MCP client's words are made with.
#include "cli/agent/mcp/words.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::agent::mcp {

std::string collapse_whitespace(std::string_view text) { return collapse_white_space(text); }

std::string address_host(std::string_view url) {
  if (std::size_t s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

}  // namespace tovrin::agent::mcp
