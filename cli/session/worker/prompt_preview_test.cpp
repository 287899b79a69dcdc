// The next message's preview: the unsent draft as the would-be message, ahead
// of the files added to it, and the notes on what the view can't show yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/agent/turn/attach.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/worker/prompt_commands.hpp"
#include "cli/tui/prompt/prompt_view.hpp"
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
  NextMessagePreview preview(std::string_view draft) {
    NextMessagePreview snap;
    PromptViewPart added;
    added.kind = "attached";
    added.text = "notes.md";
    added.added = added.in_next_message = true;
    PromptViewPart tools;
    tools.kind = "tools";
    tools.tokens = 500;
    snap.parts = {tools, added};
    snap.tokens = 500;
    preview_draft_add(*state, draft, snap);
    return snap;
  }
  tovrin::testing::TempDir dir;
  std::unique_ptr<agent::TurnState> state;
};

TEST_F(PromptPreviewTest, TheDraftGoesFirstInTheNextMessageWithTheFilesItNames) {
  NextMessagePreview snap = preview("  look at @a.txt, please  ");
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

}

// With nothing typed the next message still shows: what goes with it whatever
// the words, ahead of the added file, and no part for the words themselves.
// The skills list rides in the rules files' part of the system prompt: the
// view shows it as a row of its own, with its share of the tokens; without
// rules files the part is the skills row whole.
TEST_F(PromptPreviewTest, TheSkillsAreARowOfTheirOwn) {
  agent::Skill deploy, lint;
  deploy.name = "deploy";
  deploy.description = "Ships it.";
  lint.name = "lint";
  lint.description = "Lints it.";
  state->skills = {deploy, lint};
  auto rows = [&](std::string_view kind) {
    std::vector<PromptViewPart> out;
    for (const PromptViewPart& p : prompt_snapshot_make(*state).parts)
      if (p.kind == kind) out.push_back(p);
    return out;
  };
  state->rules_text = "Keep answers short.";
  const std::vector<PromptViewPart> notes = rows("notes"), skills = rows("skills");
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(notes[0].content, "Keep answers short.\n\n");
  EXPECT_TRUE(skills[0].content.starts_with("Skills: instructions for particular jobs.")) << skills[0].content;
  EXPECT_EQ(skills[0].text, "the skills: deploy, lint");
  EXPECT_GT(skills[0].tokens, notes[0].tokens);

  state->rules_text.reset();
  EXPECT_TRUE(rows("notes").empty());
  ASSERT_EQ(rows("skills").size(), 1u);
  EXPECT_EQ(rows("skills")[0].text, "the skills: deploy, lint");
}

// The previous step is the newest "context" record of the record file; a
// newer line whose "record" isn't a text is passed over, not a failure.
TEST_F(PromptPreviewTest, ThePreviousStepIsTheNewestContextRecord) {
  state->record_file.emplace(agent::record_file_create(dir.path() / "records", "t1").value());
  ASSERT_TRUE(agent::record_line_append(*state->record_file, "context",
                                        json::Json{{"step", 3},
                                                   {"parts", json::Json::array({json::Json{
                                                                 {"kind", "tools"}, {"label", "tools"}, {"tokens", 500}}})}}));
  std::ofstream(state->record_file->path(), std::ios::app) << R"({"record":7,"step":4,"parts":[]})" << "\n";
  const NextMessagePreview snap = prompt_snapshot_make(*state);
  ASSERT_TRUE(snap.compare.has_value()) << "the context record behind the odd line was not found";
  EXPECT_EQ(snap.compare->since_step, 3u);
}

TEST_F(PromptPreviewTest, NothingTypedStillShowsWhatGoesWithTheNextMessage) {
  NextMessagePreview empty = preview("   ");
  EXPECT_EQ(empty.typed, "");
  ASSERT_EQ(empty.parts.size(), 3u);
  EXPECT_EQ(empty.parts[0].kind, "tools");
  EXPECT_FALSE(empty.parts[0].in_next_message);
  EXPECT_EQ(empty.parts[1].kind, "context");
  EXPECT_TRUE(empty.parts[1].in_next_message);
  EXPECT_EQ(empty.parts[1].text, "the date, the git branch and changed files");
  EXPECT_GT(empty.parts[1].tokens, 0u);
  EXPECT_EQ(empty.parts[2].text, "notes.md");
  for (const PromptViewPart& p : empty.parts) EXPECT_NE(p.kind, "yours");
  EXPECT_GE(empty.tokens, empty.parts[1].tokens);
  EXPECT_TRUE(state->messages.empty());
  // The lines say so under the heading, before the message's parts.
  const PromptCard card = prompt_overview_card(empty);
  std::vector<std::string> lines;
  for (const auto& line : card.lines) lines.push_back(line.first);
  const auto heading = std::find(lines.begin(), lines.end(), "your next message, not sent yet:");
  ASSERT_NE(heading, lines.end());
  ASSERT_NE(heading + 1, lines.end());
  EXPECT_EQ(heading[1], "    your words go first, once you type them");
  ASSERT_NE(heading + 2, lines.end());
  EXPECT_NE(heading[2].find("the date, the git branch and changed files"), std::string::npos) << heading[2];
  // Typed words are a part of their own under the heading, and the hint goes.
  const PromptCard typed = prompt_overview_card(preview("fix it"));
  std::vector<std::string> typed_lines;
  for (const auto& line : typed.lines) typed_lines.push_back(line.first);
  const auto at = std::find(typed_lines.begin(), typed_lines.end(), "your next message, not sent yet:");
  ASSERT_NE(at, typed_lines.end());
  ASSERT_NE(at + 1, typed_lines.end());
  EXPECT_TRUE(at[1].ends_with("  fix it")) << at[1];
}

TEST_F(PromptPreviewTest, AnAddedFileGoesOnceAndOneThatCantBeReadGoesWithoutAWord) {
  state->added = {"a.txt", "gone.txt"};
  NextMessagePreview snap;
  PromptViewPart gone;
  gone.kind = "attached";
  gone.text = "gone.txt";
  gone.path = "gone.txt";
  gone.added = gone.in_next_message = true;
  gone.content = "@gone.txt: there's no such file";
  snap.parts = {gone};
  preview_draft_add(*state, "fix @a.txt.", snap);
  std::size_t words_of_a = 0;
  for (const PromptViewPart& p : snap.parts) {
    EXPECT_NE(p.text, "gone.txt") << "a file that can't be attached is left out";
    for (std::size_t at = p.content.find("the words of a"); at != std::string::npos;
         at = p.content.find("the words of a", at + 1))
      ++words_of_a;
  }
  EXPECT_EQ(words_of_a, 1u) << "the file named with @ and added goes once, by the mention";
  EXPECT_TRUE(agent::pending_file_attachments(*state, "fix @a.txt.").empty());
  EXPECT_EQ(agent::pending_file_attachments(*state, "fix a.txt").size(), 1u);
  EXPECT_TRUE(snap.notes.empty()) << snap.notes.front();
}

TEST_F(PromptPreviewTest, NotesSayWhatTheViewCantShowYet) {
  agent::hooks::Hook hook;
  hook.event = "UserPromptSubmit";
  hook.command = "echo hi";
  state->hooks.yours.push_back(hook);
  state->options.map_wanted = true;
  NextMessagePreview snap = preview("tell me about @docs:file:///readme");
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
  // The room is set from the request's own estimate: over it, between the
  // summary point (0.8 of the room here) and it, between the clearing point
  // (0.6) and the summary point, and far under both.
  const std::uint64_t estimate = preview("").tokens;
  ASSERT_GT(estimate, 100u);
  const struct {
    std::uint64_t room;
    std::string note;
  } sizes[] = {
      {estimate * 9 / 10, fmt::format("it's over what the model can hold ({} of {} tokens), so it won't be sent",
                                      estimate, estimate * 9 / 10)},
      {estimate * 11 / 10, "it's past the summary point"},
      {estimate * 3 / 2, "it's past the clearing point"},
      {131'072, ""},
  };
  for (const auto& c : sizes) {
    state->window = c.room + 100;
    state->answer_tokens = 100;
    state->window_reserve = 0;
    NextMessagePreview sized = preview("");
    if (c.note.empty()) {
      EXPECT_TRUE(sized.notes.empty()) << c.room;
      continue;
    }
    ASSERT_EQ(sized.notes.size(), 1u) << c.room;
    EXPECT_TRUE(sized.notes[0].starts_with(c.note)) << sized.notes[0];
  }
}

// The folder's parts are read again before the picture is made: a skill that
// came since the last gathering is in the view's rows at once.
TEST(PromptPreview, TheFoldersPartsAreReadAgainBeforeThePictureIsMade) {
  tovrin::testing::TempDir home, project;
  agent::TaskOptions options;
  options.home_folder = home.path();
  options.map_wanted = false;
  agent::TurnState state("t1", fs::canonical(project.path()), "stub", options, [](agent::Event) {});
  state.workspace.project = state.folder;
  state.window = 131'072;
  state.answer_tokens = 1'000;
  fs::create_directories(home.path() / "skills" / "deploy");
  std::ofstream(home.path() / "skills" / "deploy" / "SKILL.md")
      << "---\nname: deploy\ndescription: Ships it.\n---\nRun the release script.\n";
  const NextMessagePreview snap = shaped_next_message_preview(state, "ship it");
  const auto skills = std::find_if(snap.parts.begin(), snap.parts.end(),
                                   [](const PromptViewPart& p) { return p.kind == "skills"; });
  ASSERT_NE(skills, snap.parts.end()) << "the skill gathered for this preview has no row";
  EXPECT_EQ(skills->text, "the skills: deploy");
  EXPECT_EQ(snap.typed, "ship it");
  EXPECT_TRUE(state.messages.empty());
}

}  // namespace
}  // namespace tovrin::tui::rozadu
