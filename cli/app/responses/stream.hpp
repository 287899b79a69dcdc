// The Responses dialect's event stream: a line reader that keeps the answer's
// items, counts and end up to date and reports progress as it comes, and the
// step's answer, its stopped form and its replay items made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/model.hpp"

namespace tovrin::app {

struct ResponsesStreamItem {
  bool function_call = false;
  std::size_t call_position = 0;  // function calls before it
  std::string id;
  std::string type;
  std::string call_id;
  std::string name;
  std::string text;
  agent::CallArguments arguments;
  std::vector<std::string> summary_parts;
  std::string reasoning_text;
  std::optional<nlohmann::json> final_json;
  std::uint64_t output_index = 0;
};

/// One attempt's stream, made empty before its first line.
struct ResponsesStream {
  std::vector<ResponsesStreamItem> items;
  std::optional<std::string> status;
  std::optional<std::string> reason;
  std::optional<std::pair<std::string, std::string>> error;  // code, message
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::optional<std::uint64_t> cache_written_tokens;
  bool started = false;
  bool finished = false;
  std::size_t calls = 0;  // function-call items so far
};

/// Applies one line of the body; sends progress to `sink` when given. Lines
/// that aren't "data:" JSON events of a known type change nothing. Never fails.
void responses_stream_line(ResponsesStream& stream, std::string_view line, const agent::StepEventSink* sink);

/// The item an event is about: by output index, else by item id, else the newest.
ResponsesStreamItem* responses_item_for_event(std::vector<ResponsesStreamItem>& items, const nlohmann::json& event);

/// The step's answer from a finished stream, or a failure: busy when the stream
/// never finished, refused for a content filter. `chat_model` is the chat-shaped
/// body's "model"; `label` names the place.
agent::StepResult responses_answer_finish(const ResponsesStream& stream, std::string_view chat_model,
                                          std::string_view label);

/// What was counted so far, for a step stopped while the answer came in.
agent::StepAnswer responses_stopped_answer(const ResponsesStream& stream);

/// One item in the form sent back as a replay, or nothing.
std::optional<nlohmann::json> responses_replay_item(const ResponsesStreamItem& item);
/// Every item's replay form, in order.
std::vector<nlohmann::json> responses_replay_items(const ResponsesStream& stream);

// ---- shared with the Messages dialect ----

/// Sends one progress event to `sink` when there is one.
void send_step_event(const agent::StepEventSink* sink, agent::StepEvent event);

/// The busy failure of an answer whose stream ended before it was finished.
agent::StepFailure unfinished_answer_failure(std::string_view label);

/// What was counted so far, for a step stopped while the answer came in.
agent::StepAnswer stopped_step_answer(agent::StepUsage usage);

/// A body fed in chunks cut anywhere, read line by line into one stream.
using ResponsesReader = agent::StreamLineReader<ResponsesStream, responses_stream_line>;

}  // namespace tovrin::app
