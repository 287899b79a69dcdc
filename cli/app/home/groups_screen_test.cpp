// The private groups screen drawn into a buffer: the guide, the cards, the
// rows of a small window, and the computers' words.
#include "cli/app/home/groups_screen.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::app::home {
namespace {

using tui::Buffer;
using tui::Theme;

std::vector<std::string> gs_rows(const Buffer& buf) { return tui::testing::buffer_rows(buf); }

int gs_kind_at(const Buffer& buf, const Theme& theme, std::uint16_t x, std::uint16_t y) {
  const tui::Cell& cell = *buf.at(x, y);
  for (std::uint8_t k = 0; k < tui::kKindCount; ++k) {
    const tui::Style s = tui::theme_colour(theme, tui::colour_kind_of(k));
    if (s.fg.value_or(tui::Colour{}) == cell.fg && s.add == cell.modifiers) return k;
  }
  return -1;
}

bool gs_has(const std::vector<std::string>& rows, std::string_view text) {
  for (const auto& r : rows)
    if (r.find(text) != std::string::npos) return true;
  return false;
}

GroupComputer gs_computer(std::string name, ComputerReach reach, std::uint8_t species = 2) {
  GroupComputer c;
  c.name = std::move(name);
  c.reach = std::move(reach);
  c.species = species;
  return c;
}

class GroupsScreenDraw : public ::testing::Test {
 protected:
  void SetUp() override { set_fixed_utc_offset_minutes(0); }
  void TearDown() override { set_fixed_utc_offset_minutes(std::nullopt); }
  Theme theme;
};

TEST_F(GroupsScreenDraw, AComputerInNoGroupGetsTheGuideWithTheBoxOnlyWhenItFits) {
  Buffer wide({0, 0, 80, 24});
  draw_groups_screen(wide, GroupsScreenView{}, {}, theme, false);
  auto rows = gs_rows(wide);
  EXPECT_TRUE(rows[0].starts_with(" t◎vrin · private groups")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("private: tovrin sees nothing · free")) << rows[0];
  // Clipped at the window's edge.
  EXPECT_EQ(rows[3], "  This computer isn't in a private group: your own computers, serving each other");
  EXPECT_TRUE(rows[6].find("┌ ─ ─ ─ ─ ─ ┐") != std::string::npos) << rows[6];
  EXPECT_TRUE(rows[13].ends_with("yours, anywhere")) << rows[13];
  EXPECT_EQ(rows[15], "    1  tovrin group create home, on this computer");
  EXPECT_EQ(rows[18], "       the computer with the model then runs tovrin host --group home");
  EXPECT_EQ(rows[23], "  esc home");
  Buffer narrow({0, 0, 50, 24});
  draw_groups_screen(narrow, GroupsScreenView{}, {}, theme, false);
  EXPECT_FALSE(gs_has(gs_rows(narrow), "┌"));
  EXPECT_FALSE(gs_has(gs_rows(narrow), "yours, anywhere"));
}

TEST_F(GroupsScreenDraw, CardsShowEachComputerWithItsStateAndTheMoreLine) {
  GroupView g;
  g.name = "home";
  g.owned = true;
  GroupComputer desk = gs_computer("desk", {ComputerReach::Kind::serving, {"m"}});
  desk.this_computer = true;
  desk.is_owner = true;
  GroupComputer laptop = gs_computer("laptop", {ComputerReach::Kind::asking, {}});
  laptop.owner_name = "ana";
  laptop.last_reach = std::pair{ComputerReach{ComputerReach::Kind::serving, {"a", "b"}}, 1'767'303'600'000ull};  // 21:40
  GroupComputer den = gs_computer("den", {ComputerReach::Kind::offline, {}}, 255);
  g.computers = {desk, laptop, den, gs_computer("attic", {}), gs_computer("shed", {})};
  GroupsScreenView screen;
  screen.questions_group = "home";
  Buffer buf({0, 0, 100, 30});
  draw_groups_screen(buf, screen, {g}, theme, false);
  const auto rows = gs_rows(buf);
  EXPECT_EQ(rows[3], "  › ▕private group home▏ · you own it · your questions go here");
  // M = 3: three cards of 26 columns from column 5.
  EXPECT_TRUE(rows[12].starts_with("     desk · this computer")) << rows[12];
  EXPECT_NE(rows[12].find("laptop · ana's"), std::string::npos) << rows[12];
  EXPECT_NE(rows[13].find("the owner · serving m"), std::string::npos) << rows[13];
  EXPECT_NE(rows[13].find("serving a, b at 21:40 ·"), std::string::npos) << rows[13];
  EXPECT_NE(rows[14].find("asking again"), std::string::npos) << rows[14];
  EXPECT_NE(rows[13].find("offline: asleep, off, or"), std::string::npos) << rows[13];
  EXPECT_EQ(rows[15], "     and 2 more: a wider window shows them");
  // The unlearned kind shows its face alone; the line to an asked computer is dim.
  EXPECT_EQ(rows[9].substr(rows[9].find("(u_u)")), "(u_u)") << rows[9];
  EXPECT_EQ(gs_kind_at(buf, theme, 5 + 13, 11), 6);
  EXPECT_EQ(rows[29], "   ↑↓ choose · d questions go here · f the public network · i invite a computer · esc home");
}

TEST_F(GroupsScreenDraw, ASmallWindowListsTheComputersAsRows) {
  GroupView g;
  g.name = "lab";
  GroupComputer owner = gs_computer("tower", {ComputerReach::Kind::online, {}});
  owner.is_owner = true;
  GroupComputer me = gs_computer("laptop", {ComputerReach::Kind::serving, {"m"}});
  me.this_computer = true;
  me.owner_name = "ana";
  g.computers = {owner, me};
  g.joins = {{"old", "aaaa bbbb", "a link", 1'767'225'600'000ull}, {"laptop", "cccc dddd", "the code", 1'767'229'200'000ull}};
  g.pairing = std::pair{std::string("123 456"), 1'767'258'300'000ull};  // 09:05
  Buffer buf({0, 0, 59, 16});
  draw_groups_screen(buf, GroupsScreenView{}, {g}, theme, false);
  const auto rows = gs_rows(buf);
  EXPECT_EQ(rows[3], " › ▕private group lab▏ · tower's");
  EXPECT_EQ(rows[4], "     (-_-)  tower · the owner · online, serving nothing");
  EXPECT_EQ(rows[5], "     (o_o)  laptop · this computer, ana's · serving m");
  EXPECT_TRUE(rows[6].starts_with("            pairing code 123 456, open until 09:05: tovrin")) << rows[6];
  EXPECT_EQ(rows[7], "            joined 01:00 by the code: laptop · cccc dddd");
  EXPECT_EQ(rows[8], "            joined 00:00 by a link: old · aaaa bbbb");
  EXPECT_EQ(gs_kind_at(buf, theme, 5, 5), 10);
  EXPECT_EQ(gs_kind_at(buf, theme, 5, 4), 4);
}

TEST(GroupsScreenWords, FromTheGroupsView) {
  groups::GroveView view;
  groups::GroveViewGroup g;
  g.name = "home";
  groups::GroveViewMember me;
  me.label = "desk";
  me.this_computer = true;
  me.reach = {groups::Reach::Kind::online, {}};
  me.species = groups::Species::pine;
  groups::GroveViewMember seen;
  seen.label = "laptop";
  seen.reach = {groups::Reach::Kind::away, {}};
  seen.at_ms = 5;
  seen.species = groups::Species::birch;
  groups::GroveViewMember never;
  never.label = "den";
  g.members = {me, seen, never};
  view.groups.push_back(g);
  const auto asking = group_views_of(view, true);
  EXPECT_EQ(asking[0].computers[0].reach.kind, ComputerReach::Kind::online);
  EXPECT_EQ(asking[0].computers[0].species, 1);
  EXPECT_EQ(asking[0].computers[1].reach.kind, ComputerReach::Kind::asking);
  ASSERT_TRUE(asking[0].computers[1].last_reach);
  EXPECT_EQ(asking[0].computers[1].last_reach->first.kind, ComputerReach::Kind::offline);
  EXPECT_FALSE(asking[0].computers[2].last_reach);
  EXPECT_EQ(computer_detail_text(asking[0].computers[2]), "asking…");
  const auto after = group_views_of(view, false);
  EXPECT_EQ(computer_detail_text(after[0].computers[1]), "offline: asleep, off, or not hosting");
  EXPECT_EQ(computer_state_words({ComputerReach::Kind::not_listed, {}}), "online, its file isn't for friends");
  // The list layout describes a computer by its kind, once the kind is known.
  EXPECT_EQ(computer_row_text(after[0].computers[0]), "desk · this computer · online, serving nothing");
  EXPECT_EQ(computer_row_text(after[0].computers[1]), "laptop · a Mac · offline: asleep, off, or not hosting");
  EXPECT_EQ(computer_row_text(after[0].computers[2]), "den · asking…");
}

TEST_F(GroupsScreenDraw, TitleAndPairingBlockDrawnOnTheirOwn) {
  GroupView g;
  g.name = "lab";
  g.owned = true;
  g.group_note = "the list ran out";
  GroupsScreenView screen;
  screen.questions_group = "lab";
  screen.far_code = std::pair{std::string("lab"), std::string("abc-def")};
  Buffer buf({0, 0, 80, 10});
  draw_group_title(buf, screen, g, true, 2, theme);
  EXPECT_EQ(gs_rows(buf)[2], " › ▕private group lab▏ · you own it · your questions go here");
  // The block stops before its stop row and says where it stopped.
  EXPECT_EQ(draw_pairing_block(buf, screen, g, 5, 4, 5, theme), 5);
  EXPECT_EQ(draw_pairing_block(buf, screen, g, 5, 6, 10, theme), 8);
  const auto rows = gs_rows(buf);
  EXPECT_TRUE(rows[6].starts_with("     from another network (c copies it): ")) << rows[6];
  EXPECT_EQ(rows[7], "     (-_-)  the list ran out");
}

}  // namespace
}  // namespace tovrin::app::home
