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

TEST(WatchSettings, TheWindowsRowsTakeTheSessionsValuesAndKeepWhereEachCameFrom) {
  const auto rows = watch_setting_rows(wl_origins(), {{"thinking", "high"}, {"mode", "go ahead"}, {"colours", "day"}});
  ASSERT_EQ(rows.size(), 3u);  // the window lists what the session started with, in its order
  EXPECT_EQ(rows[0].key, "mode");
  EXPECT_EQ(rows[0].value, "go ahead");
  EXPECT_EQ(rows[0].from, "from the command line, --mode plan");
  EXPECT_EQ(rows[0].change, "Shift+Tab changes it");
  EXPECT_EQ(rows[1].value, "80%");  // not one the session follows: as it started
  EXPECT_EQ(rows[2].value, "high");
  // Before the first refresh the window shows the values the session started with.
  EXPECT_EQ(watch_setting_rows(wl_origins(), {})[0].value, "plan mode");
}

TEST(WatchSettings, EachChangeOfTheSessionsRowsReachesTheWindow) {
  const auto watch = tui::watch::watch_new_plain("/tmp", "proj");
  rz::PageFacts pages;
  pages.settings_origins = wl_origins();
  watch_follow_settings(*watch, pages);
  ASSERT_TRUE(pages.settings_changed);
  pages.settings_changed({{"thinking", "low"}});
  {
    std::lock_guard lock(watch->launch().mutex);
    ASSERT_EQ(watch->launch().record.settings.size(), 3u);
    EXPECT_EQ(watch->launch().record.settings[2].value, "low");
    EXPECT_EQ(watch->launch().record.settings[0].value, "plan mode");
  }
}

}  // namespace
}  // namespace tovrin::app::code
