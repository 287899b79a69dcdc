// The next message's preview: the unsent draft as the would-be message, ahead
// of the files added to it, and the notes on what the view can't show yet.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/agent/turn/attach.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/worker/prompt_commands.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {
namespace fs = std::filesystem;

class PromptPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::TaskOptions options;
    options.bare = true;  // no folder parts to read again
    options.map_wanted = false;
    state = std::make_unique<agent::TurnState>("t1", fs::canonical(dir.path()), "stub", options, [](agent::Event) {});
    state->workspace.project = state->folder;
    state->window = 131'072;
    state->answer_tokens = 1'000;
    std::ofstream(dir.path() / "a.txt") << "the words of a\n";
  }
  PromptSnapshot preview(std::string_view draft) {
    PromptSnapshot snap;
    PromptViewPart added;
    added.kind = "attached";
    added.text = "notes.md";
    added.added = added.in_next_message = true;
    PromptViewPart tools;
    tools.kind = "tools";
    tools.tokens = 500;
    snap.parts = {tools, added};
    snap.tokens = 500;
    shaped_next_message_preview(*state, draft, snap);
    return snap;
  }
  tovrin::testing::TempDir dir;
  std::unique_ptr<agent::TurnState> state;
};

TEST_F(PromptPreviewTest, TheDraftGoesFirstInTheNextMessageWithTheFilesItNames) {
  PromptSnapshot snap = preview("  look at @a.txt, please  ");
  // The draft's own parts come first among the next message's, the added file's row after them.
  ASSERT_GE(snap.parts.size(), 4u);
  EXPECT_EQ(snap.parts[1].kind, "yours");
  EXPECT_EQ(snap.parts[1].text, "look at @a.txt, please");
  EXPECT_TRUE(snap.parts[1].in_next_message);
  EXPECT_EQ(snap.parts[2].kind, "attached");
  EXPECT_NE(snap.parts[2].content.find("the words of a"), std::string::npos) << snap.parts[2].content;
  EXPECT_GT(snap.parts[2].tokens, 0u);
  EXPECT_EQ(snap.parts.back().kind, "attached");
  EXPECT_EQ(snap.parts.back().text, "notes.md");
  // The estimate is the whole request's with the draft's message in it.
  EXPECT_GT(snap.tokens, snap.parts[1].tokens + snap.parts[2].tokens);
  EXPECT_EQ(snap.typed, "look at @a.txt, please");
  EXPECT_TRUE(snap.notes.empty()) << snap.notes.front();
  // Nothing of the preview stays in the conversation.
  EXPECT_TRUE(state->messages.empty());

  // No draft: the picture is the conversation as it stands.
  PromptSnapshot empty = preview("   ");
  EXPECT_EQ(empty.parts.size(), 2u);
  EXPECT_EQ(empty.tokens, 500u);
}

TEST_F(PromptPreviewTest, AnAddedFileGoesOnceAndOneThatCantBeReadGoesWithoutAWord) {
  state->added = {"a.txt", "gone.txt"};
  PromptSnapshot snap;
  PromptViewPart gone;
  gone.kind = "attached";
  gone.text = "gone.txt";
  gone.path = "gone.txt";
  gone.added = gone.in_next_message = true;
  gone.content = "@gone.txt: there's no such file";
  snap.parts = {gone};
  shaped_next_message_preview(*state, "fix @a.txt.", snap);
  std::size_t words_of_a = 0;
  for (const PromptViewPart& p : snap.parts) {
    EXPECT_NE(p.text, "gone.txt") << "a file that can't be attached is left out";
    for (std::size_t at = p.content.find("the words of a"); at != std::string::npos;
         at = p.content.find("the words of a", at + 1))
      ++words_of_a;
  }
  EXPECT_EQ(words_of_a, 1u) << "the file named with @ and added goes once, by the mention";
  EXPECT_TRUE(agent::added_files_attached(state->workspace, state->added, "fix @a.txt.").empty());
  EXPECT_EQ(agent::added_files_attached(state->workspace, state->added, "fix a.txt").size(), 1u);
  EXPECT_TRUE(snap.notes.empty()) << snap.notes.front();
}

TEST_F(PromptPreviewTest, NotesSayWhatTheViewCantShowYet) {
  agent::hooks::Hook hook;
  hook.event = "UserPromptSubmit";
  hook.command = "echo hi";
  state->hooks.yours.push_back(hook);
  state->options.map_wanted = true;
  PromptSnapshot snap = preview("tell me about @docs:file:///readme");
  EXPECT_EQ(snap.notes, (std::vector<std::string>{
                            "your hooks run when you send it: what they add isn't shown here",
                        }));
  // A blank draft with the map on in a project that has files: what you type ranks the map.
  state->hooks.yours.clear();
  EXPECT_EQ(preview("").notes, (std::vector<std::string>{
                                   "the map is ranked by your message's words: what you type changes it",
                               }));
  // The size against the room, the summary point and the clearing point, the first that holds.
  state->hooks.yours.clear();
  state->options.map_wanted = false;
  const struct {
    std::uint64_t window;
    const char* note;
  } sizes[] = {
      {550, "it's over what the model can hold (500 of 450 tokens), so it won't be sent"},
      {700, "it's past the summary point"},
      {850, "it's past the clearing point"},
      {131'072, ""},
  };
  for (const auto& c : sizes) {
    state->window = c.window;
    state->answer_tokens = 100;
    state->window_reserve = 0;
    PromptSnapshot sized = preview("");
    if (!*c.note) {
      EXPECT_TRUE(sized.notes.empty()) << c.window;
      continue;
    }
    ASSERT_EQ(sized.notes.size(), 1u) << c.window;
    EXPECT_TRUE(sized.notes[0].starts_with(c.note)) << sized.notes[0];
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
