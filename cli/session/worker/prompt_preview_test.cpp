// The next message's preview: the unsent draft as the would-be message, ahead
// of the files added to it, and the notes on what the view can't show yet.
#include <gtest/gtest.h>

#include <fstream>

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
  ASSERT_EQ(snap.parts.size(), 3u);
  EXPECT_EQ(snap.parts[1].kind, "yours");
  EXPECT_EQ(snap.parts[1].text, "look at @a.txt, please");
  EXPECT_TRUE(snap.parts[1].in_next_message);
  EXPECT_NE(snap.parts[1].content.find("the words of a"), std::string::npos) << snap.parts[1].content;
  EXPECT_GT(snap.parts[1].tokens, 0u);
  EXPECT_EQ(snap.tokens, 500 + snap.parts[1].tokens);
  EXPECT_EQ(snap.parts[2].kind, "attached");
  EXPECT_EQ(snap.typed, "look at @a.txt, please");
  EXPECT_TRUE(snap.notes.empty()) << snap.notes.front();

  // No draft: the picture is the conversation as it stands.
  PromptSnapshot empty = preview("   ");
  EXPECT_EQ(empty.parts.size(), 2u);
  EXPECT_EQ(empty.tokens, 500u);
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
