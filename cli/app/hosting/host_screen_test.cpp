#include "cli/app/hosting/host_screen.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::app::hosting {
namespace {

using tui::Buffer;
using tui::ColourKind;

// 21:05 on 1 March 2026, UTC.
constexpr std::uint64_t kEvening = 1772399100000ULL;

class HostScreen : public ::testing::Test {
 protected:
  void SetUp() override { set_fixed_utc_offset_minutes(0); }
  void TearDown() override { set_fixed_utc_offset_minutes(std::nullopt); }

  static std::vector<std::string> rows(const Buffer& buf) { return tui::testing::buffer_rows(buf); }
  // The column (in cells) where `needle` starts on row y, or -1.
  static int column_of(const Buffer& buf, std::uint16_t y, std::string_view needle) {
    for (std::uint16_t x = 0; x < buf.area().width; ++x) {
      std::string rest;
      for (std::uint16_t i = x; i < buf.area().width && rest.size() < needle.size() + 8; ++i)
        rest += buf.at(i, y)->symbol;
      if (rest.starts_with(needle)) return x;
    }
    return -1;
  }
  // The first row holding `needle`, or -1.
  static int row_of(const Buffer& buf, std::string_view needle) {
    const auto all = rows(buf);
    for (std::size_t y = 0; y < all.size(); ++y)
      if (all[y].find(needle) != std::string::npos) return int(y);
    return -1;
  }

  static HostScreenView serving() {
    HostScreenView v;
    v.title = "kestrel";
    v.status = "serving qwen3 to other people";
    v.mood = 0;
    v.hosting = true;
    v.species = 1;
    v.jobs = 3;
    v.since = "20:00";
    v.moments.push_back({kEvening - 3'600'000, host_event::Started{}});
    v.sections.push_back({"LAST DAY", {{{"3 jobs finished on this computer", ColourKind::Text}}}});
    v.sections.push_back({"POWER", {{{"to count its cost", ColourKind::Muted}}}});
    return v;
  }
  tui::Theme theme;
};

TEST_F(HostScreen, OnANarrowWindowTheMomentsFollowTheSections) {
  Buffer buf({0, 0, 120, 40});
  draw_host_screen(buf, serving(), theme, 0);
  const auto r = rows(buf);
  EXPECT_TRUE(r[0].starts_with("  t◎vrin · host")) << r[0];
  EXPECT_EQ(r[39], "   p pause an hour · r resume · s stop hosting · esc leave: it keeps serving");
  // M = 3, the small mascot: the text column at 20, the title on row 3.
  EXPECT_EQ(column_of(buf, 3, "kestrel · an NVIDIA computer · working"), 20);
  EXPECT_EQ(column_of(buf, 4, "serving qwen3 to other people"), 20);
  EXPECT_EQ(column_of(buf, 6, "3 jobs since 20:00"), 20);
  // The sections from row 11, their lines at M + 13; the moments right under them.
  EXPECT_EQ(column_of(buf, 11, "LAST DAY"), 3);
  EXPECT_EQ(column_of(buf, 11, "3 jobs finished"), 16);
  EXPECT_EQ(column_of(buf, 12, "POWER"), 3);
  EXPECT_EQ(column_of(buf, 13, "MOMENTS"), 3);
  EXPECT_EQ(column_of(buf, 13, "20:05"), 16);
  EXPECT_EQ(column_of(buf, 13, "began hosting"), 23);
  EXPECT_EQ(buf.at(3, 13)->fg, tui::theme_colour(theme, ColourKind::MutedBold).fg);
}

TEST_F(HostScreen, OnAWideWindowTheMomentsStandInTheirOwnPanel) {
  Buffer buf({0, 0, 200, 40});
  draw_host_screen(buf, serving(), theme, 0);
  EXPECT_EQ(column_of(buf, 3, "MOMENTS"), 106);
  EXPECT_EQ(column_of(buf, 5, "20:05"), 115);
  EXPECT_EQ(column_of(buf, 5, "began hosting"), 122);
  // Wide and tall: the large mascot, the title on row 5, the sections from row 18.
  EXPECT_EQ(column_of(buf, 5, "kestrel"), 6 + 26 + 4);
  EXPECT_EQ(column_of(buf, 18, "LAST DAY"), 6);
}

TEST_F(HostScreen, TheMoodsWordIsNotSaidTwice) {
  struct Case {
    std::uint8_t mood;
    std::string status;
    std::string shown;
  };
  const Case cases[] = {
      {2, "paused: on battery", "on battery"},
      {0, "paused: on battery", "paused: on battery"},
      {3, "asleep: you're using it; the model is released", "you're using it; the model is released"},
      {2, "paused", "paused"},
  };
  for (const auto& c : cases) {
    HostScreenView v = serving();
    v.mood = c.mood;
    v.status = c.status;
    Buffer buf({0, 0, 120, 40});
    draw_host_screen(buf, v, theme, 0);
    EXPECT_EQ(column_of(buf, 4, c.shown), 20) << c.status;
    EXPECT_TRUE(rows(buf)[4].ends_with(c.shown)) << c.status;
  }
}

TEST_F(HostScreen, TheNotesSayTheHoursTheLoginThePauseAndTheJobs) {
  HostScreenView v;
  EXPECT_TRUE(host_notes(v).empty());
  v.serves_from = "23:00 to 08:00";
  v.at_login = true;
  v.pause = HostScreenPause::until_time;
  v.until_ms = kEvening;
  EXPECT_EQ(host_notes(v), (std::vector<std::string>{"serves from 23:00 to 08:00", "starts at every login",
                                                       "paused by you until 21:05"}));
  v.pause = HostScreenPause::until_resumed;
  EXPECT_EQ(host_notes(v).back(), "paused by you until you resume");

  struct Jobs {
    std::uint64_t jobs;
    std::string note;
  };
  for (const auto& c : {Jobs{1, "1 job since 20:00"}, Jobs{1500, "1,500 jobs since 20:00"}}) {
    HostScreenView s = serving();
    s.jobs = c.jobs;
    Buffer buf({0, 0, 120, 40});
    draw_host_screen(buf, s, theme, 0);
    EXPECT_EQ(column_of(buf, 6, c.note), 20) << c.note;
  }
  // No notes at all: nothing between the status and the sections.
  HostScreenView quiet = serving();
  quiet.since.reset();
  Buffer buf({0, 0, 120, 40});
  draw_host_screen(buf, quiet, theme, 0);
  EXPECT_LE(rows(buf)[6].size(), 20u) << rows(buf)[6];  // the mascot alone
}

TEST_F(HostScreen, TheNewestMomentsThatFitAreShownOldestFirst) {
  HostScreenView v = serving();
  v.sections.clear();
  v.moments.clear();
  const std::string long_why(150, 'w');
  // On 120 × 16: MOMENTS on row 11, room for 3 rows (11, 12, 13).
  v.moments.push_back({kEvening - 40 * 60'000, host_event::Serving{}});
  v.moments.push_back({kEvening - 30 * 60'000, host_event::Stopped{std::nullopt}});
  v.moments.push_back({kEvening - 20 * 60'000, host_event::Paused{long_why, std::nullopt}});  // two rows
  v.moments.push_back({kEvening - 10 * 60'000, host_event::Started{}});
  v.moments.push_back({kEvening, host_event::Serving{}});
  Buffer buf({0, 0, 120, 16});
  draw_host_screen(buf, v, theme, 0);
  const auto r = rows(buf);
  // Newest first: 21:05 (1 row), 20:55 (1 row), then the two-row pause doesn't
  // fit the one row left, which ends the choice though 20:35 would fit.
  EXPECT_EQ(column_of(buf, 11, "20:55"), 16);
  EXPECT_EQ(column_of(buf, 12, "21:05"), 16);
  EXPECT_EQ(row_of(buf, "20:35"), -1);
  EXPECT_EQ(row_of(buf, "20:45"), -1);

  v.moments.clear();
  Buffer empty({0, 0, 120, 40});
  draw_host_screen(empty, v, theme, 0);
  EXPECT_EQ(column_of(empty, 11, "nothing yet in the last day"), 16);
}

TEST_F(HostScreen, TheFootLineTellsHowToStartOrShowsTheNotice) {
  HostScreenView v = serving();
  v.hosting = false;
  Buffer buf({0, 0, 120, 40});
  draw_host_screen(buf, v, theme, 0);
  EXPECT_EQ(rows(buf)[39], "   esc leave · tovrin host --gguf <model file> starts hosting");
  struct Case {
    std::string notice;
    ColourKind kind;
  };
  for (const auto& c : {Case{"couldn't pause: no hosting", ColourKind::Alert}, Case{"couldn't", ColourKind::Alert},
                        Case{"couldn", ColourKind::Muted}, Case{"paused for an hour", ColourKind::Muted}}) {
    v.notice = c.notice;
    Buffer b({0, 0, 120, 40});
    draw_host_screen(b, v, theme, 0);
    EXPECT_EQ(rows(b)[39], "   " + c.notice);
    EXPECT_EQ(b.at(3, 39)->fg, tui::theme_colour(theme, c.kind).fg) << c.notice;
  }
}

TEST_F(HostScreen, TinyWindowsDrawWithoutFaults) {
  for (std::uint16_t w : {0, 1, 5, 20, 139, 140, 149, 150}) {
    for (std::uint16_t h : {0, 1, 2, 3, 12, 35, 36}) {
      Buffer buf({0, 0, w, h});
      draw_host_screen(buf, serving(), theme, 7);
    }
  }
}

TEST_F(HostScreen, KeysPauseResumeAndStopOnlyWhileHosting) {
  HostScreenView v = serving();
  bool armed = false;
  EXPECT_EQ(host_screen_key(v, armed, HostScreenKey::pause).act, HostScreenAct::pause_hour);
  EXPECT_EQ(v.notice, "paused for an hour, with the model kept loaded; r resumes");
  EXPECT_EQ(host_screen_key(v, armed, HostScreenKey::resume).act, HostScreenAct::resume);
  EXPECT_EQ(v.notice, "your pause is lifted: it serves again while you're away");
  // s arms, another key disarms without stopping, s arms again, s stops.
  EXPECT_EQ(host_screen_key(v, armed, HostScreenKey::stop).act, HostScreenAct::none);
  EXPECT_TRUE(armed);
  EXPECT_EQ(v.notice, "s again stops hosting and frees the model; any other key keeps it");
  EXPECT_EQ(host_screen_key(v, armed, HostScreenKey::other).act, HostScreenAct::none);
  EXPECT_FALSE(armed);
  EXPECT_FALSE(v.notice);
  host_screen_key(v, armed, HostScreenKey::stop);
  EXPECT_EQ(host_screen_key(v, armed, HostScreenKey::stop).act, HostScreenAct::stop);
  EXPECT_EQ(v.notice, "stopping: it tells tovrin' server, then frees the model");
  EXPECT_FALSE(armed);
  // Leaving clears the notice.
  auto left = host_screen_key(v, armed, HostScreenKey::leave);
  EXPECT_TRUE(left.leave);
  EXPECT_FALSE(v.notice);

  v.hosting = false;
  for (auto key : {HostScreenKey::pause, HostScreenKey::resume, HostScreenKey::stop}) {
    EXPECT_EQ(host_screen_key(v, armed, key).act, HostScreenAct::none);
    EXPECT_EQ(v.notice, "this computer isn't hosting: tovrin host --gguf <model file> starts it");
    EXPECT_FALSE(armed);
  }
}

TEST_F(HostScreen, KeysAreToldApart) {
  using tui::KeyCode;
  struct Case {
    tui::KeyEvent key;
    HostScreenKey as;
  };
  const Case cases[] = {
      {{KeyCode::Char, U'p'}, HostScreenKey::pause},
      {{KeyCode::Char, U'r'}, HostScreenKey::resume},
      {{KeyCode::Char, U's'}, HostScreenKey::stop},
      {{KeyCode::Char, U'q'}, HostScreenKey::leave},
      {{KeyCode::Char, U'q', 0, tui::kModCtrl}, HostScreenKey::leave},
      {{KeyCode::Esc}, HostScreenKey::leave},
      {{KeyCode::Char, U'x'}, HostScreenKey::other},
      {{KeyCode::Char, U's', 0, tui::kModCtrl}, HostScreenKey::other},
      {{KeyCode::Char, U'p', 0, tui::kModAlt}, HostScreenKey::pause},
      {{KeyCode::Char, U'q', 0, tui::kModAlt}, HostScreenKey::leave},
      {{KeyCode::Char, U's', 0, tui::kModAlt | tui::kModShift}, HostScreenKey::stop},
      {{KeyCode::Enter}, HostScreenKey::other},
  };
  for (const auto& c : cases) EXPECT_EQ(host_screen_key_of(c.key), c.as) << char(c.key.ch);
}

TEST_F(HostScreen, ANewViewKeepsTheNoticeOnlyWhileItsNewsIsTheSame) {
  HostScreenView shown = serving();
  shown.notice = "paused for an hour, with the model kept loaded; r resumes";
  HostScreenView same = serving();
  same.moments.clear();  // moments alone are no news
  host_screen_take(shown, same);
  EXPECT_TRUE(shown.notice);
  HostScreenView more = serving();
  more.jobs = 4;
  host_screen_take(shown, more);
  EXPECT_FALSE(shown.notice);
  // Without since on either side the jobs don't count.
  shown.since.reset();
  shown.notice = "x";
  HostScreenView other = shown;
  other.notice.reset();
  other.jobs = 99;
  host_screen_take(shown, other);
  EXPECT_EQ(shown.notice, "x");
  other.mood = 2;
  host_screen_take(shown, other);
  EXPECT_FALSE(shown.notice);
}

TEST_F(HostScreen, AHostViewBecomesTheScreensView) {
  HostView view = host_view_not_hosting("kes\x1btrel", Species::pine);
  view.paused_by_you = PausedByYou{kEvening};
  view.hours = "23:00 to 08:00";
  view.service = true;
  view.moments.push_back({kEvening, host_event::Started{}});
  const HostScreenView s = host_screen_view_of(view);
  EXPECT_EQ(s.title, "kestrel");
  EXPECT_EQ(s.status, "not hosting; tovrin host lends it while you're away");
  EXPECT_EQ(s.mood, 3);
  EXPECT_EQ(s.species, 1);
  EXPECT_EQ(s.pause, HostScreenPause::until_time);
  EXPECT_EQ(s.until_ms, kEvening);
  EXPECT_EQ(s.serves_from, "23:00 to 08:00");
  EXPECT_TRUE(s.at_login);
  EXPECT_FALSE(s.hosting);
  EXPECT_EQ(s.moments.size(), 1u);
  ASSERT_EQ(s.sections.size(), 2u);
  EXPECT_EQ(s.sections[0].title, "LAST DAY");
}

}  // namespace
}  // namespace tovrin::app::hosting
