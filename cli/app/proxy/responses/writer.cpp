// Text and reasoning items, the response object and the endings of a
// Responses answer; tool calls are in tool_calls.cpp.
#include "cli/app/proxy/responses/writer.hpp"

#include <chrono>

#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/ids.hpp"
#include "base/json.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::proxy {

namespace {

using tovrin::json::Json;

// What differs between a message item and a reasoning item.
struct ItemShape {
  const char* id_prefix;
  const char* part_type;
  const char* delta_event;
  const char* done_event;
  bool logprobs;
};
constexpr ItemShape kMessage{"msg_", "output_text", "response.output_text.delta", "response.output_text.done", true};
constexpr ItemShape kReasoning{"rs_", "reasoning_text", "response.reasoning_text.delta",
                               "response.reasoning_text.done", false};

Json part_of(const ItemShape& shape, const std::string& text) {
  Json part = {{"text", text}, {"type", shape.part_type}};
  if (shape.logprobs) part["annotations"] = Json::array();
  return part;
}

Json item_of(const ItemShape& shape, const std::string& id, const std::string* text) {
  Json content = text ? Json::array({part_of(shape, *text)}) : Json::array();
  if (shape.logprobs) {
    return {{"content", std::move(content)}, {"id", id}, {"role", "assistant"},
            {"status", text ? "completed" : "in_progress"}, {"type", "message"}};
  }
  Json item = {{"content", std::move(content)}, {"id", id}, {"summary", Json::array()}, {"type", "reasoning"}};
  if (text) item["encrypted_content"] = nullptr;
  return item;
}

Json usage_object(const pieces::Usage& usage) {
  std::uint64_t total = usage.prompt_tokens + usage.completion_tokens;
  if (total < usage.prompt_tokens) total = UINT64_MAX;
  return {{"input_tokens", usage.prompt_tokens},
          {"input_tokens_details", {{"cached_tokens", usage.cached_tokens}}},
          {"output_tokens", usage.completion_tokens},
          {"output_tokens_details", {{"reasoning_tokens", usage.reasoning_tokens}}},
          {"total_tokens", total}};
}

// The final status and "incomplete_details" for a finish reason.
std::pair<const char*, Json> final_status(const std::optional<std::string>& reason) {
  if (reason == "length") return {"incomplete", {{"reason", "max_output_tokens"}}};
  if (reason == "content_filter") return {"incomplete", {{"reason", "content_filter"}}};
  return {"completed", nullptr};
}

std::uint64_t seconds_now() { return hosting::unix_now_ms() / 1000; }

}  // namespace

ResponsesWriter::ResponsesWriter(ResponsesWriterSetup setup)
    : id_(std::move(setup.id)),
      created_at_(setup.created_at),
      model_(std::move(setup.model)),
      echo_(std::move(setup.echo)),
      custom_tools_(std::move(setup.custom_tools)),
      namespaced_(std::move(setup.namespaced)),
      new_id_(std::move(setup.new_id)) {
  if (!new_id_) new_id_ = random_id;
}

std::string ResponsesWriter::new_id(std::string_view prefix) { return new_id_(prefix); }

SseEvent ResponsesWriter::responses_event(std::string name, Json data) {
  data["type"] = name;
  data["sequence_number"] = next_sequence++;
  return {std::move(name), std::move(data)};
}

Json ResponsesWriter::response_object(std::string_view status) const {
  Json object = {{"background", false},
                 {"created_at", created_at_},
                 {"error", nullptr},
                 {"id", id_},
                 {"incomplete_details", nullptr},
                 {"model", model_},
                 {"object", "response"},
                 {"output", output_},
                 {"previous_response_id", nullptr},
                 {"status", status},
                 {"store", false},
                 {"truncation", "disabled"},
                 {"usage", usage_ ? usage_object(*usage_) : Json()}};
  if (echo_.is_object())
    for (const auto& [key, value] : echo_.items()) object[key] = value;
  return object;
}

Json ResponsesWriter::final_object() const {
  auto [status, details] = final_status(finish_reason_);
  Json object = response_object(status);
  object["incomplete_details"] = std::move(details);
  return object;
}

std::vector<SseEvent> ResponsesWriter::start() {
  std::vector<SseEvent> events;
  events.push_back(responses_event("response.created", {{"response", response_object("in_progress")}}));
  events.push_back(responses_event("response.in_progress", {{"response", response_object("in_progress")}}));
  return events;
}

void ResponsesWriter::text_piece(OpenItem kind, const std::string& text, std::vector<SseEvent>& events) {
  if (open_item != OpenItem::none && open_item != kind) close_open_item(events);
  const ItemShape& shape = kind == OpenItem::message ? kMessage : kReasoning;
  const std::uint64_t index = output_.size();
  if (open_item == OpenItem::none) {
    item_id_ = new_id(shape.id_prefix);
    item_text.clear();
    open_item = kind;
    events.push_back(responses_event("response.output_item.added", {{"item", item_of(shape, item_id_, nullptr)},
                                                          {"output_index", index}}));
    events.push_back(responses_event("response.content_part.added", {{"content_index", 0},
                                                           {"item_id", item_id_},
                                                           {"output_index", index},
                                                           {"part", part_of(shape, "")}}));
  }
  item_text += text;
  Json delta = {{"content_index", 0}, {"delta", text}, {"item_id", item_id_}, {"output_index", index}};
  if (shape.logprobs) delta["logprobs"] = Json::array();
  events.push_back(responses_event(shape.delta_event, std::move(delta)));
}

void ResponsesWriter::close_open_item(std::vector<SseEvent>& events) {
  if (open_item == OpenItem::none) return;
  const ItemShape& shape = open_item == OpenItem::message ? kMessage : kReasoning;
  const std::uint64_t index = output_.size();
  Json done = {{"content_index", 0}, {"item_id", item_id_}, {"output_index", index}, {"text", item_text}};
  if (shape.logprobs) done["logprobs"] = Json::array();
  events.push_back(responses_event(shape.done_event, std::move(done)));
  events.push_back(responses_event("response.content_part.done", {{"content_index", 0},
                                                        {"item_id", item_id_},
                                                        {"output_index", index},
                                                        {"part", part_of(shape, item_text)}}));
  Json item = item_of(shape, item_id_, &item_text);
  events.push_back(responses_event("response.output_item.done", {{"item", item}, {"output_index", index}}));
  output_.push_back(std::move(item));
  open_item = OpenItem::none;
}

std::vector<SseEvent> ResponsesWriter::piece(const AnswerPiece& piece) {
  std::vector<SseEvent> events;
  if (done_) return events;
  if (const auto* text = std::get_if<pieces::Text>(&piece)) {
    text_piece(OpenItem::message, text->text, events);
  } else if (const auto* thinking = std::get_if<pieces::Thinking>(&piece)) {
    text_piece(OpenItem::reasoning, thinking->text, events);
  } else if (const auto* call = std::get_if<pieces::ToolCall>(&piece)) {
    events = tool_call_item(*this, *call);
  } else if (const auto* finish = std::get_if<pieces::Finish>(&piece)) {
    finish_reason_ = finish->reason;
  } else if (const auto* usage = std::get_if<pieces::Usage>(&piece)) {
    usage_ = *usage;
  } else if (const auto* error = std::get_if<pieces::Error>(&piece)) {
    events = fail(error->message, error->code);
  }
  return events;
}

std::vector<SseEvent> ResponsesWriter::finish() {
  std::vector<SseEvent> events;
  if (done_) return events;
  close_open_item(events);
  done_ = true;
  const char* closing = final_status(finish_reason_).first == std::string_view("incomplete")
                            ? "response.incomplete"
                            : "response.completed";
  events.push_back(responses_event(closing, {{"response", final_object()}}));
  return events;
}

std::vector<SseEvent> ResponsesWriter::fail(std::string_view message, const std::optional<std::string>& code) {
  std::vector<SseEvent> events;
  if (done_) return events;
  done_ = true;
  std::string reported;
  std::string reported_code;
  if (proxy_context_length_error(message, code)) {
    reported = "the conversation doesn't fit the model's context: " + std::string(message);
    reported_code = "context_length_exceeded";
  } else if (code == "budget") {
    reported = std::string(kBudgetRanOut);
    reported_code = "insufficient_quota";
  } else {
    reported = std::string(message);
    reported_code = code.value_or("server_error");
  }
  Json object = response_object("failed");
  object["error"] = {{"code", reported_code}, {"message", reported}};
  failure_ = {std::move(reported), std::move(reported_code)};
  events.push_back(responses_event("response.failed", {{"response", std::move(object)}}));
  return events;
}

std::vector<SseEvent> ResponsesWriter::keep_alive() {
  std::vector<SseEvent> events;
  events.push_back(responses_event("response.in_progress", {{"response", response_object("in_progress")}}));
  return events;
}

std::expected<nlohmann::json, WholeError> ResponsesWriter::whole_body() {
  if (failure_) return std::unexpected(WholeError{failure_->first, failure_->second});
  return final_object();
}

std::unique_ptr<AnswerWriter> responses_writer_new(const ResponsesChatRequest& request) {
  ResponsesWriterSetup setup;
  setup.id = random_id("resp_");
  setup.created_at = seconds_now();
  setup.model = request_model(request.chat);
  setup.echo = request.echo;
  setup.custom_tools = request.custom_tools;
  setup.namespaced = request.namespaced;
  return std::make_unique<ResponsesWriter>(std::move(setup));
}

}  // namespace tovrin::app::proxy
