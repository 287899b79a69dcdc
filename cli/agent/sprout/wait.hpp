// Starting helper jobs and waiting for them: the setting they share, the
// SubagentStart and SubagentStop hooks around them, their messages written and
// shown as they come, and the stops passed between the turn and the helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/sprout/helper.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The helpers' way to the person through the task's person link: each question
/// goes to the link as it is, and the answer comes back in the card's form.
/// Holds the link for as long as the asker lives; empty without a link.
PersonAsker person_asker_of(AskCallback person);

}  // namespace tovrin::agent

namespace tovrin::agent::sprout {

/// The branches of a writing job's race that are off: a branch that is off
/// is not waited on.
struct WritingRaceOff {
  bool loop = false;
  bool watch = false;
};

/// Races a running writing job's loop (`loop_done` turns true when it has
/// ended) against the turn's stop watch: 0 when the loop ended, 1 when the
/// watch changed first, 2 at once when both branches are off; which branch is
/// looked at first is drawn at random each time. Neither branch is dropped:
/// the loop goes on after a 1, for the next race. An error only when the race
/// itself is cancelled.
Task<Result<std::size_t>> writing_job_race(Watch<bool> loop_done, StopSignal watch, WritingRaceOff off);

/// The person's saved rules as the looking helpers' calls ask them: a command,
/// or a read with both path lists of the rules' query.
PermissionRules helper_rules(const permissions::PermissionSet& set);

/// The helpers' setting, copied from the task at `step` (its tools as the
/// task's own calls run them). Makes the task's runner ready. On the turn's task.
Task<SproutContext> sprout_context_new(TurnState& state, std::uint32_t step);

/// Hands one helper message on: an event to the host, a record line to the
/// task's record file ("secret_read" marks the task instead).
void task_event_record(TurnState& state, SproutEvent message);

/// Runs the looking helpers of `jobs` side by side and gives one end per job,
/// in job order: SubagentStart hooks first (a stop leaves every job unstarted),
/// then the jobs, their messages handled as they come, the turn's stop passed
/// on to them and a stop of theirs passed back, then SubagentStop for each.
/// Never fails. On the turn's task, which the helpers share while it waits.
Task<std::vector<SproutJobResult>> sprout_jobs_wait(TurnState& state, std::vector<SproutJob> jobs,
                                              std::shared_ptr<ModelClient> client, StopSignal stop, std::uint32_t step);

/// Completes the jobs from their kinds (step limit; the rights this build's
/// helpers have) and runs them through `sprout_jobs_wait`.
Task<std::vector<SproutJobResult>> sprout_jobs_start(TurnState& state, std::vector<SproutJob> jobs,
                                             std::shared_ptr<ModelClient> client, StopSignal stop, std::uint32_t step);

}  // namespace tovrin::agent::sprout
