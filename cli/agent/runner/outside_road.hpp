// The person's card for a command to run once outside the sandbox, and the run
// that follows their "o", with up to three follow-ups for pieces that failed in
// the sandbox. Used by the runner when its host can show cards.
#pragma once

#include <optional>
#include <string>

#include "cli/agent/runner/call.hpp"
#include "cli/agent/runner/package_plan.hpp"

namespace tovrin::agent::runner {

struct OutsideAsked {
  std::optional<ToolCallResult> ended;  // the call ended without running
  tools::ToolReply reply;               // otherwise: what the run reports
};

/// The outside card of a command and its plan, with the files that decide what
/// runs changed in the task (and the never list's words for the first of them
/// that holds something on it).
CallCard outside_card(const TurnState& state, const PackagePlan& plan, const std::string& why,
                      std::vector<RunFileChange> changed = {});

/// Asks on the host's card (`run.tools.card_asker` must be set) and, after "o",
/// runs the command's plan once outside the sandbox.
Task<OutsideAsked> ask_and_run_outside(CallRun& run, std::string command, std::string why);

}  // namespace tovrin::agent::runner
