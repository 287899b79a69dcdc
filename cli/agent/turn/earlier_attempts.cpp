// A task's earlier attempts kept and brought back, and the conversation cut
// back to before one of the person's messages.
#include "cli/agent/turn/earlier_attempts.hpp"

#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/conversation.hpp"

namespace tovrin::agent {

json::Json json_from_optional_text(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

json::Json attempt_mark_json(const MessageMark& m) {
  return json::Json{{"at", m.at},
                    {"files", json_from_optional_text(m.files)},
                    {"text", m.text},
                    {"yours", m.yours}};
}

std::uint32_t attempts_set_aside(TurnState& state, std::optional<std::string> files) {
  EarlierAttempt a;
  a.messages = state.messages.all();
  a.yours = state.yours;
  for (const MessageMark& m : state.marks) a.marks.push_back(attempt_mark_json(m));
  a.files = files.value_or(std::string());
  a.undo = state.checkpoints.undo_stack;
  state.kept.attempts[state.kept.attempt] = std::move(a);
  return state.kept.attempt;
}

void attempts_reset_after_restore(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  c.undo_stack.clear();
  c.redo_stack.clear();
  c.note_ids.clear();
  c.redo_note_ids.clear();
  state.put_back_store.clear();
  state.pending_results.clear();
  state.note.reset();
  state.checked_answer.reset();
  // The first message's own pieces (the map, the memories card) go with the
  // conversation's first message again when no message of the person's is left.
  state.map_given = !state.yours.empty();
  state.card_marked = !state.yours.empty();
  turn_rebuild_pieces(state);
}

bool attempts_restore(TurnState& state, std::uint32_t n) {
  auto found = state.kept.attempts.find(n);
  if (found == state.kept.attempts.end()) return false;
  EarlierAttempt a = std::move(found->second);
  state.kept.attempts.erase(found);
  state.messages = std::move(a.messages);
  state.yours = std::move(a.yours);
  state.marks.clear();
  for (tools::Mark& m : tools::marks_from_json(a.marks))
    state.marks.push_back(MessageMark{std::move(m.text), std::move(m.files), m.at, m.yours});
  state.kept.attempt = n;
  attempts_reset_after_restore(state);
  state.checkpoints.undo_stack = std::move(a.undo);
  return true;
}

void attempts_truncate_to_message(TurnState& state, std::uint64_t n) {
  const std::uint64_t i = n == 0 ? 0 : n - 1;
  if (i >= state.marks.size()) return;
  const MessageMark mark = state.marks[i];
  if (mark.at <= state.messages.size()) state.messages.resize(mark.at);
  if (mark.yours <= state.yours.size()) state.yours.resize(mark.yours);
  state.marks.resize(i);
  attempts_reset_after_restore(state);
}

}  // namespace tovrin::agent
