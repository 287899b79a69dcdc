// Reading the Messages event stream and making the step's answer from it.
#include "cli/app/anthropic/stream.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/app/responses/request.hpp"
#include "cli/app/responses/stream.hpp"

namespace tovrin::app {

using tovrin::json::Json;
using tovrin::json::member_at;
using tovrin::json::string_at;
using agent::has_non_white_space;

namespace {

std::string block_name(const AnthropicStreamBlock& b) {
  const std::string* n = string_at(b.block, "name");
  return n ? *n : std::string();
}

void block_start(AnthropicStream& s, const Json& event, const agent::StepEventSink* sink) {
  AnthropicStreamBlock b;
  if (const Json* cb = member_at(event, "content_block")) b.block = *cb;
  const std::string* type = string_at(b.block, "type");
  b.tool_use = type && *type == "tool_use";
  if (b.tool_use) b.tool_position = s.tools++;
  const Json* index = member_at(event, "index");
  b.index = index ? json_whole_number(*index).value_or(s.blocks.size()) : s.blocks.size();
  if (const std::string* t = string_at(b.block, "text")) b.text += *t;
  if (const std::string* t = string_at(b.block, "thinking")) b.text += *t;
  if (const std::string* t = string_at(b.block, "signature")) b.signature = *t;
  if (b.tool_use) send_step_event(sink, agent::ToolCallPiece{.name = block_name(b), .position = b.tool_position, .arguments = ""});
  s.blocks.push_back(std::move(b));
}

void block_delta(AnthropicStream& s, const Json& event, const agent::StepEventSink* sink) {
  AnthropicStreamBlock* b = nullptr;
  const Json* index = member_at(event, "index");
  const auto wanted = index ? json_whole_number(*index) : std::nullopt;
  if (wanted) {
    for (auto it = s.blocks.rbegin(); it != s.blocks.rend(); ++it)
      if (it->index == *wanted) {
        b = &*it;
        break;
      }
  } else if (!s.blocks.empty()) {
    b = &s.blocks.back();
  }
  if (!b) return;
  const Json* delta = member_at(event, "delta");
  if (!delta) return;
  const std::string* type = string_at(*delta, "type");
  if (!type) return;
  auto piece = [&](std::string_view key) -> std::string_view {
    const std::string* p = string_at(*delta, key);
    return p ? std::string_view(*p) : std::string_view();
  };
  if (*type == "text_delta") {
    const auto d = piece("text");
    b->text.append(d);
    if (!d.empty()) send_step_event(sink, agent::TextPiece{std::string(d)});
  } else if (*type == "thinking_delta") {
    const auto d = piece("thinking");
    b->text.append(d);
    if (!d.empty()) send_step_event(sink, agent::ReasoningPiece{std::string(d)});
  } else if (*type == "signature_delta") {
    b->signature.append(piece("signature"));
  } else if (*type == "input_json_delta") {
    const auto d = piece("partial_json");
    b->partial_json.append(d);
    if (!d.empty() && b->tool_use)
      send_step_event(sink, agent::ToolCallPiece{.name = block_name(*b), .position = b->tool_position, .arguments = std::string(d)});
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

agent::StepUsage stream_usage(const AnthropicStream& s) {
  agent::StepUsage u;
  u.read = saturating_add(saturating_add(s.usage.input, s.usage.cache_creation), s.usage.cache_read);
  u.written = s.usage.output;
  u.cached = s.usage.cache_read;
  u.cache_written = s.usage.cache_creation;
  return u;
}

}  // namespace

void anthropic_usage_read(AnthropicStream& s, const Json& usage) {
  if (!usage.is_object()) return;
  auto take = [&](std::string_view key, std::uint64_t& count) {
    if (const Json* v = member_at(usage, key))
      if (auto n = json_whole_number(*v)) count = *n;
  };
  take("input_tokens", s.usage.input);
  take("cache_creation_input_tokens", s.usage.cache_creation);
  take("cache_read_input_tokens", s.usage.cache_read);
  take("output_tokens", s.usage.output);
}

void anthropic_stream_line(AnthropicStream& s, std::string_view line, const agent::StepEventSink* sink) {
  if (!line.starts_with("data:")) return;
  // Text others write: a key given twice keeps its later value, as most readers take it.
  auto parsed = tovrin::json::parse_strict(trim_white_space(line.substr(5)), tovrin::json::RepeatedKey::keep_last);
  if (!parsed || !parsed->is_object()) return;
  const Json& event = *parsed;
  const std::string* type = string_at(event, "type");
  if (!type) return;
  if (*type == "error") {
    const Json* e = member_at(event, "error");
    const std::string* etype = e ? string_at(*e, "type") : nullptr;
    const std::string* message = e ? string_at(*e, "message") : nullptr;
    s.error = std::pair(etype ? *etype : std::string("error"), message ? *message : std::string());
    s.finished = true;
  } else if (*type == "message_start") {
    s.started = true;
    if (const Json* m = member_at(event, "message"))
      if (const Json* u = member_at(*m, "usage")) anthropic_usage_read(s, *u);
  } else if (*type == "message_delta") {
    if (const Json* d = member_at(event, "delta")) {
      if (const std::string* r = string_at(*d, "stop_reason")) s.stop_reason = *r;
      if (const Json* details = member_at(*d, "stop_details")) s.stop_details = *details;
    }
    if (const Json* u = member_at(event, "usage")) anthropic_usage_read(s, *u);
  } else if (*type == "message_stop") {
    s.finished = true;
  } else if (*type == "content_block_start") {
    block_start(s, event, sink);
  } else if (*type == "content_block_delta") {
    block_delta(s, event, sink);
  }
}

agent::StepResult anthropic_answer_finish(const AnthropicStream& s, std::string_view model, std::string_view label) {
  using agent::StepFailure;
  using agent::StepFailureKind;
  if (!s.stop_reason && !s.finished) return std::unexpected(unfinished_answer_failure(label));
  if (s.stop_reason && *s.stop_reason == "refusal") {
    std::string as;
    if (s.stop_details)
      if (const std::string* c = string_at(*s.stop_details, "category")) as = ", as " + *c;
    return std::unexpected(StepFailure{
        .kind = StepFailureKind::refused,
        .words = std::string(model) + " declined this step (its safety check" + as +
                 "): say it another way, or choose another model with /model"});
  }
  std::vector<std::string> texts;
  std::vector<std::string> thoughts;
  agent::StepAnswer answer;
  for (const auto& b : s.blocks) {
    const std::string* type = string_at(b.block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (!b.text.empty()) texts.push_back(b.text);
    } else if (*type == "thinking") {
      if (!b.text.empty()) thoughts.push_back(b.text);
    } else if (*type == "tool_use") {
      std::string arguments;
      if (has_non_white_space(b.partial_json.text())) {
        arguments = b.partial_json.text();
      } else if (const Json* input = member_at(b.block, "input"); input && input->is_object() && !input->empty()) {
        arguments = tovrin::json::dump_compact(*input);
      } else {
        arguments = "{}";
      }
      const std::string* id = string_at(b.block, "id");
      answer.calls.push_back(agent::ToolCall{
          .id = id ? *id : std::string(), .name = block_name(b), .arguments = std::move(arguments)});
    }
  }
  answer.text = tools::join(texts, "\n\n");
  answer.reasoning = tools::join(thoughts, "\n\n");
  const std::string reason = s.stop_reason.value_or("");
  if (reason.empty() || reason == "end_turn" || reason == "stop_sequence") {
    answer.finish = answer.calls.empty() ? agent::FinishReason::stop : agent::FinishReason::tool_calls;
  } else if (reason == "tool_use") {
    answer.finish = agent::FinishReason::tool_calls;
  } else if (reason == "max_tokens" || reason == "model_context_window_exceeded") {
    answer.finish = agent::FinishReason::length;
  } else {
    answer.finish = agent::FinishReason::other;
  }
  answer.usage = stream_usage(s);
  return answer;
}

agent::StepAnswer anthropic_stopped_answer(const AnthropicStream& s) { return stopped_step_answer(stream_usage(s)); }

std::optional<Json> anthropic_replay_block(const AnthropicStreamBlock& b) {
  const std::string* type = string_at(b.block, "type");
  if (!type) return std::nullopt;
  if (*type == "thinking") return Json{{"type", "thinking"}, {"thinking", b.text}, {"signature", b.signature}};
  if (*type == "tool_use") {
    Json input = Json::object();
    bool from_pieces = false;
    // The incremental check says whether a parse can succeed, so a cut-off
    // call is never parsed at all. A key the model gave twice keeps its later
    // value, as the tool runner reads the same arguments.
    if (b.partial_json.complete_object()) {
      if (auto parsed = tovrin::json::parse_strict(b.partial_json.text(), tovrin::json::RepeatedKey::keep_last);
          parsed && parsed->is_object()) {
        input = std::move(*parsed);
        from_pieces = true;
      }
    }
    if (!from_pieces)
      if (const Json* given = member_at(b.block, "input"); given && given->is_object()) input = *given;
    const Json* id = member_at(b.block, "id");
    const Json* name = member_at(b.block, "name");
    return Json{{"type", "tool_use"},
                {"id", id ? *id : Json()},
                {"name", name ? *name : Json()},
                {"input", std::move(input)}};
  }
  if (*type == "text") {
    if (b.text.empty()) return std::nullopt;
    return Json{{"type", "text"}, {"text", b.text}};
  }
  return b.block;
}

std::vector<Json> anthropic_replay_blocks(const AnthropicStream& s) {
  std::vector<Json> out;
  for (const auto& b : s.blocks)
    if (auto r = anthropic_replay_block(b)) out.push_back(std::move(*r));
  return out;
}

}  // namespace tovrin::app
