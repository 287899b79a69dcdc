// The person's message as the model reads it: the ten texts that go with it
// joined into one user message that lists its pieces, and the small texts the
// turn takes for it (the pending note, a skill's text, the answer schema).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The ten texts of the person's message, in their fixed order. Each becomes a
/// piece of its kind when it is not blank; `paragraph` (always "\n\n") has none.
struct MessageTexts {
  std::string rozadu;    // the pending note, "{note}\n\n", or empty
  std::string yours;     // the person's words as written
  std::string skill;     // "\n\n{skill}" or empty
  std::string attached;  // files, MCP resources and pictures' notes
  std::string hooks;     // "\n\n(From the person's hooks:)\n{text}" or empty
  std::string schema;    // the answer-schema instruction or empty
  std::string paragraph = "\n\n";
  std::string context;   // the date and git facts
  std::string map_kind = "outline";  // "map" or "outline"
  std::string map;       // the map piece or empty
  std::string card;      // the memory card or empty
};

/// The user message {"role": "user", "content": C, "tovrin_pieces": P}: C the
/// ten texts joined in order, P one {"kind", "at", "bytes"} for each text that
/// has a kind and holds more than white space ("at" the bytes of C before it).
json::Json shaped_user_message_pieces(const MessageTexts& texts);

/// "\n\nWhen you finish, your final answer must be only JSON that matches this
/// JSON Schema, with no words or code fence around it:\n{schema}" with the
/// schema as compact JSON; empty without a schema.
std::string answer_schema_instruction(const std::optional<json::Json>& schema);

/// The pending skill text as "\n\n{text}", cleared; empty when there is none.
std::string turn_take_note(TurnState& state);

/// Moves the gathered result lines into the note that goes ahead of the next
/// message (`note_lines_join`: "{note}\n{lines}", or the lines alone without a
/// note); nothing changes without lines.
void turn_flush_results(TurnState& state);

/// The hooks piece: "\n\n(From the person's hooks:)\n{text}" with the hooks'
/// added text trimmed; empty when it is blank.
std::string hooks_piece(std::string_view added);

/// What the person's hooks added, as the model reads it: "(From the person's
/// hooks:)\n{text}" with the text as given. A message's hooks piece, a call's
/// result, a helper's call and a Stop hook's words all carry it so.
std::string hooks_words(std::string_view text);

}  // namespace tovrin::agent
