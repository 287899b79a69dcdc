// The picture under the tree's list: when it is drawn, what each part of the
// project changes in it, and that the same state always draws the same dots.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "base/text.hpp"

#include "cli/tui/draw/test_dump.hpp"
#include "cli/tui/tree/tree_view.hpp"

namespace tovrin::tui {
namespace {

using json::Json;

// A task of `steps` answered steps under one message each of `messages`,
// ending with `outcome`; its id is its record file's name.
TaskTree tp_task(const std::string& id, std::size_t messages, std::size_t steps, const std::string& outcome = "done") {
  std::vector<Json> values{Json::parse(R"({"record":"task","model":"m","name":"a task"})")};
  std::size_t n = 1;
  for (std::size_t m = 0; m < messages; ++m) {
    values.push_back(Json::parse(R"({"record":"mark","text":"message"})"));
    for (std::size_t s = 0; s < steps; ++s, ++n) {
      values.push_back(Json::parse(R"({"record":"step","step":)" + std::to_string(n) + "}"));
      values.push_back(Json::parse(R"({"record":"reply","step":)" + std::to_string(n) + R"(,"text":"ok"})"));
    }
  }
  values.push_back(Json::parse(R"({"record":"task_done","outcome":")" + outcome + R"("})"));
  auto t = task_tree_build("/s/" + id + ".jsonl", values);
  EXPECT_TRUE(t);
  return t ? *t : TaskTree{};
}

TreeView tp_view(std::size_t tasks, std::string folder = "proj") {
  ProjectTree p;
  p.folder = "/work/" + folder;
  p.folder_name = folder;
  for (std::size_t i = tasks; i-- > 0;) p.tasks.push_back(tp_task("t" + std::to_string(i), 1 + i % 3, 2 + i % 4));
  return tree_view_new(std::move(p), std::nullopt);
}

std::size_t tp_dots(const DotCanvas& c) {
  std::size_t n = 0;
  for (std::uint8_t cell : c.dots) n += static_cast<std::size_t>(std::popcount(cell));
  return n;
}

std::size_t tp_cells_in(const DotCanvas& c, ColourKind kind) {
  std::size_t n = 0;
  for (const auto& [priority, k] : c.cell_colours) n += k == colour_kind_number(kind) ? 1 : 0;
  return n;
}

// Whether a row holds a character of the Braille block (U+2800 to U+28FF).
bool tp_braille(const std::string& row) {
  for (std::size_t i = 0; i + 1 < row.size(); ++i)
    if (row[i] == '\xe2' && (static_cast<unsigned char>(row[i + 1]) & 0xFC) == 0xA0) return true;
  return false;
}

void tp_choose(TreeView& v, TreeRowKind kind) {
  const auto rows = tree_view_rows(v);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == kind) {
      v.selected = i;
      return;
    }
  FAIL() << "no such row";
}

TEST(TreePicture, TheSeedHashStartsFromItsOwnValue) {
  EXPECT_EQ(tree_picture_hash(""), 1469598103934665603ull);
  EXPECT_EQ(tree_picture_hash("a"), 4953267810257967366ull);
  EXPECT_NE(tree_picture_hash("ab"), tree_picture_hash("ba"));
}

TEST(TreePicture, DrawnOnlyWithEightFreeRowsAndOnlyUnderTheRows) {
  for (const std::uint16_t free : {7, 8, 20}) {
    TreeView v = tp_view(1);
    const std::uint16_t drawn = 5, height = static_cast<std::uint16_t>(drawn + 1 + free);
    Buffer buf(Rect{0, 0, 60, static_cast<std::uint16_t>(height + 4)});
    tree_picture_draw(v, buf, Theme{}, 3, 2, 50, height, drawn);
    const auto rows = testing::buffer_rows(buf);
    std::size_t first = rows.size(), last = 0;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (tp_braille(rows[r])) {
        first = std::min(first, r);
        last = r;
      }
    if (free < 8) {
      EXPECT_EQ(first, rows.size()) << free;
      continue;
    }
    EXPECT_GE(first, 2u + drawn + 1) << free;  // none over the rows or the blank row under them
    EXPECT_LT(last, 2u + height) << free;       // none past the list
    for (const auto& row : rows) EXPECT_LE(row.size() == 0 ? 0 : text_display_width(row), 49u);
  }
}

TEST(TreePicture, TheCanvasFillsTheFreeRowsAcrossTheList) {
  TreeView v = tp_view(3);
  const DotCanvas c = tree_picture_canvas(v, 50, 8);
  EXPECT_EQ(c.width, 50u);
  EXPECT_EQ(c.height, 8u);
  // The ground lies at 0.84 of the height: row 26 of 32 dots, in cell row 6.
  bool ground = false;
  for (std::size_t x = 10; x < 40; ++x) ground |= (c.dots[6 * 50 + x] & (4 | 32)) != 0;
  EXPECT_TRUE(ground);
  EXPECT_GT(tp_cells_in(c, ColourKind::Rule), 0u);
}

TEST(TreePicture, AnEmptyProjectHasGroundRootTrunkAndCrownButNoBranches) {
  TreeView empty = tp_view(0);
  const DotCanvas c = tree_picture_canvas(empty, 50, 12);
  EXPECT_GT(tp_cells_in(c, ColourKind::Rule), 0u);   // ground
  EXPECT_GT(tp_cells_in(c, ColourKind::Dim), 0u);    // a root, even without languages
  EXPECT_GT(tp_cells_in(c, ColourKind::Muted), 0u);  // trunk and crown
  EXPECT_EQ(tp_cells_in(c, ColourKind::Bright) + tp_cells_in(c, ColourKind::TextBold) + tp_cells_in(c, ColourKind::Alert), 0u);
  // Its rows and sentence through the whole drawing: the sentence stands on the picture's first row.
  Buffer buf(Rect{0, 0, 120, 40});
  tree_view_draw(empty, buf, Theme{});
  const auto rows = testing::buffer_rows(buf);
  const std::size_t said = 2 + 3 + 1;  // under the three root rows and their blank row
  EXPECT_NE(rows[said].find("no tasks here yet: tovrin code starts the first"), std::string::npos) << rows[said];
  bool picture = false;
  for (std::size_t r = said; r < rows.size(); ++r) picture |= tp_braille(rows[r]);
  EXPECT_TRUE(picture);
  for (std::size_t r = 0; r < said; ++r) EXPECT_FALSE(tp_braille(rows[r])) << r;
}

TEST(TreePicture, TheSameStateDrawsTheSameDotsAndTheFolderNameMovesTheCrown) {
  TreeView a = tp_view(3), b = tp_view(3), renamed = tp_view(3, "other");
  EXPECT_EQ(tree_picture_canvas(a, 50, 12).dots, tree_picture_canvas(b, 50, 12).dots);
  EXPECT_EQ(tree_picture_canvas(a, 50, 12).cell_colours, tree_picture_canvas(b, 50, 12).cell_colours);
  EXPECT_NE(tree_picture_canvas(a, 50, 12).dots, tree_picture_canvas(renamed, 50, 12).dots);
  // A task's id decides its branch and leaves.
  TreeView other_id = tp_view(3);
  other_id.project.tasks[1].id = "another";
  EXPECT_NE(tree_picture_canvas(a, 50, 12).dots, tree_picture_canvas(other_id, 50, 12).dots);
}

TEST(TreePicture, WhatTheProjectWroteDownThickensTheCrown) {
  TreeView bare = tp_view(0), rich = tp_view(0);
  rich.project.rules.push_back(RulesFile{"AGENTS.md", 40, {}});
  rich.project.skills.push_back({"deploy", "how we deploy"});
  rich.project.memories_confirmed = 6;
  EXPECT_GT(tp_dots(tree_picture_canvas(rich, 60, 16)), tp_dots(tree_picture_canvas(bare, 60, 16)) + 40);
}

TEST(TreePicture, TheChosenTasksBranchStandsOut) {
  TreeView v = tp_view(3);
  tp_choose(v, TreeRowKind::Task);
  const DotCanvas chosen = tree_picture_canvas(v, 50, 16);
  EXPECT_GT(tp_cells_in(chosen, ColourKind::TextBold), 0u);
  for (const TreeRowKind plain : {TreeRowKind::Rules, TreeRowKind::Code}) {
    tp_choose(v, plain);
    EXPECT_EQ(tp_cells_in(tree_picture_canvas(v, 50, 16), ColourKind::TextBold), 0u);
  }
  // Leaves take the colour of how the task ended: done as the at-work colour.
  EXPECT_GT(tp_cells_in(chosen, ColourKind::Bright), 0u);
  TreeView failed = tp_view(0);
  failed.project.tasks.push_back(tp_task("bad", 1, 2, "error"));
  EXPECT_GT(tp_cells_in(tree_picture_canvas(failed, 50, 16), ColourKind::Alert), 0u);
}

TEST(TreePicture, OnlyTheFourteenNewestTasksHaveBranches) {
  TreeView many = tp_view(16), newest = tp_view(16);
  newest.project.tasks.resize(14);  // newest first
  tp_choose(many, TreeRowKind::Rules);
  tp_choose(newest, TreeRowKind::Rules);
  EXPECT_EQ(tree_picture_canvas(many, 50, 16).dots, tree_picture_canvas(newest, 50, 16).dots);
  newest.project.tasks.resize(13);
  EXPECT_NE(tree_picture_canvas(many, 50, 16).dots, tree_picture_canvas(newest, 50, 16).dots);
}

}  // namespace
}  // namespace tovrin::tui
