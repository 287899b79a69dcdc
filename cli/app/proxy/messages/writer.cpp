#include "cli/app/proxy/messages/writer.hpp"

#include <type_traits>
#include <variant>

#include "base/json.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/ids.hpp"
#include "cli/app/proxy/json_fields.hpp"

namespace tovrin::app::proxy {

namespace {

using Json = nlohmann::json;

// An event whose object carries its own name as "type".
SseEvent event(std::string name, Json data = Json::object()) {
  data["type"] = name;
  return SseEvent{std::move(name), std::move(data)};
}


}  // namespace

MessagesWriter::MessagesWriter(const Json& chat_request)
    : id_(random_id("msg_")), model_(request_model(chat_request)) {}

std::unique_ptr<AnswerWriter> messages_writer_new(const Json& chat_request) {
  return std::make_unique<MessagesWriter>(chat_request);
}

Json MessagesWriter::usage_json() const {
  const pieces::Usage usage = usage_.value_or(pieces::Usage{});
  const std::uint64_t cached = std::min(usage.cached_tokens, usage.prompt_tokens);
  return {{"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", usage.cached_tokens},
          {"input_tokens", usage.prompt_tokens - cached},
          {"output_tokens", usage.completion_tokens}};
}

std::string MessagesWriter::stop_reason() const {
  if (finish_reason_ == "length") return "max_tokens";
  if (finish_reason_ == "content_filter") return "refusal";
  return saw_tool_use ? "tool_use" : "end_turn";
}

std::vector<SseEvent> MessagesWriter::start() {
  Json zero = {{"cache_creation_input_tokens", 0},
               {"cache_read_input_tokens", 0},
               {"input_tokens", 0},
               {"output_tokens", 0}};
  Json message = {{"content", Json::array()}, {"id", id_},           {"model", model_},
                  {"role", "assistant"},      {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                  {"type", "message"},        {"usage", std::move(zero)}};
  std::vector<SseEvent> events;
  events.push_back(event("message_start", {{"message", std::move(message)}}));
  events.push_back(event("ping"));
  return events;
}

void MessagesWriter::close_open_block(std::vector<SseEvent>& events) {
  if (open_block == Open::none) return;
  const std::size_t index = blocks_.size();
  if (open_block == Open::text)
    blocks_.push_back({{"text", std::move(open_text)}, {"type", "text"}});
  else
    blocks_.push_back({{"signature", ""}, {"thinking", std::move(open_text)}, {"type", "thinking"}});
  open_text.clear();
  open_block = Open::none;
  events.push_back(event("content_block_stop", {{"index", index}}));
}

void MessagesWriter::text_piece(Open kind, const std::string& text, std::vector<SseEvent>& events) {
  if (open_block != Open::none && open_block != kind) close_open_block(events);
  const bool thinking = kind == Open::thinking;
  const std::size_t index = blocks_.size();
  if (open_block == Open::none) {
    open_block = kind;
    open_text.clear();
    Json block = thinking ? Json{{"signature", ""}, {"thinking", ""}, {"type", "thinking"}}
                          : Json{{"text", ""}, {"type", "text"}};
    events.push_back(event("content_block_start", {{"content_block", std::move(block)}, {"index", index}}));
  }
  open_text += text;
  Json delta = thinking ? Json{{"thinking", text}, {"type", "thinking_delta"}}
                        : Json{{"text", text}, {"type", "text_delta"}};
  events.push_back(event("content_block_delta", {{"delta", std::move(delta)}, {"index", index}}));
}

void MessagesWriter::tool_call_piece(const pieces::ToolCall& call, std::vector<SseEvent>& events) {
  close_open_block(events);
  const std::size_t index = blocks_.size();
  std::string id = random_id("toolu_");
  Json input = arguments_object(call.arguments).value_or(Json::object());
  events.push_back(event(
      "content_block_start",
      {{"content_block", {{"id", id}, {"input", Json::object()}, {"name", call.name}, {"type", "tool_use"}}},
       {"index", index}}));
  events.push_back(event("content_block_delta",
                         {{"delta", {{"partial_json", json::dump_compact(input)}, {"type", "input_json_delta"}}},
                          {"index", index}}));
  events.push_back(event("content_block_stop", {{"index", index}}));
  blocks_.push_back({{"id", std::move(id)}, {"input", std::move(input)}, {"name", call.name}, {"type", "tool_use"}});
  saw_tool_use = true;
}

std::vector<SseEvent> MessagesWriter::piece(const AnswerPiece& piece) {
  std::vector<SseEvent> events;
  if (done_) return events;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, pieces::Text>) {
          text_piece(Open::text, p.text, events);
        } else if constexpr (std::is_same_v<P, pieces::Thinking>) {
          text_piece(Open::thinking, p.text, events);
        } else if constexpr (std::is_same_v<P, pieces::ToolCall>) {
          tool_call_piece(p, events);
        } else if constexpr (std::is_same_v<P, pieces::Finish>) {
          finish_reason_ = p.reason;
        } else if constexpr (std::is_same_v<P, pieces::Usage>) {
          usage_ = p;
        } else {
          events = fail(p.message, p.code);
        }
      },
      piece);
  return events;
}

std::vector<SseEvent> MessagesWriter::finish() {
  std::vector<SseEvent> events;
  if (done_) return events;
  close_open_block(events);
  done_ = true;
  events.push_back(event("message_delta", {{"delta", {{"stop_reason", stop_reason()}, {"stop_sequence", nullptr}}},
                                           {"usage", usage_json()}}));
  events.push_back(event("message_stop"));
  return events;
}

std::vector<SseEvent> MessagesWriter::fail(std::string_view message, const std::optional<std::string>& code) {
  std::vector<SseEvent> events;
  if (done_) return events;
  done_ = true;
  auto [type, shown] = proxy_error_type(502, message, code);
  failure_ = WholeError{shown, code};
  events.push_back(event("error", {{"error", {{"message", std::move(shown)}, {"type", std::move(type)}}}}));
  return events;
}

std::vector<SseEvent> MessagesWriter::keep_alive() { return {event("ping")}; }

std::expected<Json, WholeError> MessagesWriter::whole_body() {
  if (failure_) return std::unexpected(*failure_);
  return Json{{"content", blocks_},
              {"id", id_},
              {"model", model_},
              {"role", "assistant"},
              {"stop_reason", stop_reason()},
              {"stop_sequence", nullptr},
              {"type", "message"},
              {"usage", usage_json()}};
}

}  // namespace tovrin::app::proxy
