// The person's message with its pieces, and the small texts the turn takes for it.
#include "cli/agent/turn/context_map.hpp"
#include "cli/agent/turn/person_message.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

TEST(PersonMessage, PiecesMarkEachTextThatIsNotBlank) {
  MessageTexts t;
  t.rozadu = "  \n";  // blank: copied, but no piece
  t.yours = "fix it";
  t.attached = "\n\n(Attached)";
  t.context = "(2026-01-01)";
  t.map_kind = "map";
  t.map = "\n\nmap";
  const json::Json m = shaped_user_message_pieces(t);
  EXPECT_EQ(m["role"], "user");
  EXPECT_EQ(m["content"], "  \nfix it\n\n(Attached)\n\n(2026-01-01)\n\nmap");
  const json::Json expected = json::Json::array({
      {{"kind", "yours"}, {"at", 3}, {"bytes", 6}},
      {{"kind", "attached"}, {"at", 9}, {"bytes", 12}},
      {{"kind", "context"}, {"at", 23}, {"bytes", 12}},
      {{"kind", "map"}, {"at", 35}, {"bytes", 5}},
  });
  EXPECT_EQ(m["tovrin_pieces"], expected);
}

TEST(PersonMessage, AnEmptyMessageStillKeepsTheParagraphBreak) {
  MessageTexts t;
  t.context = "(d)";
  const json::Json m = shaped_user_message_pieces(t);
  EXPECT_EQ(m["content"], "\n\n(d)");
  EXPECT_EQ(m["tovrin_pieces"], json::Json::array({{{"kind", "context"}, {"at", 2}, {"bytes", 3}}}));
}

TEST(PersonMessage, SchemaInstructionOnlyWithASchema) {
  EXPECT_EQ(answer_schema_instruction(std::nullopt), "");
  EXPECT_EQ(answer_schema_instruction(json::Json{{"type", "object"}, {"required", {"a"}}}),
            "\n\nWhen you finish, your final answer must be only JSON that matches this JSON Schema, with no words "
            "or code fence around it:\n{\"required\":[\"a\"],\"type\":\"object\"}");
}

TEST(PersonMessage, NotesAreTakenOnce) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  state.skill_note = "do it so";
  EXPECT_EQ(turn_take_note(state), "\n\ndo it so");
  EXPECT_EQ(turn_take_note(state), "");

  turn_flush_results(state);
  EXPECT_FALSE(state.note);
  state.pending_results = {"(a ended)", "(b ended)"};
  turn_flush_results(state);
  EXPECT_EQ(state.note, "(a ended)\n(b ended)");
  state.pending_results = {"(c ended)"};
  turn_flush_results(state);
  EXPECT_EQ(state.note, "(a ended)\n(b ended)\n(c ended)");
  EXPECT_TRUE(state.pending_results.empty());
}

// The note ahead of the next message, as the send takes it and the preview shows it.
TEST(PersonMessage, NoteAheadJoinsTheNoteAndTheLines) {
  struct Case {
    std::optional<std::string> note;
    std::vector<std::string> lines;
    std::optional<std::string> piece;
  };
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt},
      {"the goal", {}, "the goal"},
      {std::nullopt, {"(a ended)", "(b ended)"}, "(a ended)\n(b ended)"},
      {"the goal", {"(a ended)"}, "the goal\n(a ended)"},
      {"", {"(a ended)"}, "\n(a ended)"},
  };
  for (const Case& c : cases) EXPECT_EQ(note_lines_join(c.note, c.lines), c.piece) << c.note.value_or("(none)");
}

TEST(PersonMessage, HooksPieceOnlyForWords) {
  EXPECT_EQ(hooks_piece(" \n\t "), "");
  EXPECT_EQ(hooks_piece("  from start\nfrom prompt\n"), "\n\n(From the person's hooks:)\nfrom start\nfrom prompt");
}

}  // namespace
}  // namespace tovrin::agent
