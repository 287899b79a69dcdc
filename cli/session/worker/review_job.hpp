// /review in the session: the plan the person answers and the reports, in
// the words the screen shows them with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/agent/review/review.hpp"

namespace tovrin::tui::rozadu {

/// A block's heading and its lines.
struct ReviewWords {
  std::string head;
  std::vector<std::string> lines;
};

/// The plan: what is reviewed by which checks, what it may cost, the check
/// files left out, and the keys that answer it. Pure.
ReviewWords review_plan_words(const agent::ReviewPlan& plan);

/// The reports: each check with its findings, or how its helper ended, and
/// what the helpers spent. Pure.
ReviewWords review_reports_words(const std::vector<agent::ReviewReport>& reports);

/// True when the task's place is none, or not a well-formed key of this
/// computer, the person's server or a provider: the review's helpers then
/// run elsewhere. Pure.
bool review_place_elsewhere(const std::optional<std::string>& place);

}  // namespace tovrin::tui::rozadu
