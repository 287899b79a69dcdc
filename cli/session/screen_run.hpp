// What one full-screen session's loop keeps between passes, and what the
// loop (screen_loop.cpp), its actions (screen_actions.cpp) and its views
// (screen_views.cpp) offer each other. Only those files include this.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "cli/session/screen_loop.hpp"
#include "cli/session/paste_burst.hpp"
#include "cli/session/turn_notices.hpp"
#include "cli/session/wait_notices.hpp"
#include "cli/tui/live/status_line.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui::rozadu {

using ScreenClock = std::chrono::steady_clock;

inline std::uint64_t screen_system_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// How a carried-out action leaves the loop.
enum class ScreenStep : std::uint8_t { GoOn, End };

// What one session's loop keeps between passes.
struct ScreenRun {
  ScreenParts& parts;
  SessionHandle& handle;
  const LaunchOptions& launch;
  const ScreenLoopIo& io;
  SessionState state;
  ScreenClock::time_point start = ScreenClock::now();
  bool motion = true;
  bool bell_off = false;  // TOVRIN_BELL is "off"
  ProgressSettings progress;
  bool progress_busy = false;
  std::uint16_t live_height = 0;
  TermSize last_size;
  std::deque<SessionCommand> queue;
  std::optional<StatusLineRunner> status_line;
  PasteBurst burst;         // keys that come too fast to be typed, gathered as a paste
  bool tour_waits = false;  // the first-run tour is still to be shown
  bool dirty = true;        // something changed since the last draw
  bool facts_stale = true;  // the state changed since the live facts were brought up to date
  bool worker_dirty = false;  // the worker's messages changed the state since the last draw
  ScreenClock::time_point last_draw{};
  std::uint64_t drawn_tick = UINT64_MAX;  // the animation tick of the frame on the screen
  std::optional<std::string> reply_line_drawn;  // the streamed reply's line the last frame showed
  bool reply_ahead_due = false;                 // a step ended: its streamed reply may be laid out ahead
  std::optional<ReplyLayout> reply_ahead;       // that reply laid out, for the answer's print
  TerminalNotifier notifier;

  std::uint64_t wall() const { return io.now_ms ? io.now_ms() : screen_system_ms(); }
  std::uint64_t since_start() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ScreenClock::now() - start).count());
  }
  Theme theme() const { return terminal_theme(); }
  void changed() {
    dirty = true;
    facts_stale = true;
  }
  // A change of the worker's: drawn once this refresh's frame is due.
  void worker_changed() {
    worker_dirty = true;
    facts_stale = true;
  }
  // How long until a frame of the worker's changes may be drawn (zero: now).
  // They are drawn at most once a display refresh: a burst of streamed pieces
  // that keeps coming is gathered into one frame meanwhile.
  std::chrono::milliseconds frame_wait() const {
    const auto since = ScreenClock::now() - last_draw;
    if (since >= io.frame_interval) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(io.frame_interval - since);
  }
  const LiveFacts& facts() {
    if (facts_stale) {
      session_live_facts_refresh(state);
      facts_stale = false;
    }
    return state.live;
  }
  void take_outbox() {
    for (SessionCommand& c : std::exchange(state.outbox, {})) queue.push_back(std::move(c));
  }
};

// ---- the loop's own (screen_loop.cpp) ----

std::uint16_t screen_wanted_height(ScreenRun& run);
void screen_progress_write(ScreenRun& run, bool busy);

// ---- the actions' and the views' ----

ScreenStep screen_quit(ScreenRun& run);

Result<ScreenStep> screen_action_run(ScreenRun& run, SessionCommand action);

// Ctrl+T and /tree: the project's tree on the alternate screen, over the
// session, which comes back as it was (the typing area untouched).
Status screen_tree_open(ScreenRun& run);

Status screen_plugin_view_open(ScreenRun& run, const std::string& name);

// Ctrl+P and /prompt: what the next step will send, on the alternate screen
// over the session; the view waits for the worker's first picture.
Status screen_prompt_open(ScreenRun& run, std::optional<std::uint64_t> row);

// /diff's answer: the review on the alternate screen over the session; closing
// it leaves its summary in the transcript and the comments in the typing area.
Status review_view_loop(ScreenRun& run, review::ReviewData data);

Status screen_attempts_open(ScreenRun& run);

Status screen_agents_open(ScreenRun& run, bool new_agent);

}  // namespace tovrin::tui::rozadu
