// The answer in the Anthropic Messages form: the streamed events of one
// answer and, for a request without a stream, the whole message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/app/proxy/answer/writer.hpp"

namespace tovrin::app::proxy {

/// Writes one answer's pieces as Messages events, keeping the finished blocks,
/// the finish reason, the usage and any failure for the whole answer. One
/// request's; used by one task at a time.
class MessagesWriter final : public AnswerWriter {
 public:
  /// The message id is made here; the model is the chat request's "model"
  /// (empty when it isn't a string).
  explicit MessagesWriter(const nlohmann::json& chat_request);

  std::vector<SseEvent> start() override;
  std::vector<SseEvent> piece(const AnswerPiece& piece) override;
  std::vector<SseEvent> finish() override;
  std::vector<SseEvent> fail(std::string_view message, const std::optional<std::string>& code) override;
  std::vector<SseEvent> keep_alive() override;
  bool is_done() const override { return done_; }
  std::expected<nlohmann::json, WholeError> whole_body() override;

  const std::string& id() const { return id_; }

 private:
  enum class Open { none, text, thinking };

  void text_piece(Open kind, const std::string& text, std::vector<SseEvent>& events);
  void tool_call_piece(const pieces::ToolCall& call, std::vector<SseEvent>& events);
  void close_open_block(std::vector<SseEvent>& events);
  nlohmann::json usage_json() const;
  std::string stop_reason() const;

  std::string id_;
  std::string model_;
  Open open_block = Open::none;
  std::string open_text;
  nlohmann::json blocks_ = nlohmann::json::array();
  std::optional<std::string> finish_reason_;
  std::optional<pieces::Usage> usage_;
  std::optional<WholeError> failure_;
  bool saw_tool_use = false;
  bool done_ = false;
};

/// `MessagesWriter` for a converted chat request, as the answer path takes it.
std::unique_ptr<AnswerWriter> messages_writer_new(const nlohmann::json& chat_request);

}  // namespace tovrin::app::proxy
