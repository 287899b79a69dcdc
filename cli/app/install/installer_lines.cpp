// The installer's marked lines in shell start-up files.
#include "cli/app/install/installer_lines.hpp"

namespace tovrin::install {
namespace {

// Both spellings: this program's own ("tovrin'") and the one older installers wrote.
constexpr std::string_view kInstallerMarks[] = {"# added by tovrin' installer", "# added by tovrin's installer"};

std::vector<std::string_view> installer_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool has_installer_mark(std::string_view line) {
  for (std::string_view mark : kInstallerMarks)
    if (line.find(mark) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> lines_without_installer_mark(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : installer_text_lines(text))
    if (!has_installer_mark(line)) kept.emplace_back(line);
  return kept;
}

std::optional<std::string> strip_installer_lines(std::string_view text) {
  bool marked = false;
  for (std::string_view line : installer_text_lines(text)) marked = marked || has_installer_mark(line);
  if (!marked) return std::nullopt;
  std::string out;
  bool first = true;
  for (const std::string& line : lines_without_installer_mark(text)) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  if (text.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace tovrin::install
