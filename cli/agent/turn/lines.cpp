// Line helpers of the turn.
#include "cli/agent/turn/lines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovrin::agent {

std::optional<std::pair<char, std::string>> patch_line_mark(std::string_view line) {
  if (line.empty() || (line[0] != '+' && line[0] != '-')) return std::nullopt;
  return std::pair<char, std::string>{line[0], std::string(line.substr(1))};
}

std::size_t text_line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? breaks : breaks + 1;
}

std::optional<std::string> notes_file_lines(const std::filesystem::path& folder, std::string_view name) {
  Result<std::string> text = files::read_file(folder / std::filesystem::path(std::string(name)));
  if (!text || to_valid_utf8(*text) != *text) return std::nullopt;
  return fmt::format("{}, {} lines", name, text_line_count(*text));
}

}  // namespace tovrin::agent
