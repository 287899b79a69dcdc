// The answer writer of the Responses dialect: answer pieces become Responses
// server-sent events and, for a request without a stream, one response object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app/proxy/answer/writer.hpp"
#include "cli/app/proxy/responses/request.hpp"
#include "cli/app/proxy/responses/tools.hpp"

namespace tovrin::app::proxy {

/// What a writer starts with. `new_id` makes the ids of items and calls from
/// their prefix; `random_id` when empty (tests give their own).
struct ResponsesWriterSetup {
  std::string id;
  std::uint64_t created_at = 0;
  std::string model;
  nlohmann::json echo = nlohmann::json::object();
  CustomTools custom_tools;
  NamespacedTools namespaced;
  std::function<std::string(std::string_view)> new_id;
};

/// One request's answer in the Responses form. Used by one task at a time.
/// Every event takes the next sequence number; after finish, fail or an error
/// piece, pieces and further endings give nothing and change nothing.
class ResponsesWriter final : public AnswerWriter {
 public:
  explicit ResponsesWriter(ResponsesWriterSetup setup);

  std::vector<SseEvent> start() override;
  std::vector<SseEvent> piece(const AnswerPiece& piece) override;
  std::vector<SseEvent> finish() override;
  std::vector<SseEvent> fail(std::string_view message, const std::optional<std::string>& code) override;
  std::vector<SseEvent> keep_alive() override;
  bool is_done() const override { return done_; }
  std::expected<nlohmann::json, WholeError> whole_body() override;

 private:
  enum class OpenItem { none, message, reasoning };

  std::string new_id(std::string_view prefix);
  SseEvent responses_event(std::string name, nlohmann::json data);
  nlohmann::json response_object(std::string_view status) const;
  nlohmann::json final_object() const;
  void text_piece(OpenItem kind, const std::string& text, std::vector<SseEvent>& events);
  void close_open_item(std::vector<SseEvent>& events);

  friend std::vector<SseEvent> tool_call_item(ResponsesWriter& writer, const pieces::ToolCall& call);

  std::string id_;
  std::uint64_t created_at_;
  std::string model_;
  nlohmann::json echo_;
  CustomTools custom_tools_;
  NamespacedTools namespaced_;
  std::function<std::string(std::string_view)> new_id_;

  OpenItem open_item = OpenItem::none;
  std::string item_id_;
  std::string item_text;
  nlohmann::json output_ = nlohmann::json::array();
  std::optional<std::string> finish_reason_;
  std::optional<pieces::Usage> usage_;
  std::optional<std::pair<std::string, std::string>> failure_;  // message, code
  std::uint64_t next_sequence = 0;
  bool done_ = false;
};

/// The writer of one converted request: a fresh "resp_" id, the clock's
/// seconds, the chat request's model and copies of the tables and echo.
std::unique_ptr<AnswerWriter> responses_writer_new(const ResponsesChatRequest& request);

/// The events of one tool call as a finished function_call or custom_tool_call
/// item (the open text item closed first). Only while the writer is not done.
std::vector<SseEvent> tool_call_item(ResponsesWriter& writer, const pieces::ToolCall& call);

/// A function call's "arguments": the text as it came when it is one JSON
/// value, else the repaired object as compact JSON, else the text as it came.
std::string function_call_arguments(std::string_view arguments);

/// A custom tool call's "input": the string "input" of the (repaired)
/// arguments object, else the arguments text as it came.
std::string custom_tool_input(std::string_view arguments);

}  // namespace tovrin::app::proxy
