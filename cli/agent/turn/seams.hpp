// The turn's meeting points with the parts of tovrin code above it (the task's
// start, trust, hooks, checkpoints, skills, helpers): declared here under the
// names their callers know them by, defined in the folders that build them, so
// the turn calls them without including upwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

// ---- the turn's start ----

/// The value of the "run_files" record: the files that decide what runs.
json::Json runfiles_hooks_note(const TurnState& state);
/// The fields of the "task" record that opens a task's record: its folder,
/// mode, model, family, place, budget and `name`. Pure.
json::Json task_start_fields(const TurnState& state, const std::string& name);
/// Records the sites the task's sandboxed commands may reach, at its first turn.
void internet_state_load(TurnState& state);
/// Writes the "goal" record of the task's goal, when it has one.
void goal_record_state(TurnState& state);
/// (Re)loads the project's parts for this message: trust, skills and agents
/// gated by it, the notes of what waits. Blocking: off the async threads.
void turn_load_project_parts(TurnState& state);
/// Keeps the person's yes for files the task itself wrote into the project
/// (paths relative to it), when the task uses the folder's own files. Blocking.
void turn_trust_note_use(TurnState& state, const std::vector<std::string>& paths);
/// Tells the host the task's trust items once, when it has any.
void turn_trust_notify(TurnState& state);
/// At the start of each turn: the rules saved for the project since the task
/// last read them (another task's "always", a /permissions of another session,
/// the person's own edit of the file) join the task's set, each in its list and
/// out of the other two as a merge leaves it, the sandbox's sites are worked out
/// again and the person is told which rules joined. Nothing happens before the
/// task's runner has read the saved rules (that first read takes them all), nor
/// when the file can't be read now: the task keeps the rules it holds. Rules the
/// file no longer holds stay with the task until it next saves one.
Task<void> turn_rules_merge_notify(TurnState& state);
/// The tree of the project's files as the message's mark takes it: the one the
/// message's checkpoint made at the turn's start, or, when `again` (the turn
/// waited on a server or on the person since, so the files may have changed),
/// a snapshot made now. None without a checkpoint store or when the snapshot
/// fails.
Task<std::optional<std::string>> turn_mark_snapshot(TurnState& state, bool again);

// ---- what goes with the message ----

/// The ids of the memory notes the card holds, for the notes shown.
std::vector<std::string> turn_memories_piece_ids(TurnState& state);
/// The names of the task's configured MCP servers.
std::vector<std::string> turn_mcp_server_names(const TurnState& state);

/// What the MCP resources named in the message attached, and the message
/// without the words that named them.
struct ResourceAttachments {
  std::string attached;
  std::string cleaned;
  bool asked = false;  // a server was asked for a resource (the turn waited on it)
};
/// Reads each resource the message names from its server (started when it
/// isn't live), one after another, each within the server's time-out and the
/// stop; every mention ends in a note. On the turn's task. The task's
/// remembered MCP prompt text is taken (and cleared) first: a message equal to
/// it gives nothing attached and an empty cleaned text.
Task<ResourceAttachments> turn_mentioned_resources(TurnState& state, std::string message, StopSignal stop);
/// Whether the task holds a live connection to the MCP server of that name.
bool mcp_server_live(const TurnState& state, const std::string& server);
/// The "mcp" record of a server's start, when it is live now and wasn't before.
void turn_record_mcp_started(TurnState& state, const std::string& server, bool live_before);

/// The answer schema the task's final answer must match, if any.
std::optional<json::Json> turn_answer_schema(const TurnState& state);

// ---- helpers ----

/// One finished helper job started for kinds the person named.
struct HelperJobResult {
  std::string agent;
  std::uint64_t spent = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prices;
  std::optional<TaskOutcome> outcome;
  std::string report;  // its result text for the agent
  std::optional<HelperReportLinks> links;  // when it wrote a report
};
/// Starts one helper job per kind with the job text and share (each numbered
/// from the task's helper counter, labelled "named"), and waits for them all.
/// On the turn's task; the helpers run beside each other while it waits.
Task<std::vector<HelperJobResult>> sprout_named_jobs_start(TurnState& state, const std::vector<AgentKind>& agents,
                                                     std::string job, std::uint64_t share,
                                                     std::shared_ptr<ModelClient> client, StopSignal stop);

/// The answers of one step's sprout calls, by call id: empty when the step
/// begins, filled once by its first sprout call.
using SproutAnswers = std::optional<std::map<std::string, ToolCallResult>>;
/// Whether the step's first sprout call already answered `call` along with it.
inline bool sprout_answer_known(const SproutAnswers& answers, const ToolCall& call) {
  return answers && answers->contains(call.id);
}
/// The answer of one sprout call of the step: the step's first sprout call
/// checks every sprout call of `calls`, starts their jobs together (at most 3),
/// waits for them and fills `answers`; each call then takes its own answer
/// from it. Awaited by the step loop once per sprout call, in order.
Task<ToolCallResult> sprout_tool_call_future(TurnState& state, const ToolCall& call, const std::vector<ToolCall>& calls,
                                             std::shared_ptr<ModelClient> client, StopSignal stop,
                                             SproutAnswers& answers, std::uint32_t step);

// ---- waiting and the finish ----

/// While the task waits for the person and its background commands have all
/// ended: the background checkpoint, taken now (git on the blocking pool), so
/// that a session closed before the next message still keeps it.
Task<void> turn_take_waiting_checkpoint(TurnState& state);
/// The second look; an outcome when it ran the step loop again.
Task<std::optional<TaskOutcome>> turn_second_look(TurnState& state, std::shared_ptr<ModelClient> client,
                                                  TaskOutcome outcome, StopSignal stop);
/// The answer check against the task's schema; the outcome that replaces the old.
Task<TaskOutcome> turn_answer_check(TurnState& state, std::shared_ptr<ModelClient> client, TaskOutcome outcome,
                                    StopSignal stop);
/// Closes the task's MCP servers (each with an "mcp" record) and waits for them.
Task<void> turn_session_close(TurnState& state);
/// The skills' use record, the skill cards and the offer of a skill draft, at
/// the end of every turn that ended with `outcome` (defined by cli/agent/skills).
Task<void> turn_skills_after(TurnState& state, std::shared_ptr<ModelClient> client, TaskOutcome outcome,
                             StopSignal stop);
/// Tells the host the run files the task changed that it hasn't told of yet,
/// as one event. Scans the project: blocking.
void turn_sandbox_files(TurnState& state);

}  // namespace tovrin::agent
