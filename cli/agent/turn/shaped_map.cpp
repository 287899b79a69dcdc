// The map, memories and rules that go with the person's messages.
#include "base/text.hpp"
#include "cli/agent/map/for_text.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {

namespace {
constexpr std::size_t kMapCap = 1600;
}  // namespace

std::vector<std::string> turn_files_in_view(const TurnState& state) {
  std::vector<std::string> out;
  for (const auto& [path, digest] : state.workspace.seen) {
    const std::filesystem::path rel = path.lexically_relative(state.folder);
    if (!rel.empty() && *rel.begin() != "..") out.push_back(to_valid_utf8(rel.generic_string()));
  }
  return out;
}

std::pair<std::string, std::string> turn_map_piece(const TurnState& state, std::string_view message) {
  const bool wanted = (!state.map_given && state.options.map_wanted) || state.map_asked;
  if (!wanted) return {"outline", ""};
  if (auto map = repo_map_for_text(state.folder, state.options.home_folder, turn_files_in_view(state), message,
                                   kMapBudgetTokens, kMapOtherFilesBytes))
    return {"map", "\n\n" + *map};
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
