// The installer's marked lines in shell start-up files.
#include "cli/app/install/installer_lines.hpp"

#include "base/text.hpp"

namespace tovrin::install {
namespace {

// The one mark the installer writes; a line of the person's that only looks
// like it (another spelling) is theirs and stays.
constexpr std::string_view kInstallerMark = "# added by tovrin' installer";

}  // namespace

bool has_installer_mark(std::string_view line) { return line.find(kInstallerMark) != std::string_view::npos; }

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
