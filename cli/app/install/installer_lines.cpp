// The installer's marked lines in shell start-up files.
#include "cli/app/install/installer_lines.hpp"

#include "base/text.hpp"

namespace tovrin::install {
namespace {

// Both spellings: this program's own ("tovrin'") and the one older installers wrote.
constexpr std::string_view kInstallerMarks[] = {"# added by tovrin' installer", "# added by tovrin's installer"};

}  // namespace

bool has_installer_mark(std::string_view line) {
  for (std::string_view mark : kInstallerMarks)
    if (line.find(mark) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> lines_without_installer_mark(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : text_lines_without_cr(text, false))
    if (!has_installer_mark(line)) kept.emplace_back(line);
  return kept;
}

std::optional<std::string> strip_installer_lines(std::string_view text) {
  bool marked = false;
  for (std::string_view line : text_lines_without_cr(text, false)) marked = marked || has_installer_mark(line);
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
