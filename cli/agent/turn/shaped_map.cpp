// The map, memories and rules that go with the person's messages.
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/walk.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {

namespace {
constexpr std::size_t kMapCap = 1600;
constexpr std::size_t kListedFilesAtMost = 20000;
constexpr std::string_view kFilesHeader = "The project's files, so you needn't list folders to find them:";

// The longest start of `text` within `cap` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The folder view cut to `cap` bytes and ended with " …": at the end of its last
// whole line or name, so no folder or file name is left cut in two.
std::string cut_folder_view(std::string_view view, std::size_t header_end, std::size_t cap) {
  std::string_view kept = cut_at_boundary(view, cap);
  if (kept.size() < view.size() && view[kept.size()] != '\n' && !view.substr(kept.size()).starts_with(", ")) {
    const std::size_t line = kept.rfind('\n'), name = kept.rfind(", ");
    std::size_t whole = line == std::string_view::npos ? 0 : line;
    if (name != std::string_view::npos && name > whole) whole = name;
    if (whole >= header_end) kept = kept.substr(0, whole);
  }
  return std::string(kept) + " \u2026";
}

// The files grouped by folder, one line each ("src/: a.rs, b.rs"; "./: " for
// the top), folders in byte order, names in the walker's order.
std::string files_by_folder(const std::vector<std::string>& files) {
  std::map<std::string, std::vector<std::string>> folders;
  for (const std::string& file : files) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) folders[""].push_back(file);
    else folders[file.substr(0, slash)].push_back(file.substr(slash + 1));
  }
  std::vector<std::string> lines;
  for (const auto& [folder, names] : folders)
    lines.push_back((folder.empty() ? std::string(".") : folder) + "/: " + tools::join(names, ", "));
  return tools::join(lines, "\n");
}

// The count of files under each top folder, and the top's own files by name.
std::string files_by_top_folder(const std::vector<std::string>& files) {
  std::map<std::string, std::size_t> counts;
  std::vector<std::string> top;
  for (const std::string& file : files) {
    const std::size_t slash = file.find('/');
    if (slash == std::string::npos) top.push_back(file);
    else ++counts[file.substr(0, slash)];
  }
  std::vector<std::string> lines;
  for (const auto& [folder, count] : counts) lines.push_back(fmt::format("{}/ ({} files)", folder, count));
  if (!top.empty()) lines.push_back("./: " + tools::join(top, ", "));
  return tools::join(lines, "\n");
}

}  // namespace

std::optional<std::string> prompt_project_files(const std::filesystem::path& project, std::size_t cap) {
  std::vector<std::string> files;
  tools::WalkOptions options;
  options.include_hidden = false;
  tools::walk(project, options, [&](const tools::WalkEntry& entry) {
    if (entry.is_dir || files.size() >= kListedFilesAtMost) return;
    files.push_back(to_valid_utf8(entry.path.lexically_relative(project).native()));
  });
  if (files.empty()) return std::nullopt;
  const std::string full = files_by_folder(files);
  if (full.size() <= cap) return std::string(kFilesHeader) + "\n" + full;
  const std::string header =
      fmt::format("The project's folders ({} files in all; search or read to see inside):", files.size());
  const std::string view = header + "\n" + files_by_top_folder(files);
  if (view.size() <= cap) return view;
  return cut_folder_view(view, header.size(), cap);
}

std::pair<std::string, std::string> turn_map_piece(const TurnState& state, std::string_view) {
  const bool wanted = (!state.map_given && state.options.map_wanted) || state.map_asked;
  if (!wanted) return {"outline", ""};
  // The ranked repository map joins when the project map exists; until then the files' list stands in.
  if (auto files = prompt_project_files(state.folder, kMapCap)) return {"outline", "\n\n" + *files};
  return {"outline", ""};
}

// The task keeps no memory notes store in this build, so there is never a card to give.
std::string turn_memories_piece(const TurnState&) { return ""; }

std::optional<std::string> turn_reload_rules(TurnState& state) {
  // Rules files are not read in this build: every read, bare or not, is empty.
  state.rules_text.reset();
  return std::nullopt;
}

}  // namespace tovrin::agent
