// The person's card for a command to run once outside the sandbox, and the run
// that follows their "o", with a follow-up for each piece that failed in
// the sandbox. Used by the runner when its host can show cards.
#pragma once

#include <optional>
#include <string>

#include "cli/agent/runner/call.hpp"
#include "cli/agent/runner/outside_once.hpp"
#include "cli/agent/runner/package_plan.hpp"

namespace tovrin::agent::runner {

struct OutsideAsked {
  std::optional<ToolCallResult> ended;  // the call ended without running
  tools::ToolReply reply;               // otherwise: what the run reports
  std::optional<TaskOutcome> stop;      // a follow-up's card that stopped the task
};

/// Whether the person lets the command of `request` (an outside card) run once
/// outside the sandbox: the question told and recorded, the PermissionRequest
/// hooks (a hook's yes is only told), then the card, where only the person's o
/// approves (none while a file that decides what runs has changed). Nothing when
/// approved, else the call's result. Without a card the call waits for the
/// answer when the task may wait, else it needs a yes. For a `follow_up` of a
/// call that ran, an ending that isn't approval is not shown as the call's end.
Task<std::optional<ToolCallResult>> ask_outside(CallRun& run, const CallCard& request, bool follow_up);

/// Asks about each follow-up in order, however many, each as a request of its own,
/// and runs it through `steps` on the person's o; any other ending is told in the report.
/// Gives the stop of an answer that stopped the task, after which nothing more is asked.
Task<std::optional<TaskOutcome>> outside_follow_ups(CallRun& run, OutsideRun& steps,
                                                    const std::vector<SandboxFollowUp>& follow_ups);

/// The outside card of a command and its plan, with the files that decide what
/// runs changed in the task (and the never list's words for the first of them
/// that holds something on it).
CallCard outside_card(const TurnState& state, const PackagePlan& plan, const std::string& why,
                      std::vector<RunFileChange> changed = {}, std::optional<std::string> reaches = {});

/// "it names PLACE: RISK" when the command names a secret-looking file or a place in the home
/// folder outside the project and the task's folders; blocking (it resolves the home folder).
std::optional<std::string> outside_reaches(const TurnState& state, const std::string& command);

/// Builds the outside request of the command (its package plan and card), asks
/// with `ask_outside` and, after the person's o, runs the plan once outside the sandbox.
Task<OutsideAsked> ask_and_run_outside(CallRun& run, std::string command, std::string why);

}  // namespace tovrin::agent::runner
