// The Messages dialect's event stream: a line reader that keeps the answer's
// content blocks, stop reason and counts and reports progress as it comes, the
// step's answer made from it, and the blocks in the form kept for replays.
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

struct AnthropicStreamBlock {
  bool tool_use = false;
  std::size_t tool_position = 0;  // tool-use blocks before it
  std::uint64_t index = 0;
  std::string text;  // a text block's text or a thinking block's thinking
  std::string signature;
  agent::CallArguments partial_json;
  nlohmann::json block;  // "content_block" as it came; null when missing
};

struct AnthropicUsage {
  std::uint64_t input = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t output = 0;
};

/// One attempt's stream, empty at the start.
struct AnthropicStream {
  std::vector<AnthropicStreamBlock> blocks;
  std::optional<std::string> stop_reason;
  std::optional<nlohmann::json> stop_details;
  std::optional<std::pair<std::string, std::string>> error;  // type, message
  AnthropicUsage usage;
  bool started = false;
  bool finished = false;
  std::size_t tools = 0;
};

/// Applies one line of the body; sends progress to `sink` when given. Never fails.
void anthropic_stream_line(AnthropicStream& stream, std::string_view line, const agent::StepEventSink* sink);

/// Each count present as a non-negative whole number replaces the stored one.
void anthropic_usage_read(AnthropicStream& stream, const nlohmann::json& usage);

/// The step's answer, or a failure: busy when the stream never finished,
/// refused for a refusal. A stream holding an error is judged by its verdict
/// (anthropic_stream_error_outcome) before this.
agent::StepResult anthropic_answer_finish(const AnthropicStream& stream, std::string_view model,
                                          std::string_view label);

/// What was counted so far, for a step stopped after the answer began.
agent::StepAnswer anthropic_stopped_answer(const AnthropicStream& stream);

/// One block in the form kept for replays, or nothing.
std::optional<nlohmann::json> anthropic_replay_block(const AnthropicStreamBlock& block);
std::vector<nlohmann::json> anthropic_replay_blocks(const AnthropicStream& stream);

/// A body fed in chunks cut anywhere, read line by line into one stream.
using AnthropicReader = agent::StreamLineReader<AnthropicStream, anthropic_stream_line>;

}  // namespace tovrin::app
