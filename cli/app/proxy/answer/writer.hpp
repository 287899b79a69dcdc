// What drives a dialect's answer writer: the writer's interface, its events,
// the pump of a streamed answer and the path of a whole one.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/proxy/answer_reader.hpp"
#include "cli/app/proxy/state.hpp"

namespace tovrin::app::proxy {

/// One server-sent event of a dialect: its name and its JSON object.
struct SseEvent {
  std::string name;
  nlohmann::json data;
  bool operator==(const SseEvent&) const = default;
};

/// A whole answer that failed: its message and optional code.
struct WholeError {
  std::string message;
  std::optional<std::string> code;
  bool operator==(const WholeError&) const = default;
};

/// A dialect's answer writer, made for one answer.
class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;
  /// The events that open the answer.
  virtual std::vector<SseEvent> start() = 0;
  /// The events for one piece.
  virtual std::vector<SseEvent> piece(const AnswerPiece& piece) = 0;
  /// The events that close a finished answer; nothing once done.
  virtual std::vector<SseEvent> finish() = 0;
  /// The events that close an answer that failed.
  virtual std::vector<SseEvent> fail(std::string_view message, const std::optional<std::string>& code) = 0;
  /// The events that keep a quiet stream open.
  virtual std::vector<SseEvent> keep_alive() = 0;
  /// True once the answer is closed (finish, fail or an error piece).
  virtual bool is_done() const = 0;
  /// A non-streamed answer's whole JSON body, or its error.
  virtual std::expected<nlohmann::json, WholeError> whole_body() = 0;
};

/// Appends each event as "event: NAME\ndata: JSON\n\n" (compact, keys in byte order).
void sse_events_write(std::string& out, const std::vector<SseEvent>& events);

/// The receiving side of a streamed answer: the caller's HTTP response. A full
/// send path makes `send` wait; false when the caller has gone.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  virtual Task<bool> send(std::string piece) = 0;
};

/// The pump of one streamed answer: reads the body, turns its lines into the
/// writer's events and sends them through `sink`, one piece per body piece
/// read (never an empty one), with a keep-alive when nothing went out for
/// `quiet`. A settlement line is added to the day's spending and recorded.
/// Ends when the answer is closed and sent, when the caller has gone (the
/// body is then dropped unread), or when the writer is done and the body
/// ended. The sink must outlive the task; cancelling the task ends it at its
/// current wait.
Task<void> answer_pump(std::shared_ptr<const ProxyState> state, AnswerSettings settings, std::string model,
                       std::unique_ptr<AnswerWriter> writer, std::unique_ptr<AnswerBody> body, PieceSink& sink,
                       std::chrono::milliseconds quiet = std::chrono::seconds(15));

/// A whole answer through the writer: an HTTP answer (the settlement header
/// copied) or the writer's error. A settlement header that reads is added to
/// the day's spending and recorded first (the receipt task is started on the
/// current executor, which is why this is a task).
Task<std::expected<http::ServerResponse, WholeError>> answer_whole(std::shared_ptr<const ProxyState> state,
                                                                   AnswerSettings settings, std::string body,
                                                                   std::optional<std::string> settlement_header,
                                                                   std::string model, AnswerWriter& writer);

}  // namespace tovrin::app::proxy
