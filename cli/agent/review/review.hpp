// /review: the checks chosen for a task's changes, the plan the person says
// yes to, and the job that sends one look-only helper over the whole task's
// diff for each check, reads their reports into findings, records them and
// hands them to the model as a message of the person's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/checkpoints/changes.hpp"
#include "cli/agent/checks/review_checks.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The checks a review runs, the check files that couldn't be used (one
/// sentence each) and how many were passed over because they aren't trusted.
struct ReviewChecks {
  std::vector<ReviewCheck> checks;
  std::vector<std::string> problems;
  std::uint32_t skipped = 0;
};

/// What there is to review and what it may cost.
struct ReviewPlan {
  ChangeSection section;  // the whole task's changes
  std::vector<std::string> paths;
  ReviewChecks checks;
  std::uint64_t added = 0, removed = 0;
  std::uint64_t share = 0;  // each helper's limit, micro-credits
  std::uint64_t total = 0;  // share times the checks
  std::uint64_t left = 0;   // the budget left
  bool place_elsewhere = false;  // set by the session, which knows the place words
  bool security = false;
};

/// One check's outcome.
struct ReviewReport {
  std::string name;
  std::string whose;
  std::string ended;  // the helper's end word: done, steps, budget, stopped, failed
  std::vector<CheckFinding> findings;
  std::string report;  // trimmed
  std::uint64_t cost = 0;
  std::uint32_t helper = 0;
  std::uint32_t steps = 0;
  bool none = false;  // no findings, and the report says so
};

/// The security check alone when asked; else the project's trusted check
/// files from the git root down to the task's folder (a nearer one replaces
/// one of the same name), or the built-in "changes" check when none is read.
/// Loads the folder's parts first. Blocking.
ReviewChecks review_checks_choose(TurnState& state, bool security);

/// Each helper's share of what's left: the smaller of left / 2 / checks and
/// left / 4, rounded down (checks counted as at least 1). Pure.
std::uint64_t review_share(std::uint64_t left, std::size_t checks);

/// The section as one unified diff, a block per file. Pure.
std::string review_diff_text(const ChangeSection& section);

/// The message the model reads with the reports. Pure.
std::string review_findings_message(const std::vector<ReviewReport>& reports);

/// The "checks" list of the review's record line. Pure.
json::Json review_record_checks(const std::vector<ReviewReport>& reports);

/// The checks paired with their helpers' ends, stopping at the shorter list. Pure.
std::vector<ReviewReport> review_reports_of(const std::vector<ReviewCheck>& checks,
                                            const std::vector<sprout::SproutJobResult>& ends);

/// The plan, or why there is nothing to review (or it can't start).
Task<std::variant<ReviewPlan, std::string>> review_prepare(TurnState& state, bool security);

/// The review itself: prepared again, one helper per check in groups of three
/// (a stop lets no further group start), the "review" record, and the message
/// for the model when any helper reported. The reports, or the words of why
/// nothing was reviewed.
Task<std::variant<std::vector<ReviewReport>, std::string>> review_job(TurnState& state,
                                                                      std::shared_ptr<ModelClient> client,
                                                                      StopSignal stop, bool security);

}  // namespace tovrin::agent
