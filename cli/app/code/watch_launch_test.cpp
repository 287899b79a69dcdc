// The window's settings: each setting the session started with, its value
// taken from the session's own rows as the screen loops refresh them.
#include "cli/app/code/watch_launch.hpp"

#include <gtest/gtest.h>

#include "cli/session/session_pages.hpp"

namespace tovrin::app::code {
namespace {

namespace rz = tui::rozadu;

std::vector<rz::SettingOrigin> wl_origins() {
  return {rz::SettingOrigin{rz::OriginKind::CommandLine, "--mode plan", "mode", "plan mode", "Shift+Tab changes it"},
          rz::SettingOrigin{rz::OriginKind::Default, "", "summary.point", "80%", "tovrin config set summary.point"},
          rz::SettingOrigin{rz::OriginKind::Default, "", "thinking", "medium", "/think changes it"}};
}

std::vector<std::pair<std::string, std::string>> wl_starting() {
  std::vector<std::pair<std::string, std::string>> starting;
  for (const rz::SettingOrigin& o : wl_origins()) starting.emplace_back(o.key, o.value);
  return starting;
}

TEST(WatchSettings, TheWindowsRowsTakeTheSessionsValuesAndKeepWhereEachCameFrom) {
  const auto rows =
      watch_setting_rows(wl_origins(), wl_starting(), {{"thinking", "medium"}, {"mode", "go ahead"}, {"colours", "day"}});
  ASSERT_EQ(rows.size(), 3u);  // the window lists what the session started with, in its order
  EXPECT_EQ(rows[0].key, "mode");
  EXPECT_EQ(rows[0].value, "go ahead");
  EXPECT_EQ(rows[0].from, "changed here");  // switched in the session: the command line no longer decides it
  EXPECT_EQ(rows[0].change, "Shift+Tab changes it");
  EXPECT_EQ(rows[1].value, "80%");  // not one the session follows: as it started
  EXPECT_EQ(rows[1].from, "tovrin' default");
  EXPECT_EQ(rows[2].value, "medium");  // set back to where it started: its origin again
  EXPECT_EQ(rows[2].from, "tovrin' default");
  // Before the first refresh the window shows the values the session started with.
  const auto first = watch_setting_rows(wl_origins(), wl_starting(), {});
  EXPECT_EQ(first[0].value, "plan mode");
  EXPECT_EQ(first[0].from, "from the command line, --mode plan");
}

TEST(WatchSettings, EachChangeOfTheSessionsRowsReachesTheWindow) {
  const auto watch = tui::watch::watch_new_plain("/tmp", "proj");
  rz::PageFacts pages;
  pages.settings_origins = wl_origins();
  pages.starting_values = wl_starting();
  watch_follow_settings(*watch, pages);
  ASSERT_TRUE(pages.settings_changed);
  pages.settings_changed({{"thinking", "low"}});
  {
    std::lock_guard lock(watch->launch().mutex);
    ASSERT_EQ(watch->launch().record.settings.size(), 3u);
    EXPECT_EQ(watch->launch().record.settings[2].value, "low");
    EXPECT_EQ(watch->launch().record.settings[2].from, "changed here");
    EXPECT_EQ(watch->launch().record.settings[0].value, "plan mode");
  }
}

}  // namespace
}  // namespace tovrin::app::code
