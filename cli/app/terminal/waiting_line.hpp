// The status line of a code session that waits for the person's yes on checks
// or on opening a pull request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovrin::app {

/// What the line is made from, as the session keeps it.
struct WaitingState {
  std::optional<std::size_t> checks_waiting;  // how many checks wait, when any list waits
  bool place_charges = false;
  std::uint64_t check_max_micros = 0;  // the most one check may spend
  std::uint64_t all_max_micros = 0;    // the most all checks may spend together
  struct PullRequest {
    std::string branch;
    std::optional<std::string> target;
  };
  std::optional<PullRequest> pull_request;
};

/// One span of the status line with its kind (1: the question, 4: details).
struct StatusSpan {
  std::string text;
  int kind = 0;
  bool operator==(const StatusSpan&) const = default;
};

/// The question span and the details span, or nothing when nothing waits. Pure.
std::optional<std::pair<StatusSpan, StatusSpan>> waiting_question_line(const WaitingState& state);

}  // namespace tovrin::app
