// Small decisions of the gate about calls.
#include "cli/agent/runner/decisions.hpp"

#include "base/text.hpp"
#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/read_sections.hpp"

namespace tovrin::agent::runner {

std::size_t count_lines_starting_with(std::string_view text, char mark) {
  std::size_t n = 0;
  const std::vector<std::string_view> lines = tools::split_text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Only the CR of a CR LF goes: a last line with no LF after it keeps its CR.
    if ((i + 1 < lines.size() || text.ends_with('\n')) && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() == mark && !line.starts_with("***")) ++n;
  }
  return n;
}

bool package_name_valid(std::string_view name) {
  if (name.empty()) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) && name.front() != '_') return false;
  for (char c : name)
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

std::optional<std::vector<tools::PreviewLine>> one_file_patch_diff(const std::filesystem::path& project,
                                                                   std::string_view patch) {
  auto parsed = tools::parse_patch(patch);
  auto* ops = std::get_if<std::vector<tools::PatchOp>>(&parsed);
  if (!ops || ops->size() != 1) return std::nullopt;
  auto* update = std::get_if<tools::PatchUpdate>(&ops->front());
  if (!update || update->move_to || update->hunks.size() != 1) return std::nullopt;
  std::filesystem::path file(update->path);
  auto text = tools::read_whole_file(file.is_absolute() ? file : project / file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::vector<tools::PatchedFile> applied = tools::patch_new_contents(project, patch);
  if (applied.empty() || !applied.front().old_text || !applied.front().new_text) return std::nullopt;
  auto diff = tools::edit_diff_lines(*text, *applied.front().new_text, true, 1);
  if (!diff || diff->added != count_lines_starting_with(patch, '+') ||
      diff->removed != count_lines_starting_with(patch, '-'))
    return std::nullopt;
  std::vector<tools::PreviewLine> out;
  for (const tools::DiffLine& l : diff->lines) out.push_back({l.line, l.text, l.mark});
  return out;
}

}  // namespace tovrin::agent::runner
