// An answer in Chat Completions form read into pieces that say the same thing
// without that shape: text, thinking, whole tool calls, the finish, the usage
// or an error. Scrubbed values are put back while reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app/client/chat_answer.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::app::proxy {

namespace pieces {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct ToolCall {
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};
struct Finish {
  std::string reason;
  bool operator==(const Finish&) const = default;
};
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;  // at most prompt_tokens
  std::uint64_t completion_tokens = 0;
  std::uint64_t reasoning_tokens = 0;  // at most completion_tokens
  bool operator==(const Usage&) const = default;
};
struct Error {
  std::optional<std::string> code;
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace pieces

/// One piece of an answer, in the kinds' order.
using AnswerPiece =
    std::variant<pieces::Text, pieces::Thinking, pieces::ToolCall, pieces::Finish, pieces::Usage, pieces::Error>;

/// What the reader of one call's answer needs to know of the call.
struct AnswerSettings {
  RestoreMap scrub_table;
};

/// Reads one answer; made for it and dropped with it.
struct AnswerReader {
  AnswerSettings settings;
  RestoreStream text;
  RestoreStream thinking;
  ToolCallsAccumulator calls;
  bool finished = false;
  bool done_seen = false;
};

AnswerReader answer_reader_new(AnswerSettings settings);
/// One streamed line, trailing white space already cut. Never fails.
std::vector<AnswerPiece> answer_read_line(AnswerReader& reader, std::string_view line);
/// The finish sequence; nothing when it has run before for this reader.
std::vector<AnswerPiece> answer_finish_pieces(AnswerReader& reader, std::optional<std::string> reason);
std::optional<pieces::Usage> answer_usage_piece(const nlohmann::json& usage);
pieces::Error answer_error_piece(const nlohmann::json& error);
/// A whole (non-streamed) answer's JSON, read with a fresh reader.
std::vector<AnswerPiece> answer_whole_pieces(const AnswerSettings& settings, const nlohmann::json& answer);

}  // namespace tovrin::app::proxy
