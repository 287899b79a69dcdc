// The tree view: its rows and keys, the refusals outside a live session, the
// layout at the sizes that change it, and the panes' lines.
#include "cli/tui/tree/tree_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/test_dump.hpp"
#include "testing/run.hpp"

namespace tovrin::tui {
namespace {

using json::Json;

ProjectTree tv_project(std::vector<std::vector<const char*>> tasks) {
  ProjectTree p;
  p.folder = "/work/proj";
  p.folder_name = "proj";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    std::vector<Json> values;
    for (const char* l : tasks[i]) values.push_back(Json::parse(l));
    auto t = task_tree_build("/s/t" + std::to_string(i) + ".jsonl", values);
    EXPECT_TRUE(t);
    if (t) p.tasks.push_back(std::move(*t));
  }
  return p;
}

const std::vector<const char*> kTwoTurns = {
    R"({"record":"task","model":"m","name":"fix the parser"})",
    R"({"record":"mark","text":"fix the parser"})",
    R"({"record":"step","step":1})",
    R"({"record":"reply","step":1,"text":"","calls":[{"id":"a","name":"read","arguments":{"path":"src/p.rs"}}]})",
    R"({"record":"tool_result","id":"a","ok":true,"summary":"120 lines"})",
    R"({"record":"step","step":2})",
    R"({"record":"reply","step":2,"text":"fixed"})",
    R"({"record":"mark","text":"now the tests"})",
    R"({"record":"step","step":3})",
    R"({"record":"reply","step":3,"text":"they pass"})",
    R"({"record":"task_done","outcome":"done"})",
};

KeyEvent tv_key(KeyCode code, char32_t ch = 0, std::uint8_t mods = 0) { return KeyEvent{code, ch, 0, mods}; }
KeyEvent tv_char(char32_t ch) { return tv_key(KeyCode::Char, ch); }

std::vector<std::string> tv_draw(TreeView& v, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  tree_view_draw(v, buf, Theme{});
  return testing::buffer_rows(buf);
}

TEST(TreeView, AnEmptyProjectShowsTheRootRowsAndSaysHowToStart) {
  TreeView v = tree_view_new(tv_project({}), std::nullopt);
  const auto rows = tree_view_rows(v);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, TreeRowKind::Rules);
  EXPECT_EQ(v.selected, 0u);
  const auto screen = tv_draw(v, 120, 40);
  EXPECT_TRUE(screen[0].starts_with("  t\u25cevrin \u00b7 the tree \u00b7 proj")) << screen[0];
  EXPECT_TRUE(screen[0].ends_with("0 tasks \u00b7 0 credits")) << screen[0];
  bool told = false;
  for (const auto& row : screen) told |= row.find("no tasks here yet: tovrin code starts the first") != std::string::npos;
  std::string all;
  for (const auto& row : screen) all += row + "\n";
  EXPECT_TRUE(told) << all;
}

TEST(TreeView, TooSmallAWindowShowsOnlyWhatItNeeds) {
  struct Case {
    std::uint16_t w, h;
    bool small;
  };
  for (const Case c : {Case{19, 40, true}, Case{120, 7, true}, Case{20, 8, false}}) {
    TreeView v = tree_view_new(tv_project({}), std::nullopt);
    const auto screen = tv_draw(v, c.w, c.h);
    const bool only = screen[0] == std::string("the tree needs a larger window").substr(0, c.w) &&
                      std::all_of(screen.begin() + 1, screen.end(), [](const std::string& r) { return r.empty(); });
    EXPECT_EQ(only, c.small) << c.w << "x" << c.h;
  }
}

TEST(TreeView, LayoutNumbersAtTheWidthsThatChangeThem) {
  struct Case {
    std::uint16_t w;
    std::uint16_t list;
    bool wide;
  };
  for (const Case c : {Case{99, 99, false}, Case{100, 45, true}, Case{120, 54, true}, Case{300, 135, true}}) {
    TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
    tv_draw(v, c.w, 30);
    EXPECT_EQ(v.list_width, c.list) << c.w;
    EXPECT_EQ(v.wide, c.wide) << c.w;
    EXPECT_EQ(v.list_y, 2);
    EXPECT_EQ(v.list_height, 26);
  }
}

// The chosen task row keeps the bar in the blank column between its face and
// its name, whether the list or the pane has the keys.
TEST(TreeView, TheChosenTaskRowKeepsTheBarBetweenItsFaceAndName) {
  for (const bool pane_keys : {false, true}) {
    TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
    v.selected = 0;
    v.detail_focus = pane_keys;
    Buffer buf(Rect{0, 0, 120, 30});
    tree_view_draw(v, buf, Theme{});
    ASSERT_EQ(tree_view_chosen_row(v).kind, TreeRowKind::Task);
    const auto m = screen_margin(120);
    const auto y = static_cast<std::uint16_t>(v.list_y);
    // "┣━━ " from the margin, the five-character face, one blank column, the name.
    const auto blank = static_cast<std::uint16_t>(m + 4 + 5);
    ASSERT_EQ(buf.at(static_cast<std::uint16_t>(blank + 1), y)->symbol, "f") << pane_keys;
    EXPECT_EQ(buf.at(blank, y)->symbol, " ") << pane_keys;
    EXPECT_TRUE(buf.at(blank, y)->bg == selection_colour(Theme{})) << pane_keys;
  }
}

// A row's text stops two columns before its credits, an aside's as a step's.
TEST(TreeView, ARowsTextStopsBeforeItsCredits) {
  const std::string question(200, 'q');
  const std::string aside_line =
      std::string(R"({"record":"aside","n":1,"question":")") + question + R"(","answer":"a","cost":{"micro_credits":1230000}})";
  const std::vector<const char*> task = {R"({"record":"task","model":"m","name":"t"})",
                                         R"({"record":"mark","text":"go"})", aside_line.c_str()};
  TreeView v = tree_view_new(tv_project({task}), std::nullopt);
  const auto rows = tree_view_rows(v);
  const auto at = std::find_if(rows.begin(), rows.end(), [](const TreeRow& r) { return r.kind == TreeRowKind::Aside; });
  ASSERT_NE(at, rows.end());
  const auto screen = tv_draw(v, 120, 30);
  const std::string row = screen[v.list_y + std::size_t(at - rows.begin())];
  const std::string credits = credits_short_text(1230000);
  const auto end = row.find(credits);
  ASSERT_NE(end, std::string::npos) << row;
  // The cut question ends with its ellipsis, then two blank columns, then the credits.
  EXPECT_TRUE(row.substr(0, end).ends_with("\u2026  ")) << row;
}

// The RULES row counts the skills, and by standing once one has a life.
TEST(TreeView, TheNoticeEndsNearTheRightMarginInBold) {
  const std::string text = " that part wasn't written down ";
  for (const std::uint16_t w : {std::uint16_t(80), std::uint16_t(120)}) {
    TreeView v = tree_view_new(tv_project({}), std::nullopt);
    v.notice = "that part wasn't written down";
    Buffer buf(Rect{0, 0, w, 20});
    tree_view_draw(v, buf, Theme{});
    // It starts at the width less the margin and its length, plus one.
    const auto start = static_cast<std::uint16_t>(w - (screen_margin(w) + text.size() - 1));
    const std::string row = testing::buffer_rows(buf)[19];
    EXPECT_TRUE(row.ends_with(text.substr(0, text.size() - 1))) << w << ": " << row;
    const Cell* first = buf.at(static_cast<std::uint16_t>(start + 1), 19);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->symbol, "t") << w;
    EXPECT_TRUE(first->modifiers & kBold) << w;
    EXPECT_TRUE(first->bg == selection_colour(Theme{})) << w;
  }
}

TEST(TreeView, TheRulesRowCountsTheSkillsByTheirStanding) {
  using Standing = agent::SkillRow::Standing;
  const auto life = [](std::string name, Standing standing) {
    agent::SkillRow row;
    row.name = std::move(name);
    row.life = agent::SkillLife{standing};
    return row;
  };
  agent::SkillRow lifeless;
  lifeless.name = "a";
  const struct {
    std::vector<std::string> skills;
    std::vector<agent::SkillRow> rows;
    const char* words;
  } cases[] = {
      {{"a"}, {}, "TOVRIN.md 4 lines \u00b7 1 skill"},
      {{"a", "b"}, {lifeless}, "TOVRIN.md 4 lines \u00b7 2 skills"},
      {{"a"}, {life("a", Standing::on_trial)}, "TOVRIN.md 4 lines \u00b7 1 skill, 1 on trial"},
      {{"a", "b", "c", "d"},
       {life("d", Standing::set_aside), life("a", Standing::on_trial), life("b", Standing::kept),
        life("c", Standing::kept)},
       "TOVRIN.md 4 lines \u00b7 4 skills, 2 kept, 1 on trial, 1 set aside"},
      // Only the first row of a name counts, and rows of skills not listed don't.
      {{"a", "b"}, {lifeless, life("a", Standing::kept), life("gone", Standing::kept), life("b", Standing::set_aside)},
       "TOVRIN.md 4 lines \u00b7 2 skills, 1 set aside"},
  };
  for (const auto& c : cases) {
    ProjectTree p = tv_project({});
    p.rules.push_back(RulesFile{"TOVRIN.md", 4, {}});
    for (const std::string& name : c.skills) p.skills.emplace_back(name, "does " + name);
    p.skill_rows = c.rows;
    TreeView v = tree_view_new(std::move(p), std::nullopt);
    std::string row;
    for (const std::string& line : tv_draw(v, 300, 40))
      if (line.find("RULES") != std::string::npos) row = line;
    const std::size_t at = row.find("RULES  ");
    ASSERT_NE(at, std::string::npos) << c.words;
    // The list's side only: the pane stands right of its rule.
    std::string shown = row.substr(at + 7, row.find("\u2502") - (at + 7));
    while (shown.ends_with(' ')) shown.pop_back();
    EXPECT_EQ(shown, c.words);
  }
}

TEST(TreeView, OpensOnTheNewestStepAndMovesByItsKeys) {
  TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
  auto chosen = tree_view_chosen_row(v);
  EXPECT_EQ(chosen.kind, TreeRowKind::Step);
  EXPECT_EQ(chosen.a, 2u);
  tree_view_key(v, tv_key(KeyCode::Left));  // a folded step: to its message
  EXPECT_EQ(tree_view_chosen_row(v), (TreeRow{TreeRowKind::Message, 0, 1}));
  tree_view_key(v, tv_char('h'));  // an open message folds
  EXPECT_EQ(tree_view_rows(v).size(), 6u);  // task, two messages (the first folded), rules, memory, code
  tree_view_key(v, tv_key(KeyCode::Enter));
  tree_view_key(v, tv_key(KeyCode::Enter));  // open: down to its first child
  EXPECT_EQ(tree_view_chosen_row(v), (TreeRow{TreeRowKind::Step, 0, 2}));
  tree_view_key(v, tv_key(KeyCode::Enter));  // a step without children gives the keys to the pane
  EXPECT_TRUE(v.detail_focus);
  tree_view_key(v, tv_key(KeyCode::Tab));
  EXPECT_FALSE(v.detail_focus);
  tree_view_key(v, tv_char('G'));
  EXPECT_EQ(tree_view_chosen_row(v).kind, TreeRowKind::Code);
  EXPECT_FALSE(v.follow);
}

TEST(TreeView, KeysThatCloseAndThoseThatAsk) {
  struct Case {
    KeyEvent key;
    TreeActionKind action;
  };
  const std::vector<Case> cases = {
      {tv_key(KeyCode::Esc), TreeActionKind::Close},
      {tv_char('q'), TreeActionKind::Close},
      {tv_key(KeyCode::Char, 'c', kModCtrl), TreeActionKind::Close},
      {tv_key(KeyCode::Char, 't', kModCtrl), TreeActionKind::Close},
      {tv_char('e'), TreeActionKind::EditRules},
      {tv_char('t'), TreeActionKind::Stay},
      {tv_char('j'), TreeActionKind::Stay},
  };
  for (const Case& c : cases) {
    TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
    EXPECT_EQ(tree_view_key(v, c.key).kind, c.action) << static_cast<int>(c.key.ch);
  }
}

// The plugin views stand after the rules, memory and code, one row each; a
// key the chosen view showed is its own, before the list's; its pane is the
// view's to draw.
TEST(TreeView, EachPluginViewHasARowThatTakesItsKeys) {
  TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
  v.views = {{"board", "kanban"}, {"ci", "builds"}};
  agent::plugins::ViewResult shown;
  shown.keys = {{'r', "refresh the board", "sync"}, {'n', "a new card", "new-card"}};
  v.view_outputs = {shown, std::nullopt};
  std::vector<std::pair<std::string, bool>> drawn;  // the views whose panes were drawn, and whether asked now
  v.view_pane = [&](Buffer&, Rect area, const TreeViewOffer& view, const agent::plugins::ViewResult* answer, bool asking,
                    std::size_t, const Theme&) {
    EXPECT_GT(area.width, 0);
    EXPECT_EQ(answer != nullptr, view.name == "board");
    drawn.emplace_back(view.name, asking);
  };
  const auto rows = tree_view_rows(v);
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows[rows.size() - 3].kind, TreeRowKind::Code);
  EXPECT_EQ(rows[rows.size() - 2], (TreeRow{TreeRowKind::View, 0, 0}));
  EXPECT_EQ(rows[rows.size() - 1], (TreeRow{TreeRowKind::View, 0, 1}));

  tree_view_key(v, tv_char('G'));
  tree_view_key(v, tv_char('k'));  // the board's row
  v.view_refresh.asking = 0;
  const auto screen = tv_draw(v, 120, 30);
  bool listed = false, helped = false;
  for (const auto& row : screen) {
    listed |= row.find("VIEW   board \u00b7 the plugin kanban's") != std::string::npos;
    helped |= row.find("tab the view \u00b7 its keys run the plugin's commands") != std::string::npos;
  }
  EXPECT_TRUE(listed && helped) << ::testing::PrintToString(screen);
  EXPECT_EQ(drawn, (std::vector<std::pair<std::string, bool>>{{"board", true}}));

  struct Case {
    KeyEvent key;
    TreeActionKind action;
    std::string label, command;
  } cases[] = {
      {tv_char('n'), TreeActionKind::RunViewKey, "a new card", "new-card"},
      {tv_char('r'), TreeActionKind::RunViewKey, "refresh the board", "sync"},
      {tv_key(KeyCode::Char, 'n', kModCtrl), TreeActionKind::Stay, "", ""},
      {tv_char('x'), TreeActionKind::Stay, "", ""},
      {tv_char('q'), TreeActionKind::Close, "", ""},
  };
  for (const Case& c : cases) {
    const TreeAction got = tree_view_key(v, c.key);
    EXPECT_EQ(got.kind, c.action) << static_cast<char>(c.key.ch);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.command, c.command);
    if (c.action == TreeActionKind::RunViewKey) {
      EXPECT_EQ(got.view, "board");
    }
  }
  // A view that has shown nothing yet binds nothing: its keys are the list's.
  tree_view_key(v, tv_char('j'));
  ASSERT_EQ(tree_view_chosen_view(v), 1u);
  EXPECT_EQ(tree_view_key(v, tv_char('n')).kind, TreeActionKind::Stay);
}

TEST(TreeView, OutsideALiveSessionTheRequestsSayWhereTheyWork) {
  struct Case {
    char32_t key;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {'r', "going back works on tovrin code's task, between its turns: /resume opens an older one"},
      {'t', "that works on tovrin code's task, between its turns: /resume opens an older one"},
      {'s', "that works on tovrin code's task, between its turns: /resume opens an older one"},
      {'w', "what this step read wasn't written down"},
  };
  for (const Case& c : cases) {
    TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
    EXPECT_EQ(tree_view_key(v, tv_char(c.key)).kind, TreeActionKind::Stay);
    EXPECT_EQ(v.notice, c.notice) << static_cast<char>(c.key);
    tree_view_key(v, tv_char('j'));
    EXPECT_FALSE(v.notice);  // the next key clears it
  }
  TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
  tree_view_key(v, tv_key(KeyCode::Left));  // the message
  tree_view_key(v, tv_char('s'));
  EXPECT_EQ(v.notice, "choose a step to summarise the conversation up to it");
}

TEST(TreeView, TheHelpTakesTheFirstKeyOnly) {
  TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
  tree_view_key(v, tv_char('?'));
  EXPECT_TRUE(v.help_shown);
  EXPECT_EQ(tree_view_key(v, tv_char('q')).kind, TreeActionKind::Stay);
  EXPECT_FALSE(v.help_shown);
  EXPECT_EQ(tree_view_key(v, tv_char('q')).kind, TreeActionKind::Close);
}

TEST(TreeView, AClickChoosesAndASecondClickOpens) {
  TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
  tv_draw(v, 120, 30);
  tree_view_mouse(v, MouseEvent{MouseKind::Down, MouseButton::Left, 5, 2});  // the task's row
  EXPECT_EQ(tree_view_chosen_row(v).kind, TreeRowKind::Task);
  const std::size_t open = tree_view_rows(v).size();
  tree_view_mouse(v, MouseEvent{MouseKind::Down, MouseButton::Left, 5, 2});
  EXPECT_LT(tree_view_rows(v).size(), open);  // folded
  tree_view_mouse(v, MouseEvent{MouseKind::ScrollDown, MouseButton::None, 5, 3});
  EXPECT_EQ(tree_view_chosen_row(v).kind, TreeRowKind::Task);  // the wheel never moves the choice
}

// A choice left past the last row (its row went in a reload) draws the list
// from its last row; a click picks the row drawn under the pointer.
TEST(TreeView, AClickAfterTheChosenRowWentPicksTheRowDrawnThere) {
  TreeView v = tree_view_new(tv_project({kTwoTurns}), std::nullopt);
  const std::size_t rows = tree_view_rows(v).size();
  v.selected = rows + 100;
  const auto screen = tv_draw(v, 120, 30);
  ASSERT_GT(v.list_height, 0);
  EXPECT_NE(screen[v.list_y].find("CODE"), std::string::npos) << ::testing::PrintToString(screen);
  tree_view_mouse(v, MouseEvent{MouseKind::Down, MouseButton::Left, 5, v.list_y});
  EXPECT_EQ(v.selected, rows - 1);
  EXPECT_EQ(tree_view_chosen_row(v).kind, TreeRowKind::Code);
}

TEST(TreeView, TheLiveTaskReloadsOnlyWhenItsFileChanges) {
  ::tovrin::testing::TempDir dir;
  const auto file = dir.path() / "live.jsonl";
  auto write = [&](const std::vector<const char*>& lines) {
    std::ofstream out(file, std::ios::trunc);
    for (const char* l : lines) out << l << "\n";
  };
  write({kTwoTurns[0], kTwoTurns[1]});
  TreeView v = tree_view_new(tv_project({kTwoTurns}), file);
  ASSERT_EQ(v.project.tasks.size(), 2u);  // a new live task goes first
  EXPECT_EQ(v.project.tasks[0].path, file);
  EXPECT_FALSE(tree_view_reload_if_changed(v));
  write({kTwoTurns[0], kTwoTurns[1], kTwoTurns[2]});
  EXPECT_TRUE(tree_view_reload_if_changed(v));
  EXPECT_EQ(v.project.tasks[0].steps.size(), 1u);
  EXPECT_EQ(tree_view_chosen_row(v), (TreeRow{TreeRowKind::Step, 0, 0}));  // following the newest step
}

// Not following, a reload keeps the chosen row and leaves the right pane's
// scroll and its chosen part as the person left them.
TEST(TreeView, AReloadWithoutFollowingKeepsThePanesScrollAndPart) {
  ::tovrin::testing::TempDir dir;
  const auto file = dir.path() / "live.jsonl";
  auto write = [&](const std::vector<const char*>& lines) {
    std::ofstream out(file, std::ios::trunc);
    for (const char* l : lines) out << l << "\n";
  };
  write({kTwoTurns[0], kTwoTurns[1], kTwoTurns[2]});
  TreeView v = tree_view_new(tv_project({kTwoTurns}), file);
  ASSERT_EQ(tree_view_chosen_row(v), (TreeRow{TreeRowKind::Step, 0, 0}));
  (void)tree_view_key(v, tv_key(KeyCode::Up));  // a key: no longer following
  ASSERT_FALSE(v.follow);
  const TreeRow chosen = tree_view_chosen_row(v);
  v.detail_top = 7;
  v.part_selected = 2;
  write({kTwoTurns[0], kTwoTurns[1], kTwoTurns[2], kTwoTurns[3]});
  ASSERT_TRUE(tree_view_reload_if_changed(v));
  EXPECT_EQ(tree_view_chosen_row(v), chosen);
  EXPECT_EQ(v.detail_top, 7u);
  EXPECT_EQ(v.part_selected, 2u);
}

TEST(TreeView, AReloadedTaskTakesItsOwnPlaceOrComesFirst) {
  ::tovrin::testing::TempDir dir;
  const auto file = dir.path() / "live.jsonl";
  auto write = [&](const std::vector<const char*>& lines) {
    std::ofstream out(file, std::ios::trunc);
    for (const char* l : lines) out << l << "\n";
  };
  ProjectTree project = tv_project({kTwoTurns});
  // A file that can't be read leaves the project as it was.
  EXPECT_FALSE(tree_task_reload(project, dir.path() / "missing.jsonl", nullptr));
  ASSERT_EQ(project.tasks.size(), 1u);
  write({kTwoTurns[0], kTwoTurns[1]});
  ASSERT_TRUE(tree_task_reload(project, file, nullptr));
  ASSERT_EQ(project.tasks.size(), 2u);
  EXPECT_EQ(project.tasks[0].path, file);  // new to the project: first
  EXPECT_TRUE(project.tasks[0].steps.empty());
  write({kTwoTurns[0], kTwoTurns[1], kTwoTurns[2]});
  ASSERT_TRUE(tree_task_reload(project, file, nullptr));
  ASSERT_EQ(project.tasks.size(), 2u);  // known: in its own place
  EXPECT_EQ(project.tasks[0].path, file);
  EXPECT_EQ(project.tasks[0].steps.size(), 1u);
  EXPECT_EQ(project.tasks[1].path, "/s/t0.jsonl");
}

TEST(TreePanes, LabelledLinesAndTabs) {
  std::vector<PaneLine> out;
  labelled_lines(out, "SAID", "", ColourKind::Text, 40);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(spans_joined_text(out[0].spans), "SAID      ");
  out.clear();
  labelled_lines(out, "TWELVE CHARS", "one\n\ntwo", ColourKind::Text, 40);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(spans_joined_text(out[0].spans), "TWELVE CHARSone");
  EXPECT_EQ(spans_joined_text(out[1].spans), std::string(10, ' '));
  EXPECT_EQ(spans_joined_text(out[2].spans), std::string(10, ' ') + "two");
  // A label is counted in characters, not bytes: a skill's folder name may hold any letters.
  out.clear();
  labelled_lines(out, "caf\u00e9", "x", ColourKind::Text, 40);
  labelled_lines(out, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "y", ColourKind::Text, 40);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(spans_joined_text(out[0].spans), "caf\u00e9      x");
  EXPECT_EQ(spans_joined_text(out[1].spans), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9    y");
  EXPECT_EQ(expand_tabs("a\tb"), "a   b");
  EXPECT_EQ(expand_tabs("\t"), "    ");
  EXPECT_EQ(expand_tabs("ab\tc\n\td"), "ab  c\n    d");
  EXPECT_EQ(call_verb("Read"), "Read");
  EXPECT_EQ(call_verb("apply_patch"), "changed");
}

TEST(TreePanes, StepOutcomeWords) {
  TreeStep s;
  EXPECT_EQ(step_outcome_words(s, true).first, "at work");
  EXPECT_EQ(step_outcome_words(s, false).first, "cut off: no answer came back");
  s.replied = true;
  EXPECT_EQ(step_outcome_words(s, false).first, "thought, and wrote nothing");
  s.reply = "\n  all good \nmore";
  EXPECT_EQ(step_outcome_words(s, false).first, "said: all good");
  s.calls = {{"a", "read", "x.rs", "", CallStatus::NeverFinished, {}},
             {"b", "run", "make", "", CallStatus::Worked, {}}};
  EXPECT_EQ(step_outcome_words(s, false), (std::pair<std::string, ColourKind>{"read x.rs and 1 more", ColourKind::Text}));
  s.calls[1].status = CallStatus::DidntWork;
  EXPECT_EQ(step_outcome_words(s, false), (std::pair<std::string, ColourKind>{"read x.rs and 1 more: didn't work", ColourKind::Alert}));
  s.error = "timed out";
  EXPECT_EQ(step_outcome_words(s, false).first, "didn't come back: timed out");
}

TEST(TreePanes, TheStoryOfATask) {
  ProjectTree p = tv_project({kTwoTurns});
  const auto lines = task_story_lines(p.tasks[0], 80, "(^_^)", ColourKind::TextBold);
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(spans_joined_text(l.spans));
  EXPECT_EQ(texts[0], "(^_^) fix the parser");
  EXPECT_TRUE(texts[1].starts_with("done \u00b7 3 steps \u00b7 m \u00b7 ")) << texts[1];
  EXPECT_EQ(texts[2], "0 credits \u00b7 read 0 \u00b7 wrote 0");
  EXPECT_EQ(texts[4], "YOU       fix the parser");
  EXPECT_EQ(texts[5], "          now the tests");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "SAID      they pass"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "CHANGED   no files"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "CALLS     read 1"), texts.end());
  EXPECT_EQ(texts.back(), "TROUBLE   nothing went wrong");
}

// Two steps whose parts were written down draw how full the context was.
TEST(TreePanes, TheStoryChartsHowFullTheContextWas) {
  const auto story = [](std::vector<const char*> records, std::size_t width) {
    ProjectTree p = tv_project({records});
    std::vector<std::string> texts;
    for (const auto& l : task_story_lines(p.tasks[0], width, "(^_^)", ColourKind::TextBold))
      texts.push_back(spans_joined_text(l.spans));
    return texts;
  };
  const std::vector<const char*> two = {
      R"({"record":"task","model":"m","name":"t"})", R"({"record":"mark","text":"go"})",
      R"({"record":"step","step":1})", R"({"record":"context","step":1,"room":8000,"total":2000,"parts":[]})",
      R"({"record":"reply","step":1,"text":"a"})", R"({"record":"step","step":2})",
      R"({"record":"context","step":2,"room":8000,"total":4000,"parts":[]})", R"({"record":"reply","step":2,"text":"b"})"};
  const std::vector<std::string> texts = story(two, 80);
  const auto chart = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("CONTEXT   "); });
  ASSERT_NE(chart, texts.end()) << ::testing::PrintToString(texts);
  ASSERT_LT(std::distance(texts.begin(), chart) + 3, std::ptrdiff_t(texts.size()));
  EXPECT_EQ(text_display_width(*chart), 10u + 48u) << "80 columns give the widest chart";
  EXPECT_TRUE(chart[1].starts_with(std::string(10, ' ')));
  EXPECT_EQ(chart[3], std::string(10, ' ') + "how full its context was, step by step: 25% to 50%");
  EXPECT_EQ(text_display_width(story(two, 20)[std::distance(texts.begin(), chart)]), 10u + 16u) << "a narrow pane still draws 16";
  const std::vector<const char*> one(two.begin(), two.begin() + 5);
  for (const std::string& t : story(one, 80)) EXPECT_FALSE(t.starts_with("CONTEXT")) << t;
}

// The message pane and the aside pane, each in its two forms.
TEST(TreePanes, TheMessageAndAsidePanes) {
  ProjectTree p = tv_project({{R"({"record":"task","model":"m","name":"t"})", R"({"record":"mark","text":"  go  "})",
                               R"({"record":"step","step":1})", R"({"record":"reply","step":1,"text":"first words"})",
                               R"({"record":"step","step":2})", R"({"record":"reply","step":2,"text":" "})"}});
  const TaskTree& t = p.tasks[0];
  auto texts_of = [](const std::vector<PaneLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(spans_joined_text(l.spans));
    return texts;
  };
  std::vector<std::string> m = texts_of(message_pane_lines(t, 0, 80));
  ASSERT_GE(m.size(), 7u) << ::testing::PrintToString(m);
  EXPECT_TRUE(m[0].starts_with("You asked \u00b7 ")) << m[0];
  EXPECT_EQ(m[2], "go");
  EXPECT_EQ(m[4], "2 steps \u00b7 0 credits");
  EXPECT_EQ(m.back(), "SAID      first words") << "the last step that said something";
  TaskTree later = t;
  later.messages[0].joined = true;
  later.messages[0].earlier_attempt = true;
  later.messages[0].attempt = 2;
  later.steps.clear();
  m = texts_of(message_pane_lines(later, 0, 400));
  EXPECT_TRUE(m[0].starts_with("You added, while it worked \u00b7 ")) << m[0];
  EXPECT_EQ(m[4], "0 steps \u00b7 0 credits");
  EXPECT_EQ(m.back(), "You went back to before this message, so it and what followed are an earlier attempt, attempt 2: "
                      "kept here, and no longer what the model reads. r goes back to it, its files and conversation as it "
                      "left them.");

  TreeAside a;
  a.n = 2;
  a.step = 5;
  a.question = " why? ";
  a.micro_credits = 1500;
  std::vector<std::string> apart = texts_of(aside_pane_lines(a, 80));
  ASSERT_EQ(apart.size(), 7u) << ::testing::PrintToString(apart);
  EXPECT_EQ(apart[0], "aside 2, step 5 \u00b7 a question on the side");
  EXPECT_TRUE(apart[1].starts_with(credits_short_text(1500) + " credits \u00b7 ")) << apart[1];
  EXPECT_EQ(apart[2], "apart: the task's next steps don't read it");
  EXPECT_EQ(apart[4], "ASKED     why?");
  EXPECT_EQ(apart[6], "ANSWERED  nothing");
  a.kept = true;
  a.answer = "because";
  std::vector<std::string> kept = texts_of(aside_pane_lines(a, 80));
  EXPECT_EQ(kept[2], "kept: it went with your next message, so the task's next steps read it");
  EXPECT_EQ(kept[6], "ANSWERED  because");
}

TEST(TreePanes, AStepWhosePartsWereNotWrittenDown) {
  ProjectTree p = tv_project({kTwoTurns});
  const auto lines = step_pane_lines(p.tasks[0].steps[0], nullptr, 60, false, 0, false, false);
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(spans_joined_text(l.spans));
  EXPECT_EQ(texts[0], "step 1 \u00b7 0 credits");
  EXPECT_EQ(texts[3], "CALLS     read src/p.rs");
  EXPECT_EQ(texts[4], "          worked: 120 lines");
  EXPECT_TRUE(texts.back().starts_with("size.") || texts[texts.size() - 2].starts_with("What the model read")) << texts.back();
}

// Once the task switched models, each step's head names its model in short
// and where it ran.
TEST(TreePanes, TheHeadNamesTheModelInShortWhenTheTaskSwitched) {
  const struct {
    const char* model;
    std::optional<std::string> place;
    const char* head;
  } cases[] = {
      {"unsloth/Qwen3-30B-A3B-GGUF:Q4_K_M", "Dozovo", "step 2 \u00b7 Qwen3 30B on the public network \u00b7 0 credits"},
      {"openai/gpt-oss-120b", "your server lab", "step 2 \u00b7 gpt-oss 120B on your server \u00b7 lab"},
      {"qwen3:30b", std::nullopt, "step 2 \u00b7 qwen3:30b \u00b7 0 credits"},
      {"qwen3:30b", "grove home", "step 2 \u00b7 qwen3:30b in private group home \u00b7 0 credits"},
  };
  for (const auto& c : cases) {
    TreeStep s;
    s.n = 2;
    s.replied = true;
    s.model = c.model;
    s.place = c.place;
    EXPECT_EQ(spans_joined_text(step_pane_lines(s, nullptr, 80, false, 0, false, true)[0].spans), c.head) << c.model;
  }
}

// The reading line says what reading it cost when the step's place has a read price.
TEST(TreePanes, TheReadingLineCarriesTheReadPrice) {
  const struct {
    const char* cost;
    const char* line;
  } cases[] = {
      {R"({"micro_credits":90,"prices":[3,7]})", "WHAT IT READ  2.0k of its 8.0k context \u00b7 0.006 credits to read"},
      {R"({"micro_credits":90})", "WHAT IT READ  2.0k of its 8.0k context"},
  };
  for (const auto& c : cases) {
    const std::string reply = std::string(R"({"record":"reply","step":1,"text":"ok","cost":)") + c.cost + "}";
    ProjectTree p = tv_project({{R"({"record":"task","model":"m","name":"t"})", R"({"record":"mark","text":"go"})",
                                 R"({"record":"step","step":1})",
                                 R"({"record":"context","step":1,"room":8000,"total":2000,"parts":[]})",
                                 reply.c_str()}});
    ASSERT_EQ(p.tasks[0].steps.size(), 1u);
    std::vector<std::string> texts;
    for (const auto& l : step_pane_lines(p.tasks[0].steps[0], nullptr, 80, false, 0, false, false))
      texts.push_back(spans_joined_text(l.spans));
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << c.cost << ": " << ::testing::PrintToString(texts);
  }
}

// A step's parts are named and counted as the prompt view names them: the
// outline is listed as the map, the skills count with the project's parts, an
// unknown kind is tovrin code's.
TEST(TreePanes, PartsAreNamedAndGroupedAsThePromptViewDoesIt) {
  TreeStep s;
  s.n = 1;
  s.replied = true;
  TreeStepContext ctx;
  ctx.room = 100;
  ctx.total = 30;
  ctx.parts = {TreePart{"outline", "src", std::nullopt, std::nullopt, 10},
               TreePart{"skills", "tests", std::nullopt, std::nullopt, 10},
               TreePart{"newkind", "x", std::nullopt, std::nullopt, 10}};
  s.context = ctx;
  std::vector<std::string> texts;
  for (const auto& l : step_pane_lines(s, nullptr, 80, false, 0, false, false)) texts.push_back(spans_joined_text(l.spans));
  const auto has = [&](std::string_view part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("\u2588 map  ")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("\u2588 skills  "));
  EXPECT_TRUE(has("\u2592 tovrin code  "));
  // The outline and the skills are one group on the legend, the unknown kind another.
  EXPECT_TRUE(has("the project's 20")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("added by tovrin code 10"));
}

// A group's cells on the bar are its share of the whole, rounded to the
// nearest cell with a half going up: 15 of 22 tokens on 11 cells is 7.5 cells.
TEST(TreePanes, TheBarRoundsAHalfCellUp) {
  const std::string r = "\u2592", y = "\u2588", dot = "\u00b7";
  auto times = [](const std::string& glyph, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += glyph;
    return out;
  };
  const struct {
    std::uint64_t result, yours, whole;
    std::size_t width;
    std::string bar;
  } cases[] = {
      {15, 7, 22, 13, times(r, 8) + times(y, 3)},            // 7.5 and 3.5 cells: the second is cut to what is left
      {10, 1, 88, 24, times(r, 3) + times(y, 1) + times(dot, 18)},  // 2.5 up to 3; 0.25 to 0, then 1 for having tokens
      {3, 9, 24, 10, times(r, 1) + times(y, 4) + times(dot, 5)},   // 1.25 down; 3.75 up
  };
  for (const auto& c : cases) {
    TreeStep s;
    s.n = 1;
    s.replied = true;
    TreeStepContext ctx;
    ctx.room = c.whole;
    ctx.total = c.whole;
    ctx.parts = {TreePart{"result", "read a.rs", std::nullopt, std::nullopt, c.result},
                 TreePart{"yours", "fix it", std::nullopt, std::nullopt, c.yours}};
    s.context = ctx;
    std::vector<std::string> texts;
    for (const auto& l : step_pane_lines(s, nullptr, c.width, false, 0, false, false)) texts.push_back(spans_joined_text(l.spans));
    auto reading = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("WHAT IT READ"); });
    ASSERT_TRUE(reading != texts.end() && reading + 1 != texts.end()) << ::testing::PrintToString(texts);
    EXPECT_EQ(*(reading + 1), c.bar) << c.result << " and " << c.yours << " of " << c.whole;
  }
}

}  // namespace
}  // namespace tovrin::tui

namespace tovrin::tui {
namespace {

// A task whose second step read the instructions, the person's words, the
// tools and the first step's result: its parts are read back from the file.
TEST(TreeView, APartAndAWholeStepAreReadAsTheModelReadThem) {
  ::tovrin::testing::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  {
    std::ofstream out(file);
    for (const char* l : {
             R"({"record":"task","model":"m","name":"fix it"})",
             R"({"record":"mark","text":"fix it"})",
             R"({"record":"msg","yours":true,"message":{"role":"user","content":"fix it\tnow","tovrin_pieces":[{"kind":"yours","at":0,"bytes":10}]}})",
             R"({"record":"step","step":1})",
             R"({"record":"system","step":1,"text":"HOW","parts":[]})",
             R"({"record":"reply","step":1,"text":"","calls":[{"id":"a","name":"read","arguments":{"path":"p.rs"}}]})",
             R"({"record":"tool_result","step":1,"id":"a","ok":true,"summary":"read p.rs","content":"fn main() {}\u001b[31m"})",
             R"({"record":"step","step":2})",
             R"({"record":"context","step":2,"room":1000,"total":40,"parts":[{"kind":"instructions","label":"how tovrin code works","tokens":10},{"kind":"yours","label":"fix it","tokens":5},{"kind":"tools","label":"read","tokens":15},{"kind":"result","label":"read p.rs","tokens":10,"step":1}]})",
         })
      out << l << "\n";
  }
  auto tree = task_tree_of_file(file, nullptr);
  ASSERT_TRUE(tree);
  ProjectTree p;
  p.folder = "/work/proj";
  p.folder_name = "proj";
  p.tasks.push_back(std::move(*tree));
  TreeView v = tree_view_new(std::move(p), std::nullopt);
  ASSERT_EQ(tree_view_chosen_row(v), (TreeRow{TreeRowKind::Step, 0, 1}));

  tree_view_key(v, tv_char('w'));
  ASSERT_TRUE(v.reading);
  EXPECT_EQ(v.reading->title, "step 2, whole: 40 tokens, as the model read it");
  EXPECT_EQ(v.reading->text,
            "\u2500\u2500 instructions \u00b7 how tovrin code works \u00b7 10 tokens\nHOW\n\n"
            "\u2500\u2500 you \u00b7 fix it \u00b7 5 tokens\nfix it  now\n\n"
            "\u2500\u2500 tools \u00b7 read \u00b7 15 tokens\n(the tools are described the same way every step, so they aren't "
            "written down)\n\n"
            "\u2500\u2500 step 1's result \u00b7 read p.rs \u00b7 10 tokens\nfn main() {}[31m\n\n");

  // One part: its own reading, the escape taken out; the tools say why they have none.
  v.reading.reset();
  v.detail_focus = true;
  v.part_selected = 3;
  tree_view_key(v, tv_key(KeyCode::Enter));
  ASSERT_TRUE(v.reading);
  EXPECT_EQ(v.reading->title, "step 1's result: read p.rs");
  EXPECT_EQ(v.reading->text, "fn main() {}[31m");
  EXPECT_EQ(v.reading->step, 2u);
  v.reading.reset();
  // The reading's title names the kind in words of its own, not the pane's short ones.
  v.part_selected = 1;
  tree_view_key(v, tv_key(KeyCode::Enter));
  ASSERT_TRUE(v.reading);
  EXPECT_EQ(v.reading->title, "your message: fix it");
  v.reading.reset();
  v.part_selected = 2;
  tree_view_key(v, tv_key(KeyCode::Enter));
  EXPECT_FALSE(v.reading);
  EXPECT_EQ(v.notice, "the tools are described the same way every step, so they aren't written down");

  // With the record file gone, a part that was readable is not written down any more.
  std::filesystem::remove(file);
  v.notice.reset();
  v.part_selected = 1;
  tree_view_key(v, tv_key(KeyCode::Enter));
  EXPECT_FALSE(v.reading);
  EXPECT_EQ(v.notice, "that part wasn't written down");
}

// Two helpers of one step: the tree lines in front of each, their faces by
// how they ended, and the first one's pane with the computers that answered it.
TEST(TreeView, AStepsHelpersHangOffItWithTheirFaces) {
  ProjectTree p = tv_project({{
      R"({"record":"task","model":"m","name":"look around"})",
      R"({"record":"mark","text":"look around"})",
      R"({"record":"step","step":1})",
      R"({"record":"helper","helper":1,"step":1,"job":"look","at_ms":5})",
      R"({"record":"helper_step","helper":1,"step":1})",
      R"({"record":"helper_reply","helper":1,"step":1,"text":"found it","cost":{"species":"oak"}})",
      R"({"record":"helper_done","helper":1,"outcome":"done","report":"found it"})",
      R"({"record":"helper","helper":2,"step":1,"job":"check","at_ms":6})",
      R"({"record":"helper_done","helper":2,"outcome":"stopped","report":""})",
      R"({"record":"reply","step":1,"text":"","calls":[{"id":"a","name":"read","arguments":{"path":"a"}}]})",
      R"({"record":"step","step":2})",
      R"({"record":"reply","step":2,"text":"done"})",
  }});
  TreeView v = tree_view_new(std::move(p), std::nullopt);
  for (TreeRow r : {TreeRow{TreeRowKind::Task, 0}, TreeRow{TreeRowKind::Message, 0, 0}, TreeRow{TreeRowKind::Step, 0, 0},
                    TreeRow{TreeRowKind::Helper, 0, 0}})
    v.expanded.insert(r);
  v.selected = 0;
  const auto screen = tv_draw(v, 120, 30);
  auto row_with = [&](const std::string& text) {
    for (const auto& row : screen)
      if (row.find(text) != std::string::npos) return row;
    return std::string();
  };
  const std::string lead = "\u2503       \u2502  ";
  EXPECT_NE(row_with(lead + "\u251c\u2504 (^_^) helper 1: look"), "") << ::testing::PrintToString(screen);
  EXPECT_NE(row_with(lead + "\u250a    \u2514\u2500  1 said: found it"), "") << ::testing::PrintToString(screen);
  EXPECT_NE(row_with(lead + "\u2514\u2504 (-_-) helper 2: check"), "") << ::testing::PrintToString(screen);

  const auto lines = helper_pane_lines(v.project.tasks[0].helpers[0], 80, "(^_^)", ColourKind::TextBold);
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(spans_joined_text(l.spans));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "ANSWERED  another computer, 1 step"), texts.end())
      << ::testing::PrintToString(texts);
  // A helper stopped by the person has no failure's face; one without an end, in no live turn, is cut off.
  EXPECT_EQ(tree_helper_face(v, 0, 1).first, "(-_-)");
  EXPECT_EQ(tree_helper_face(v, 0, 0).first, "(^_^)");
}

// A helper's step reads its parts from the helper's own lines in its parent's file.
TEST(TreeView, AHelpersStepIsReadFromItsOwnRecords) {
  ::tovrin::testing::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  {
    std::ofstream out(file);
    for (const char* l : {
             R"({"record":"task","model":"m","name":"look around"})",
             R"({"record":"mark","text":"look around"})",
             R"({"record":"step","step":1})",
             R"({"record":"system","step":1,"text":"THE TASK'S","parts":[]})",
             R"({"record":"helper","helper":1,"step":1,"job":"look","at_ms":5})",
             R"({"record":"helper_step","helper":1,"step":1})",
             R"({"record":"helper_system","helper":1,"step":1,"text":"THE HELPER'S","parts":[]})",
             R"({"record":"helper_context","helper":1,"step":1,"room":100,"total":20,"parts":[{"kind":"instructions","label":"how a helper works","tokens":20}]})",
             R"({"record":"helper_reply","helper":1,"step":1,"text":"found it"})",
             R"({"record":"helper_done","helper":1,"outcome":"done","report":"found it"})",
             R"({"record":"reply","step":1,"text":"done"})",
         })
      out << l << "\n";
  }
  auto tree = task_tree_of_file(file, nullptr);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->helpers.size(), 1u);
  ASSERT_EQ(tree->helpers[0].steps.size(), 1u);
  ProjectTree p;
  p.tasks.push_back(std::move(*tree));
  TreeView v = tree_view_new(std::move(p), std::nullopt);
  for (TreeRow r : {TreeRow{TreeRowKind::Task, 0}, TreeRow{TreeRowKind::Message, 0, 0}, TreeRow{TreeRowKind::Step, 0, 0},
                    TreeRow{TreeRowKind::Helper, 0, 0}})
    v.expanded.insert(r);
  const std::vector<TreeRow> rows = tree_view_rows(v);
  const auto at = std::find(rows.begin(), rows.end(), TreeRow{TreeRowKind::HelperStep, 0, 0, 0});
  ASSERT_NE(at, rows.end());
  v.selected = static_cast<std::size_t>(at - rows.begin());
  tree_view_key(v, tv_char('w'));
  ASSERT_TRUE(v.reading);
  EXPECT_EQ(v.reading->title, "helper 1's step 1, whole: 20 tokens, as the model read it");
  EXPECT_EQ(v.reading->text, "\u2500\u2500 instructions \u00b7 how a helper works \u00b7 20 tokens\nTHE HELPER'S\n\n");
}

}  // namespace
}  // namespace tovrin::tui
