// The person's message as the model reads it.
#include "cli/agent/turn/person_message.hpp"

#include <utility>

#include "base/text.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/context_map.hpp"

namespace tovrin::agent {

json::Json shaped_user_message_pieces(const MessageTexts& texts) {
  const std::pair<std::string_view, const std::string*> order[] = {
      {"rozadu", &texts.rozadu}, {"yours", &texts.yours},   {"skill", &texts.skill},
      {"attached", &texts.attached}, {"hooks", &texts.hooks}, {"schema", &texts.schema},
      {"", &texts.paragraph},    {"context", &texts.context}, {texts.map_kind, &texts.map},
      {"card", &texts.card}};
  std::string content;
  json::Json pieces = json::Json::array();
  for (const auto& [kind, text] : order) {
    if (!kind.empty() && has_non_white_space(*text))
      pieces.push_back(json::Json{{"kind", kind}, {"at", content.size()}, {"bytes", text->size()}});
    content += *text;
  }
  return json::Json{{"role", "user"}, {"content", std::move(content)}, {"tovrin_pieces", std::move(pieces)}};
}

std::string answer_schema_instruction(const std::optional<json::Json>& schema) {
  if (!schema) return {};
  return "\n\nWhen you finish, your final answer must be only JSON that matches this JSON Schema, with no words or "
         "code fence around it:\n" +
         schema->dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string turn_take_note(TurnState& state) {
  if (!state.skill_note) return {};
  std::string text = "\n\n" + *state.skill_note;
  state.skill_note.reset();
  return text;
}

void turn_flush_results(TurnState& state) {
  if (state.pending_results.empty()) return;
  state.note = note_lines_join(std::move(state.note), std::exchange(state.pending_results, {}));
}

std::string hooks_piece(std::string_view added) {
  const std::string_view text = trim_white_space(added);
  if (text.empty()) return {};
  return "\n\n" + hooks_words(text);
}

std::string hooks_words(std::string_view text) { return "(From the person's hooks:)\n" + std::string(text); }

}  // namespace tovrin::agent
