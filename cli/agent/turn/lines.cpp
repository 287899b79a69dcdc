// Line helpers of the turn.
#include "cli/agent/turn/lines.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::agent {

std::optional<std::pair<char, std::string>> patch_line_mark(std::string_view line) {
  if (line.empty() || (line[0] != '+' && line[0] != '-')) return std::nullopt;
  return std::pair<char, std::string>{line[0], std::string(line.substr(1))};
}

std::optional<std::string> notes_file_lines(const std::filesystem::path& folder, std::string_view name) {
  Result<std::string> text = files::read_file(folder / std::filesystem::path(std::string(name)));
  if (!text || to_valid_utf8(*text) != *text) return std::nullopt;
  const std::size_t count = tools::text_line_count(*text);
  return fmt::format("{}, {} {}", name, count, count == 1 ? "line" : "lines");
}

}  // namespace tovrin::agent
