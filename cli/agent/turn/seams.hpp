// The turn's meeting points with parts of tovrin code that come in later
// builds: each gives the least that lets a turn run honestly (nothing to
// settle, nothing attached, no checkpoint, no helper), in one place, under the
// name its callers know it by.
#pragma once

#include <cstdint>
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
/// The tree of the project's files before the message, for its mark; none without a checkpoint store.
std::optional<std::string> turn_mark_snapshot(TurnState& state);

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
};
/// Reads each resource the message names from its server (started when it
/// isn't live), one after another, each within the server's time-out and the
/// stop; every mention ends in a note. On the turn's task.
Task<ResourceAttachments> turn_attach_mentioned_resources(TurnState& state, std::string message, StopSignal stop);
/// The "mcp" record of a server's start, when it is live now and wasn't before.
void turn_record_mcp_started(TurnState& state, const std::string& server, bool live_before);

/// The pictures the message names, their text for the "attached" piece and notes.
struct MessagePictures {
  std::string text;
  std::vector<std::string> notes;
  std::size_t count = 0;
};
MessagePictures turn_pictures_parts(TurnState& state, std::string_view text);

/// How the question about pictures that go unscrubbed ended.
enum class PicturesAnswer { send, keep_back, end };
Task<std::pair<PicturesAnswer, std::optional<TaskOutcome>>> turn_ask_send_pictures(TurnState& state,
                                                                                   const MessagePictures& pictures);
/// The answer schema the task's final answer must match, if any.
std::optional<json::Json> turn_answer_schema(const TurnState& state);

// ---- helpers named in the message ----

/// One finished helper job.
struct HelperJobResult {
  std::string agent;
  std::uint64_t spent = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prices;
  std::optional<TaskOutcome> outcome;
  std::string report;  // its result text for the agent
};
/// Starts one job per agent with the job text and share, and waits for them.
Task<std::vector<HelperJobResult>> sprout_jobs_start(TurnState& state, const std::vector<AgentKind>& agents,
                                                     std::string job, std::uint64_t share, StopSignal stop);

// ---- waiting and the finish ----

/// Asks for the checkpoint that waited for the background commands to end; it is
/// taken off the async threads at the turn's next checkpoint.
void turn_take_waiting_checkpoint(TurnState& state);
/// The second look; an outcome when it ran the step loop again.
Task<std::optional<TaskOutcome>> turn_second_look(TurnState& state, std::shared_ptr<ModelClient> client,
                                                  TaskOutcome outcome, StopSignal stop);
/// The answer check against the task's schema; the outcome that replaces the old.
Task<TaskOutcome> turn_answer_check(TurnState& state, std::shared_ptr<ModelClient> client, TaskOutcome outcome,
                                    StopSignal stop);
/// Closes the task's MCP servers (each with an "mcp" record) and waits for them.
Task<void> turn_close_mcp_servers(TurnState& state);
/// What the message's commands taught the memory notes.
void memory_notes_from_message(TurnState& state);
/// The skills' use record, the skill-fix offer and the skill draft.
Task<void> turn_skills_after(TurnState& state, StopSignal stop);
/// Tells the host the run files the task changed that it hasn't told of yet,
/// as one event. Scans the project: blocking.
void turn_sandbox_files(TurnState& state);

}  // namespace tovrin::agent
