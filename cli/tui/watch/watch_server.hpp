// The watch page ("the window"): one `Watch` per watched project folder, its
// two listeners on 127.0.0.1 (the window and the project's preview), their
// keys and routes, and how a run without a screen is linked to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/tui/watch/watch_acts.hpp"
#include "cli/tui/watch/watch_home.hpp"
#include "cli/tui/watch/watch_cards.hpp"
#include "cli/tui/watch/watch_hub.hpp"
#include "cli/tui/watch/watch_pages.hpp"
#include "cli/tui/watch/watch_preview.hpp"
#include "cli/tui/watch/watch_sheets.hpp"

namespace tovrin::tui::watch {

/// The page's address, and whether this call started the listeners.
struct Served {
  std::string address;
  bool just_started = false;
};

class Watch;
Result<Served> watch_serve(Watch& watch, Executor executor);

/// One watched project folder. Shared by whoever feeds it and both listeners;
/// every member may be used from any thread.
class Watch {
 public:
  Watch(std::filesystem::path folder, std::string label);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& label() const { return label_; }
  EventHub& hub() { return *hub_; }
  KeptVersions& kept() { return *kept_; }
  SessionLink& link() { return *link_; }
  WindowHome& home() { return *home_; }
  WindowCards& cards() { return cards_; }
  WindowLabels& labels() { return *labels_; }
  std::shared_ptr<WindowLabels> labels_shared() const { return labels_; }
  LaunchRecordSlot& launch() { return *launch_; }

 private:
  friend Result<Served> watch_serve(Watch& watch, Executor executor);
  std::filesystem::path folder_;
  std::string label_;
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<KeptVersions> kept_;
  std::shared_ptr<SessionLink> link_;
  std::shared_ptr<WindowHome> home_ = std::make_shared<WindowHome>();
  WindowCards cards_;
  std::shared_ptr<WindowLabels> labels_ = std::make_shared<WindowLabels>();
  std::shared_ptr<LaunchRecordSlot> launch_ = std::make_shared<LaunchRecordSlot>();
  std::mutex lock_;  // the url slot's, held through the start
  std::optional<std::string> url_;
  std::unique_ptr<http::Server> window_server_;
  std::unique_ptr<http::Server> preview_server_;
};

/// `watch_new_plain`: the watch of a run without a screen.
std::shared_ptr<Watch> watch_new_plain(std::filesystem::path folder, std::string label);

/// `watch_serve`: the first call binds both listeners on 127.0.0.1 (ports the
/// system chooses), draws the three keys and serves on `executor`; later calls
/// give the same address. A failure leaves nothing bound, and a later call
/// tries again. Blocks briefly (binding); any thread.
Result<Served> watch_serve(Watch& watch, Executor executor);

/// `watch_set_run_link`: a run without a screen: the window's stop sets `stop`
/// and notes one line through `note`.
void watch_set_run_link(Watch& watch, StopSignal stop, std::function<void(std::string_view)> note);

/// `watch_set_labels`: the task's model name and place label, as its latest
/// message gave them.
void watch_set_labels(Watch& watch, std::string model, std::string place);

/// `watch_set_launch_record`: what the session launcher hands over once the
/// session runs (its settings, permissions and places), for the sheets.
void watch_set_launch_record(Watch& watch, LaunchRecord record);

/// The task's screen takes the window's acts through `screen`; an empty one
/// unlinks it (acts then answer that the screen isn't there).
void watch_set_screen_link(Watch& watch, ScreenHandOver screen);

/// The watch's pages of a task (`PageWatcher`), kept alive with the watch.
PageWatcher watch_page_watcher(const std::shared_ptr<Watch>& watch);

/// Keeps the pages of a task on a thread of its own, in the order they came:
/// the files it writes offered to the kept versions, and the pages scan after
/// a command or a step. For a feed that runs on an I/O thread, where files
/// can't be read. Dropping it stops the thread once what was given is done.
class VersionKeeper {
 public:
  explicit VersionKeeper(std::shared_ptr<Watch> watch);
  ~VersionKeeper();
  VersionKeeper(const VersionKeeper&) = delete;
  VersionKeeper& operator=(const VersionKeeper&) = delete;
  /// Never waits.
  void offer(std::string path, std::uint32_t step);
  /// Never waits.
  void scan(std::uint32_t step);

 private:
  struct Work {
    std::optional<std::string> path;  // none: a scan
    std::uint32_t step = 0;
  };
  void give(Work work);
  std::shared_ptr<Watch> watch_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> work_;
  bool ending_ = false;
  std::thread thread_;
};

/// The session's way to open the window, any number of times: `watch_serve`,
/// then, when that just started the listeners, `watch_open_browser`; it gives
/// the address, or the error of `watch_serve` unchanged. The watch must outlive it.
std::function<Result<std::string>()> watch_window_opener(Watch& watch, Executor executor);

/// `watch_open_browser`: opens the address in the person's browser on a thread
/// of its own, unless TOVRIN_NO_BROWSER is set (to anything, even empty).
void watch_open_browser(std::string_view address);

/// `watch_bind_loopback`: a listening TCP socket on 127.0.0.1 with a port the
/// system chose; the port is added to the program's own service ports.
struct BoundListener {
  int fd = -1;
  std::uint16_t port = 0;
};
Result<BoundListener> watch_bind_loopback();

/// The most bytes an act's body may hold.
inline constexpr std::uint64_t kActBodyMost = 16384;

}  // namespace tovrin::tui::watch
