// The group hours view's words: the owner's lines, no friend yet, a friend's
// own hours, and a friend's name from the list kept off the terminal's controls.
#include "cli/app/groups/hours_command.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::app::groups {
namespace {

TEST(HoursCommand, TheViewsWordsForEachKindOfComputer) {
  const std::string share =
      "A friend uses them only while a computer shares: while you're away from it (5 minutes, plugged in), or "
      "always if it's set to always on.\n";
  GroupHoursView owner;
  owner.group = "home";
  owner.friends = {{"a\x1b]0;x\x07na", "no time at all", hours_left_words(0, 100, 0, 100)},
                   {"bo", "1 hour", hours_left_words(900, 14'400, 3580, 3600)}};
  EXPECT_EQ(group_hours_view_text(owner),
            "Friends' hours in private group home, on each of your computers:\n"
            "  a]0;xna: no time at all; none of this computer's time.\n"
            "  bo: 1 hour; 1 hour left today here.\n"
            "Change them with tovrin group hours home NAME --hour 30m --day 6h.\n" +
                share);
  GroupHoursView empty;
  empty.group = "home";
  EXPECT_EQ(group_hours_view_text(empty),
            "No friend has a computer in private group home yet: tovrin group invite home --friend NAME lets one in.\n" +
                share);
  GroupHoursView friend_view;
  friend_view.group = "home";
  friend_view.owner = false;
  friend_view.yours = "all of its time, up to 8 hours a day";
  EXPECT_EQ(group_hours_view_text(friend_view),
            "Your hours on each of its owner's computers in private group home: all of its time, up to 8 hours a "
            "day.\n" +
                share);
  EXPECT_EQ(hours_left_words(900, 14'400, 1800, 3600), "1 hour left today here, 30 minutes of it now");
}

// A group file whose roster doesn't decode is refused with the decoding's cause kept,
// so the person sees what is wrong with the stored list.
TEST(HoursCommand, ADamagedRosterSaysWhy) {
  testing::TempDir dir;
  dir.write("groves/bad.json", R"({"roster":"v2.AAAA","owner_node":"00"})");
  auto view = group_hours_view(dir.path(), "bad", 0);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "the stored roster is damaged: its bytes don't read as a roster");
}

}  // namespace
}  // namespace tovrin::app::groups
