// A looking helper at work: the setting the helpers started together share,
// the messages a helper sends its waiter, and the whole job of one helper from
// its first record to its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// Why a helper, looking or writing, stopped at a limit: it made the same calls
/// over again, or it answered twice with neither words nor calls.
inline constexpr std::string_view kWentRoundWhy = "it went round the same calls";
inline constexpr std::string_view kNoWordsTwiceWhy = "it answered without words twice";

/// A reply's calls as the next request's assistant message carries them
/// (arguments that aren't a JSON object go as "{}").
json::Json sprout_chat_calls(const std::vector<ToolCall>& calls);
/// The live view's line for one of a helper's steps, `model` the name of the
/// model the step ran on (the client's).
events::HelperStep sprout_step_event(const SproutJob& job, std::uint32_t step, std::string label, const StepUsage& usage,
                                     std::string_view model);

/// A fresh tools' workspace for one helper: `project` the folder it works in,
/// every list and cache empty. A folder whose path holds a NUL byte is refused
/// with the system's error (EINVAL), `working` alike.
Result<ToolsWorkspace> sprout_workspace_new(const std::filesystem::path& project, const std::filesystem::path& working);

/// What the helpers started together read, copied from the task when they
/// start; shared read-only while they run.
struct SproutContext {
  std::filesystem::path project;
  std::filesystem::path scratch;  // where each helper makes its working folder
  std::vector<std::filesystem::path> added_folders;
  std::vector<tools::Skill> skills;  // the task's, for the read tool's skill: paths
  std::optional<std::filesystem::path> home;
  std::string project_line;  // the system text's last paragraph
  std::string task_id;
  std::uint64_t window = 0;
  std::uint64_t room = 0;           // the window less the first reserve and 4,096
  std::uint64_t request_limit = 0;  // the largest estimate before old results are cleared
  // The other sizes of the same record, for the helpers that use them.
  std::uint64_t half = 0, quarter = 0, compaction_point = 0, five_eighths = 0;
  std::string report_effort;        // "low" with thinking on, else "none"
  std::uint64_t read_price = 0, written_price = 0;  // micro-credits per token
  double token_factor = 1.0;
  // The task's link to the person, shared with the task, not copied; null when
  // nobody can be asked. The host's asker below asks through it.
  AskCallback person;
  std::uint32_t step = 0;  // the agent's step that started them
  bool keeps_thinking = false;
  // The task's tools as its own calls run them: the same sandbox, network and
  // environment, and the person's permission rules.
  CommandContext commands;
  SproutHost host;
  std::optional<std::filesystem::path> map_cache_folder;
  TurnSleep sleep;  // the waits between a busy place's tries
  // Appends a line to the task's record file and syncs it (nothing without a
  // record file); blocking. A helper's call line goes this way.
  std::function<Status(std::string_view kind, json::Json fields)> record_on_disk;
};

/// The context sizes from the model's window and the task's first reserve, in
/// tokens: the coding agent's seven, made from the helper's own reserve and the
/// default compaction point.
struct SproutLimits {
  std::uint64_t window = 0, room = 0, request_limit = 0;
  std::uint64_t half = 0, quarter = 0, compaction_point = 0, five_eighths = 0;
  bool operator==(const SproutLimits&) const = default;
};
SproutLimits sprout_limits(std::uint64_t window, std::uint64_t first_reserve);

/// A helper's first message: the job text, then the map of the code it names
/// (or the project's files when there is none), with its pieces marked. Blocking
/// work on the pool.
Task<json::Json> sprout_job_message(const SproutContext& ctx, const std::string& job);

/// A record line for the task's record file.
struct SproutRecord {
  std::string kind;
  json::Json fields;
};
/// What a helper hands back: an event for the task's host, or a record line.
using SproutEvent = std::variant<Event, SproutRecord>;
/// Hands one event on; never waits.
using SproutSend = std::function<void(SproutEvent)>;

/// A helper's sender of records: sets "helper" to its number in each (a
/// "helper" already there is replaced; no fields become an object of it alone).
struct SproutRecorder {
  SproutSend send;
  std::uint32_t number = 0;
  void operator()(std::string_view kind, json::Json fields) const;
};
/// Sends one message on a helper's channel; a channel that is gone drops it.
void sprout_event_send(const SproutSend& send, SproutEvent message);
/// Sends the record `kind` with `fields` and "helper" set to the recorder's
/// number; never fails (a channel that is gone drops it). The recorder's call
/// operator is this.
void sprout_emit_record(const SproutRecorder& recorder, std::string_view kind, json::Json fields);
/// A helper's calls as its records write them ("helper_reply", "helper_repaired"):
/// each {"id", "name", "arguments"}. Lists of texts always convert.
json::Json tool_calls_to_json_value(const std::vector<ToolCall>& calls);
/// A helper's end: the "helper_done" record (outcome, why, steps, spent,
/// report, read, in that order) and the helper-done event, then the result
/// given back unchanged.
SproutJobResult sprout_done(const SproutRecorder& recorder, SproutJobResult end);

/// The one queue of what a writing helper's report writer hands back, so none
/// of it reaches the task's record or host before the writer has finished.
/// This object is the receiving end, the step's; `sender()` is the sending end
/// the writer's callbacks borrow. Unbounded and first in, first out; putting
/// never waits and may come from any thread; what is put once the receiving
/// end is gone is dropped without a word.
class HelperEventQueue {
 public:
  class Sender {
   public:
    void operator()(SproutEvent event) const;

   private:
    friend class HelperEventQueue;
    struct Shared;
    std::weak_ptr<Shared> queue_;
  };

  HelperEventQueue();
  ~HelperEventQueue();
  HelperEventQueue(const HelperEventQueue&) = delete;
  HelperEventQueue& operator=(const HelperEventQueue&) = delete;

  const Sender& sender() const { return sender_; }
  /// Everything queued so far, in the order it was put; the queue is left empty.
  std::vector<SproutEvent> take_all();

 private:
  std::shared_ptr<Sender::Shared> shared_;
  Sender sender_;
};

/// The report writer's callback for a record line: puts the record, with
/// "helper" set to the job's number, on the queue. Borrows `sender`.
SproutRecorder sprout_writer_record(const std::uint32_t& number, const HelperEventQueue::Sender& sender);
/// The report writer's callback for any other event: puts it on the queue as it
/// is. Borrows `sender`.
SproutSend sprout_writer_event(const HelperEventQueue::Sender& sender);

/// The whole job of one looking helper; never fails (every failure is an
/// outcome of its end). Sends its events and records through `send` and ends
/// with "helper_done" and the helper-done event. On the waiter's strand.
Task<SproutJobResult> run_sprout(std::shared_ptr<ModelClient> client, std::shared_ptr<const SproutContext> context,
                           const SproutJob& job, StopSignal stop, SproutSend send);

/// The report written for a helper that stopped before it answered: the
/// report, or the outcome it ends with instead (with `end.why` set).
Task<std::variant<std::string, SproutOutcome>> write_sprout_report(
    const SproutContext& context, const SproutJob& job, const std::vector<json::Json>& messages,
    const std::string& helper_id, std::shared_ptr<ModelClient> client, StopSignal stop, std::uint64_t left,
    std::uint32_t step, const SproutRecorder& record, const SproutSend& send, SproutJobResult& end);

/// The transcript of a helper's messages (its first one left out by the
/// caller), tool outputs cut oldest first until it fits `limit` tokens.
std::string sprout_report_transcript(std::vector<json::Json> messages, std::uint64_t limit);

}  // namespace tovrin::agent::sprout
