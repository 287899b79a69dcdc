// What the end of a turn teaches the project's memory notes: the notes the
// turn was given kept in step with its change (an undo counts against them),
// counted as having helped when the turn passed its tests, and the notes the
// turn's commands propose.
#include "cli/agent/turn/memory_turn.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::agent {
namespace {

// A run whose program couldn't be found: the shell's 127 leads its result.
bool mt_run_not_found(const CheckedRun& run) {
  return !run.passed && run.output.starts_with("exit code 127,");
}

// The test command that passed in the turn, the latest one.
std::optional<std::string> mt_passed_test_command(const TurnState& state) {
  const auto& runs = state.tests.checked_runs;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    if (it->is_test && it->passed) return it->command;
  return state.tests.passed_command;
}

void mt_propose(memory::MemoryNotes& store, memory::NoteKind kind, const std::string& key, const std::string& text,
             memory::NoteSource source, std::vector<MemoryProposal>& told) {
  const memory::KeepResult id = memory::memory_propose_note(store, kind, key, text, source, {});
  if (!id) return;  // refused (already waiting or kept, risky, empty): nothing to tell
  if (const memory::Note* n = memory::memory_note_find(store.saved.notes, *id))
    told.push_back(MemoryProposal{n->id, std::string(memory::note_kind_word(n->kind)), outside_line(n->text)});
}

}  // namespace

std::vector<std::uint64_t> memory_note_ids_of(const std::vector<std::string>& ids) {
  std::vector<std::uint64_t> out;
  for (const std::string& id : ids) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec == std::errc() && end == id.data() + id.size() && std::find(out.begin(), out.end(), n) == out.end())
      out.push_back(n);
  }
  return out;
}

void turn_tests_after_edit(TurnState& state) {
  const std::vector<std::string> used = std::exchange(state.notes_used, {});
  const std::vector<std::string> refused = std::exchange(state.refused_commands, {});
  const std::vector<std::string> reasons = std::exchange(state.no_reasons, {});
  const bool failing = std::exchange(state.tests.failing, false);
  const std::optional<std::string> passed = mt_passed_test_command(state);
  state.tests.passed_command.reset();
  // The newest list of the stack goes with the turn's own change, when it made
  // one; without memories the lists stay empty, only in step.
  TaskCheckpoints& c = state.checkpoints;
  if (c.undo_stack.size() > c.note_ids.size()) {
    while (c.note_ids.size() + 1 < c.undo_stack.size()) c.note_ids.emplace_back();
    c.note_ids.push_back(state.memory_notes ? used : std::vector<std::string>{});
  }
  if (!state.memory_notes) return;
  memory::MemoryNotes& store = *state.memory_notes;
  // Tests that passed count for the notes the turn was given; tests left failing, against.
  if (passed || failing) (void)memory::memory_notes_mark(store, memory_note_ids_of(used), passed.has_value());
  std::vector<MemoryProposal> told;
  if (passed) mt_propose(store, memory::NoteKind::command, "test", *passed, memory::NoteSource::seen, told);
  for (const std::string& command : refused)
    mt_propose(store, memory::NoteKind::constraint, "no: " + command, command, memory::NoteSource::you, told);
  // What the person said with a no is theirs to keep as a "don't".
  for (const std::string& reason : reasons)
    mt_propose(store, memory::NoteKind::constraint, "no: " + reason, reason, memory::NoteSource::you, told);
  // A command whose program isn't there is one not to try again in this project.
  std::vector<std::string> missing;
  for (const CheckedRun& run : state.tests.checked_runs)
    if (mt_run_not_found(run) && std::find(missing.begin(), missing.end(), run.command) == missing.end() &&
        std::find(refused.begin(), refused.end(), run.command) == refused.end())
      missing.push_back(run.command);
  for (const std::string& command : missing)
    mt_propose(store, memory::NoteKind::constraint, "no: " + command, command, memory::NoteSource::seen, told);
  if (!told.empty()) turn_emit(state, events::Memory{std::move(told)});
}

}  // namespace tovrin::agent
