// The host screen inside the home application: its view (drawing, keys) and
// the data that keeps it current.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/home/home_app.hpp"
#include "cli/app/hosting/host_screen.hpp"
#include "cli/app/hosting/host_view_live.hpp"

namespace tovrin::app::hosting {

/// The host screen as one of the home application's screens.
class HostHomeView : public home::HomeScreenView {
 public:
  /// `act` is the host control callback: it must return at once. With
  /// `ends_app`, leaving the screen ends the application (it was opened on it).
  HostHomeView(std::function<void(HostScreenAct)> act, bool ends_app)
      : act_(std::move(act)), ends_app_(ends_app) {}
  void draw(tui::Buffer& buf, home::HomeApp& app, const tui::Theme& theme, std::uint64_t frame) override;
  void key(home::HomeApp& app, const tui::KeyEvent& key) override;
  bool animated(const home::HomeApp& app) const override;
  /// A new view from the data task; the notice carries over while the news is the same.
  void take(HostScreenView incoming);
  /// A notice for the foot line (a failed act's words).
  void set_notice(std::string notice);
  const HostScreenView& shown() const { return view_; }

 private:
  std::function<void(HostScreenAct)> act_;
  bool ends_app_ = false;
  bool stop_armed_ = false;
  HostScreenView view_;
};

/// The host screen's data for a launch: the host view kept current (every 2 s,
/// the record every 30 s) and posted to the inbox; the keys' acts run as tasks
/// and a failed one comes back as a "couldn't …" notice. Lives as long as the
/// returned handle.
struct HostHomeFeed {
  std::optional<HostViewLive> live;
};
/// Puts the host screen into `launch` and starts its data on `ex`.
Task<std::shared_ptr<HostHomeFeed>> host_home_attach(home::HomeLaunch& launch, std::filesystem::path home, Executor ex,
                                                     bool ends_app, std::optional<std::string> notice);

}  // namespace tovrin::app::hosting
