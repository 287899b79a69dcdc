// The map, memories and rules that go with the person's messages.
#include "base/text.hpp"
#include "cli/agent/tools/walk.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {

namespace {
constexpr std::size_t kMapCap = 1600;
constexpr std::string_view kFilesHeader = "The project's files, so you needn't list folders to find them:";

// The longest start of `text` within `cap` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}
}  // namespace

std::optional<std::string> prompt_project_files(const std::filesystem::path& project, std::size_t cap) {
  std::string list(kFilesHeader);
  bool any = false;
  tools::WalkOptions options;
  options.include_hidden = false;
  tools::walk(project, options, [&](const tools::WalkEntry& entry) {
    if (entry.is_dir || list.size() > cap) return;
    list += "\n" + to_valid_utf8(entry.path.lexically_relative(project).native());
    any = true;
  });
  if (!any) return std::nullopt;
  return std::string(cut_at_boundary(list, cap));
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
