// The home, credits, public network and account views plugged into the home
// loop, driven without a terminal: keys, the ledger check's round trip,
// snapshots arriving, and what each screen then draws.
#include <gtest/gtest.h>

#include "cli/app/home/home_loop.hpp"
#include "cli/app/home/home_views.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::app::home {
namespace {

using tui::KeyCode;
using tui::KeyEvent;

central::EntryView sl_entry(std::uint64_t index) {
  central::EntryView e;
  e.index = index;
  e.time_ms = 1'767'225'600'000;
  e.kind = "grant";
  e.change = 1'000'000;
  e.paid = true;
  return e;
}

HomeSnapshot sl_snapshot(std::size_t entries) {
  HomeSnapshot s;
  s.set_up = true;
  s.central_asked = true;
  s.title = "studio";
  s.balances = credits::Balances{12'345'678, 12'345'678, 0, 0, 0};
  s.spendable = 12'345'678;
  s.history.emplace();
  for (std::size_t i = 0; i < entries; ++i) s.history->push_back(sl_entry(40 - i));
  s.account_rows = {{"ACCOUNT", "ac-1"}};
  return s;
}

struct ScreensHarness {
  std::vector<std::uint64_t> checks;
  std::unique_ptr<HomeLoop> loop;

  explicit ScreensHarness(HomeScreen screen, HomeSnapshot snapshot = sl_snapshot(3)) {
    HomeLaunch launch;
    launch.start.screen = screen;
    launch.snapshot = std::move(snapshot);
    launch.views = home_screen_views([this](std::uint64_t index) { checks.push_back(index); });
    loop = std::make_unique<HomeLoop>(std::move(launch), false);
  }
  void key(char32_t c, std::uint8_t mods = 0) { loop->handle(KeyEvent{KeyCode::Char, c, 0, mods}); }
  void press(KeyCode code) { loop->handle(KeyEvent{code}); }
  void run(std::string_view line) {
    for (char c : line) key(static_cast<char32_t>(c));
    press(KeyCode::Enter);
  }
  // The screen drawn at 80 × 24, one text a row, trailing blanks dropped.
  std::vector<std::string> rows() {
    tui::Buffer buf({0, 0, 80, 24});
    loop->draw(buf, tui::Theme{});
    return tui::testing::buffer_rows(buf);
  }
};

TEST(HomeScreensInTheLoop, CreditsFromHomeAndTheCheckOfAnEntry) {
  ScreensHarness h(HomeScreen::Home);
  EXPECT_EQ(h.rows()[19], "  Ask, chat or code.");
  h.run("/credits");
  ASSERT_EQ(h.loop->st.screen, HomeScreen::Credits);
  EXPECT_EQ(h.rows()[3], "  SPENDABLE   12.35 credits");
  h.key(U'j');
  h.key(U'v');
  EXPECT_EQ(h.checks, std::vector<std::uint64_t>{39});
  EXPECT_EQ(h.rows()[21], "  checking it on this computer…");
  // The check's line comes back through the inbox.
  h.loop->launch.inbox->post([](HomeApp& app) { credits_check_done(app, CreditsMessage{"entry 39 checks out", false}); });
  h.loop->drain();
  EXPECT_EQ(h.rows()[21], "  entry 39 checks out");
  // A new snapshot with a shorter history keeps the selection inside it.
  h.loop->launch.inbox->post_snapshot(sl_snapshot(1));
  h.loop->drain();
  h.key(U'v');
  EXPECT_EQ(h.checks, (std::vector<std::uint64_t>{39, 40}));
  // Esc clears the message and goes back home.
  h.press(KeyCode::Esc);
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Home);
  h.run("/credits");
  EXPECT_EQ(h.rows()[21], "");
}

// The balance a chat answer reports is the one every screen shows, the
// credits screen's SPENDABLE row included, before the next snapshot comes.
TEST(HomeScreensInTheLoop, ACreditsBalanceFromTheChatReachesTheCreditsScreen) {
  ScreensHarness h(HomeScreen::Home);
  h.loop->launch.inbox->post_chat(ChatBalanceEvent{5'000'000});
  h.loop->drain();
  EXPECT_EQ(h.loop->st.snapshot.spendable, 5'000'000u);
  h.run("/credits");
  ASSERT_EQ(h.loop->st.screen, HomeScreen::Credits);
  EXPECT_EQ(h.rows()[3], "  SPENDABLE   5 credits");
}

TEST(HomeScreensInTheLoop, AnEmptyHistoryLetsVLeave) {
  ScreensHarness h(HomeScreen::Credits, sl_snapshot(0));
  EXPECT_EQ(h.rows()[12], "  Nothing yet.");
  h.key(U'v');
  EXPECT_TRUE(h.checks.empty());
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Home);
}

TEST(HomeScreensInTheLoop, PublicAndAccountLeaveOnAnyKeyAndQuitOnCtrlC) {
  for (const HomeScreen screen : {HomeScreen::Public, HomeScreen::Account, HomeScreen::Credits}) {
    ScreensHarness h(screen);
    h.key(U'x');
    EXPECT_EQ(h.loop->st.screen, HomeScreen::Home);
    EXPECT_FALSE(h.loop->st.ending);
    ScreensHarness q(screen);
    q.key(U'c', tui::kModCtrl);
    ASSERT_TRUE(q.loop->st.ending);
    EXPECT_EQ(q.loop->st.ending->kind, HomeOutcome::Kind::Quit);
  }
  ScreensHarness account(HomeScreen::Account);
  const auto rows = account.rows();
  EXPECT_EQ(rows[3], "  ACCOUNT    ac-1");
  EXPECT_EQ(rows[23], "  esc home · tovrin account keychain · recovery · authorize · devices");
}

TEST(HomeScreensInTheLoop, BeforeTheServerIsAskedNothingSaysItDidntAnswer) {
  HomeSnapshot local;
  local.set_up = true;
  for (const HomeScreen screen : {HomeScreen::Credits, HomeScreen::Public}) {
    ScreensHarness h(screen, local);
    for (const std::string& row : h.rows()) EXPECT_EQ(row.find("didn't answer"), std::string::npos) << row;
    HomeSnapshot asked = local;
    asked.central_asked = true;
    h.loop->launch.inbox->post_snapshot(asked);
    h.loop->drain();
    const auto rows = h.rows();
    EXPECT_EQ(rows[screen == HomeScreen::Credits ? 3 : 21],
              screen == HomeScreen::Credits ? "  Your credits couldn't be read: tovrin' server didn't answer."
                                            : "  The public network's numbers aren't in yet: tovrin' server didn't answer.");
  }
}

}  // namespace
}  // namespace tovrin::app::home
