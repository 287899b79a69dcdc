// The cards the worker's side jobs show: the review's plan and its reports,
// the pull request it is about to open and what the push did, and the aside.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/review/review.hpp"
#include "cli/agent/turn/kept_extras.hpp"
#include "cli/tui/transcript/task_cards.hpp"

namespace tovrin::tui::rozadu {

/// The review's plan as the checks' card: what is reviewed by which checks,
/// what it may cost (`charged`: the task's place charges credits), the check
/// files that wait for trust, the checks left out, and the keys that answer
/// it. Pure.
task_card::ChecksStarted review_plan_card(const agent::ReviewPlan& plan, bool charged);

/// The reports as the checks' card: each check with its findings, or how its
/// helper ended, and what the helpers spent. Pure.
task_card::ChecksFound review_reports_card(const std::vector<agent::ReviewReport>& reports, bool charged);

/// The pull request /pr is about to open, from its draft. Pure.
task_card::PullRequestAsk pull_request_ask_card(const agent::commit::PrDraft& draft);

/// What the push did. Pure.
task_card::PullRequestDone pull_request_done_card(const agent::commit::PrPushed& pushed);

/// An aside's answer. Pure.
task_card::AsideAnswer aside_answer_card(const agent::PendingAside& aside, bool charged);

/// True when the task's place is none, or not a well-formed key of this
/// computer, the person's server or a provider: the review's helpers then
/// run elsewhere. Pure.
bool review_place_elsewhere(const std::optional<std::string>& place);

}  // namespace tovrin::tui::rozadu
