// The screen's side of /new, /resume, /undo, /redo, /rules and /goal: what
// each typed line asks of the worker, the earlier tasks arriving as a list
// with "/resume " put in the typing area for the menu, what an undo put back,
// the rules files listed and picked, the goal as the worker and the turn
// report it, and the first message waiting for the person; with the
// menu's other keys that reach past plain text: a picture file chosen from
// the "@" rows, a paste after Esc, and a typed MCP server's name.
#include "cli/session/task_commands.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "base/text.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/input.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/pictures.hpp"
#include "cli/session/typing.hpp"
#include "testing/run.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

KeyEvent tc_key(KeyCode k) { return KeyEvent{k, 0, 0, 0, KeyKind::Press}; }

void tc_type(SessionReplay& s, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) s.key(KeyEvent{KeyCode::Char, decode_utf8_at(text, at), 0, 0, KeyKind::Press});
}

std::vector<std::string> tc_menu(const SessionState& state) {
  std::vector<std::string> out;
  if (auto menu = complete_slash_command(state))
    for (const CompletionRow& i : menu->items) out.push_back(i.name + " " + i.help);
  return out;
}

worker_events::ResumeChoices tc_three_tasks() {
  worker_events::ResumeChoices list;
  list.rows = {{"fix", 1, 1, 0, 1'700'000'000'000, true},
               {"Fix login", 2, 3, 2'500'000, 1'700'000'000'000, false},
               {"login page fix", 3, 1, 0, 1'700'000'000'000, false}};
  return list;
}

TEST(TaskCommands, WhatEachLineAsksOfTheWorker) {
  const struct {
    const char* line;
    CommandTag tag;
    std::optional<std::uint64_t> number;
    std::uint8_t byte;
    const char* text;
  } cases[] = {
      {"/undo", CommandTag::Undo, std::nullopt, 0, ""},
      {"/undo anyway", CommandTag::Undo, std::nullopt, 1, ""},
      {"/undo anyway now", CommandTag::Undo, std::nullopt, 1, ""},  // only the first word counts
      {"/undo Anyway", CommandTag::Undo, std::nullopt, 0, ""},      // and only as written
      {"/redo", CommandTag::Redo, std::nullopt, 0, ""},
      // /keep reads its words as /undo does.
      {"/keep", CommandTag::KeepBackground, std::nullopt, 0, ""},
      {"/keep anyway now", CommandTag::KeepBackground, std::nullopt, 1, ""},
      {"/keep all", CommandTag::KeepBackground, std::nullopt, 0, ""},
      {"/keep Anyway", CommandTag::KeepBackground, std::nullopt, 0, ""},
      {"/resume", CommandTag::Resume, std::nullopt, 0, ""},
      {"/resume 12", CommandTag::Resume, 12, 0, ""},
      {"/resume +2", CommandTag::Resume, 2, 0, ""},
      {"/resume   log in ", CommandTag::ResumeNamed, std::nullopt, 0, "log in"},
      {"/resume 2x", CommandTag::ResumeNamed, std::nullopt, 0, "2x"},
      {"/new", CommandTag::NewTask, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionReplay s;
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    EXPECT_TRUE(out.notices.empty());
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, c.tag);
    EXPECT_EQ(out.outbox[0].number, c.number);
    EXPECT_EQ(out.outbox[0].byte, c.byte);
    EXPECT_EQ(out.outbox[0].text, c.text);
  }
}

TEST(TaskCommands, ANewTaskOrAPickedUpOneStartsFromAnEmptyRecordOnTheScreen) {
  for (const char* line : {"/new", "/resume 2", "/resume fix"}) {
    SCOPED_TRACE(line);
    SessionReplay s;
    s.state.task_name = "the old task";
    s.state.first_message = "fix the uploader";
    s.state.step_list.push_back({});
    s.state.task_changed_files = {"a.txt"};
    s.state.changed_files = {"a.txt"};
    s.state.note_key = "the old task's note";
    s.state.spent_micro = 500;
    s.state.plan_steps.push_back({});
    s.state.plan_text = "1. read the uploader";
    s.state.plan_file = "/tmp/plan.md";
    s.line(line);
    const std::string_view l(line);
    // A name is looked up by the worker, which may find nothing: the screen keeps what it shows.
    const bool cleared = l == "/new" || l == "/resume 2";
    EXPECT_EQ(s.state.step_list.empty(), cleared);
    EXPECT_EQ(s.state.task_changed_files.empty(), cleared);
    EXPECT_EQ(s.state.changed_files.empty(), cleared);  // what the next turn's end counts
    EXPECT_EQ(s.state.first_message.has_value(), !cleared);
    EXPECT_EQ(s.state.note_key.has_value(), l != "/new");
    // Only a new task loses its name and what it spent; a picked-up one gets its own from the worker.
    EXPECT_EQ(s.state.task_name.has_value(), l != "/new");
    EXPECT_EQ(s.state.spent_micro, l == "/new" ? 0u : 500u);
    // The old task's plan goes with it, the file it was read from too.
    EXPECT_EQ(s.state.plan_steps.empty(), l == "/new");
    EXPECT_EQ(s.state.plan_text.has_value(), l != "/new");
    EXPECT_EQ(s.state.plan_file.has_value(), l != "/new");
  }
}

TEST(TaskCommands, EarlierTasksOpenTheMenuOnResumeUntilEscOrASlash) {
  SessionReplay s;
  s.state.screen_rows = 30;
  s.event(tc_three_tasks());
  const tovrin::testing::ReplayOut out = s.take();
  EXPECT_EQ(s.state.typing_text, "/resume ");
  EXPECT_EQ(tc_menu(s.state), (std::vector<std::string>{"1 fix \u00b7 1 step", "2 Fix login \u00b7 3 steps",
                                                       "3 login page fix \u00b7 1 step"}));
  // The transcript lists them, the session's own task marked.
  const std::string printed = [&] {
    std::string all;
    for (const std::string& l : out.lines) all += l + "\n";
    return all;
  }();
  EXPECT_NE(printed.find("earlier in this folder, newest first"), std::string::npos) << printed;
  EXPECT_NE(printed.find("the task you're in"), std::string::npos) << printed;
  // Typing filters the rows; Enter on one picks it up by its number.
  tc_type(s, "log");
  EXPECT_EQ(tc_menu(s.state).size(), 2u);
  s.key(tc_key(KeyCode::Down));
  s.take();
  s.key(tc_key(KeyCode::Enter));
  const tovrin::testing::ReplayOut picked = s.take();
  ASSERT_EQ(picked.outbox.size(), 1u);
  EXPECT_EQ(picked.outbox[0].tag, CommandTag::Resume);
  EXPECT_EQ(picked.outbox[0].number, 3u);

  // Esc while the screen's own text stands takes it away.
  s.event(tc_three_tasks());
  EXPECT_EQ(s.state.typing_text, "/resume ");
  s.key(tc_key(KeyCode::Esc));
  EXPECT_EQ(s.state.typing_text, "");
  // A "/" starts a fresh command in its place.
  s.event(tc_three_tasks());
  tc_type(s, "/he");
  EXPECT_EQ(s.state.typing_text, "/he");
  // Once the person edited it, it is theirs: Esc leaves it.
  s.state.typing_text.clear();
  s.event(tc_three_tasks());
  tc_type(s, "2");
  s.key(tc_key(KeyCode::Esc));
  EXPECT_EQ(s.state.typing_text, "/resume 2");
  // Text already typed is never replaced by the list.
  s.state.typing_text = "half a message";
  s.event(tc_three_tasks());
  EXPECT_EQ(s.state.typing_text, "half a message");
}

TEST(TaskCommands, WhatAnUndoOrARedoDidIsShown) {
  const struct {
    worker_events::UndoResult result;
    const char* shown;
  } cases[] = {
      {{{"a.txt"}, {}, false}, "a.txt put back as it was"},
      {{{"a.txt", "b.txt"}, {}, false}, "a.txt, b.txt put back as they were"},
      {{{"a.txt"}, {}, true}, "a.txt brought back"},
      {{{}, {"a.txt"}, false}, "Nothing was put back: you changed a.txt since tovrin code did."},
      {{{}, {}, false}, "Nothing to put back."},
      {{{}, {}, true}, "Nothing to bring back."},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.event(c.result);
    std::string all;
    for (const std::string& l : s.take().lines) all += l + "\n";
    EXPECT_NE(all.find(c.shown), std::string::npos) << all;
    EXPECT_NE(all.find(c.result.redo ? "REDO" : "UNDO"), std::string::npos) << all;
  }
}

// The rules files as a started task lists them: two read, one that isn't there.
worker_events::RulesFiles tc_rules() {
  worker_events::RulesFiles r;
  r.files = {{"AGENTS.md", "/p/AGENTS.md", "read, 12 tokens", 12, ""},
             {"TOVRIN.local.md", "/p/TOVRIN.local.md", "not there", 0, "yours, for this project"},
             {"docs/AGENTS.md", "/p/docs/AGENTS.md", "read, 3 tokens", 3, "for docs/**"}};
  r.tokens = 15;
  return r;
}

TEST(TaskCommands, RulesListsTheFilesAndOpensTheOneNamed) {
  {
    SessionReplay s;
    s.line("/rules 1");
    EXPECT_EQ(s.take().notices,
              std::vector<std::string>{"the rules files are read as the task starts; /rules lists them once it has"});
  }
  SessionReplay s;
  s.state.full_screen = true;
  s.event(tc_rules());
  s.line("/rules");
  std::string all;
  for (const std::string& l : s.take().lines) all += l + "\n";
  EXPECT_NE(all.find("15 of their 2,000 tokens in each step"), std::string::npos) << all;
  // Only the files there are numbered; the missing one follows them; each
  // says whose it is and what for, when it isn't simply the project's own.
  ASSERT_NE(all.find("1 AGENTS.md: read, 12 tokens"), std::string::npos) << all;
  EXPECT_LT(all.find("1 AGENTS.md: read, 12 tokens"), all.find("2 docs/AGENTS.md (for docs/**): read, 3 tokens")) << all;
  EXPECT_LT(all.find("2 docs/AGENTS.md"), all.find("TOVRIN.local.md (yours, for this project): not there")) << all;
  const struct {
    const char* line;
    const char* path;    // "" when refused
    const char* notice;  // "" when opened
  } cases[] = {
      {"/rules 2", "/p/docs/AGENTS.md", ""},
      {"/rules +1", "/p/AGENTS.md", ""},
      {"/rules docs/AGENTS.md", "/p/docs/AGENTS.md", ""},
      {"/rules 3", "", "/rules N opens a rules file, with its number from /rules: 1 to 2"},
      {"/rules 0", "", "/rules N opens a rules file, with its number from /rules: 1 to 2"},
      {"/rules TOVRIN.local.md", "", "/rules N opens a rules file, with its number from /rules: 1 to 2"},
      {"/rules forget 4", "", "/rules lists the rules files now; your saved answers are /permissions, and "
                              "/permissions forget 4 forgets one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    if (*c.path) {
      ASSERT_EQ(out.outbox.size(), 1u);
      EXPECT_EQ(out.outbox[0].tag, CommandTag::EditRulesFile);
      EXPECT_EQ(out.outbox[0].text, c.path);
    } else {
      EXPECT_TRUE(out.outbox.empty());
      EXPECT_EQ(out.notices, std::vector<std::string>{c.notice});
    }
  }
  s.state.turn_state = TurnStage::Running;
  s.line("/rules 1");
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"/rules N after this turn: esc stops it"});
}

TEST(TaskCommands, TheGoalOnTheScreenFollowsTheWorkerAndTheTurn) {
  SessionReplay s;
  s.line("/goal   test -f done.txt ");
  tovrin::testing::ReplayOut out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::SideJob);
  EXPECT_EQ(out.outbox[0].byte, 0);
  EXPECT_EQ(out.outbox[0].text, "test -f done.txt");
  EXPECT_EQ(s.state.live_word, "checking the goal");
  EXPECT_EQ(s.state.turn_state, TurnStage::Running);
  // The first check failed: the goal shows with its failure while the model works.
  worker_events::SideJob started;
  started.kind = worker_events::SideJob::Kind::GoalStarted;
  started.command = "test -f done.txt";
  started.text = "exit 1";
  s.event(started);
  ASSERT_TRUE(s.state.goal);
  EXPECT_EQ(s.state.goal->failure, "exit 1");
  EXPECT_EQ(s.state.goal->count, 1u);
  EXPECT_EQ(s.state.live_word, "working on the goal");
  s.turn(agent::events::Goal{"test -f done.txt", "failed", 2, true, 2});
  EXPECT_EQ(s.state.goal->failure, "exit 2");
  EXPECT_EQ(s.state.goal->count, 2u);
  s.turn(agent::events::Goal{"test -f done.txt", "blocked", std::nullopt, false, 3});
  EXPECT_EQ(s.state.goal->count, 3u);
  s.turn(agent::events::Goal{"test -f done.txt", "passed", 0, true, 0});
  EXPECT_FALSE(s.state.goal);
  // Clearing with no goal says so; a set goal from a turn starts with no failure.
  s.state.turn_state = TurnStage::Idle;
  s.line("/goal clear");
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, 2);
  s.event(worker_events::SideJob{worker_events::SideJob::Kind::GoalCleared, std::nullopt, "", 0, 0, std::nullopt});
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"there's no goal to clear"});
  s.turn(agent::events::Goal{"make check", "set", std::nullopt, false, 0});
  ASSERT_TRUE(s.state.goal);
  EXPECT_EQ(s.state.goal->count, 0u);
  EXPECT_FALSE(s.state.goal->failure);
  s.state.turn_state = TurnStage::Running;
  s.line("/goal");
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"/goal after this turn: esc stops it"});
}

TEST(TaskCommands, TheFirstMessageWaitsForWhatAsksThePerson) {
  SessionReplay s;
  s.state.waiting_message = "fix it";
  s.state.plan_choice = "the plan";
  EXPECT_FALSE(deferred_command_run(s.state, 5));
  s.state.plan_choice.reset();
  s.state.trust_ask = std::vector<TrustRow>{};
  EXPECT_FALSE(deferred_command_run(s.state, 5));
  s.state.trust_ask.reset();
  const std::optional<SessionCommand> first = deferred_command_run(s.state, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, CommandTag::Message);
  EXPECT_EQ(first->text, "fix it");
  EXPECT_FALSE(deferred_command_run(s.state, 6));
}

void tc_png_append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

TEST(CompletionMenu, APictureChosenFromTheAtRowsGoesInAsThePicture) {
  tovrin::testing::TempDir dir;
  std::vector<unsigned char> px(64 * 40 * 3, 90);
  std::string png;
  stbi_write_png_to_func(tc_png_append, &png, 64, 40, 3, px.data(), 64 * 3);
  std::filesystem::create_directories(dir.path() / "shots");
  tovrin::testing::write_file(dir.path() / "shots" / "screen.png", png);
  tovrin::testing::write_file(dir.path() / "shots" / "notes.md", "x\n");
  for (KeyCode k : {KeyCode::Tab, KeyCode::Enter}) {
    SessionReplay s;
    s.state.project_folder = dir.path().string();
    auto files = std::make_shared<ProjectFileList>();
    files->set_files({ProjectFile{"shots/notes.md", "shots/notes.md"}, ProjectFile{"shots/screen.png", "shots/screen.png"}});
    s.state.project_files = files;
    tc_type(s, "see @scr");
    s.key(tc_key(k));
    EXPECT_EQ(typing_text_for_display(s.state).text, "see [picture 1 \u00b7 64\u00d740] ");
    EXPECT_EQ(typing_pictures_in(s.state, s.state.typing_text).size(), 1u);
    // Any other file is its name.
    s.state.typing_text = "and @not";
    s.state.typing_cursor.reset();
    s.state.menu_closed = false;
    s.key(tc_key(k));
    EXPECT_EQ(s.state.typing_text, "and @shots/notes.md ");
  }
}

TEST(CompletionMenu, APasteOpensAMenuThatEscClosed) {
  SessionReplay s;
  tc_type(s, "/mo");
  s.key(tc_key(KeyCode::Down));
  s.key(tc_key(KeyCode::Esc));
  EXPECT_FALSE(complete_slash_command(s.state));
  paste_event_apply(s.state, "d", 0);
  ASSERT_TRUE(complete_slash_command(s.state));
  EXPECT_EQ(complete_slash_command(s.state)->items.front().name, "/mode");
  EXPECT_EQ(s.state.menu_selected, 0u);
}

TEST(CompletionMenu, TypingAnMcpServersNameStartsItOnce) {
  const struct {
    const char* typed;
    bool running;
    const char* starts;  // "" for none
  } cases[] = {
      {"read @docs:", false, "docs"},
      {"/mcp__docs__", false, "docs"},
      {"read @live:", false, ""},       // running already
      {"read @nosuch:", false, ""},     // not one of the session's
      {"read @docs:", true, ""},        // not while a turn runs
      {"/mcp__docs", false, ""},        // the name isn't ended yet
      {"x /mcp__docs__", false, ""},    // only at the start of the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    SessionReplay s;
    s.state.task_lists.mcp_servers = {{"docs", false}, {"live", true}};
    if (c.running) s.state.turn_state = TurnStage::Running;
    tc_type(s, c.typed);
    const tovrin::testing::ReplayOut out = s.take();
    std::vector<std::string> started;
    for (const SessionCommand& command : out.outbox)
      if (command.tag == CommandTag::Mcp) started.push_back(command.text);
    if (*c.starts == '\0') {
      EXPECT_TRUE(started.empty());
      continue;
    }
    EXPECT_EQ(started, std::vector<std::string>{c.starts});
    EXPECT_EQ(out.notices, std::vector<std::string>{std::string("starting the MCP server ") + c.starts + ", as you"});
    tc_type(s, " and again @docs:");
    for (const SessionCommand& command : s.take().outbox) EXPECT_NE(command.tag, CommandTag::Mcp);
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

TEST(SideJobs, WhatCommitPrAndAsideAskOfTheWorker) {
  const struct {
    const char* line;
    CommandTag tag;
    std::uint8_t byte;
    const char* text;
    const char* notice;
    bool starts_work;
  } cases[] = {
      {"/commit", CommandTag::Commit, 0, "", "", false},
      {"/commit yes", CommandTag::Commit, 1, "", "", true},
      {"/commit   Fix the parser  ", CommandTag::Commit, 2, "Fix the parser", "", true},
      {"/pr", CommandTag::SideJob, 5, "", "", false},
      {"/pr  A title ", CommandTag::SideJob, 5, "A title", "", false},
      {"/aside keep", CommandTag::SideJob, 9, "", "", false},
      {"/aside  what is this? ", CommandTag::SideJob, 8, "what is this?", "", true},
      {"/aside   ", CommandTag::Nothing, 0, "",
       "/aside QUESTION asks on the side of the task, without changing it; /aside keep takes the last answer in", false},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.line(c.line);
    tovrin::testing::ReplayOut out = s.take();
    if (c.tag == CommandTag::Nothing) {
      EXPECT_TRUE(out.outbox.empty()) << c.line;
      EXPECT_EQ(out.notices, std::vector<std::string>{c.notice}) << c.line;
      continue;
    }
    ASSERT_EQ(out.outbox.size(), 1u) << c.line;
    EXPECT_EQ(out.outbox[0].tag, c.tag) << c.line;
    EXPECT_EQ(out.outbox[0].byte, c.byte) << c.line;
    EXPECT_EQ(out.outbox[0].text, c.text) << c.line;
    EXPECT_EQ(s.state.turn_state == TurnStage::Running, c.starts_work) << c.line;
  }
  for (const char* line : {"/commit yes", "/pr", "/aside why"}) {
    SessionReplay s;
    s.state.turn_state = TurnStage::Running;
    s.line(line);
    tovrin::testing::ReplayOut out = s.take();
    EXPECT_TRUE(out.outbox.empty()) << line;
    const std::string word(std::string_view(line).substr(0, std::string_view(line).find(' ')));
    EXPECT_EQ(out.notices, std::vector<std::string>{word + " after this turn: esc stops it"}) << line;
  }
}

worker_events::SideJob push_offer(std::vector<std::string> hooks, std::optional<std::string> never) {
  worker_events::SideJob offer;
  offer.kind = worker_events::SideJob::Kind::PushOffered;
  offer.text = "The title";
  offer.lines = {"1 commit from fx into main"};
  offer.hooks = std::move(hooks);
  offer.never = std::move(never);
  offer.draft = "/drafts/t-pull-request.md";
  return offer;
}

KeyEvent sj_char(char32_t c) { return KeyEvent{KeyCode::Char, c, 0, 0, KeyKind::Press}; }

TEST(SideJobs, ThePushOffersKeys) {
  const KeyEvent esc{KeyCode::Esc, 0, 0, 0, KeyKind::Press};
  const struct {
    std::vector<std::string> hooks;
    std::optional<std::string> never;
    KeyEvent key;
    std::optional<std::uint64_t> push;  // with the hooks (1) or without (0); none: nothing sent
    bool stays;
    const char* line;
  } cases[] = {
      {{}, std::nullopt, sj_char(U'y'), 1, false, "push and open it"},
      {{}, std::nullopt, sj_char(U'n'), std::nullopt, false, "not now: nothing is pushed"},
      {{}, std::nullopt, esc, std::nullopt, false, "not now: nothing is pushed"},
      {{"pre-push: make test"}, std::nullopt, sj_char(U'y'), 1, false, "push, with your hooks"},
      {{"pre-push: make test"}, std::nullopt, sj_char(U'n'), 0, false, "push, without your hooks"},
      {{"pre-push: make test"}, "hook: rm -rf", sj_char(U'y'), std::nullopt, true, ""},
      {{"pre-push: make test"}, "hook: rm -rf", sj_char(U'n'), 0, false, "push, without your hooks"},
      {{"pre-push: make test"}, "hook: rm -rf", esc, std::nullopt, false, "stop: nothing is pushed"},
      {{}, std::nullopt, sj_char(U'x'), std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SessionReplay s;
    s.event(push_offer(c.hooks, c.never));
    (void)s.take();
    s.key(sj_char(U'y'));  // too soon after the offer: taken, nothing sent
    EXPECT_TRUE(s.take().outbox.empty());
    EXPECT_TRUE(s.state.push_offer);
    s.at(1'000'400).key(c.key);
    tovrin::testing::ReplayOut out = s.take();
    EXPECT_EQ(s.state.push_offer.has_value(), c.stays) << c.line;
    EXPECT_TRUE(s.state.typing_text.empty());
    if (c.push) {
      ASSERT_EQ(out.outbox.size(), 1u) << c.line;
      EXPECT_EQ(out.outbox[0].tag, CommandTag::SideJob);
      EXPECT_EQ(out.outbox[0].byte, 6);
      EXPECT_EQ(out.outbox[0].number, c.push);
    } else {
      EXPECT_TRUE(out.outbox.empty()) << c.line;
    }
    if (*c.line) {
      const std::vector<TranscriptItem>& shown = s.state.transcript;
      const bool said = std::any_of(shown.begin(), shown.end(), [&](const TranscriptItem& item) {
        const auto* note = std::get_if<DimNoteItem>(&item);
        return note && note->text == c.line;
      });
      EXPECT_TRUE(said) << c.line;
    }
  }
  // e opens the draft in the editor and the offer stays.
  SessionReplay s;
  s.state.full_screen = true;
  s.event(push_offer({}, std::nullopt));
  s.at(1'000'400).key(sj_char(U'e'));
  tovrin::testing::ReplayOut out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::EditPrDraft);
  EXPECT_EQ(out.outbox[0].text, "/drafts/t-pull-request.md");
  EXPECT_TRUE(s.state.push_offer);
  // In plain lines a typed "y" answers at once.
  SessionReplay lines;
  lines.event(push_offer({}, std::nullopt));
  lines.line("y");
  out = lines.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].byte, 6);
}

// In plain lines an open offer takes its own keys, each alone on a line: e
// names the pull request's draft (no editor here) and closes the offer; any
// other line is the person's message and the offer waits on.
TEST(SideJobs, PlainLinesAnswerAnOfferWithItsKeysAndSendTheRestAsMessages) {
  const std::string named = "the draft is in /drafts/t-pull-request.md: change it there, then /pr shows it again; "
                            "nothing is pushed until then";
  const struct {
    bool review;  // the checks offer, else the pull request's
    const char* line;
    std::optional<CommandTag> sent;
    bool stays;
    std::string notice;
  } cases[] = {
      {false, "e", std::nullopt, false, named},
      {false, "E", std::nullopt, false, named},
      {false, "Y", CommandTag::SideJob, false, ""},
      {false, "make the title shorter", CommandTag::Message, true, ""},
      {true, "n", std::nullopt, false, ""},
      {true, "e", CommandTag::Message, true, ""},
      {true, "run them all", CommandTag::Message, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionReplay s;
    if (c.review) {
      worker_events::SideJob plan;
      plan.kind = worker_events::SideJob::Kind::ReviewPlan;
      plan.text = "1 check over 2 files";
      s.event(plan);
    } else {
      s.event(push_offer({}, std::nullopt));
    }
    (void)s.take();
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    if (c.sent) {
      ASSERT_EQ(out.outbox.size(), 1u);
      EXPECT_EQ(out.outbox[0].tag, *c.sent);
    } else {
      EXPECT_TRUE(out.outbox.empty());
    }
    EXPECT_EQ(c.review ? s.state.review_offer.has_value() : s.state.push_offer.has_value(), c.stays);
    if (!c.notice.empty()) {
      EXPECT_EQ(out.notices, std::vector<std::string>{c.notice});
    }
  }
}

// An offer that waits while the person goes back to an earlier message leaves
// the going back's questions their letters, in plain lines as with the keys:
// y and n answer whether to put the files back, and the offer stays.
TEST(SideJobs, GoingBackAnswersBeforeAnOfferInPlainLines) {
  const struct {
    bool review;
    const char* line;
    std::uint8_t stage;  // the going back's stage after the line
  } cases[] = {{false, "y", 1}, {false, "n", 0}, {true, "y", 1}, {true, "n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.review ? "checks offer, " : "pull request offer, ") + c.line);
    SessionReplay s;
    if (c.review) {
      worker_events::SideJob plan;
      plan.kind = worker_events::SideJob::Kind::ReviewPlan;
      plan.text = "1 check over 2 files";
      s.event(plan);
    } else {
      s.event(push_offer({}, std::nullopt));
    }
    s.line("/rewind 2");
    ASSERT_EQ(s.state.going_back_stage, 2);
    (void)s.take();
    s.line(c.line);
    const tovrin::testing::ReplayOut out = s.take();
    EXPECT_TRUE(out.outbox.empty());
    EXPECT_EQ(s.state.going_back_stage, c.stage);
    EXPECT_TRUE(c.review ? s.state.review_offer.has_value() : s.state.push_offer.has_value());
  }
}

// In plain lines the checks offer names its keys on a line under its card,
// as the pull request's offer does.
TEST(SideJobs, PlainLinesNameTheChecksOffersKeys) {
  SessionReplay s;
  worker_events::SideJob plan;
  plan.kind = worker_events::SideJob::Kind::ReviewPlan;
  FinishOffer waiting;
  waiting.checks_waiting = 2;
  plan.offer = waiting;
  s.event(plan);
  const std::vector<std::string> lines = s.take().lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("y run them   n not now")) << lines.back();
}

// In plain lines the pull request's offer names every answer it takes, e
// (change the draft) among them, whatever hooks run on the push; the full
// screen keeps the worker's line, its status line naming the rest.
TEST(SideJobs, PlainLinesNameEveryAnswerOfThePullRequestsOffer) {
  const struct {
    bool hooks, failed;
    const char* worker_line;
    const char* keys;
  } cases[] = {
      {false, false, "y pushes and opens it, n not now", "y push and open it   e change it   n not now"},
      {true, false, "y pushes with your hooks, n without them, esc stops",
       "y push with your hooks   n push without   e change it   esc stop"},
      {true, true, "n pushes without your hooks, esc stops", "n push without your hooks   e change it   esc stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    for (const bool full_screen : {false, true}) {
      SessionReplay s;
      s.state.full_screen = full_screen;
      worker_events::SideJob offer = push_offer(c.hooks ? std::vector<std::string>{"pre-push: make test"}
                                                        : std::vector<std::string>{},
                                                c.failed ? std::optional<std::string>("make test failed") : std::nullopt);
      offer.lines = {c.worker_line};
      FinishOffer waiting;
      waiting.pull_request = FinishOffer::PullRequest{"fx", std::string("origin/main")};
      waiting.push_hooks = c.hooks;
      waiting.push_hooks_failed = c.failed;
      offer.offer = waiting;
      s.event(offer);
      std::vector<std::string> notes;
      for (const TranscriptItem& item : s.state.transcript)
        if (const auto* note = std::get_if<DimNoteItem>(&item)) notes.push_back(note->text);
      EXPECT_EQ(notes, std::vector<std::string>{full_screen ? c.worker_line : c.keys}) << full_screen;
    }
  }
}

// /review asks the worker for the plan; the plan's keys run it or not.
TEST(SideJobs, ReviewAsksForThePlanAndItsKeysAnswerIt) {
  const std::string usage = "/review runs your checks, or tovrin code's own; /review security, the built-in security check";
  const struct {
    const char* line;
    std::optional<std::uint64_t> security;  // none: nothing sent
    const char* notice;
  } lines[] = {
      {"/review", 0, ""},
      {"/review security", 1, ""},
      {"/review  security ", 1, ""},
      {"/review now", std::nullopt, usage.c_str()},
      {"/review security now", std::nullopt, usage.c_str()},
  };
  for (const auto& c : lines) {
    SessionReplay s;
    s.line(c.line);
    tovrin::testing::ReplayOut out = s.take();
    if (!c.security) {
      EXPECT_TRUE(out.outbox.empty()) << c.line;
      EXPECT_EQ(out.notices, std::vector<std::string>{c.notice}) << c.line;
      continue;
    }
    ASSERT_EQ(out.outbox.size(), 1u) << c.line;
    EXPECT_EQ(out.outbox[0].tag, CommandTag::SideJob);
    EXPECT_EQ(out.outbox[0].byte, 3);
    EXPECT_EQ(out.outbox[0].number, c.security);
    EXPECT_NE(s.state.turn_state, TurnStage::Running) << c.line;  // the plan comes first
  }
  // While a turn runs, any /review waits for it, words it doesn't know too.
  for (const char* line : {"/review", "/review quick"}) {
    SessionReplay s;
    s.state.turn_state = TurnStage::Running;
    s.line(line);
    tovrin::testing::ReplayOut out = s.take();
    EXPECT_TRUE(out.outbox.empty()) << line;
    EXPECT_EQ(out.notices, std::vector<std::string>{"/review after this turn: esc stops it"}) << line;
  }
  const KeyEvent esc{KeyCode::Esc, 0, 0, 0, KeyKind::Press};
  const struct {
    bool security;
    KeyEvent key;
    bool runs;
    bool stays;
    const char* said;
  } keys[] = {
      {false, sj_char(U'y'), true, false, "run them"},
      {true, sj_char(U'Y'), true, false, "run them"},
      {false, sj_char(U'n'), false, false, "not now"},
      {false, esc, false, false, "not now"},
      {false, sj_char(U'x'), false, true, ""},
  };
  for (const auto& c : keys) {
    SessionReplay s;
    worker_events::SideJob plan;
    plan.kind = worker_events::SideJob::Kind::ReviewPlan;
    plan.text = "1 check over 2 files";
    plan.lines = {"changes (tovrin code's own): what the change gets wrong", "y runs the review, n not now"};
    plan.security = c.security;
    s.event(plan);
    (void)s.take();
    s.key(sj_char(U'y'));  // too soon after the plan: taken, nothing sent
    EXPECT_TRUE(s.take().outbox.empty());
    s.at(1'000'400).key(c.key);
    tovrin::testing::ReplayOut out = s.take();
    EXPECT_EQ(s.state.review_offer.has_value(), c.stays);
    EXPECT_TRUE(s.state.typing_text.empty());
    if (c.runs) {
      ASSERT_EQ(out.outbox.size(), 1u);
      EXPECT_EQ(out.outbox[0].tag, CommandTag::SideJob);
      EXPECT_EQ(out.outbox[0].byte, 4);
      EXPECT_EQ(out.outbox[0].number, c.security ? 1u : 0u);
    } else {
      EXPECT_TRUE(out.outbox.empty());
    }
    if (*c.said) {
      const bool said = std::any_of(s.state.transcript.begin(), s.state.transcript.end(), [&](const TranscriptItem& item) {
        const auto* note = std::get_if<DimNoteItem>(&item);
        return note && note->text == c.said;
      });
      EXPECT_TRUE(said) << c.said;
    }
  }
  // The review's start shows work at once; its result is its card, painted clean.
  SessionReplay s;
  worker_events::SideJob started;
  started.kind = worker_events::SideJob::Kind::ReviewStarted;
  s.event(started);
  EXPECT_EQ(s.state.turn_state, TurnStage::Running);
  EXPECT_EQ(s.state.live_word, "reviewing the changes");
  worker_events::SideJob done;
  done.kind = worker_events::SideJob::Kind::ReviewDone;
  CheckResult result;
  result.name = "changes";
  result.findings.push_back(CheckFinding{"the loop \x1b[31mnever ends", "src/main.rs:42"});
  done.card = task_card::ChecksFound{{result}, false};
  s.event(done);
  const auto* card = std::get_if<TaskCardItem>(&s.state.transcript.back());
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(std::holds_alternative<task_card::ChecksFound>(card->card));
  bool finding = false;
  for (const WrappedLine& l : task_card_lines(card->card, 80)) {
    const std::string text = spans_joined_text(l.left);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    finding = finding || text.find("never ends") != std::string::npos;
  }
  EXPECT_TRUE(finding);
}


// An offer that waits (a push, the review's checks, a skill draft, two
// attempts) takes its keys only after what asks the person, and never a key
// with Ctrl: Ctrl+D still leaves, the suspend key still suspends, and a card
// that arrives while the offer waits takes its own keys.
// A side job's last report ends the work it started on the screen by
// itself: no job-over event follows it. The reports along the way don't.
TEST(SideJobs, TheLastReportOfASideJobEndsTheWork) {
  using Kind = worker_events::SideJob::Kind;
  const struct {
    Kind kind;
    bool ends;
  } cases[] = {
      {Kind::GoalEnded, true},      {Kind::ReviewDone, true},  {Kind::PushDone, true},
      {Kind::AsideAnswered, true},  {Kind::JobEnded, true},    {Kind::GoalReport, false},
      {Kind::AsideKept, false},     {Kind::ReviewStarted, false}, {Kind::Pushing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SessionReplay s;
    s.line("/aside what does a.txt hold?");
    ASSERT_TRUE(session_working(s.state));
    s.state.helpers.push_back(HelperRow{});
    worker_events::SideJob report;
    report.kind = c.kind;
    report.command = "make check";
    s.event(report);
    EXPECT_EQ(session_working(s.state), !c.ends);
    EXPECT_EQ(s.state.turn_state == TurnStage::Running, !c.ends);
    if (c.ends) {
      EXPECT_FALSE(s.state.live_since);
    }
    // The review's helpers go with its report.
    EXPECT_EQ(s.state.helpers.empty(), c.kind == Kind::ReviewDone);
  }
}

TEST(SideJobs, WaitingOffersLeaveCtrlKeysAndCardsTheirOwn) {
  const struct {
    const char* name;
    void (*open)(SessionState&);
    bool card_keys;  // the offer has a y of its own, which the card must win
  } offers[] = {
      {"push", [](SessionState& st) { st.push_offer = SessionState::PushOffer{{}, std::nullopt, "/drafts/pr.md"}; }, true},
      {"review", [](SessionState& st) { st.review_offer = false; }, true},
      {"skill", [](SessionState& st) { st.skill_offer = SessionState::SkillOfferShown{"deploy", false, 0}; }, true},
      {"two attempts", [](SessionState& st) { st.attempts_waiting.emplace(); }, false},
  };
  const KeyEvent ctrl_d{KeyCode::Char, U'd', 0, kModCtrl, KeyKind::Press};
  const KeyEvent ctrl_z{KeyCode::Char, U'z', 0, kModCtrl, KeyKind::Press};
  for (const auto& o : offers) {
    SCOPED_TRACE(o.name);
    for (const auto& [key, tag] : {std::pair{ctrl_d, CommandTag::Quit}, std::pair{ctrl_z, CommandTag::Suspend}}) {
      SessionReplay s;
      o.open(s.state);
      s.at(1'000'400).key(key);
      const tovrin::testing::ReplayOut out = s.take();
      ASSERT_EQ(out.outbox.size(), 1u);
      EXPECT_EQ(out.outbox[0].tag, tag);
    }
    if (!o.card_keys) continue;
    SessionReplay s;
    s.line("go");
    (void)s.take();
    s.event(worker_events::Card{agent::runner::card::Command{"touch ran.txt", "", std::nullopt}});
    o.open(s.state);
    (void)s.take();
    s.at(1'000'500).key(sj_char(U'y'));
    const tovrin::testing::ReplayOut out = s.take();
    ASSERT_EQ(out.outbox.size(), 1u);
    EXPECT_EQ(out.outbox[0].tag, CommandTag::Answer);
    EXPECT_EQ(out.outbox[0].answer.kind, CardAnswer::Kind::Yes);
    EXPECT_FALSE(s.state.card_shown);
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
