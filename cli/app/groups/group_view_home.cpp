// The private groups screen in the home application and its refresher.
#include "cli/app/groups/group_view_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "cli/app/groups/grove_pairing.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "cli/app/groups/nearby.hpp"
#include "cli/app/hosting/report.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/tui/draw/draw.hpp"
#include "network/net/gate.hpp"
#include "network/net/node_key.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
using home::HomeApp;
using home::HomeScreen;

namespace {

constexpr auto gvh_kFeedTick = std::chrono::milliseconds(500);
constexpr auto gvh_kAskEvery = std::chrono::seconds(20);
constexpr auto gvh_kInviteLife = std::chrono::hours(24);
constexpr auto gvh_kOnlineWait = std::chrono::seconds(10);

GroupsHomeView* gvh_groups_view_of(HomeApp& app) { return dynamic_cast<GroupsHomeView*>(app.view(HomeScreen::Groups)); }

// Hands the view to the screen; false when nobody receives any more (the
// application's inbox is gone), which ends the refresher.
bool gvh_feed_post(const std::weak_ptr<home::HomeInbox>& inbox, const std::shared_ptr<GroupsFeed>& feed,
                   const GroveView& view, bool asking, bool nvidia) {
  auto to = inbox.lock();
  if (!to) return false;
  to->post([groups = home::group_views_of(view, asking), questions = view.default_group,
            weak = std::weak_ptr<GroupsFeed>(feed), nvidia](HomeApp& app) mutable {
    // Away from the screen the computers aren't asked again.
    if (auto f = weak.lock(); f && app.screen() != HomeScreen::Groups) f->wanted.store(false);
    if (auto* v = gvh_groups_view_of(app)) v->take(std::move(groups), std::move(questions), nvidia);
    app.redraw();
  });
  return true;
}

// One task of the feed, counted from its start to its end.
class GvhRunning {
 public:
  explicit GvhRunning(std::shared_ptr<GroupsFeed> feed) : feed_(std::move(feed)) {
    feed_->running.update([](std::uint64_t& n) { ++n; });
  }
  ~GvhRunning() {
    feed_->running.update([](std::uint64_t& n) { --n; });
  }
  GvhRunning(const GvhRunning&) = delete;
  GvhRunning& operator=(const GvhRunning&) = delete;

 private:
  std::shared_ptr<GroupsFeed> feed_;
};

Task<Result<GroveView>> gvh_render(GroveView view, fs::path home, std::optional<net::NetEndpoint> through) {
  co_return co_await groveview_render(std::move(view), net::RelayMode::tovrin, std::move(home), std::move(through));
}

}  // namespace

Task<void> groups_view_refresher(fs::path home, std::weak_ptr<home::HomeInbox> inbox, std::shared_ptr<GroupsFeed> feed,
                                 bool nvidia, GroupsRefreshHooks hooks) {
  GvhRunning counted(feed);
  // When the last asking of the computers ended: the next waits 20 s from there,
  // so a slow asking never brings the one after it sooner.
  std::optional<std::chrono::steady_clock::time_point> asked;
  while (!feed->done.load()) {
    GroveView view = co_await run_blocking([&] { return groups_view_now(home); });
    if (feed->done.load()) break;
    if (feed->wanted.load() && (!asked || hooks.now() - *asked >= gvh_kAskEvery)) {
      if (!gvh_feed_post(inbox, feed, view, true, nvidia)) break;
      // The asking stops with the application: none of its dials outlives it.
      Task<Result<GroveView>> asking = hooks.ask ? hooks.ask(std::move(view), home, feed->endpoint())
                                                 : gvh_render(std::move(view), home, feed->endpoint());
      auto rendered = co_await until_stopped(std::move(asking), feed->stop);
      if (!rendered || feed->done.load()) break;
      asked = hooks.now();
      view = std::move(*rendered);
    }
    if (!gvh_feed_post(inbox, feed, view, false, nvidia)) break;
    if (!co_await until_stopped(hooks.sleep(gvh_kFeedTick), feed->stop)) break;
  }
}

namespace {

void gvh_invite_post(const std::weak_ptr<home::HomeInbox>& inbox, std::string group, std::string sentence,
                     std::optional<std::string> link) {
  auto to = inbox.lock();
  if (!to) return;
  to->post([group = std::move(group), sentence = std::move(sentence), link = std::move(link)](HomeApp& app) mutable {
    if (auto* v = gvh_groups_view_of(app)) v->invite_made(std::move(group), std::move(sentence), std::move(link));
    app.redraw();
  });
}

// Resolves once the endpoint reaches its relay.
Task<Result<bool>> gvh_online(net::NetEndpoint endpoint) {
  co_await net::net_endpoint_online_wait(endpoint);
  co_return true;
}

// The serving half of an invite made while no host serves the group: this
// application's own endpoint serves every group of this home while an invite
// made here is open, then one message to the screen. Its locals all live at
// the body's top: g++ 12 destroys a local twice when a co_return leaves a
// block that declares one after a co_await.
Task<void> gvh_invite_serve(fs::path home, std::string name, std::weak_ptr<home::HomeInbox> inbox,
                            std::shared_ptr<GroupsFeed> feed, std::string link) {
  const net::RelayMode relays = net::RelayMode::tovrin;
  auto key = co_await run_blocking([&] { return net::load_node_key(home); });
  Result<net::NetEndpoint> started = std::unexpected(Error("no node key"));
  const std::vector<std::string> alpns = {std::string(net::kGroveAlpn)};
  if (!key) started = std::unexpected(std::move(key).error());
  else started = co_await net::net_endpoint_start(key->secret, alpns, relays, relays != net::RelayMode::off);
  if (!started) {
    feed->invites->serving_failed();
    gvh_invite_post(inbox, name, fmt::format("couldn't open an invite: {}", outside_line(started.error().text())),
                    std::nullopt);
    co_return;
  }
  net::NetEndpoint endpoint = std::move(*started);
  // An endpoint slow to reach its relay still serves this network and the invite:
  // after 10 s the invite goes out either way, and the relay is reached later.
  if (relays != net::RelayMode::off)
    (void)co_await until_stopped(with_timeout(gvh_online(endpoint), gvh_kOnlineWait), feed->stop);
  if (feed->stop.stopped()) {
    feed->invites->serving_failed();
    endpoint.close();
    co_return;
  }
  GroveService service;
  service.home = home;
  auto served = std::make_shared<RequestsServed>();
  auto table = std::make_shared<std::vector<net::ServedProtocol>>();
  table->push_back({std::string(net::kGroveAlpn), routes_counted(grove_routes(std::move(service)), served), nullptr,
                    kGroveStreamBodyLimit});
  net::ServeTask serving = net::net_serve(co_await boost::asio::this_coro::executor, endpoint, table);
  feed->set_endpoint(endpoint);
  // Heard on this network under this computer's name, so the code finds it too.
  std::optional<net::Announcement> heard;
  if (auto said = co_await run_blocking([&] { return invite_announce(name, endpoint); })) heard = std::move(*said);
  gvh_invite_post(inbox, name, fmt::format("{} is open to one more computer: on it, tovrin group join, then the code", name),
                  std::move(link));
  const std::weak_ptr<GroupsFeed> weak = feed;
  std::function<bool()> ended = [weak] {
    auto f = weak.lock();
    return !f || f->done.load();
  };
  std::function<void()> stopping = [weak] {
    if (auto f = weak.lock()) f->set_endpoint(std::nullopt);
  };
  co_await invite_serve_while_open(home, feed->invites, std::move(serving), std::move(served), std::move(endpoint),
                                   std::move(heard), std::move(ended), std::move(stopping));
}

// The invite behind i: a single-use invite for a day kept in the group file, then
// the group's service made reachable here (a running host's, else this
// application's own endpoint), then one message to the screen.
Task<void> groveview_invite_task(fs::path home, std::string name, std::weak_ptr<home::HomeInbox> inbox,
                           std::shared_ptr<GroupsFeed> feed) {
  GvhRunning counted(feed);
  auto made = co_await run_blocking([&]() -> Result<std::pair<std::string, std::optional<hosting::HostStatusView>>> {
    const MadeLink linked = TOVRIN_TRY(grove_link_make_written(home, name, gvh_kInviteLife, std::nullopt, hosting::unix_now_ms()));
    const std::string link = invite_link_text(InviteLink{linked.owner, linked.secret, linked.expires_at_ms});
    TOVRIN_TRY(grove_invite_make(home, name, std::nullopt, linked.secret));
    return std::pair{link, hosting::host_status_running(home, hosting::unix_now_ms())};
  });
  if (!made) {
    gvh_invite_post(inbox, name, fmt::format("couldn't open an invite: {}", outside_line(made.error().text())),
                    std::nullopt);
    co_return;
  }
  const auto& status = made->second;
  const bool hosted_here =
      status && std::find(status->groves.begin(), status->groves.end(), name) != status->groves.end();
  // One endpoint for the application: an invite made while it serves is served by it.
  if (!hosted_here && feed->invites->opened(name)) co_await gvh_invite_serve(home, name, inbox, feed, made->first);
  else
    gvh_invite_post(inbox, name,
                    fmt::format("{} is open to one more computer: on it, tovrin group join, then the code", name),
                    made->first);
}

}  // namespace

GroupsHomeView::GroupsHomeView(std::shared_ptr<GroupsFeed> feed, fs::path home, std::weak_ptr<home::HomeInbox> inbox,
                               Executor ex)
    : feed_(std::move(feed)), home_(std::move(home)), inbox_(std::move(inbox)), ex_(std::move(ex)) {}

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
  // The code for another network goes with its group's open pairing code.
  if (screen_.far_code) {
    const auto still = std::find_if(groups_.begin(), groups_.end(), [&](const home::GroupView& g) {
      return g.name == screen_.far_code->first && g.pairing;
    });
    if (still == groups_.end()) screen_.far_code.reset();
  }
}

void GroupsHomeView::invite_made(std::string group, std::string sentence, std::optional<std::string> link) {
  screen_.notice = std::move(sentence);
  if (link) screen_.far_code.emplace(std::move(group), std::move(*link));
}

void GroupsHomeView::key(HomeApp& app, const tui::KeyEvent& key) {
  const bool ctrl = (key.mods & tui::kModCtrl) != 0;
  if (key.code == tui::KeyCode::Char && key.ch == U'c' && ctrl) {
    app.end(home::HomeOutcome{});
    return;
  }
  const bool plain = key.code == tui::KeyCode::Char && !ctrl;
  // The default group is written off the loop; the foot line says how it went.
  auto set_group = [&](std::optional<std::string> name) {
    // This application's conversation goes there too, not only the next one.
    if (name) app.chat_command(home::ChatGoGroup{*name});
    else app.chat_command(home::ChatGoPublic{});
    app.run_off_loop([home = home_, name]() -> std::function<void(HomeApp&)> {
      Status set = config_set_group(home, name);
      std::string words = !set   ? fmt::format("couldn't change where questions go: {}", outside_line(set.error().text()))
                          : name ? fmt::format("your questions go to {} now, free: f sends them back to the public "
                                               "network",
                                               *name)
                                 : std::string("your questions go to the public network now");
      return [words = std::move(words), name, ok = bool(set)](HomeApp& app) {
        if (auto* v = gvh_groups_view_of(app)) {
          v->set_notice(words);
          if (ok) v->screen_.questions_group = name;
        }
      };
    });
  };
  const std::optional<std::size_t> chosen =
      groups_.empty() ? std::nullopt : std::optional(std::min(screen_.selected, groups_.size() - 1));
  if (plain && key.ch == U'c') {
    if (screen_.far_code) {
      app.copy_with_notice("tovrin group join " + screen_.far_code->second, std::string("the invite"));
      screen_.notice.reset();
    } else {
      screen_.notice = "i makes an invite first; c then copies it";
    }
  } else if ((key.code == tui::KeyCode::Up && !ctrl) || (plain && key.ch == U'k')) {
    if (chosen && *chosen > 0) screen_.selected = *chosen - 1;
  } else if ((key.code == tui::KeyCode::Down && !ctrl) || (plain && key.ch == U'j')) {
    if (chosen && *chosen + 1 < groups_.size()) screen_.selected = *chosen + 1;
  } else if (plain && key.ch == U'd') {
    if (chosen) set_group(groups_[*chosen].name);
    else screen_.notice = "there's no private group to choose yet";
  } else if (plain && key.ch == U'f') {
    set_group(std::nullopt);
  } else if (plain && key.ch == U'i') {
    if (!chosen) {
      screen_.notice = "no private group yet: tovrin group create home makes one";
    } else if (const home::GroupView& group = groups_[*chosen]; !group.owned) {
      screen_.notice = fmt::format("only {}'s owner can let a computer in: ask them for a code", group.name);
    } else {
      screen_.notice = fmt::format("opening a pairing code for {}…", group.name);
      boost::asio::co_spawn(ex_, groveview_invite_task(home_, group.name, inbox_, feed_), boost::asio::detached);
    }
  } else {
    // Esc and any key the table doesn't name: the notice goes, and so does the screen.
    screen_.notice.reset();
    app.go_back();
  }
  app.redraw();
}

void GroupsHomeView::scroll(HomeApp& app, int amount) {
  if (groups_.empty() || amount == 0) return;
  const std::size_t at = std::min(screen_.selected, groups_.size() - 1);
  if (amount < 0) screen_.selected = at == 0 ? 0 : at - 1;
  else screen_.selected = std::min(at + 1, groups_.size() - 1);
  app.redraw();
}

Task<void> groups_home_detach(std::shared_ptr<GroupsFeed> feed) {
  feed->done.store(true);
  feed->stop.request();
  (void)co_await with_timeout(feed->running.wait_until([](std::uint64_t n) { return n == 0; }), std::chrono::seconds(5));
}

Task<std::shared_ptr<GroupsFeed>> groups_home_attach(home::HomeLaunch& launch, fs::path home, Executor ex) {
  // Every local at the top, the lambdas named: g++ 12 mishandles locals declared
  // after a co_await and lambda temporaries inside one.
  auto feed = std::make_shared<GroupsFeed>();
  auto view = std::make_unique<GroupsHomeView>(feed, home, launch.inbox, ex);
  std::weak_ptr<home::HomeInbox> inbox = launch.inbox;
  bool nvidia = false;
  GroveView first;
  auto read = [&home, &first, &nvidia] {
    nvidia = hosting::has_nvidia_gpu();
    first = groups_view_now(home);
    return true;
  };
  // The screen has the groups from its first frame; the refresher keeps them current.
  (void)co_await run_blocking(read);
  view->take(home::group_views_of(first, false), first.default_group, nvidia);
  launch.views[static_cast<std::size_t>(HomeScreen::Groups)] = std::move(view);
  boost::asio::co_spawn(ex, groups_view_refresher(home, inbox, feed, nvidia), boost::asio::detached);
  co_return feed;
}

}  // namespace tovrin::app::groups
