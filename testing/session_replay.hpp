// S-replay: a code session's screen driven by a script instead of a worker and
// a person. Scripted worker events and typed lines go in, at times of a fake
// clock; what comes out is what the person would see and what the worker
// would get: the notices, the transcript's lines as line mode prints them, and
// the commands of the outbox. For the tests of the session's screen side
// (they link the terminal interface's library).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/session/input.hpp"
#include "cli/session/line_loop.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/state.hpp"

namespace tovrin::testing {

/// What came out of the session since the last take.
struct ReplayOut {
  std::vector<std::string> notices;
  std::vector<std::string> lines;  // printed lines, blank ones left out
  std::vector<tui::rozadu::SessionCommand> outbox;
  bool quit = false;
};

class SessionReplay {
 public:
  explicit SessionReplay(std::string place_key = "your server lab", std::string model = "stub-model",
                         tui::rozadu::StatusFacts facts = {})
      : state(tui::rozadu::session_state_new("proj", std::move(place_key), std::move(model), facts, false)) {}

  /// Moves the fake clock to `ms` (milliseconds since 1970).
  SessionReplay& at(std::uint64_t ms) {
    now_ = ms;
    return *this;
  }
  /// One event of the worker, applied as the screen's loop applies it.
  SessionReplay& event(tui::rozadu::WorkerEvent e) {
    tui::rozadu::session_apply_worker_event(state, std::move(e), now_, 0);
    collect();
    return *this;
  }
  /// A turn event, wrapped as the worker sends it.
  SessionReplay& turn(agent::Event e) { return event(tui::rozadu::worker_events::Turn{std::move(e)}); }
  /// One typed line, as line mode hands it over.
  SessionReplay& line(std::string text) {
    if (tui::rozadu::session_line_input(state, text, now_) == tui::rozadu::LineAction::Quit) out_.quit = true;
    collect();
    return *this;
  }
  /// One key pressed on the full screen.
  SessionReplay& key(const tui::KeyEvent& k) {
    (void)tui::rozadu::session_key(state, k, now_);
    collect();
    return *this;
  }
  /// Everything out since the last take.
  ReplayOut take() { return std::exchange(out_, ReplayOut{}); }

  tui::rozadu::SessionState state;

 private:
  void collect() {
    if (state.notice) out_.notices.push_back(*std::exchange(state.notice, std::nullopt));
    for (const auto& item : std::exchange(state.print_list, {}))
      for (std::string& l : tui::rozadu::print_item_lines(item))
        if (!l.empty()) out_.lines.push_back(std::move(l));
    for (auto& c : std::exchange(state.outbox, {})) out_.outbox.push_back(std::move(c));
  }

  std::uint64_t now_ = 1'000'000;
  ReplayOut out_;
};

}  // namespace tovrin::testing
