// The hosting run: the peer-to-peer endpoint and this computer's own socket
// serving the host's routes, the engine started, watched and restarted within a
// budget, the hours followed, host-status.json and host-log.jsonl kept, and a
// stop in a fixed order on SIGTERM, Ctrl+C or a fatal error.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/hosting/host_command.hpp"

namespace tovrin::app::hosting {

/// Runs until stopped: success after SIGTERM or Ctrl+C, else the error that
/// stopped hosting (printed with its stamp, recorded as `stopped` and as the
/// status's `why`). A start-up failure is returned before anything is printed.
Task<Status> hosting_main(HostPlan plan);

/// The engine's restarts: at most two in 30 minutes, after 5 s and then 30 s.
struct RestartBudget {
  std::deque<std::chrono::steady_clock::time_point> stops;
  /// Notes a stop at `now`: the attempt number (2 or 3) and its delay, or none
  /// when this is the third stop within 30 minutes.
  std::optional<std::pair<std::uint32_t, std::chrono::seconds>> note(std::chrono::steady_clock::time_point now);
};

/// "the engine stopped 3 times in 30 minutes, the last time ({}):\n{}". Pure.
std::string restart_refused_text(std::string_view exit_words, std::string_view log_lines);

}  // namespace tovrin::app::hosting
