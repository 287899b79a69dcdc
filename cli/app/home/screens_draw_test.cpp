// The home, credits, public network and account screens drawn into a buffer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/home/credits_screen.hpp"
#include "cli/app/home/home_data.hpp"
#include "cli/app/home/home_screen.hpp"
#include "cli/app/home/public_screen.hpp"
#include "cli/app/status/public_numbers.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/world_map.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::app::home {
namespace {

using tui::Buffer;
using tui::ColourKind;
using tui::Theme;

constexpr std::int64_t kSdMidnight2026 = 1'767'225'600;  // 1 Jan 2026 00:00 UTC

// Each row's symbols, trailing blanks dropped.
std::vector<std::string> sd_rows(const Buffer& buf) { return tui::testing::buffer_rows(buf); }

// The text of row y from column x (in cells), trailing blanks dropped.
std::string sd_row_from(const Buffer& buf, std::uint16_t x, std::uint16_t y) {
  std::string row;
  for (; x < buf.area().width; ++x) row += buf.at(x, y)->symbol;
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

// The text of `count` cells of row y from column x, trailing blanks dropped.
std::string sd_cells(const Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t count) {
  std::string row;
  for (std::uint16_t i = 0; i < count && x + i < buf.area().width; ++i) row += buf.at(x + i, y)->symbol;
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

// The colour kind a cell's foreground and modifiers show, or -1.
int sd_kind_at(const Buffer& buf, const Theme& theme, std::uint16_t x, std::uint16_t y) {
  const tui::Cell& cell = *buf.at(x, y);
  for (std::uint8_t k = 0; k < tui::kKindCount; ++k) {
    const tui::Style s = tui::theme_colour(theme, tui::colour_kind_of(k));
    if (s.fg.value_or(tui::Colour{}) == cell.fg && s.add == cell.modifiers) return k;
  }
  return -1;
}

bool sd_is_braille(const std::string& symbol) { return symbol.size() == 3 && symbol.compare(0, 2, "\xe2\xa0") >= 0 && symbol.compare(0, 2, "\xe2\xa3") <= 0; }

std::string sd_rule(int width) {
  std::string r;
  for (int i = 0; i < width; ++i) r += "─";
  return r;
}

HomeSnapshot sd_set_up_home() {
  HomeSnapshot s;
  s.set_up = true;
  s.title = "studio";
  s.about = "not hosting; tovrin host starts it";
  s.species = 0;
  s.mood = 3;
  s.spendable = 12'345'678;
  s.now_s = kSdMidnight2026;
  s.model = "qwen3-8b";
  s.central_asked = true;
  return s;
}

central::ForestView sd_forest(std::uint64_t computers, std::uint64_t jobs) {
  central::ForestView f;
  f.awake = {computers, 0, 0};
  f.jobs_last_hour = jobs;
  return f;
}

TEST(HomeScreenDraw, An80By24WindowPlacesEveryPart) {
  Theme theme;
  Buffer buf({0, 0, 80, 24});
  HomeSnapshot s = sd_set_up_home();
  s.forest = sd_forest(3, 7);
  draw_home_screen(buf, s, "hello", std::nullopt, theme, 0);
  const auto rows = sd_rows(buf);
  EXPECT_TRUE(rows[0].starts_with(" t◎vrin")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("12.35 credits")) << rows[0];
  EXPECT_EQ(rows[1], sd_rule(80));
  EXPECT_EQ(sd_row_from(buf, 52, 4), "THE PUBLIC NETWORK TONIGHT");
  EXPECT_EQ(sd_kind_at(buf, theme, 52, 4), 5);
  // The map: 27 columns by 8 rows from (52, 5), every land cell its map cell
  // in the night's or the day's kind; nothing of it left of column 52.
  const auto cells = tui::world_map_cells(27, 8, kSdMidnight2026);
  int night = 0, day = 0;
  for (std::uint16_t r = 0; r < 8; ++r)
    for (std::uint16_t c = 0; c < 27; ++c) {
      const tui::MapCell& cell = cells[r][c];
      if (cell.empty()) continue;
      EXPECT_EQ(buf.at(52 + c, 5 + r)->symbol, cell.text()) << c << "," << r;
      EXPECT_EQ(sd_kind_at(buf, theme, 52 + c, 5 + r), cell.night ? 10 : 11);
      (cell.night ? night : day)++;
    }
  EXPECT_GT(night, 0);
  EXPECT_GT(day, 0);
  for (std::uint16_t y = 5; y <= 12; ++y) EXPECT_FALSE(sd_is_braille(buf.at(51, y)->symbol));
  // The numbers under the map, the text column beside the mascot.
  // 31 columns of text: the short computers text with the jobs.
  EXPECT_EQ(sd_row_from(buf, 52, 13), "3 online · 7 jobs an hour");
  EXPECT_EQ(sd_row_from(buf, 52, 14), "3 Macs, 0 NVIDIA, 0 others");
  EXPECT_EQ(sd_row_from(buf, 19, 5).substr(0, 6), "studio");
  EXPECT_EQ(sd_kind_at(buf, theme, 19, 5), 1);
  bool mascot = false;
  for (std::uint16_t y = 5; y < 12; ++y)
    for (std::uint16_t x = 3; x < 16; ++x) mascot = mascot || buf.at(x, y)->symbol != " ";
  EXPECT_TRUE(mascot);
  // The foot.
  EXPECT_EQ(rows[18], sd_rule(80));
  EXPECT_EQ(rows[19], "  Ask, chat or code.");
  EXPECT_EQ(rows[20], "  › hello▍");
  EXPECT_EQ(rows[21], "  may cost up to 5 credits");
  EXPECT_EQ(rows[22], sd_rule(80));
  EXPECT_EQ(rows[23], "  public network · qwen3-8b · up to 5 credits a question");
}

TEST(HomeScreenDraw, A200By50WindowIsWide) {
  Theme theme;
  Buffer buf({0, 0, 200, 50});
  HomeSnapshot s = sd_set_up_home();
  s.place = "office";
  draw_home_screen(buf, s, "", std::nullopt, theme, 0);
  const auto rows = sd_rows(buf);
  EXPECT_EQ(sd_row_from(buf, 82, 11), "THE PUBLIC NETWORK TONIGHT");
  const auto cells = tui::world_map_cells(87, 19, kSdMidnight2026);
  for (std::uint16_t r = 0; r < 19; ++r)
    for (std::uint16_t c = 0; c < 87; ++c)
      if (!cells[r][c].empty()) {
        EXPECT_EQ(buf.at(82 + c, 12 + r)->symbol, cells[r][c].text());
      }
  EXPECT_EQ(sd_row_from(buf, 82, 31), "its numbers aren't in yet");
  EXPECT_EQ(sd_row_from(buf, 36, 14).substr(0, 6), "studio");
  EXPECT_TRUE(sd_row_from(buf, 0, 0).find("▕private group office▏") != std::string::npos) << rows[0];
  // The foot line fitted to 149 columns, the hints from column 157.
  EXPECT_TRUE(sd_row_from(buf, 6, 49).starts_with("private group office · qwen3-8b · up to 5 credits a question   "));
  EXPECT_EQ(sd_row_from(buf, 157, 49), "/code /host /credits /public   ? help");
  EXPECT_EQ(buf.at(156, 49)->symbol, " ");
}

TEST(HomeScreenDraw, NarrowAndLowWindows) {
  Theme theme;
  HomeSnapshot s = sd_set_up_home();
  {
    // 75 columns: no panel, no map.
    Buffer buf({0, 0, 75, 24});
    draw_home_screen(buf, s, "", std::nullopt, theme, 0);
    for (const std::string& row : sd_rows(buf)) EXPECT_EQ(row.find("THE PUBLIC NETWORK"), std::string::npos);
  }
  {
    // 12 rows are laid out as 20: the foot's rules would be on rows 14 and 18, off the buffer.
    Buffer buf({0, 0, 80, 12});
    draw_home_screen(buf, s, "", std::nullopt, theme, 0);
    const auto rows = sd_rows(buf);
    EXPECT_EQ(sd_row_from(buf, 52, 2), "THE PUBLIC NETWORK TONIGHT");
    EXPECT_NE(rows[11], sd_rule(80));
  }
}

TEST(HomeScreenDraw, TheNumbersLineShrinksWithThePanel) {
  Theme theme;
  // 110 columns: the panel at column 66 with 40 columns of text; 90: at 52 with 31.
  struct Case {
    std::uint16_t width, panel;
    std::uint64_t computers, jobs;
    std::string line;
  } cases[] = {
      {110, 66, 1, 1, "1 computer online · 1 job an hour"},
      {110, 66, 12'345, 2, "12,345 computers online · 2 jobs an hour"},
      {90, 52, 1, 1, "1 online · 1 job an hour"},
      {90, 52, 12'345, 2, "12,345 online · 2 jobs an hour"},
      {90, 52, 12'345, 2'000'000'000, "12,345 computers online"},
  };
  for (const Case& c : cases) {
    Buffer buf({0, 0, c.width, 24});
    HomeSnapshot s = sd_set_up_home();
    s.forest = sd_forest(c.computers, c.jobs);
    draw_home_screen(buf, s, "", std::nullopt, theme, 0);
    EXPECT_EQ(sd_row_from(buf, c.panel, 4), "THE PUBLIC NETWORK TONIGHT");
    EXPECT_EQ(sd_row_from(buf, c.panel, 13), c.line) << c.width;
  }
}

// The hosting line's state reaches the mascot: its words in the caption, and
// the screen moves only while this computer works.
TEST(HomeScreenDraw, TheHostingStateIsTheMascotsMood) {
  struct Case {
    hosting::StateKind kind;
    std::string_view caption;
  };
  const Case cases[] = {{hosting::StateKind::working, "studio · another computer · working"},
                        {hosting::StateKind::done, "studio · another computer · done"},
                        {hosting::StateKind::resting, "studio · another computer · paused"},
                        {hosting::StateKind::dormant, "studio · another computer · asleep"},
                        {hosting::StateKind::stopped, "studio · another computer · stopped"}};
  for (const Case& c : cases) {
    status::StatusSnapshot status;
    status.now = static_cast<std::uint64_t>(kSdMidnight2026);
    status.machine = "studio";
    status.species = hosting::Species::oak;
    status.hosting.kind = c.kind;
    const HomeSnapshot s = home_snapshot_from_status(status, true);
    EXPECT_EQ(s.mood, static_cast<std::uint8_t>(c.kind)) << c.caption;
    Theme theme;
    Buffer buf({0, 0, 200, 50});
    draw_home_screen(buf, s, "", std::nullopt, theme, 0);
    EXPECT_EQ(sd_cells(buf, 36, 14, 40), c.caption);
  }
}

TEST(HomeScreenDraw, AComputerNotSetUp) {
  Theme theme;
  Buffer buf({0, 0, 80, 24});
  HomeSnapshot s;
  s.now_s = kSdMidnight2026;
  draw_home_screen(buf, s, "", std::nullopt, theme, 0);
  const auto rows = sd_rows(buf);
  EXPECT_EQ(sd_cells(buf, 19, 5, 31), "Welcome to tovrin.");
  EXPECT_EQ(sd_cells(buf, 19, 7, 31), "This computer isn't set up yet.");
  EXPECT_EQ(rows[19], "  Enter sets this computer up.");
  EXPECT_EQ(rows[23], "  public network · no model yet · up to 5 credits a question");
  // No balance: the header says the credits are unknown.
  EXPECT_TRUE(rows[0].ends_with("credits unknown")) << rows[0];
}

TEST(HomeScreenDraw, TonightAndPendingLines) {
  Theme theme;
  struct Case {
    std::uint64_t jobs;
    std::string since;
    std::string line;
  } cases[] = {
      {1, "21:04", "tonight  1 job since 21:04"},
      {3, "a long while ago, before dusk", "tonight  3 jobs"},
  };
  for (const Case& c : cases) {
    Buffer buf({0, 0, 80, 24});
    HomeSnapshot s = sd_set_up_home();
    s.about = "";  // the title's row only, so tonight is two rows below it
    s.tonight = Tonight{c.jobs, c.since};
    s.pending = 1'500'000;
    draw_home_screen(buf, s, "", std::nullopt, theme, 0);
    EXPECT_EQ(sd_cells(buf, 19, 7, 31), c.line);
    EXPECT_EQ(sd_kind_at(buf, theme, 19, 7), 5);
    EXPECT_EQ(sd_cells(buf, 19, 8, 31), "pending  1.5 credits");
    EXPECT_EQ(sd_kind_at(buf, theme, 28, 8), 7);
  }
  // No pending line without a balance or with nothing pending.
  for (const bool balance : {false, true}) {
    Buffer buf({0, 0, 80, 24});
    HomeSnapshot s = sd_set_up_home();
    s.about = "";
    if (!balance) s.spendable.reset();
    s.pending = balance ? 0 : 1'500'000;
    draw_home_screen(buf, s, "", std::nullopt, theme, 0);
    EXPECT_EQ(sd_cells(buf, 19, 7, 31), "");
  }
}

TEST(HomeScreenDraw, TheNoticeAndItsColour) {
  Theme theme;
  struct Case {
    std::string notice;
    int kind;
  } cases[] = {{"couldn't reach the clipboard", 9}, {"couldn't", 9}, {"couldn", 4}, {"a new conversation", 4},
               {"Couldn't reach", 4}};
  for (const Case& c : cases) {
    Buffer buf({0, 0, 80, 24});
    draw_home_screen(buf, sd_set_up_home(), "", c.notice, theme, 0);
    EXPECT_EQ(sd_row_from(buf, 2, 19), c.notice);
    EXPECT_EQ(sd_kind_at(buf, theme, 2, 19), c.kind) << c.notice;
  }
}

TEST(HomeScreenDraw, FittingAndTheNightLine) {
  EXPECT_EQ(fit_text({"a long line", "short"}, 11), "a long line");
  EXPECT_EQ(fit_text({"a long line", "short"}, 10), "short");
  EXPECT_EQ(fit_text({"a long line", "short"}, 3), "sho");
  EXPECT_EQ(fit_text({"◎◎◎◎"}, 4), "◎◎◎◎");  // characters, not bytes
  EXPECT_EQ(fit_text({}, 4), "");
  // Find moments with three, one and no night cities.
  bool three = false, one = false, none = false;
  for (std::int64_t t = kSdMidnight2026; t < kSdMidnight2026 + 86'400 * 200 && !(three && one && none); t += 1800) {
    const auto choices = night_in_choices(t);
    const auto cities = tui::night_cities(static_cast<std::uint64_t>(t));
    if (cities.size() >= 3 && !three) {
      three = true;
      ASSERT_EQ(choices.size(), 3u);
      EXPECT_EQ(choices[0], tui::night_city_words(static_cast<std::uint64_t>(t)));
      EXPECT_TRUE(choices[1].starts_with("night in ") && choices[1].find(" and ") != std::string::npos) << choices[1];
      EXPECT_EQ(choices[1].find(", "), std::string::npos);
      EXPECT_EQ(choices[2].find(" and "), std::string::npos);
      EXPECT_TRUE(choices[0].starts_with(choices[2])) << choices[0] << " / " << choices[2];
    } else if (cities.size() == 1 && !one) {
      one = true;
      EXPECT_EQ(choices, (std::vector<std::string>{"night in " + std::string(cities[0]), "night in " + std::string(cities[0])}));
    } else if (cities.empty() && !none) {
      none = true;
      EXPECT_EQ(choices, std::vector<std::string>{""});
    }
  }
  EXPECT_TRUE(three);
}

// --- the credits screen ---

central::EntryView sd_entry(std::uint64_t index, std::string kind, std::int64_t change, bool witnessed) {
  central::EntryView e;
  e.index = index;
  e.time_ms = static_cast<std::uint64_t>(kSdMidnight2026) * 1000 + index * 60'000;
  e.kind = std::move(kind);
  e.change = change;
  e.paid = true;
  if (witnessed) e.ring = 1;
  return e;
}

HomeSnapshot sd_credits_home(std::size_t entries) {
  HomeSnapshot s = sd_set_up_home();
  s.pending = 1'999'999;
  s.balances = credits::Balances{*s.spendable, 3'000, 0, 15'000, s.pending};
  s.history.emplace();
  for (std::size_t i = 0; i < entries; ++i) s.history->push_back(sd_entry(1000 - i, "grant", 1'000'000, i % 2 == 0));
  return s;
}

class CreditsScreenDraw : public ::testing::Test {
 protected:
  void SetUp() override { set_fixed_utc_offset_minutes(0); }
  void TearDown() override { set_fixed_utc_offset_minutes(std::nullopt); }
  Theme theme;
};

TEST_F(CreditsScreenDraw, TheAmountsAndTheFoot) {
  Buffer buf({0, 0, 90, 24});
  CreditsScreenState state;
  const HomeSnapshot s = sd_credits_home(0);
  credits_screen_take(state, s);
  draw_credits_screen(buf, s, state, theme);
  const auto rows = sd_rows(buf);
  EXPECT_TRUE(rows[0].starts_with(" t◎vrin · credits")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("night")) << rows[0];
  EXPECT_EQ(rows[3], "  SPENDABLE   12.35 credits");
  EXPECT_EQ(sd_kind_at(buf, theme, 14, 3), 8);
  // Amounts end at column M + 24 = 27, descriptions from column 29.
  // Labels at column 2, amounts ending at column 26, descriptions from column 28.
  const auto amount_row = [](std::string_view label, std::string_view amount, std::string_view about) {
    return fmt::format("  {:<8}{:>16}  {}", label, amount, about);
  };
  EXPECT_EQ(rows[5], amount_row("starting", "under 0.01", "the credits you started with, which expire"));
  EXPECT_EQ(rows[6], amount_row("earned", "0.00", "by hosting, spendable; they don't expire"));
  EXPECT_EQ(rows[7], amount_row("pending", "2.00", "earned by hosting, not spendable yet"));
  EXPECT_EQ(rows[8], amount_row("reserved", "0.02", "set aside for answers still running"));
  EXPECT_EQ(sd_kind_at(buf, theme, 25, 6), 7);
  EXPECT_EQ(sd_kind_at(buf, theme, 28, 6), 4);
  // The note ends at R = min(2 + 120, 90 − 2) = 88.
  EXPECT_EQ(rows[11], "  HISTORY" + std::string(39, ' ') + "newest first · ◎ signed by the witnesses");
  EXPECT_EQ(rows[12], "  Nothing yet.");
  EXPECT_EQ(rows[22], sd_rule(90));
  EXPECT_EQ(rows[23], "  ↑↓ choose · v check it on this computer · esc home · credits are never cash");
}

TEST_F(CreditsScreenDraw, UnreadCreditsAndHistory) {
  Buffer buf({0, 0, 80, 24});
  CreditsScreenState state;
  HomeSnapshot s = sd_credits_home(0);
  s.history.reset();
  credits_screen_take(state, s);
  draw_credits_screen(buf, s, state, theme);
  EXPECT_EQ(sd_rows(buf)[12], "  Your history couldn't be read: tovrin' server didn't answer.");

  s.spendable.reset();
  s.balances.reset();
  buf = Buffer({0, 0, 80, 24});
  draw_credits_screen(buf, s, state, theme);
  const auto rows = sd_rows(buf);
  EXPECT_EQ(rows[3], "  Your credits couldn't be read: tovrin' server didn't answer.");
  EXPECT_EQ(sd_kind_at(buf, theme, 2, 3), 9);
  EXPECT_EQ(rows[5], "  Esc home");
  for (std::size_t y = 6; y < rows.size(); ++y) EXPECT_EQ(rows[y], "") << y;
}

TEST_F(CreditsScreenDraw, TheHistoryKeepsTheSelectionInView) {
  CreditsScreenState state;
  const HomeSnapshot s = sd_credits_home(30);
  credits_screen_take(state, s);
  struct Case {
    std::size_t selected;
    std::uint16_t height;
    std::size_t first, selected_row;  // first entry shown, the row the selection is on
  } cases[] = {{0, 40, 0, 12}, {26, 40, 2, 36}, {24, 40, 0, 36}, {99, 40, 5, 36}, {3, 16, 3, 12}};
  for (const Case& c : cases) {
    Buffer buf({0, 0, 90, c.height});
    state.selected = c.selected;
    draw_credits_screen(buf, s, state, theme);
    const auto rows = sd_rows(buf);
    // Each entry was made a minute after 1 Jan 00:00 times its index: 1000 − i.
    const auto when = [](std::size_t i) {
      const std::uint64_t minutes = 1000 - i;
      return fmt::format("  1 Jan {:02}:{:02}", minutes / 60, minutes % 60);
    };
    EXPECT_TRUE(rows[12].starts_with(when(c.first))) << rows[12];
    // The band from column M − 1 on the selected row only.
    for (std::uint16_t y = 12; y < c.height - 3; ++y)
      EXPECT_EQ(buf.at(1, y)->bg == tui::band_style(theme).bg.value_or(tui::Colour{}), y == c.selected_row) << y;
    EXPECT_EQ(rows[c.height - 3], "");
  }
  // 15 rows or fewer: no history rows, though the list is known.
  Buffer low({0, 0, 90, 15});
  draw_credits_screen(low, s, state, theme);
  EXPECT_EQ(sd_rows(low)[12], "");
}

TEST_F(CreditsScreenDraw, MarksAndLongLines) {
  CreditsScreenState state;
  HomeSnapshot s = sd_credits_home(2);
  (*s.history)[0].kind = "a kind of entry with a very long name that cannot fit beside the mark at all, not even close";
  credits_screen_take(state, s);
  Buffer buf({0, 0, 80, 24});
  state.selected = 1;
  draw_credits_screen(buf, s, state, theme);
  const auto rows = sd_rows(buf);
  // R = min(2 + 120, 80 − 2) = 78: "◎" in column 77, the words end by column 74.
  EXPECT_EQ(buf.at(77, 12)->symbol, "◎");
  EXPECT_EQ(buf.at(76, 12)->symbol, " ");
  EXPECT_EQ(buf.at(75, 12)->symbol, " ");
  EXPECT_EQ(buf.at(74, 12)->symbol, "…");
  EXPECT_TRUE(rows[13].ends_with("not yet witnessed")) << rows[13];
  EXPECT_EQ(sd_row_from(buf, 61, 13), "not yet witnessed");
  // A wide window: the right edge stops at M + 120.
  Buffer wide({0, 0, 300, 24});
  draw_credits_screen(wide, s, state, theme);
  EXPECT_EQ(wide.at(8 + 120 - 1, 12)->symbol, "◎");
}

TEST_F(CreditsScreenDraw, Keys) {
  CreditsScreenState state;
  credits_screen_take(state, sd_credits_home(30));
  const auto key = [](tui::KeyCode code, char32_t ch = 0, std::uint8_t mods = 0) {
    tui::KeyEvent k;
    k.code = code;
    k.ch = ch;
    k.mods = mods;
    return k;
  };
  using A = CreditsKeyAction;
  struct Step {
    tui::KeyEvent key;
    A action;
    std::size_t selected;
  } steps[] = {
      {key(tui::KeyCode::Char, U'k'), A::stay, 0},         {key(tui::KeyCode::Char, U'j'), A::stay, 1},
      {key(tui::KeyCode::Down), A::stay, 2},               {key(tui::KeyCode::PageDown), A::stay, 12},
      {key(tui::KeyCode::PageDown, 0, tui::kModCtrl), A::stay, 22},
      {key(tui::KeyCode::PageDown), A::stay, 29},          {key(tui::KeyCode::Up), A::stay, 28},
      {key(tui::KeyCode::PageUp), A::stay, 18},            {key(tui::KeyCode::Char, U'v'), A::check, 18},
      {key(tui::KeyCode::Char, U'c', tui::kModCtrl), A::quit, 18},
  };
  for (const Step& step : steps) {
    const CreditsKeyResult result = credits_screen_key(state, step.key);
    EXPECT_EQ(result.action, step.action);
    EXPECT_EQ(state.selected, step.selected);
    if (result.action == A::check) {
      EXPECT_EQ(result.index, 1000u - 18u);
      EXPECT_EQ(state.message, (CreditsMessage{"checking it on this computer…", false}));
    }
  }
  // Ctrl counts only with the page keys: Ctrl+Down and Ctrl+Up are other keys, and leave.
  for (const tui::KeyEvent& k : {key(tui::KeyCode::Char, U'q'), key(tui::KeyCode::Esc), key(tui::KeyCode::Char, U'x'),
                                 key(tui::KeyCode::Down, 0, tui::kModCtrl), key(tui::KeyCode::Up, 0, tui::kModCtrl)}) {
    state.message = CreditsMessage{"x", true};
    EXPECT_EQ(credits_screen_key(state, k).action, A::leave);
    EXPECT_FALSE(state.message);
  }
  // "v" with an empty history leaves the screen.
  CreditsScreenState empty;
  credits_screen_take(empty, sd_credits_home(0));
  EXPECT_EQ(credits_screen_key(empty, key(tui::KeyCode::Char, U'v')).action, A::leave);
  // A smaller history keeps the selection on its last row.
  state.selected = 29;
  credits_screen_take(state, sd_credits_home(4));
  EXPECT_EQ(state.selected, 3u);
  credits_screen_scroll(state, -100);
  EXPECT_EQ(state.selected, 0u);
}

// --- the public network and account screens ---

TEST(PublicScreenDraw, NumbersNotInOn24Rows) {
  Theme theme;
  Buffer buf({0, 0, 80, 24});
  draw_public_screen(buf, std::nullopt, kSdMidnight2026, theme);
  const auto rows = sd_rows(buf);
  EXPECT_TRUE(rows[0].starts_with(" t◎vrin · the public network")) << rows[0];
  // 17 map rows from row 2, 76 columns from column 2.
  const auto cells = tui::world_map_cells(76, 17, kSdMidnight2026);
  for (std::uint16_t r = 0; r < 17; ++r)
    for (std::uint16_t c = 0; c < 76; ++c)
      if (!cells[r][c].empty()) {
        EXPECT_EQ(buf.at(2 + c, 2 + r)->symbol, cells[r][c].text());
      }
  EXPECT_EQ(rows[19], "  " + fit_text(night_in_choices(kSdMidnight2026), 76));
  EXPECT_EQ(rows[20], sd_rule(80));
  EXPECT_EQ(rows[21], "  The public network's numbers aren't in yet: tovrin' server didn't answer.");
  EXPECT_EQ(rows[22], sd_rule(80));
  EXPECT_EQ(rows[23], "  esc home · places with fewer than ten computers count as elsewhere");
}

TEST(PublicScreenDraw, RowsOfNumbers) {
  Theme theme;
  central::ForestView f = sd_forest(2, 1);
  f.regions = {{"de", 12}, {"us", 20}};
  f.models = {{"org/Qwen3-8B-GGUF", "small", 1, 0, 5}, {"big", "big", 2, 3, 9}};
  const auto numbers = status::public_network_numbers(f);
  ASSERT_EQ(numbers.size(), 6u);
  Buffer buf({0, 0, 80, 24});
  draw_public_screen(buf, f, kSdMidnight2026, theme);
  const auto rows = sd_rows(buf);
  // 24 − 12 = 12 map rows; the numbers from row 16.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(sd_row_from(buf, 2, static_cast<std::uint16_t>(16 + i)).substr(0, numbers[i].label.size()), numbers[i].label);
    EXPECT_EQ(sd_row_from(buf, 12, static_cast<std::uint16_t>(16 + i)), numbers[i].text.substr(0, 68));
  }
  EXPECT_EQ(sd_kind_at(buf, theme, 2, 16), 5);
  EXPECT_EQ(rows[22], sd_rule(80));
  EXPECT_EQ(rows[23], "  esc home · places with fewer than ten computers count as elsewhere");
  // Many rows: the map keeps 3 rows and the foot runs off the buffer.
  Buffer low({0, 0, 80, 10});
  draw_public_screen(low, f, kSdMidnight2026, theme);
  EXPECT_EQ(sd_rows(low)[6], sd_rule(80));
  // A window 2M wide has no map and no night line.
  Buffer thin({0, 0, 4, 24});
  draw_public_screen(thin, f, kSdMidnight2026, theme);
  EXPECT_EQ(sd_rows(thin)[14], "");
}

TEST(AccountScreenDraw, ItsRowsAndFoot) {
  Theme theme;
  Buffer buf({0, 0, 80, 24});
  HomeSnapshot s;
  s.account_rows = {{"ACCOUNT", "ac-1234"}, {"KEY", "in the keychain"}};
  draw_account_screen(buf, s, theme);
  const auto rows = sd_rows(buf);
  EXPECT_TRUE(rows[0].starts_with(" t◎vrin · account")) << rows[0];
  EXPECT_EQ(rows[3], "  ACCOUNT    ac-1234");
  EXPECT_EQ(rows[5], "  KEY        in the keychain");
  EXPECT_EQ(rows[23], "  esc home · tovrin account keychain · recovery · authorize · devices");
}

}  // namespace
}  // namespace tovrin::app::home
