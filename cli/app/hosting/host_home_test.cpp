// The host screen inside the home loop, driven without a terminal: opened on
// it or with /host, its keys reaching the host control, new views from the
// inbox, and leaving.
#include "cli/app/hosting/host_home.hpp"

#include <gtest/gtest.h>

#include "cli/app/home/home_loop.hpp"

namespace tovrin::app::hosting {
namespace {

using home::HomeScreen;
using tui::KeyCode;
using tui::KeyEvent;

struct HostHarness {
  std::vector<HostScreenAct> acts;
  HostHomeView* host = nullptr;
  std::unique_ptr<home::HomeLoop> loop;

  explicit HostHarness(HomeScreen start) {
    home::HomeLaunch launch;
    launch.start.screen = start;
    launch.snapshot.set_up = true;
    auto view = std::make_unique<HostHomeView>([this](HostScreenAct a) { acts.push_back(a); },
                                               start == HomeScreen::Host);
    host = view.get();
    HostScreenView first;
    first.title = "kestrel";
    first.status = "serving m to other people";
    first.mood = 0;
    first.hosting = true;
    host->take(first);
    launch.views[static_cast<std::size_t>(HomeScreen::Host)] = std::move(view);
    loop = std::make_unique<home::HomeLoop>(std::move(launch), true);
  }
  void key(char32_t c) { loop->handle(KeyEvent{KeyCode::Char, c}); }
  std::string foot() {
    tui::Buffer buf({0, 0, 120, 40});
    loop->draw(buf, tui::Theme{});
    std::string row;
    for (std::uint16_t x = 0; x < 120; ++x) row += buf.at(x, 39)->symbol;
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
  }
};

TEST(HostHome, OpenedOnTheHostScreenItsKeysActAndLeavingQuits) {
  HostHarness h(HomeScreen::Host);
  EXPECT_EQ(h.foot(), "   p pause an hour · r resume · s stop hosting · esc leave: it keeps serving");
  EXPECT_TRUE(h.loop->animated());  // working
  h.key(U'p');
  h.key(U's');
  h.key(U's');
  EXPECT_EQ(h.acts, (std::vector<HostScreenAct>{HostScreenAct::pause_hour, HostScreenAct::stop}));
  EXPECT_EQ(h.foot(), "   stopping: it tells tovrin' server, then frees the model");
  // A new view from the data task: other news, so its own (no) notice.
  h.loop->launch.inbox->post([](home::HomeApp& app) {
    HostScreenView next;
    next.status = "stopped: as you asked";
    next.mood = 4;
    dynamic_cast<HostHomeView*>(app.view(HomeScreen::Host))->take(next);
  });
  h.loop->drain();
  EXPECT_FALSE(h.loop->animated());
  EXPECT_EQ(h.foot(), "   esc leave · tovrin host --gguf <model file> starts hosting");
  h.key(U'q');
  ASSERT_TRUE(h.loop->st.ending);
  EXPECT_EQ(h.loop->st.ending->kind, home::HomeOutcome::Kind::Quit);
}

TEST(HostHome, SlashHostOpensItAndLeavingGoesHome) {
  HostHarness h(HomeScreen::Home);
  for (char c : std::string_view("/host")) h.key(static_cast<char32_t>(c));
  h.loop->handle(KeyEvent{KeyCode::Enter});
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Host);
  h.loop->handle(KeyEvent{KeyCode::Esc});
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Home);
  EXPECT_FALSE(h.loop->st.ending);
  EXPECT_TRUE(h.acts.empty());
}

}  // namespace
}  // namespace tovrin::app::hosting
