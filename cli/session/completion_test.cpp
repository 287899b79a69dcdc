// The completion menu under the typing area (what it offers for a text, its
// keys), the rows made from the session's lists, Tab's completion of pastes,
// earlier commands and paths, and the "@" file list walked off the screen's
// thread.
#include "cli/session/completion_menu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include "base/text.hpp"
#include "cli/session/completion_rows.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/tab_complete.hpp"
#include "cli/session/typing.hpp"
#include "testing/run.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;
namespace fs = std::filesystem;

KeyEvent cm_key(KeyCode k, std::uint8_t mods = 0) { return KeyEvent{k, 0, 0, mods, KeyKind::Press}; }
KeyEvent cm_ch(char32_t c) { return KeyEvent{KeyCode::Char, c, 0, 0, KeyKind::Press}; }

void cm_type(SessionReplay& s, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) s.key(cm_ch(decode_utf8_at(text, at)));
}

std::vector<std::string> cm_names(const std::optional<CompletionMenu>& menu) {
  std::vector<std::string> out;
  if (menu)
    for (const CompletionRow& i : menu->items) out.push_back(i.name);
  return out;
}

std::shared_ptr<ProjectFileList> cm_files(const std::vector<std::string>& paths) {
  auto list = std::make_shared<ProjectFileList>();
  std::vector<ProjectFile> files;
  for (const std::string& p : paths) files.push_back(ProjectFile{p, completion_lowered(p)});
  list->set_files(std::move(files));
  return list;
}

// The text with "|" where the cursor is.
std::string cm_shown(const SessionState& state) {
  std::string t = state.typing_text;
  t.insert(typing_cursor_at(state), "|");
  return t;
}

TEST(CompletionMenu, WhatEachTextOffers) {
  const struct {
    const char* text;  // "|" marks the cursor when it isn't at the end
    std::vector<std::string> names;
  } cases[] = {
      {"/cmt", {"/compact", "/commit"}},
      {"/mod", {"/mode", "/model", "/plan", "/context", "/agents", "/status"}},
      {"/Mod", {"/mode", "/model", "/plan", "/context", "/agents", "/status"}},
      {"/go", {"/go", "/goal"}},
      {"/xyz", {}},
      {"/mode p", {"plan"}},
      {"/mode P", {}},
      {"/mode plan now", {}},
      {"/think ", {"low", "medium", "high"}},
      {"/branch 2", {"2"}},
      {"/quit now", {}},
      {"fix it with /pl", {"/plan", "/plugins"}},
      {"fix it with /pl| now", {"/plan", "/plugins"}},
      {"see /usr/bin", {}},
      {"!ls /pl", {}},
      {"@ma", {"@Makefile", "@src/main.rs", "@docs/manual.md"}},
      {"!cat @MA", {"@Makefile", "@src/main.rs", "@docs/manual.md"}},
      {"@ab", {"@ab.txt", "@lib/abstract.rs"}},
      {"@abs", {"@lib/abstract.rs", "@cabs.txt"}},
      {"@notes.md#L10", {}},
      {"two\n/pl", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionReplay s;
    s.state.project_files = cm_files({"tab.rs", "cabs.txt", "lib/abstract.rs", "docs/manual.md", "src/main.rs",
                                      "Makefile", "ab.txt", "notes.md"});
    std::string text = c.text;
    const std::size_t bar = text.find('|');
    if (bar != std::string::npos) text.erase(bar, 1);
    s.state.typing_text = text;
    if (bar != std::string::npos) s.state.typing_cursor = bar;
    EXPECT_EQ(cm_names(complete_slash_command(s.state)), c.names);
  }
}

TEST(CompletionMenu, TheMcpServersPromptsAndResources) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"/mcp__d", {"/mcp__docs__review", "/mcp__docs__hello"}},
      {"/MCP__DOCS__R", {"/mcp__docs__review"}},
      {"/mcp__i", {"/mcp__idle__"}},
      // The skills and plugin commands come after the servers' prompts.
      {"/mcp", {"/mcp", "/trust", "/mcp__docs__review", "/mcp__docs__hello", "/mcp__idle__", "/mcpnotes"}},
      {"@docs:notes://a", {"@docs:notes://a", "@docs:notes://about"}},
      {"@bout", {"@docs:notes://about"}},
      {"@i", {"@idle:"}},
      {"@idle:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionReplay s;
    s.state.task_lists.mcp_servers = {{"docs", true}, {"idle", false}};
    s.state.task_lists.mcp_prompts = {{"/mcp__docs__review", "PR [STYLE]", "Review a change", true, true},
                                      {"/mcp__docs__hello", "", "", false, false}};
    s.state.task_lists.mcp_resources = {{"@docs:notes://a", "A"}, {"@docs:notes://b", "B"},
                                        {"@docs:notes://about", "About"}};
    s.state.extensions.skills = {{"mcpnotes", "Notes on the servers.", "yours"}};
    s.state.typing_text = c.text;
    EXPECT_EQ(cm_names(complete_slash_command(s.state)), c.names);
  }
  SessionReplay s;
  s.state.task_lists.mcp_prompts = {{"/mcp__docs__review", "PR [STYLE]", "Review a change", true, true},
                                    {"/mcp__docs__hello", "", "", false, false}};
  s.state.typing_text = "/mcp__docs__";
  const std::optional<CompletionMenu> menu = complete_slash_command(s.state);
  ASSERT_TRUE(menu && menu->items.size() == 2);
  EXPECT_EQ(menu->items[0].hint, "PR [STYLE]");
  EXPECT_EQ(menu->items[0].text, "/mcp__docs__review ");
  EXPECT_FALSE(menu->items[0].runs_as_is) << "its PR is required";
  EXPECT_EQ(menu->items[1].text, "/mcp__docs__hello");
  EXPECT_TRUE(menu->items[1].runs_as_is);
}

// Plugin commands follow the built-in ones: a bare name when it finds that
// command alone, PLUGIN:NAME when two plugins share it; a command whose name
// so shown is a built-in command's is not offered, since that name runs the
// built-in.
TEST(CompletionMenu, ThePluginsCommands) {
  SessionExtensions ext;
  ext.commands = {{"hello", "hi", std::string("NAME"), std::string("Says hi")},
                  {"hello", "deploy", std::nullopt, std::string("Ships it")},
                  {"ops", "deploy", std::nullopt, std::nullopt},
                  {"ops", "plan", std::nullopt, std::nullopt}};
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"/h", {"/hi", "/hello:deploy"}},
      {"/HI", {"/hi"}},
      {"/hello:", {"/hello:deploy"}},
      {"/ops", {"/ops:deploy"}},
      {"/pla", {}},  // the built-in /plan alone
      {"/ops:p", {}},  // the plugin's plan is shown as /plan, the built-in's name
      {"/x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionReplay plain;
    plain.state.typing_text = c.text;
    std::vector<std::string> want = cm_names(complete_slash_command(plain.state));
    want.insert(want.end(), c.names.begin(), c.names.end());
    SessionReplay s;
    s.state.extensions = ext;
    s.state.typing_text = c.text;
    EXPECT_EQ(cm_names(complete_slash_command(s.state)), want);
  }
  SessionReplay s;
  s.state.extensions = ext;
  s.state.typing_text = "/hi";
  const std::optional<CompletionMenu> menu = complete_slash_command(s.state);
  ASSERT_TRUE(menu && menu->items.size() == 1);
  EXPECT_EQ(menu->items[0].hint, "NAME");
  EXPECT_EQ(menu->items[0].help, "the plugin hello's: Says hi");
  EXPECT_EQ(menu->items[0].text, "/hi ");
  s.key(cm_key(KeyCode::Tab));
  EXPECT_EQ(cm_shown(s.state), "/hi |");
  s.state.typing_text = "/ops:d";
  const std::optional<CompletionMenu> other = complete_slash_command(s.state);
  ASSERT_TRUE(other && other->items.size() == 1);
  EXPECT_EQ(other->items[0].text, "/ops:deploy");
  EXPECT_EQ(other->items[0].help, "the plugin ops's: ");
}

TEST(CompletionMenu, ItemsFillInOrRunAsTheyStand) {
  const struct {
    const char* text;
    std::size_t row;
    const char* filled;  // "|" marks the cursor
    bool runs;
  } cases[] = {
      {"/budg", 0, "/budget |", true},
      {"/mod", 0, "/mode |", false},
      {"/qui", 0, "/quit|", true},
      {"/mode g", 0, "/mode go|", true},
      {"/branch 2", 0, "/branch 2|", true},
      {"fix it with /pl", 0, "fix it with /plan |", false},
      {"fix it with /pl| now", 0, "fix it with /plan| now", false},
      {"fix it with /pl|\tnow", 0, "fix it with /plan|\tnow", false},
      {"fix it with /pl|\u3000now", 0, "fix it with /plan|\u3000now", false},
      {"look at @ma| please", 0, "look at @Makefile | please", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionReplay s;
    s.state.project_files = cm_files({"Makefile"});
    std::string text = c.text;
    const std::size_t bar = text.find('|');
    if (bar != std::string::npos) text.erase(bar, 1);
    s.state.typing_text = text;
    if (bar != std::string::npos) s.state.typing_cursor = bar;
    const std::optional<CompletionMenu> menu = complete_slash_command(s.state);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->items[c.row].runs_as_is, c.runs);
    s.key(cm_key(KeyCode::Tab));
    EXPECT_EQ(cm_shown(s.state), c.filled);
  }
}

// Tab completes without Shift, whatever else is held: Alt+Tab and Ctrl+Tab,
// bound to nothing, complete as Tab does; Shift+Tab is the mode's.
TEST(CompletionMenu, TabWithAltOrCtrlCompletesAsTab) {
  for (const std::uint8_t mods : {std::uint8_t(kModAlt), std::uint8_t(kModCtrl)}) {
    SCOPED_TRACE(int(mods));
    SessionReplay s;
    s.state.typing_text = "hello";
    s.key(cm_key(KeyCode::Tab));
    const std::vector<std::string> plain = s.take().notices;
    ASSERT_FALSE(plain.empty());
    s.key(cm_key(KeyCode::Tab, mods));
    EXPECT_EQ(s.take().notices, plain);
    EXPECT_EQ(cm_shown(s.state), "hello|");
  }
}

TEST(CompletionMenu, KeysMoveChooseCloseAndRun) {
  SessionReplay s;
  s.state.screen_rows = 30;  // ten rows show
  cm_type(s, "/");
  std::optional<CompletionMenu> menu = complete_slash_command(s.state);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->items.size(), 66u);
  EXPECT_EQ(menu->selected, 0u);
  // Up from the first row goes to the last; Down from the last to the first.
  s.key(cm_key(KeyCode::Up));
  EXPECT_EQ(complete_slash_command(s.state)->selected, 65u);
  EXPECT_EQ(complete_slash_command(s.state)->top, 56u);
  s.key(cm_key(KeyCode::Down));
  EXPECT_EQ(complete_slash_command(s.state)->selected, 0u);
  // Page Down goes by the rows shown and stops at the last; Page Up at the first.
  s.key(cm_key(KeyCode::PageDown));
  EXPECT_EQ(complete_slash_command(s.state)->selected, 10u);
  EXPECT_EQ(complete_slash_command(s.state)->top, 1u);
  for (int i = 0; i < 8; ++i) s.key(cm_key(KeyCode::PageDown));
  EXPECT_EQ(complete_slash_command(s.state)->selected, 65u);
  for (int i = 0; i < 8; ++i) s.key(cm_key(KeyCode::PageUp));
  EXPECT_EQ(complete_slash_command(s.state)->selected, 0u);
  // Shift+Down is the typing area's, not the menu's.
  s.key(cm_key(KeyCode::Down, kModShift));
  EXPECT_EQ(complete_slash_command(s.state)->selected, 0u);
  // Typing starts the menu again at its first row.
  s.key(cm_key(KeyCode::Down));
  cm_type(s, "q");
  EXPECT_EQ(cm_names(complete_slash_command(s.state)).front(), "/quit");
  EXPECT_EQ(complete_slash_command(s.state)->selected, 0u);
  // Esc closes it until the text changes; the text stays.
  s.key(cm_key(KeyCode::Esc));
  EXPECT_FALSE(complete_slash_command(s.state));
  EXPECT_EQ(s.state.typing_text, "/q");
  cm_type(s, "u");
  EXPECT_TRUE(complete_slash_command(s.state));
  s.take();
  // Enter on a command that runs as it stands runs it, and keeps it among the earlier inputs.
  s.key(cm_key(KeyCode::Enter));
  tovrin::testing::ReplayOut out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Quit);
  EXPECT_EQ(s.state.typing_text, "");
  EXPECT_EQ(s.state.input_history.back(), "/quit");
  // An earlier "/" line brought back with Up shows no menu until it is edited.
  s.key(cm_key(KeyCode::Up));
  EXPECT_EQ(s.state.typing_text, "/quit");
  EXPECT_FALSE(complete_slash_command(s.state));
  s.key(cm_key(KeyCode::Backspace));
  EXPECT_EQ(s.state.typing_text, "/qui");
  EXPECT_EQ(cm_names(complete_slash_command(s.state)).front(), "/quit");
  // Enter on a command that needs its argument only fills it in.
  s.key(cm_key(KeyCode::Esc));
  s.state.typing_text.clear();
  s.state.menu_closed = false;
  cm_type(s, "/mode");
  s.take();
  s.key(cm_key(KeyCode::Enter));
  EXPECT_EQ(s.state.typing_text, "/mode ");
  EXPECT_TRUE(s.take().outbox.empty());
  EXPECT_EQ(cm_names(complete_slash_command(s.state)), (std::vector<std::string>{"plan", "ask", "go"}));
}

// Browsing the earlier inputs keeps a menu from opening only when none was open:
// Shift+Up passes an open menu by, and the menu stays open for the line it brings.
TEST(CompletionMenu, ShiftUpOverAnOpenMenuKeepsItOpen) {
  SessionReplay s;
  s.state.input_history.push_back("/quit");
  cm_type(s, "/q");
  ASSERT_TRUE(complete_slash_command(s.state));
  s.key(cm_key(KeyCode::Up, kModShift));
  EXPECT_EQ(s.state.typing_text, "/quit");
  const std::optional<CompletionMenu> menu = complete_slash_command(s.state);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->items.front().name, "/quit");
}

TEST(CompletionMenu, NoMenuWhileACardOrQuestionWaits) {
  SessionReplay s;
  s.state.typing_text = "/pl";
  EXPECT_TRUE(complete_slash_command(s.state));
  s.state.plan_choice = "the plan";
  EXPECT_FALSE(complete_slash_command(s.state));
  s.state.plan_choice.reset();
  s.state.trust_ask = std::vector<TrustRow>{};
  EXPECT_FALSE(complete_slash_command(s.state));
}

TEST(CompletionMenu, CopyOffersTheNewestTwentyByNumberOrKind) {
  SessionReplay s;
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) s.state.copyables.push_back(Copyable{Copyable::Kind::Code, "fn a() {}\nfn b() {}\n", "rust", std::nullopt, ""});
    else s.state.copyables.push_back(Copyable{Copyable::Kind::Answer, "```\n\nanswer " + std::to_string(i), "", std::nullopt, ""});
  }
  s.state.typing_text = "/copy ";
  std::optional<CompletionMenu> menu = complete_slash_command(s.state);
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->items.size(), 20u);
  EXPECT_EQ(menu->items[0].name, "1");
  EXPECT_EQ(menu->items[0].help, "answer \u00b7 answer 29");
  EXPECT_EQ(menu->items[0].text, "/copy 1");
  EXPECT_EQ(menu->items[2].help, "code \u00b7 rust, 2 lines \u00b7 fn a() {}");
  s.state.typing_text = "/copy c";
  menu = complete_slash_command(s.state);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->items.size(), 6u);  // the code blocks among the newest twenty
  EXPECT_EQ(menu->items[0].name, "3");
  s.state.typing_text = "/copy 1";
  EXPECT_EQ(complete_slash_command(s.state)->items.size(), 11u);  // 1 and 10 to 19
  Copyable output{Copyable::Kind::Output, "ok\n", "", 1u, "cargo test"};
  EXPECT_EQ(copy_item_summary(output), "output \u00b7 cargo test");
}

TEST(CompletionRows, NumberedNamedAndCommandRows) {
  std::vector<std::string> messages;
  for (int i = 1; i <= 120; ++i) messages.push_back(i == 7 ? "add a 1st test\nsecond line" : "message");
  const std::vector<CompletionRow> rewind = rewind_rows("1", messages);
  std::vector<std::string> names;
  for (const CompletionRow& r : rewind) names.push_back(r.name);
  // 1, 7 (its text holds "1"), 10 to 19, 100 to 120.
  ASSERT_EQ(names.size(), 1u + 1u + 10u + 21u);
  EXPECT_EQ(names[1], "7");
  EXPECT_EQ(rewind[1].help, "add a 1st test");
  EXPECT_EQ(rewind[1].text, "/rewind 7");
  EXPECT_TRUE(rewind[1].runs_as_is);
  EXPECT_EQ(rewind_rows("", messages).size(), 120u);
  // The message's first line is cut to 80 columns: a wide character takes two,
  // and a letter with its accent one.
  const auto wide = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "漢";
    return text;
  };
  const struct {
    std::string message, help;
  } cuts[] = {
      {std::string(90, 'a'), std::string(80, 'a')},
      {wide(40), wide(40)},
      {wide(50), wide(40)},
      {wide(90), wide(40)},
      {"e\u0301" + std::string(85, 'b'), "e\u0301" + std::string(79, 'b')},
  };
  for (const auto& c : cuts) EXPECT_EQ(rewind_rows("", {c.message})[0].help, c.help);

  const std::vector<CompletionRow> models = model_candidates(
      "", {ModelChoice{"big", "your server lab", 131'072, true, {"reads pictures"}}, ModelChoice{"small", {}, {}, false, {}}});
  EXPECT_EQ(models[0].help, "the task is on it \u00b7 your server lab \u00b7 131k context \u00b7 reads pictures");
  EXPECT_EQ(models[1].text, "/model 2");
  EXPECT_EQ(model_candidates("SMA", {ModelChoice{"small", {}, {}, false, {}}}).size(), 1u);

  const std::vector<CompletionRow> resume = resume_rows("", {ResumeChoice{"fix it\nmore", 12, 1}});
  EXPECT_EQ(resume[0].name, "12");
  EXPECT_EQ(resume[0].help, "fix it \u00b7 1 step");

  const std::vector<CompletionRow> agents =
      agent_mention_rows("@remore text", 0, 3, "re", {AgentChoice{"reviewer", false, true}, AgentChoice{"writer", true, true}});
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].text, "@reviewer more text");
  EXPECT_EQ(agents[0].cursor, 10u);
  EXPECT_EQ(agents[0].help, "agent \u00b7 looks and runs commands");

  const std::vector<CompletionRow> commands =
      command_rows({{"/copy", "[N]", "copies"}, {"/aside", "TEXT", "asks"}, {"/quit", "", "leaves"}});
  EXPECT_TRUE(commands[0].runs_as_is);
  EXPECT_EQ(commands[0].text, "/copy ");
  EXPECT_FALSE(commands[1].runs_as_is);
  EXPECT_TRUE(commands[2].runs_as_is);
  EXPECT_EQ(commands[2].text, "/quit");
}

TEST(CompletionRows, PathsEarlierCommandsAndGoingBackItems) {
  const struct {
    const char* before;
    const char* after;
    const char* path;
    const char* text;
    std::optional<std::size_t> cursor;
    const char* help;
  } cases[] = {
      {"!ls ", "", "src/", "!ls src/", std::nullopt, "a folder"},
      {"!cat ", "", "main.rs", "!cat main.rs ", std::nullopt, ""},
      {"!cat ", " | wc", "main.rs", "!cat main.rs | wc", 12u, ""},
      {"!cat ", "x", "main.rs", "!cat main.rs x", 13u, ""},
      // Any white space after the cursor, not only a blank, is the separator already.
      {"!cat ", "\t| wc", "main.rs", "!cat main.rs\t| wc", 12u, ""},
      {"!cat ", "\nls", "main.rs", "!cat main.rs\nls", 12u, ""},
      {"!cat ", "\u3000x", "main.rs", "!cat main.rs\u3000x", 12u, ""},
  };
  for (const auto& c : cases) {
    const CompletionRow item = path_candidate(c.before, c.after, c.path);
    EXPECT_EQ(item.text, c.text);
    EXPECT_EQ(item.cursor, c.cursor);
    EXPECT_EQ(item.help, c.help);
    EXPECT_EQ(item.name, c.path);
  }
  const CompletionRow earlier = earlier_command_candidate("git status");
  EXPECT_EQ(earlier.name, "!git status");
  EXPECT_EQ(earlier.text, "!git status");
  EXPECT_EQ(earlier.help, "an earlier command of yours");
  EXPECT_EQ(rewind_list_item(0, std::string(61, 'a')), "1 \u201c" + std::string(60, 'a') + "\u201d");
  EXPECT_EQ(rewind_list_item(4, "\u00e9t\u00e9"), "5 \u201c\u00e9t\u00e9\u201d");
  EXPECT_EQ(rewind_list_item(1, std::string(60, 'b')), "2 \u201c" + std::string(60, 'b') + "\u201d");  // whole at 60
  // Sixty characters, not bytes: two-byte letters are not cut at 30.
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "\u00e9";
  EXPECT_EQ(rewind_list_item(0, accents), "1 \u201c" + accents.substr(0, 120) + "\u201d");
}

// A project folder for Tab: files, a folder, a hidden file, a name with a
// blank and one with a control character.
class TabFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"src/main.rs", "src/mail.rs", "src/lib.rs", "Makefile", "my file.txt", ".hidden", "docs/manual.md"})
      dir_.write(f, "x\n");
    dir_.write(std::string("src/ma\x1b[31mred"), "x\n");
    dir_.write(std::string("src/ma\nline"), "x\n");
    s_.state.project_folder = dir_.path().string();
  }
  std::string tab(std::string text, std::optional<std::size_t> cursor = std::nullopt) {
    s_.state.typing_text = std::move(text);
    s_.state.typing_cursor = cursor;
    s_.state.notice.reset();
    s_.state.tab_completions.reset();
    complete_input(s_.state);
    return cm_shown(s_.state);
  }
  std::string notice() const { return s_.state.notice.value_or(""); }
  tovrin::testing::TempDir dir_;
  SessionReplay s_;
};

TEST_F(TabFolder, PathsFromTheProjectFolder) {
  const struct {
    const char* typed;
    const char* after;  // "|" marks the cursor
    const char* notice;
    std::vector<std::string> kept;  // the menu's list, when there are several
  } cases[] = {
      {"!cat src/main", "!cat src/main.rs |", "", {}},
      {"!cat src/ma", "!cat src/mai|", "2 ways to go on: choose one", {"src/mail.rs", "src/main.rs"}},
      {"!ls s", "!ls src/|", "", {}},
      {"!cat my", "!cat my\\ file.txt |", "", {}},
      {"!cat my\\ f", "!cat my\\ file.txt |", "", {}},
      {"!ls .h", "!ls .hidden |", "", {}},
      {"!ls .", "!ls .|", "3 ways to go on: choose one", {"../", "./", ".hidden"}},
      {"!foo", "!foo|", "no earlier command of yours, and nothing here, starts with foo", {}},
      {"!cat nothing/here", "!cat nothing/here|", "nothing there starts with here", {}},
      {"!cat zz", "!cat zz|", "nothing there starts with zz", {}},
      {"", "|", "Tab fills in a command after / or a file after @", {}},
      {"look at @zz", "look at @zz|", "no file here matches @zz", {}},
      {"just words", "just words|", "Tab fills in a command after / or a file after @", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(tab(c.typed), c.after);
    EXPECT_EQ(notice(), c.notice);
    std::vector<std::string> kept;
    if (s_.state.tab_completions)
      for (const CompletionRow& i : s_.state.tab_completions->items) kept.push_back(i.name);
    EXPECT_EQ(kept, c.kept);
  }
  // A blank alone after the command offers no hidden entries; the cursor in the middle keeps what follows.
  tab("!ls ");
  for (const CompletionRow& i : s_.state.tab_completions->items) EXPECT_FALSE(i.name.starts_with('.')) << i.name;
  EXPECT_EQ(tab("!cat src/main | wc", 13), "!cat src/main.rs| | wc");
}

TEST_F(TabFolder, TheKeptListShowsAsTheMenuUntilTheTextChanges) {
  tab("!cat src/ma");
  std::optional<CompletionMenu> menu = complete_slash_command(s_.state);
  ASSERT_TRUE(menu);
  EXPECT_EQ(cm_names(menu), (std::vector<std::string>{"src/mail.rs", "src/main.rs"}));
  // Tab on the menu fills in the chosen one.
  s_.key(cm_key(KeyCode::Down));
  s_.key(cm_key(KeyCode::Tab));
  EXPECT_EQ(s_.state.typing_text, "!cat src/main.rs ");
  EXPECT_FALSE(complete_slash_command(s_.state));
}

TEST_F(TabFolder, EarlierCommandsNewestFirstWithoutRepeats) {
  s_.state.input_history = {"!git status", "!git stash", "!ls", "!git status", "!git st\x1b[2J", "!git stat\nus"};
  EXPECT_EQ(tab("!git st"), "!git sta|");
  EXPECT_EQ(notice(), "2 ways to go on: choose one");
  EXPECT_EQ(cm_names(complete_slash_command(s_.state)), (std::vector<std::string>{"!git status", "!git stash"}));
  // An earlier command equal to the typed one is not offered.
  s_.state.input_history = {"!ls"};
  EXPECT_EQ(tab("!ls"), "!ls|");
}

TEST(TabComplete, AFoldedPasteOpensAtTheCursor) {
  for (const std::size_t lines : {std::size_t{1234}, std::size_t{1}}) {
    SessionReplay s;
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += "line\n";
    if (lines == 1) text = std::string(1500, 'x');
    paste_event_apply(s.state, text, 1);
    s.state.notice.reset();
    typing_insert(s.state, "!");
    typing_cursor_set(s.state, s.state.typing_text.size() - 1);  // just after the placeholder
    const std::string folded = s.state.typing_text;
    s.take();
    s.key(cm_key(KeyCode::Tab));  // the key, as the person presses it
    EXPECT_EQ(s.take().notices,
              std::vector<std::string>{lines == 1 ? "the paste is open: 1 line in the input"
                                                  : "the paste is open: 1,234 lines in the input"});
    EXPECT_EQ(s.state.typing_text, paste_line_ends_normalised(text) + "!");
    EXPECT_EQ(typing_cursor_at(s.state), s.state.typing_text.size() - 1);
    // One undo step folds it again.
    s.key(KeyEvent{KeyCode::Char, U'_', 0, kModCtrl, KeyKind::Press});
    EXPECT_EQ(s.state.typing_text, folded);
  }
}

TEST(TabComplete, ShellWordsAndCommonBeginnings) {
  EXPECT_EQ(shell_name_escape("my file (2).txt"), "my\\ file\\ \\(2\\).txt");
  EXPECT_EQ(shell_name_escape("na\u00efve-%+,.:=@_"), "na\u00efve-%+,.:=@_");
  EXPECT_EQ(shell_name_escape("\u00e9\u2192"), "\u00e9\\\u2192");
  EXPECT_EQ(shell_word_unescape("my\\ file\\\\x\\"), "my file\\x");
  std::vector<CompletionRow> items(2);
  items[0].name = "src/ma\u00efn";
  items[1].name = "src/ma\u00eft";
  EXPECT_EQ(common_name_prefix(items), "src/ma\u00ef");
  items[1].name = "src/ma\u00e9";
  EXPECT_EQ(common_name_prefix(items), "src/ma");
  EXPECT_EQ(common_name_prefix({}), "");
}

TEST(ProjectFiles, TheWalkKeepsWhatTheIgnoreRulesKeepAndNamesShownSafely) {
  tovrin::testing::TempDir dir;
  dir.write(".gitignore", "target/\n");
  dir.write("target/out.bin", "x");
  dir.write("src/main.rs", "x");
  dir.write("Src/Upper.RS", "x");
  dir.write(std::string("src/bad\x1b]0;t\x07name"), "x");
  dir.write(std::string("src/not\xffutf8"), "x");
  dir.write("src/real\xEF\xBF\xBDname", "x");
  // Only regular files are the project's: not a link to one, not a named pipe.
  std::filesystem::create_symlink(dir.path() / "src/main.rs", dir.path() / "src/link.rs");
  ASSERT_EQ(::mkfifo((dir.path() / "src/pipe").c_str(), 0600), 0);
  std::vector<std::string> paths;
  for (const ProjectFile& f : project_files_walk(dir.path().string(), 100)) {
    paths.push_back(f.path);
    EXPECT_EQ(f.lower, completion_lowered(f.path));
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", "Src/Upper.RS", "src/main.rs", "src/real\xEF\xBF\xBDname"}));
  EXPECT_EQ(project_files_walk(dir.path().string(), 2).size(), 2u);
}

TEST(ProjectFiles, WalkedOffTheCallersThreadAtMostEveryFiveSeconds) {
  tovrin::testing::TempDir dir;
  dir.write("a.txt", "x");
  ProjectFileList list;
  list.refresh_if_due(dir.path().string(), 10'000);
  for (int i = 0; i < 400 && list.generation() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(list.generation(), 1u);
  EXPECT_EQ(list.files()->size(), 1u);
  dir.write("b.txt", "x");
  list.refresh_if_due(dir.path().string(), 14'999);  // within 4,999 ms: the kept list stands
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(list.generation(), 1u);
  list.refresh_if_due(dir.path().string(), 15'000);
  for (int i = 0; i < 400 && list.generation() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(list.files()->size(), 2u);
}

TEST(ProjectFiles, TypingAnAtAsksForTheListAndTheMenuFiltersIt) {
  tovrin::testing::TempDir dir;
  dir.write("src/main.rs", "x");
  SessionReplay s;
  s.state.project_folder = dir.path().string();
  cm_type(s, "no at sign");
  EXPECT_FALSE(s.state.project_files);
  s.state.typing_text.clear();
  cm_type(s, "@ma");
  ASSERT_TRUE(s.state.project_files);
  for (int i = 0; i < 400 && !completion_files_arrived(s.state); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cm_names(complete_slash_command(s.state)), std::vector<std::string>{"@src/main.rs"});
  EXPECT_FALSE(completion_files_arrived(s.state));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
