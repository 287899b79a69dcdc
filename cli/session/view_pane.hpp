// A plugin's view over the session, full screen: its pane in a frame, its
// lines, the keys it offers before the frame's own (scrolling, ? and q).
// The view's program runs on a thread of its own, never on the
// screen's; what it answers is drawn when it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <variant>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/plugins/views.hpp"
#include "cli/session/messages.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// Where the view's program runs from.
struct ViewPlace {
  std::filesystem::path project;
  std::optional<std::filesystem::path> home;
  json::Json context = json::Json::object();  // the task, as the view reads it on its standard input
};

/// One run of the view on a thread of its own; its answer is taken once.
class ViewRunning {
 public:
  ViewRunning(ExtensionView view, ViewPlace place, std::uint16_t width, std::uint16_t height);
  /// Runs `run` on the thread; a run that throws ends the thread without an
  /// answer.
  explicit ViewRunning(std::function<agent::plugins::ViewResult(StopSignal)> run);
  ~ViewRunning();
  ViewRunning(const ViewRunning&) = delete;
  ViewRunning& operator=(const ViewRunning&) = delete;
  /// The answer once it has come (only once).
  std::optional<agent::plugins::ViewResult> take();
  /// Waits until the answer has come (true) or `deadline` passed. Blocking.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  /// The thread ended without an answer.
  bool ended_without_answer();

 private:
  StopSignal stop_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::optional<agent::plugins::ViewResult> result_;
  bool ended_ = false;
  std::thread thread_;
};

/// One view's requests, owned by whoever shows the view (the screen's
/// thread): the run out (none when no request is out), when the last answer
/// came, the seconds that answer asked to be asked again after (none when
/// it waits for its keys), and whether it was asked since it was chosen.
struct ViewRequest {
  std::unique_ptr<ViewRunning> running;
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  std::optional<std::chrono::seconds> interval;
  bool asked = false;
};

/// Starts the view's run at `width` by `height` on a thread of its own
/// ("tovrin-view"), which owns its copy of the view and the place, unless a
/// request is out already; marks the request asked.
void plugin_view_fetch(ViewRequest& request, const ExtensionView& view, const ViewPlace& place, std::uint16_t width,
                       std::uint16_t height);
/// The answer when it has come, never waiting: taking it ends the request
/// and keeps when it came and the seconds it names. None while nothing is
/// out or nothing has come yet.
std::optional<agent::plugins::ViewResult> plugin_view_poll(ViewRequest& request);
/// The answer once it comes, none when no request is out or `wait` passed
/// first. Blocking: only line mode calls it.
std::optional<agent::plugins::ViewResult> plugin_view_wait(ViewRequest& request, std::chrono::milliseconds wait);

/// What the frame draws of a view, kept by the view's loop: the latest
/// answer (none until the first comes), the names, a short notice, the first
/// line the person wants to see, and what the pane measured (written by
/// `view_frame`: the lines one screenful shows and the pane's lines).
struct PluginViewState {
  std::optional<agent::plugins::ViewResult> answer;
  std::string plugin, view;
  std::optional<std::string> notice;
  std::uint64_t scroll = 0;
  std::uint64_t page_rows = 0;
  std::uint64_t line_count = 0;
  bool asking = false;      // a request to the plugin is out
  bool keys_shown = false;  // the KEYS AND COMMANDS panel is open
};

/// What the pane draws: the names, the answer (none yet), whether a request
/// is out, and the first line wanted.
struct PaneInput {
  std::string_view plugin, view;
  const agent::plugins::ViewResult* answer = nullptr;
  bool asking = false;
  std::uint64_t scroll = 0;
};
/// The pane's lines and the lines one screenful of it shows.
struct PaneMeasure {
  std::uint64_t line_count = 0, page_rows = 0;
  bool operator==(const PaneMeasure&) const = default;
};

/// A plugin's text made safe for the screen: terminal sequences, controls
/// and the characters a terminal doesn't show (direction overrides, zero
/// widths, tags) out. Pure.
std::string display_safe_text(std::string_view text);

/// Draws one answer into `area` (clipped to the buffer): the title row, the
/// "│ " gutter and the lines from `scroll`, the trailer when they don't all
/// fit, the notes row and the keys row. Nothing fails.
PaneMeasure plugin_view_pane(Buffer& buf, Rect area, const PaneInput& input, const Theme& theme);

/// The whole screen of a view: its header, the pane between two rules, the
/// footer, the notice badge and, when asked for, the keys panel; stores what
/// the pane measured in the state.
void view_frame(PluginViewState& state, Buffer& buf, const Theme& theme);

/// The view's loop state: the view, where it runs from, what the frame
/// draws, the run out and when the last answer came.
struct ViewPane {
  ExtensionView view;
  ViewPlace place;
  PluginViewState frame;
  ViewRequest request;
};

/// What a key does in a view.
enum class ViewKeyKind : std::uint8_t { Nothing = 0, Close = 1, RunViewKey = 2 };
struct ViewKeyOutcome {
  ViewKeyKind kind = ViewKeyKind::Nothing;
  std::string view, command, words;  // RunViewKey: the view's name, its key's command and words
};

/// One key in a view: the keys panel closed by any key; scrolling and paging
/// (Up Down Home End PgUp PgDn, k j g G); the view's own keys before the
/// frame's q and ? once something was fetched; Esc and Ctrl+C close; any
/// other character says it isn't one of the view's keys.
ViewKeyOutcome plugin_view_key(PluginViewState& state, const KeyEvent& key);

/// Asks the view (again) for a screen of `columns` by `rows`: the pane's
/// width and height within the frame.
void view_pane_run(ViewPane& pane, std::uint16_t columns, std::uint16_t rows);
/// Takes an answer that came; true when one did.
bool view_pane_poll(ViewPane& pane);
/// Whether the shown answer asked to be asked again after its seconds and
/// they have passed, with no run out.
bool view_pane_due(const ViewPane& pane, std::chrono::steady_clock::time_point now);

/// Which of a screen's plugin views is shown, and whether each was asked since
/// it last came into view.
struct ViewsShown {
  std::optional<std::size_t> shown;
  std::vector<bool> asked;
};
/// Whether the view now chosen (none: no view is shown) is asked now: when it
/// wasn't asked since it came into view, so switching to another view and back
/// asks it again, or when `due` (its answer's seconds passed, or its room
/// changed); never while a request is out. Marks it asked when it is.
bool plugin_view_ask_wanted(ViewsShown& views, std::optional<std::size_t> chosen, bool request_out, bool due);

/// An answer in plain lines, block "VIEW": its title and the plugin's name,
/// its lines (a face as "(o_o)" and the like; soft ones dim), each key with
/// the command it runs as typed here, and the notes; or why it didn't answer.
/// Pure.
InfoSheet plugin_view_text(const agent::plugins::ViewResult& answer, const SessionExtensions& extensions);

/// The view asked once at 100 by 40 and waited for up to its time limit and
/// two seconds more: its block, or the notice that it "didn't answer in
/// time". Blocking.
std::variant<InfoSheet, std::string> plugin_view_lines(const ExtensionView& view, const ViewPlace& place,
                                                       const SessionExtensions& extensions);

}  // namespace tovrin::tui::rozadu
