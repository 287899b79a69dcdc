// The private groups screen in the home application and its refresher.
#include "cli/app/groups/group_view_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/hosting/report.hpp"
#include "cli/tui/draw.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
using home::HomeApp;
using home::HomeScreen;

namespace {

constexpr auto gvh_kFeedTick = std::chrono::milliseconds(500);
constexpr auto gvh_kAskEvery = std::chrono::seconds(20);

GroupsHomeView* gvh_groups_view_of(HomeApp& app) { return dynamic_cast<GroupsHomeView*>(app.view(HomeScreen::Groups)); }

void gvh_feed_post(const std::weak_ptr<home::HomeInbox>& inbox, const std::shared_ptr<GroupsFeed>& feed,
               const GroveView& view, bool asking, bool nvidia) {
  auto to = inbox.lock();
  if (!to) return;
  to->post([groups = home::group_views_of(view, asking), questions = view.default_group,
            weak = std::weak_ptr<GroupsFeed>(feed), nvidia](HomeApp& app) mutable {
    // Away from the screen the computers aren't asked again.
    if (auto f = weak.lock(); f && app.screen() != HomeScreen::Groups) f->wanted.store(false);
    if (auto* v = gvh_groups_view_of(app)) v->take(std::move(groups), std::move(questions), nvidia);
    app.redraw();
  });
}

Task<void> gvh_groups_refresher(fs::path home, std::weak_ptr<home::HomeInbox> inbox, std::shared_ptr<GroupsFeed> feed) {
  std::optional<std::chrono::steady_clock::time_point> asked;
  const bool nvidia = co_await run_blocking([] { return hosting::has_nvidia_gpu(); });
  while (!feed->done.load()) {
    GroveView view = co_await run_blocking([&] { return groups_view_now(home); });
    if (feed->done.load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (feed->wanted.load() && (!asked || now - *asked >= gvh_kAskEvery)) {
      asked = now;
      gvh_feed_post(inbox, feed, view, true, nvidia);
      view = co_await groveview_render(std::move(view), net::RelayMode::tovrin, home);
      if (feed->done.load()) break;
    }
    gvh_feed_post(inbox, feed, view, false, nvidia);
    if (!co_await sleep_for(gvh_kFeedTick)) break;
  }
}

}  // namespace

GroupsHomeView::GroupsHomeView(std::shared_ptr<GroupsFeed> feed, fs::path home)
    : feed_(std::move(feed)), home_(std::move(home)) {}

void GroupsHomeView::draw(tui::Buffer& buf, HomeApp&, const tui::Theme& theme, std::uint64_t frame) {
  if (!loaded_) {
    tui::paint_screen(buf, theme);
    return;
  }
  home::draw_groups_screen(buf, screen_, groups_, theme, nvidia_, frame);
}

void GroupsHomeView::opened(HomeApp&) {
  screen_.notice.reset();
  if (feed_) feed_->wanted.store(true);
}

void GroupsHomeView::take(std::vector<home::GroupView> groups, std::optional<std::string> questions_group,
                          bool nvidia) {
  groups_ = std::move(groups);
  nvidia_ = nvidia;
  loaded_ = true;
  screen_.questions_group = std::move(questions_group);
  if (!groups_.empty() && screen_.selected >= groups_.size()) screen_.selected = groups_.size() - 1;
}

void GroupsHomeView::key(HomeApp& app, const tui::KeyEvent& key) {
  const bool ctrl = (key.mods & tui::kModCtrl) != 0;
  if (key.code == tui::KeyCode::Char && key.ch == U'c' && ctrl) {
    app.end(home::HomeOutcome{});
    return;
  }
  if (key.code == tui::KeyCode::Esc) {
    app.go_back();
    app.redraw();
    return;
  }
  if (groups_.empty()) return;
  const std::size_t chosen = std::min(screen_.selected, groups_.size() - 1);
  // The default group is written off the loop; the foot line says how it went.
  auto set_group = [&](std::optional<std::string> name) {
    app.run_off_loop([home = home_, name]() -> std::function<void(HomeApp&)> {
      Status set = config_set_group(home, name);
      std::string words = !set   ? fmt::format("couldn't change where questions go: {}", outside_line(set.error().text()))
                          : name ? fmt::format("your questions go to private group {}", *name)
                                 : std::string("your questions go to the public network");
      return [words = std::move(words), name, ok = bool(set)](HomeApp& app) {
        if (auto* v = gvh_groups_view_of(app)) {
          v->set_notice(words);
          if (ok) v->screen_.questions_group = name;
        }
      };
    });
  };
  if (key.code == tui::KeyCode::Up) {
    if (chosen > 0) screen_.selected = chosen - 1;
  } else if (key.code == tui::KeyCode::Down) {
    if (chosen + 1 < groups_.size()) screen_.selected = chosen + 1;
  } else if (key.code == tui::KeyCode::Char && !ctrl && key.ch == U'd') {
    set_group(groups_[chosen].name);
  } else if (key.code == tui::KeyCode::Char && !ctrl && key.ch == U'f') {
    set_group(std::nullopt);
  } else if (key.code == tui::KeyCode::Char && !ctrl && key.ch == U'i') {
    screen_.notice = fmt::format("inviting from this screen is not in this build yet: tovrin group invite {}",
                                 groups_[chosen].name);
  }
  app.redraw();
}

std::shared_ptr<GroupsFeed> groups_home_attach(home::HomeLaunch& launch, fs::path home, Executor ex) {
  auto feed = std::make_shared<GroupsFeed>();
  launch.views[static_cast<std::size_t>(HomeScreen::Groups)] =
      std::make_unique<GroupsHomeView>(feed, home);
  std::weak_ptr<home::HomeInbox> inbox = launch.inbox;
  boost::asio::co_spawn(ex, gvh_groups_refresher(std::move(home), std::move(inbox), feed), boost::asio::detached);
  return feed;
}

}  // namespace tovrin::app::groups
