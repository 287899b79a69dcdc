// The /prompt card of a line-mode session: the pending request is taken out of
// its slot once, its notice goes first, and a part that isn't there falls back
// to the card of every part behind a warning.
#include <gtest/gtest.h>

#include "cli/session/prompt_commands.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

NextMessagePreview two_parts() {
  NextMessagePreview snap;
  PromptViewPart tools;
  tools.kind = "tools";
  tools.text = "the coding agent's tools";
  tools.tokens = 1'200;
  tools.content = "read_file\nwrite_file\n";
  PromptViewPart yours;
  yours.kind = "yours";
  yours.text = "fix it";
  yours.tokens = 3;
  yours.content = "fix it";
  snap.parts = {tools, yours};
  snap.tokens = 1'203;
  snap.window = 131'072;
  snap.next_step = 4;
  return snap;
}

// The kind of each item, a short word, in order.
std::vector<std::string> kinds(const std::vector<TranscriptItem>& items) {
  std::vector<std::string> out;
  for (const TranscriptItem& item : items) {
    if (const auto* stop = std::get_if<StopItem>(&item)) out.push_back("warning: " + stop->text);
    else if (const auto* note = std::get_if<DimNoteItem>(&item)) out.push_back("notice: " + note->text);
    else if (const auto* card = std::get_if<InfoSheet>(&item)) out.push_back(card->label + ": " + card->text);
    else out.push_back("other");
  }
  return out;
}

TEST(PromptViewLineItems, TakesTheRequestOnceAndPrintsItsNoticeAndCard) {
  const std::string overview = "PROMPT: step 4 will send about 1,203 tokens, of the 131,072 it may hold";
  struct Case {
    std::optional<std::uint64_t> part;
    std::optional<std::string> notice;
    bool warns;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, {overview}},
      {2, std::nullopt, false, {"PROMPT: part 2, you: fix it, 3 tokens"}},
      {9, "pinned notes.md", false,
       {"notice: pinned notes.md", "warning: there's no part 9: /prompt numbers them", overview}},
      {0, "no such file", true, {"warning: no such file", "warning: there's no part 0: /prompt numbers them", overview}},
  };
  for (const Case& c : cases) {
    std::optional<PromptRequest> slot = PromptRequest{two_parts(), c.part, c.notice, c.warns};
    const std::vector<std::string> got = kinds(prompt_view_line_items(slot));
    EXPECT_EQ(got, c.want) << (c.part ? *c.part : 0);
    EXPECT_FALSE(slot.has_value());
    EXPECT_TRUE(prompt_view_line_items(slot).empty());
  }
}

// /prompt drop's notices: a run of digits is a number however long, so one
// past every part is answered as a part that isn't there.
TEST(PromptCommandParse, DropTellsWhichNumberIsNotAPart) {
  const struct {
    const char* word;
    const char* notice;
  } cases[] = {
      {"99999999999999999999999", "there's no part 99999999999999999999999: /prompt numbers them"},
      {"+0099999999999999999999", "there's no part 99999999999999999999: /prompt numbers them"},
      {"9", "there's no part 9: /prompt numbers them"},
      {"0", "there's no part 0: /prompt numbers them"},
      {"2", "part 2 isn't a result: only a result can be dropped"},
      {"+", "/prompt drop N, with the part's number from /prompt"},
      {"-1", "/prompt drop N, with the part's number from /prompt"},
      {"two", "/prompt drop N, with the part's number from /prompt"},
  };
  for (const auto& c : cases) {
    testing::SessionReplay s;
    s.state.prompt_numbered = std::vector<std::optional<std::string>>{std::string("call_1"), std::nullopt};
    EXPECT_FALSE(prompt_command_parse(s.state, std::string("drop ") + c.word)) << c.word;
    EXPECT_EQ(s.state.notice.value_or(""), c.notice) << c.word;
  }
  testing::SessionReplay unseen;
  EXPECT_FALSE(prompt_command_parse(unseen.state, "drop 99999999999999999999999"));
  EXPECT_EQ(unseen.state.notice.value_or(""), "/prompt first: it numbers the parts");
}

// pin, unpin, add and remove hand on the file as typed after the verb: the
// blanks and tabs inside a name stay, only the ends go.
TEST(PromptCommandParse, FileWordsKeepTheirBlanks) {
  const struct {
    const char* typed;
    std::uint8_t byte;
    const char* file;
  } cases[] = {
      {"pin notes/a  b.md", 1, "notes/a  b.md"},
      {"unpin  notes/a\tb.md  ", 2, "notes/a\tb.md"},
      {"add @my  file.txt", 3, "@my  file.txt"},
      {"remove a \u3000b", 4, "a \u3000b"},
      {"--plain pin x  y", 1, "x  y"},
  };
  for (const auto& c : cases) {
    testing::SessionReplay s;
    const std::optional<SessionCommand> got = prompt_command_parse(s.state, c.typed);
    ASSERT_TRUE(got) << c.typed;
    EXPECT_EQ(got->tag, CommandTag::PromptChange) << c.typed;
    EXPECT_EQ(got->byte, c.byte) << c.typed;
    EXPECT_EQ(got->text, c.file) << c.typed;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
