// The host screen in the home application.
#include "cli/app/hosting/host_home.hpp"

#include <chrono>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
using home::HomeApp;
using home::HomeScreen;

namespace {

constexpr auto kPauseHour = std::chrono::seconds(3600);

std::string_view host_act_verb(HostScreenAct act) {
  switch (act) {
    case HostScreenAct::pause_hour: return "pause";
    case HostScreenAct::resume: return "resume";
    default: return "stop";
  }
}

HostHomeView* host_home_view_of(HomeApp& app) { return dynamic_cast<HostHomeView*>(app.view(HomeScreen::Host)); }

}  // namespace

void HostHomeView::draw(tui::Buffer& buf, HomeApp&, const tui::Theme& theme, std::uint64_t frame) {
  draw_host_screen(buf, view_, theme, frame);
}

void HostHomeView::key(HomeApp& app, const tui::KeyEvent& key) {
  if (key.code == tui::KeyCode::Char && key.ch == U'c' && (key.mods & tui::kModCtrl)) {
    app.end(home::HomeOutcome{});
    return;
  }
  const HostKeyOutcome out = host_screen_key(view_, stop_armed_, host_screen_key_of(key));
  if (out.act != HostScreenAct::none && act_) act_(out.act);
  if (out.leave) {
    if (ends_app_) app.end(home::HomeOutcome{});
    else app.go_back();
  }
  app.redraw();
}

bool HostHomeView::animated(const HomeApp&) const { return view_.mood == 0; }

void HostHomeView::take(HostScreenView incoming) { host_screen_take(view_, std::move(incoming)); }

void HostHomeView::set_notice(std::string notice) { view_.notice = std::move(notice); }

Task<std::shared_ptr<HostHomeFeed>> host_home_attach(home::HomeLaunch& launch, fs::path home, Executor ex,
                                                     bool ends_app, std::optional<std::string> notice) {
  auto feed = std::make_shared<HostHomeFeed>();
  std::weak_ptr<home::HomeInbox> inbox = launch.inbox;
  auto sink = [inbox](const HostView& view) {
    auto to = inbox.lock();
    if (!to) return;
    to->post([screen = host_screen_view_of(view)](HomeApp& app) mutable {
      if (auto* v = host_home_view_of(app)) v->take(std::move(screen));
    });
  };
  // Named first: g++ 12 destroys a temporary argument of a co_await twice.
  std::function<void(const HostView&)> sink_fn = sink;
  HostViewLive opened = co_await HostViewLive::open(home, ex, std::move(sink_fn));
  feed->live.emplace(std::move(opened));
  std::weak_ptr<HostHomeFeed> weak = feed;
  auto act = [weak, inbox](HostScreenAct what) {
    auto f = weak.lock();
    if (!f || !f->live) return;
    HostAct act = ResumeAct{};
    if (what == HostScreenAct::pause_hour) act = PauseAct{std::chrono::nanoseconds(kPauseHour)};
    if (what == HostScreenAct::stop) act = StopAct{};
    f->live->act(act, [inbox, what](const Status& done) {
      if (done) return;
      auto to = inbox.lock();
      if (!to) return;
      std::string words = fmt::format("couldn't {} hosting: {}", host_act_verb(what), outside_line(done.error().text()));
      to->post([words = std::move(words)](HomeApp& app) {
        if (auto* v = host_home_view_of(app)) v->set_notice(words);
        app.redraw();
      });
    });
  };
  auto view = std::make_unique<HostHomeView>(act, ends_app);
  HostScreenView first = host_screen_view_of(*feed->live->latest());
  first.notice = std::move(notice);
  view->take(std::move(first));
  launch.views[static_cast<std::size_t>(HomeScreen::Host)] = std::move(view);
  co_return feed;
}

}  // namespace tovrin::app::hosting
