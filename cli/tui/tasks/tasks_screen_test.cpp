// The background tasks screen as drawn into a buffer, and its keys.
#include "cli/tui/tasks/tasks_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

TaskRow ts_row(std::string id, std::uint8_t stage, std::string name) {
  TaskRow r;
  r.id = std::move(id);
  r.stage = stage;
  r.name = std::move(name);
  r.face = stage == 1 ? "(o_o)" : "(^_^)";
  r.line = "its line";
  r.budget = "5 credits";
  r.elapsed = "3 s";
  r.worktree = "/w/x";
  return r;
}

std::vector<std::string> ts_draw(const TasksScreenState& s, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  background_tasks_screen_draw(s, buf, Theme{});
  return testing::buffer_rows(buf);
}

KeyEvent ts_key(KeyCode code, char32_t ch = 0) { return KeyEvent{code, ch, 0, 0}; }

TEST(TasksScreen, SmallWindowsAndTheDetail) {
  TasksScreenState s;
  s.rows = {ts_row("1", 1, "first"), ts_row("2", 3, "second"), ts_row("3", 3, "third")};
  s.selected = "2";
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{39, 12}, {40, 11}}) {
    const auto rows = ts_draw(s, w, h);
    EXPECT_TRUE(rows[0].starts_with("the tasks need a larger window")) << rows[0];
    EXPECT_TRUE(rows[1].find_first_not_of(' ') == std::string::npos) << rows[1];
  }
  // Three tasks in a 40-row window: the list takes 12 rows, the dashed rule is on row 13.
  const auto rows = ts_draw(s, 100, 40);
  EXPECT_NE(rows[13].find("\u2504\u2504"), std::string::npos) << rows[13];
  EXPECT_NE(rows[14].find("in its worktree, /w/x"), std::string::npos) << rows[14];
  EXPECT_NE(rows[15].find("nothing written yet"), std::string::npos) << rows[15];
  bool chosen = false;
  for (const auto& r : rows) chosen = chosen || r.find("\u203a (^_^) second") != std::string::npos;
  EXPECT_TRUE(chosen);
  // The chosen task's two rows are one band: its words stand on the band's
  // background, the others' on the page's.
  Buffer drawn(Rect{0, 0, 100, 40});
  background_tasks_screen_draw(s, drawn, Theme{});
  const Colour band = selection_colour(Theme{});
  const std::uint16_t m = screen_margin(100);
  for (std::uint16_t y = 2; y < 12; ++y) {
    const bool title = rows[y].find("\u203a (^_^) second") != std::string::npos;
    const bool status = y > 2 && rows[y - 1].find("\u203a (^_^) second") != std::string::npos;
    const bool other = rows[y].find("first") != std::string::npos;
    if (title || status) {
      for (std::uint16_t x = m; x < 100 - m; ++x) EXPECT_EQ(drawn.at(x, y)->bg, band) << "row " << y << " column " << x;
    } else if (other) {
      EXPECT_NE(drawn.at(m + 2, y)->bg, band) << "row " << y;
    }
  }
  // A task run in the project folder (code --run) has no worktree to name.
  s.rows[1].worktree.clear();
  s.rows[1].project = "/home/p/project";
  const auto run_rows = ts_draw(s, 100, 40);
  EXPECT_NE(run_rows[14].find("in the project folder itself, /home/p/project"), std::string::npos) << run_rows[14];
  // The log's last lines fill rows 15 to 37, just above the rule on row 38.
  for (int i = 1; i <= 30; ++i) s.log_lines.push_back("log line " + std::to_string(i));
  const auto log_rows = ts_draw(s, 100, 40);
  EXPECT_NE(log_rows[15].find("log line 8"), std::string::npos) << log_rows[15];
  EXPECT_NE(log_rows[37].find("log line 30"), std::string::npos) << log_rows[37];
  EXPECT_NE(log_rows[38].find("\u2500\u2500"), std::string::npos) << log_rows[38];
}

TEST(TasksScreen, KeysMoveAndAct) {
  TasksScreenState s;
  s.rows = {ts_row("1", 1, "working one"), ts_row("2", 3, "done one")};
  // With nothing chosen, Enter, s and k act on no task.
  for (char32_t c : {U's', U'k'}) EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Char, c)).kind, TasksKey::stay);
  EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Enter)).kind, TasksKey::stay);
  EXPECT_FALSE(s.notice);
  // ↓ with nothing chosen chooses the second task; ↑ the first.
  EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Down)).kind, TasksKey::stay);
  EXPECT_EQ(s.selected, "2");
  (void)background_tasks_key(s, ts_key(KeyCode::Up));
  EXPECT_EQ(s.selected, "1");
  // k on a working task keeps the choice and says when it can be kept.
  EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Char, 'k')).kind, TasksKey::stay);
  EXPECT_EQ(s.notice, "\u201cworking one\u201d is working: keep its changes once it waits for you or ends");
  EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Enter)).kind, TasksKey::stay);
  const TasksKeyResult stop = background_tasks_key(s, ts_key(KeyCode::Char, 's'));
  EXPECT_EQ(stop.kind, TasksKey::stop);
  EXPECT_EQ(stop.id, "1");
  (void)background_tasks_key(s, ts_key(KeyCode::End));
  EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Char, 'k')).kind, TasksKey::keep);
  EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Enter)).kind, TasksKey::open);
  (void)background_tasks_key(s, ts_key(KeyCode::Char, 's'));
  EXPECT_EQ(s.notice, "\u201cdone one\u201d isn't working, so there's nothing to stop");
  EXPECT_EQ(background_tasks_key(s, ts_key(KeyCode::Char, 'q')).kind, TasksKey::leave);
}

}  // namespace
}  // namespace tovrin::tui
