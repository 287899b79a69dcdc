// Reading the Responses event stream and making the step's answer from it.
#include "cli/app/responses/stream.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/app/responses/request.hpp"

namespace tovrin::app {

using tovrin::json::Json;
using tovrin::json::member_at;
using tovrin::json::string_at;
using agent::has_non_white_space;

namespace {

std::string str_or(const Json& object, std::string_view key, std::string fallback = {}) {
  const std::string* s = string_at(object, key);
  return s ? *s : std::move(fallback);
}

std::optional<std::uint64_t> whole_at(const Json& object, std::string_view key) {
  const Json* v = member_at(object, key);
  return v ? json_whole_number(*v) : std::nullopt;
}

/// The `delta` string of an event, or "".
std::string_view delta_of(const Json& event) {
  const std::string* d = string_at(event, "delta");
  return d ? std::string_view(*d) : std::string_view();
}

ResponsesStreamItem new_item(ResponsesStream& s, const Json& item, std::optional<std::uint64_t> index) {
  ResponsesStreamItem it;
  it.type = str_or(item, "type");
  it.id = str_or(item, "id");
  it.call_id = str_or(item, "call_id");
  it.name = str_or(item, "name");
  if (const std::string* a = string_at(item, "arguments")) it.arguments.assign(*a);
  it.output_index = index.value_or(s.items.size());
  it.function_call = it.type == "function_call";
  if (it.function_call) it.call_position = s.calls++;
  return it;
}

void read_usage(ResponsesStream& s, const Json& usage) {
  if (!usage.is_object()) return;
  if (auto n = whole_at(usage, "input_tokens")) s.input_tokens = *n;
  if (const Json* d = member_at(usage, "input_tokens_details")) {
    if (auto n = whole_at(*d, "cached_tokens")) s.cached_tokens = *n;
    if (auto n = whole_at(*d, "cache_write_tokens")) s.cache_written_tokens = *n;
  }
  if (auto n = whole_at(usage, "output_tokens")) s.output_tokens = *n;
  if (const Json* d = member_at(usage, "output_tokens_details")) {
    if (auto n = whole_at(*d, "reasoning_tokens")) s.reasoning_tokens = *n;
  }
}

void final_response(ResponsesStream& s, const Json& event, std::string_view type) {
  static const Json kEmpty = Json::object();
  const Json* r = member_at(event, "response");
  if (!r) r = &kEmpty;
  s.status = str_or(*r, "status", std::string(type.substr(std::string_view("response.").size())));
  s.reason.reset();
  if (const Json* details = member_at(*r, "incomplete_details"))
    if (const std::string* reason = string_at(*details, "reason")) s.reason = *reason;
  if (const Json* usage = member_at(*r, "usage")) read_usage(s, *usage);
  if (type == "response.failed") {
    const Json* e = member_at(*r, "error");
    s.error = std::pair(e ? str_or(*e, "code", "failed") : std::string("failed"), e ? str_or(*e, "message") : "");
  }
  if (s.items.empty()) {
    if (const Json* output = member_at(*r, "output"); output && output->is_array()) {
      for (std::size_t i = 0; i < output->size(); ++i) {
        ResponsesStreamItem it = new_item(s, (*output)[i], i);
        it.final_json = (*output)[i];
        s.items.push_back(std::move(it));
      }
    }
  }
  s.finished = true;
}

void item_done(ResponsesStream& s, const Json& event) {
  static const Json kEmpty = Json::object();
  const Json* item = member_at(event, "item");
  if (!item) item = &kEmpty;
  const auto index = whole_at(event, "output_index");
  const std::string id = str_or(*item, "id");
  for (auto it = s.items.rbegin(); it != s.items.rend(); ++it) {
    if ((index && it->output_index == *index) || (!id.empty() && it->id == id)) {
      it->final_json = *item;
      return;
    }
  }
  ResponsesStreamItem it = new_item(s, *item, index);
  it.final_json = *item;
  s.items.push_back(std::move(it));
}

// The final values of an item: the last whole report wins over the pieces.
std::string final_string(const ResponsesStreamItem& item, std::string_view key, const std::string& streamed) {
  if (item.final_json)
    if (const std::string* s = string_at(*item.final_json, key)) return *s;
  return streamed;
}

std::string final_text(const ResponsesStreamItem& item) {
  if (item.final_json) {
    if (const Json* content = member_at(*item.final_json, "content"); content && content->is_array()) {
      std::string out;
      for (const auto& part : *content) {
        const std::string* type = string_at(part, "type");
        if (!type || (*type != "output_text" && *type != "text")) continue;
        if (const std::string* t = string_at(part, "text")) out += *t;
      }
      return out;
    }
  }
  return item.text;
}

std::string reasoning_thinking(const ResponsesStreamItem& item) {
  std::vector<std::string> parts;
  const Json* summary = item.final_json ? member_at(*item.final_json, "summary") : nullptr;
  if (summary && summary->is_array() && !summary->empty()) {
    for (const auto& p : *summary)
      if (const std::string* t = string_at(p, "text")) parts.push_back(*t);
  } else {
    parts = item.summary_parts;
  }
  std::string joined;
  for (const auto& p : parts) {
    if (!has_non_white_space(p)) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += p;
  }
  if (!joined.empty()) return joined;
  const Json* content = item.final_json ? member_at(*item.final_json, "content") : nullptr;
  if (content && content->is_array() && !content->empty()) {
    for (const auto& p : *content)
      if (const std::string* t = string_at(p, "text")) joined += *t;
    return joined;
  }
  return item.reasoning_text;
}

agent::StepUsage stream_usage(const ResponsesStream& s) {
  agent::StepUsage u;
  u.read = s.input_tokens;
  u.cached = s.cached_tokens;
  u.cache_written = s.cache_written_tokens;
  u.written = s.output_tokens;
  u.thinking = s.reasoning_tokens;
  return u;
}

}  // namespace

ResponsesStreamItem* responses_item_for_event(std::vector<ResponsesStreamItem>& items, const Json& event) {
  if (items.empty()) return nullptr;
  if (auto index = whole_at(event, "output_index")) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->output_index == *index) return &*it;
  }
  if (const std::string* id = string_at(event, "item_id"); id && !id->empty()) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->id == *id) return &*it;
  }
  return &items.back();
}

void responses_stream_line(ResponsesStream& s, std::string_view line, const agent::StepEventSink* sink) {
  if (!line.starts_with("data:")) return;
  // Text others write: a key given twice keeps its later value, as most readers take it.
  auto parsed = tovrin::json::parse_strict(trim_white_space(line.substr(5)), tovrin::json::RepeatedKey::keep_last);
  if (!parsed || !parsed->is_object()) return;
  const Json& event = *parsed;
  const std::string* type_ptr = string_at(event, "type");
  if (!type_ptr) return;
  const std::string_view type = *type_ptr;

  if (type == "error") {
    const Json* e = member_at(event, "error");
    const Json& ev = e && e->is_object() ? *e : event;
    std::string code = str_or(ev, "code", str_or(ev, "type", "error"));
    s.error = std::pair(std::move(code), str_or(ev, "message"));
    s.finished = true;
  } else if (type == "response.created" || type == "response.queued" || type == "response.in_progress") {
    s.started = true;
  } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
    final_response(s, event, type);
  } else if (type == "response.output_item.added") {
    s.started = true;
    static const Json kEmpty = Json::object();
    const Json* item = member_at(event, "item");
    ResponsesStreamItem it = new_item(s, item ? *item : kEmpty, whole_at(event, "output_index"));
    if (it.function_call)
      send_step_event(sink, agent::ToolCallPiece{.name = it.name, .position = it.call_position, .arguments = it.arguments.text()});
    s.items.push_back(std::move(it));
  } else if (type == "response.output_item.done") {
    item_done(s, event);
  } else if (type == "response.output_text.delta") {
    const std::string_view d = delta_of(event);
    if (auto* it = responses_item_for_event(s.items, event)) it->text.append(d);
    if (!d.empty()) send_step_event(sink, agent::TextPiece{std::string(d)});
  } else if (type == "response.reasoning_text.delta") {
    const std::string_view d = delta_of(event);
    if (auto* it = responses_item_for_event(s.items, event)) it->reasoning_text.append(d);
    if (!d.empty()) send_step_event(sink, agent::ReasoningPiece{std::string(d)});
  } else if (type == "response.reasoning_summary_part.added") {
    if (auto* it = responses_item_for_event(s.items, event)) {
      const bool had = !it->summary_parts.empty();
      it->summary_parts.emplace_back();
      if (had) send_step_event(sink, agent::ReasoningPiece{"\n\n"});
    }
  } else if (type == "response.reasoning_summary_text.delta") {
    const std::string_view d = delta_of(event);
    if (auto* it = responses_item_for_event(s.items, event)) {
      if (it->summary_parts.empty()) it->summary_parts.emplace_back();
      it->summary_parts.back().append(d);
    }
    if (!d.empty()) send_step_event(sink, agent::ReasoningPiece{std::string(d)});
  } else if (type == "response.function_call_arguments.delta") {
    const std::string_view d = delta_of(event);
    auto* it = responses_item_for_event(s.items, event);
    if (it && !d.empty()) {
      it->arguments.append(d);
      if (it->function_call)
        send_step_event(sink, agent::ToolCallPiece{.name = it->name, .position = it->call_position, .arguments = std::string(d)});
    }
  } else if (type == "response.function_call_arguments.done") {
    if (const std::string* a = string_at(event, "arguments"))
      if (auto* it = responses_item_for_event(s.items, event)) it->arguments.assign(*a);
  }
}

agent::StepResult responses_answer_finish(const ResponsesStream& s, std::string_view chat_model,
                                          std::string_view label) {
  using agent::StepFailure;
  using agent::StepFailureKind;
  if (!s.finished) return std::unexpected(unfinished_answer_failure(label));
  if (s.reason && *s.reason == "content_filter")
    return std::unexpected(StepFailure{
        .kind = StepFailureKind::refused,
        .words = std::string(chat_model) +
                 " declined this step (its content filter): say it another way, or choose another model with /model"});
  std::vector<std::string> texts;
  std::vector<std::string> thoughts;
  agent::StepAnswer answer;
  for (const auto& item : s.items) {
    if (item.function_call) {
      std::string arguments = final_string(item, "arguments", item.arguments.text());
      if (!has_non_white_space(arguments)) arguments = "{}";
      answer.calls.push_back(agent::ToolCall{.id = final_string(item, "call_id", item.call_id),
                                             .name = final_string(item, "name", item.name),
                                             .arguments = std::move(arguments)});
    } else if (item.type == "message") {
      if (std::string t = final_text(item); !t.empty()) texts.push_back(std::move(t));
    } else if (item.type == "reasoning") {
      if (std::string t = reasoning_thinking(item); !t.empty()) thoughts.push_back(std::move(t));
    }
  }
  if (s.status && *s.status == "incomplete") {
    answer.finish = s.reason && *s.reason == "max_output_tokens" ? agent::FinishReason::length
                                                                 : agent::FinishReason::other;
  } else {
    answer.finish = answer.calls.empty() ? agent::FinishReason::stop : agent::FinishReason::tool_calls;
  }
  answer.text = tools::join(texts, "\n\n");
  answer.reasoning = tools::join(thoughts, "\n\n");
  answer.usage = stream_usage(s);
  return answer;
}

agent::StepAnswer responses_stopped_answer(const ResponsesStream& s) { return stopped_step_answer(stream_usage(s)); }

void send_step_event(const agent::StepEventSink* sink, agent::StepEvent event) {
  if (sink && *sink) (*sink)(event);
}

agent::StepFailure unfinished_answer_failure(std::string_view label) {
  return agent::StepFailure{.kind = agent::StepFailureKind::busy,
                            .words = std::string(label) + "'s answer stopped before it was finished"};
}

agent::StepAnswer stopped_step_answer(agent::StepUsage usage) {
  agent::StepAnswer answer;
  answer.usage = usage;
  answer.finish = agent::FinishReason::other;
  return answer;
}

std::optional<Json> responses_replay_item(const ResponsesStreamItem& item) {
  if (item.type == "message") {
    std::string text = final_text(item);
    if (text.empty()) return std::nullopt;
    Json out{{"type", "message"},
             {"role", "assistant"},
             {"content", Json::array({Json{{"type", "output_text"}, {"text", std::move(text)}}})}};
    if (item.id.starts_with("msg_")) out["id"] = item.id;
    return out;
  }
  if (item.type == "function_call") {
    Json out{{"type", "function_call"},
             {"call_id", final_string(item, "call_id", item.call_id)},
             {"name", final_string(item, "name", item.name)},
             {"arguments", final_string(item, "arguments", item.arguments.text())}};
    if (item.id.starts_with("fc_")) out["id"] = item.id;
    return out;
  }
  if (item.type == "reasoning") {
    const Json* summary = item.final_json ? member_at(*item.final_json, "summary") : nullptr;
    Json out{{"type", "reasoning"}, {"summary", summary && summary->is_array() ? *summary : Json::array()}};
    if (item.id.starts_with("rs_")) out["id"] = item.id;
    if (item.final_json)
      if (const std::string* e = string_at(*item.final_json, "encrypted_content")) out["encrypted_content"] = *e;
    return out;
  }
  return std::nullopt;
}

std::vector<Json> responses_replay_items(const ResponsesStream& s) {
  std::vector<Json> out;
  for (const auto& item : s.items)
    if (auto r = responses_replay_item(item)) out.push_back(std::move(*r));
  return out;
}

}  // namespace tovrin::app
