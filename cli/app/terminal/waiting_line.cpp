// The waiting-question line: checks first, then a pull request.
#include "cli/app/terminal/waiting_line.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::app {

std::optional<std::pair<StatusSpan, StatusSpan>> waiting_question_line(const WaitingState& s) {
  if (s.checks_waiting) {
    const std::size_t n = *s.checks_waiting;
    const std::string count = n == 1 ? "1 check" : fmt::format("{} checks", n);
    std::string cost;
    if (!s.place_charges) cost = "no credits where the task runs";
    else if (n == 1) cost = fmt::format("up to {} credits", format_micro_amount(s.all_max_micros));
    else
      cost = fmt::format("up to {} credits each, {} in all", format_micro_amount(s.check_max_micros),
                         format_micro_amount(s.all_max_micros));
    return std::pair{StatusSpan{"checks?", 1}, StatusSpan{fmt::format(" \u00b7 {} \u00b7 {}", count, cost), 4}};
  }
  if (s.pull_request) {
    const auto& pr = *s.pull_request;
    const std::string target = pr.target ? "to " + *pr.target : "no remote";
    return std::pair{StatusSpan{"pull request?", 1}, StatusSpan{fmt::format(" \u00b7 {} {}", pr.branch, target), 4}};
  }
  return std::nullopt;
}

}  // namespace tovrin::app
