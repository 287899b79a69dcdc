// The map, memories and rules that go with the person's messages.
#include "base/text.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/map/for_text.hpp"
#include "cli/agent/turn/seams.hpp"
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
  if (!shaped_map_switch(state)) return {"outline", ""};
  if (auto map = repo_map_for_text(state.folder, state.options.home_folder, turn_files_in_view(state), message,
                                   kMapBudgetTokens, kMapOtherFilesBytes))
    return {"map", "\n\n" + *map};
  if (auto files = prompt_project_files(state.folder, kMapCap)) return {"outline", "\n\n" + *files};
  return {"outline", ""};
}

std::string turn_memories_piece(const TurnState& state) {
  if (state.card_marked || !state.memory_notes) return "";
  std::optional<std::string> block = memory::memory_notes_text(*state.memory_notes, memory::kNotesBudgetTokens);
  return block ? "\n\n" + *block : "";
}

std::vector<std::string> turn_memories_piece_ids(TurnState& state) {
  std::vector<std::string> out;
  if (!state.memory_notes) return out;
  std::vector<std::uint64_t> ids;
  (void)memory::memory_notes_text(*state.memory_notes, memory::kNotesBudgetTokens, &ids);
  for (std::uint64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

RulesText turn_rules_take(TurnState& state) {
  RulesText read;
  if (!state.options.bare)
    read = rules_files_read(state.folder, state.options.home_folder, state.rules.project_trusted,
                            state.rules.import_question);
  state.rules_text = read.text;
  state.rules.rules_tokens = read.tokens;
  state.rules.path_rules = std::move(read.scoped_rules);
  state.rules.files = read.files;
  return read;
}

std::optional<std::string> turn_reload_rules(TurnState& state) {
  RulesText read = turn_rules_take(state);
  for (const std::string& note : read.notes) turn_emit(state, turn_note_info(note));
  return read.cut_note;
}

}  // namespace tovrin::agent
