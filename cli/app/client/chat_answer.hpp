// Reading a Chat Completions answer stream for one model step: lines cut from
// chunks, the paid job's comment records, text, reasoning and tool calls
// gathered as they come (with progress for the agent), usage, and the verdict
// at the end of the stream: the step's answer or its failure.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/app/client/chat_event.hpp"
#include "cli/app/client/usage.hpp"
#include "cli/app/route/route.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::app {


/// One tool call being gathered from stream pieces.
struct GatheredCall {
  std::optional<std::uint64_t> index;  // the "index" the server gave
  std::string id;
  std::string name;
  agent::CallArguments arguments;
};

/// The calls gathered so far and the table from call id to position.
struct ToolCallsAccumulator {
  std::vector<GatheredCall> calls;
  std::unordered_map<std::string, std::size_t> ids;
};

/// The most calls one answer may gather; pieces of further calls are dropped.
inline constexpr std::size_t kMaxGatheredCalls = 64;

/// Merges one chunk's "tool_calls" value (an array of pieces, or one object)
/// into the accumulator: pieces join their call by id, else by index, else
/// the last call, and a repeat of whole arguments is dropped.
void chat_tool_calls_merge(ToolCallsAccumulator& accumulator, const nlohmann::json& tool_calls);
/// The gathered calls whose name is not empty, in order; the id table is dropped.
std::vector<GatheredCall> tool_calls_finish(ToolCallsAccumulator accumulator);

/// Which kind of place answers; the end-of-stream verdict depends on it.
enum class ChatPlaceKind { direct, group, public_network };

/// What the reader knows of the step and its place.
struct ChatAnswerSetup {
  ChatPlaceKind kind = ChatPlaceKind::direct;
  /// `usage.place`: a direct place's label, "grove {name}" or "Dozovo".
  std::string label;
  /// A direct place in words ("your server at …"), for its unfinished answer.
  std::string place_words;
  /// A direct place's prices, for the step's cost.
  std::optional<PlacePrices> prices;
  /// The step's answer limit in tokens (0: none).
  std::uint32_t max_tokens = 0;
  /// The client's model name, for the summary of a settled job.
  std::string model;
  /// Called on the public network for every settlement naming a ledger entry,
  /// with the entry and the job's summary (`step_settlement_json`), so that
  /// the client keeps it and checks its receipt. Absent: nothing is kept.
  std::function<void(std::uint64_t entry, nlohmann::json summary)> settled;
};

/// The setup for an answer from `place`: its kind, its label ("grove {name}",
/// "Dozovo" or the direct place's own), a direct place's words and prices.
/// The step adds its token limit, model name and settlement keeper.
ChatAnswerSetup chat_answer_setup(const RoutePlace& place);

/// The reading of one answer stream. Fed by one task; progress goes to the
/// sink given to each call, synchronously, in arrival order. The text (and
/// the reasoning) of the events one chunk completes goes out as one piece, at
/// the end of the chunk or before the next piece of another kind; an empty
/// piece is sent on its own.
class ChatAnswerReader {
 public:
  explicit ChatAnswerReader(ChatAnswerSetup setup);

  /// Reads every line the chunk completes.
  void feed(std::string_view chunk, const agent::StepEventSink* sink);
  /// The stream ended: what is left after the last "\n" is dropped unread.
  void finish(const agent::StepEventSink* sink);
  /// The verdict after `finish`: the answer (text, reasoning and call
  /// arguments with the hidden values of `restore` put back, when given) or
  /// the failure the stream's end amounts to.
  agent::StepResult verdict(const RestoreMap* restore) const;
  /// The failure of a stream that broke off with `error`.
  static agent::StepFailure broke_off(const Error& error);

  const agent::StepUsage& usage() const { return usage_; }
  const std::string& text() const { return text_; }
  const std::string& reasoning() const { return reasoning_; }
  const ToolCallsAccumulator& calls() const { return calls_; }
  agent::FinishReason finish_reason() const { return finish_; }
  bool finish_seen() const { return finish_seen_; }
  std::uint32_t unreadable_lines() const { return unreadable_; }
  const std::optional<std::string>& error_words() const { return error_words_; }

 private:
  void line(std::string_view line, const agent::StepEventSink* sink);
  void data(std::string_view payload, const agent::StepEventSink* sink);
  void record(std::string_view line);
  void choice(const nlohmann::json& choice, const agent::StepEventSink* sink);
  void event_apply(const ChatEvent& event, const agent::StepEventSink* sink);
  void finish_word(std::string_view word);
  void text_piece(std::string_view piece, const agent::StepEventSink* sink);
  void reasoning_piece(std::string_view piece, const agent::StepEventSink* sink);
  void pieces_flush(const agent::StepEventSink* sink);

  ChatAnswerSetup setup_;
  agent::BodyLines lines_;
  std::string text_;
  std::string reasoning_;
  ToolCallsAccumulator calls_;
  agent::FinishReason finish_ = agent::FinishReason::stop;
  bool finish_seen_ = false;
  bool settled_ = false;
  std::uint32_t unreadable_ = 0;
  std::optional<std::string> error_words_;
  std::chrono::steady_clock::time_point last_data_;
  // When the chunk being read came: a data line's time (one reading of the clock a
  // chunk, not one a line).
  std::chrono::steady_clock::time_point fed_at_;
  agent::StepUsage usage_;
  std::optional<std::string> termination_;
  ChatEvent event_;  // the event being read, its room kept for the next
  enum class Pending { none, text, reasoning } pending_kind_ = Pending::none;
  std::string pending_;  // what the chunk's events have said so far, not yet sent
};

/// Reads a whole answer stream. `stop`, when given, makes the task that ends
/// when the step must stop; it is raced at every chunk, and when it wins the
/// step ends as stopped (no usage). `restore` is called once at the end, to
/// give the hidden values to put back (the caller takes its scrubber's lock
/// inside it); absent, nothing is put back.
Task<agent::StepResult> chat_answer_read(AnswerStream& stream, ChatAnswerSetup setup,
                                         const agent::StepEventSink* sink,
                                         std::function<Task<void>()> stop,
                                         std::function<RestoreMap()> restore);

}  // namespace tovrin::app
