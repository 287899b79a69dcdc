// A plugin's view over the session, full screen: its pane in a frame, its
// lines, the keys it offers and the session's own (r runs it again, q
// closes it). The view's program runs on a thread of its own, never on the
// screen's; what it answers is drawn when it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <variant>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "cli/agent/plugins/views.hpp"
#include "cli/session/messages.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// The longest a view's program may run, in seconds.
inline constexpr std::uint32_t kViewMostSecs = 30;

/// Where the view's program runs from.
struct ViewPlace {
  std::filesystem::path project;
  std::optional<std::filesystem::path> home;
};

/// One run of the view on a thread of its own; its answer is taken once.
class ViewRunning {
 public:
  ViewRunning(ExtensionView view, ViewPlace place, std::uint16_t width, std::uint16_t height);
  ~ViewRunning();
  ViewRunning(const ViewRunning&) = delete;
  ViewRunning& operator=(const ViewRunning&) = delete;
  /// The answer once it has come (only once).
  std::optional<agent::plugins::ViewResult> take();

 private:
  StopSignal stop_;
  std::mutex mutex_;
  std::optional<agent::plugins::ViewResult> result_;
  std::thread thread_;
};

/// The pane's state.
struct ViewPane {
  ExtensionView view;
  ViewPlace place;
  std::optional<agent::plugins::ViewResult> shown;
  std::unique_ptr<ViewRunning> running;
  std::string message;
  std::size_t scroll = 0;
  std::optional<std::chrono::steady_clock::time_point> answered_at;  // when the shown answer came
};

/// What a key asks of the pane.
struct ViewKeyAction {
  bool close = false;
  bool again = false;
  std::optional<std::string> command;  // a plugin command to run as the person
};

/// Runs the view (again), at the pane's size.
void view_pane_run(ViewPane& pane, std::uint16_t width, std::uint16_t height);
/// Takes an answer that came; true when one did.
bool view_pane_poll(ViewPane& pane);
/// Whether the shown answer asked to be asked again after its seconds and
/// they have passed, with no run out.
bool view_pane_due(const ViewPane& pane, std::chrono::steady_clock::time_point now);
/// The pane's key.
ViewKeyAction view_pane_key(ViewPane& pane, const KeyEvent& key);
/// The pane in its frame.
void view_pane_draw(const ViewPane& pane, Buffer& buf, const Theme& theme);

/// An answer in plain lines, block "VIEW": its title and the plugin's name,
/// its lines (a face as "(o_o)" and the like; soft ones dim), each key with
/// the command it runs as typed here, and the notes; or why it didn't answer.
/// Pure.
LabelledBlockItem plugin_view_text(const agent::plugins::ViewResult& answer, const SessionExtensions& extensions);

/// The view asked once at 100 by 40 and waited for up to `wait`: its block,
/// or the notice that it "didn't answer in time". Blocking.
std::variant<LabelledBlockItem, std::string> plugin_view_lines(const ExtensionView& view, const ViewPlace& place,
                                                               const SessionExtensions& extensions,
                                                               std::chrono::milliseconds wait);

}  // namespace tovrin::tui::rozadu
