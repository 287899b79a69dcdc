// Scripts for a provider stand-in speaking the OpenAI Responses and Anthropic
// Messages streams, served by testing/scripted_server.py: whole answers as event
// text, that text cut into awkward chunks (mid-line, with silent gaps, the last
// line without its line feed), and the error answers providers give.
#pragma once

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/chat_stand_in.hpp"

namespace tovrin::testing {

/// One "data:" event line pair ("data: {json}\n\n"), optionally after an "event:" line.
inline std::string sse_data(const nlohmann::json& event, bool with_event_line = false) {
  std::string out;
  if (with_event_line && event.contains("type")) out += "event: " + event["type"].get<std::string>() + "\n";
  return out + "data: " + event.dump() + "\n\n";
}

/// What a scripted answer holds, for either dialect.
struct StandInAnswer {
  std::string text;                                  // in two deltas when longer than one byte
  std::string reasoning;                             // a summary (Responses) or thinking (Messages)
  std::vector<std::pair<std::string, std::string>> calls;  // (name, arguments), sent a few bytes a piece
  std::size_t piece = 3;                             // argument piece size
  unsigned input_tokens = 120;
  unsigned cached_tokens = 20;
  unsigned output_tokens = 45;
  unsigned reasoning_tokens = 7;
  bool finished = true;                              // false: the final event is left out
};

/// The text in pieces of about `size` bytes, never cut inside a UTF-8 sequence
/// (each piece travels as a JSON string of its own).
inline std::vector<std::string> stand_in_pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + std::max<std::size_t>(size, 1));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

using Json = nlohmann::json;

/// An object from name-value pairs, spelled out so that nesting stays readable.
inline Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

/// A Responses stream: created, a reasoning item with a summary, a message, the
/// calls with their arguments in tiny pieces, then response.completed with usage.
inline std::string responses_stream_text(const StandInAnswer& a) {
  std::string out = sse_data(obj({{"type", "response.created"}, {"response", obj({{"status", "in_progress"}})}}), true);
  std::size_t index = 0;
  if (!a.reasoning.empty()) {
    out += sse_data(obj({{"type", "response.output_item.added"}, {"output_index", index},
                         {"item", obj({{"type", "reasoning"}, {"id", "rs_1"}})}}));
    out += sse_data(obj({{"type", "response.reasoning_summary_part.added"}, {"output_index", index}}));
    for (const auto& p : stand_in_pieces(a.reasoning, 4))
      out += sse_data(obj({{"type", "response.reasoning_summary_text.delta"}, {"output_index", index}, {"delta", p}}));
    Json summary = Json::array();
    summary.push_back(obj({{"type", "summary_text"}, {"text", a.reasoning}}));
    Json item = obj({{"type", "reasoning"}, {"id", "rs_1"}, {"encrypted_content", "opaque-1"}, {"summary", summary}});
    out += sse_data(obj({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}}));
    ++index;
  }
  if (!a.text.empty()) {
    out += sse_data(obj({{"type", "response.output_item.added"}, {"output_index", index},
                         {"item", obj({{"type", "message"}, {"id", "msg_1"}})}}));
    for (const auto& p : stand_in_pieces(a.text, (a.text.size() + 1) / 2))
      out += sse_data(obj({{"type", "response.output_text.delta"}, {"output_index", index}, {"delta", p}}));
    ++index;
  }
  for (std::size_t c = 0; c < a.calls.size(); ++c, ++index) {
    Json item = obj({{"type", "function_call"}, {"id", "fc_" + std::to_string(c + 1)},
                     {"call_id", "call_" + std::to_string(c + 1)}, {"name", a.calls[c].first}, {"arguments", ""}});
    out += sse_data(obj({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}}));
    for (const auto& p : stand_in_pieces(a.calls[c].second, a.piece))
      out += sse_data(obj({{"type", "response.function_call_arguments.delta"}, {"output_index", index}, {"delta", p}}));
  }
  if (!a.finished) return out;
  Json usage = obj({{"input_tokens", a.input_tokens},
                    {"input_tokens_details", obj({{"cached_tokens", a.cached_tokens}})},
                    {"output_tokens", a.output_tokens},
                    {"output_tokens_details", obj({{"reasoning_tokens", a.reasoning_tokens}})}});
  out += sse_data(obj({{"type", "response.completed"}, {"response", obj({{"status", "completed"}, {"usage", usage}})}}),
                  true);
  return out;
}

/// A Messages stream: message_start with usage, a thinking block, a text block,
/// tool_use blocks with their input in tiny pieces, message_delta, message_stop.
inline std::string messages_stream_text(const StandInAnswer& a) {
  Json start_usage = obj({{"input_tokens", a.input_tokens - a.cached_tokens},
                          {"cache_read_input_tokens", a.cached_tokens},
                          {"output_tokens", 1}});
  std::string out =
      sse_data(obj({{"type", "message_start"}, {"message", obj({{"id", "msg_1"}, {"usage", start_usage}})}}), true);
  std::size_t index = 0;
  auto delta = [&](const Json& d) { return sse_data(obj({{"type", "content_block_delta"}, {"index", index}, {"delta", d}})); };
  if (!a.reasoning.empty()) {
    out += sse_data(obj({{"type", "content_block_start"}, {"index", index},
                         {"content_block", obj({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}})}}));
    for (const auto& p : stand_in_pieces(a.reasoning, 4)) out += delta(obj({{"type", "thinking_delta"}, {"thinking", p}}));
    out += delta(obj({{"type", "signature_delta"}, {"signature", "sig-1"}}));
    out += sse_data(obj({{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  if (!a.text.empty()) {
    out += sse_data(obj({{"type", "content_block_start"}, {"index", index},
                         {"content_block", obj({{"type", "text"}, {"text", ""}})}}));
    for (const auto& p : stand_in_pieces(a.text, (a.text.size() + 1) / 2))
      out += delta(obj({{"type", "text_delta"}, {"text", p}}));
    out += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    ++index;
  }
  for (std::size_t c = 0; c < a.calls.size(); ++c, ++index) {
    Json block = obj({{"type", "tool_use"}, {"id", "toolu_" + std::to_string(c + 1)}, {"name", a.calls[c].first},
                      {"input", Json::object()}});
    out += sse_data(obj({{"type", "content_block_start"}, {"index", index}, {"content_block", block}}));
    for (const auto& p : stand_in_pieces(a.calls[c].second, a.piece))
      out += delta(obj({{"type", "input_json_delta"}, {"partial_json", p}}));
  }
  if (!a.finished) return out;
  out += sse_data(obj({{"type", "message_delta"},
                       {"delta", obj({{"stop_reason", a.calls.empty() ? "end_turn" : "tool_use"}})},
                       {"usage", obj({{"output_tokens", a.output_tokens}})}}));
  out += sse_data(obj({{"type", "message_stop"}}));
  return out;
}

/// How the event text is cut into the chunks the server writes.
struct Cutting {
  std::size_t size = 7;          // bytes a chunk: cuts land mid-line and mid-JSON
  unsigned gap_every = 0;        // a silent gap before every n-th chunk (0: none)
  unsigned gap_ms = 0;
  bool strip_last_line_feeds = false;  // the last line loses its line feeds
};

/// A scripted 200 answer whose body is `text` cut as asked.
inline nlohmann::json stream_answer(std::string text, const Cutting& cut = {}) {
  if (cut.strip_last_line_feeds)
    while (!text.empty() && text.back() == '\n') text.pop_back();
  nlohmann::json chunks = nlohmann::json::array();
  unsigned n = 0;
  for (const auto& piece : stand_in_pieces(text, cut.size == 0 ? text.size() : cut.size)) {
    ++n;
    nlohmann::json c = {{"text", piece}};
    if (cut.gap_every && n % cut.gap_every == 0) c["delay_ms"] = cut.gap_ms;
    chunks.push_back(std::move(c));
  }
  return {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}};
}

/// An error answer with a body and optional headers (JSON unless they say otherwise).
inline nlohmann::json error_answer(int status, std::string body, nlohmann::json headers = nlohmann::json::object()) {
  return chat_body_answer(status, std::move(body), std::move(headers));
}

/// {"error": {"type", "code", "param", "message"}} with the members given.
inline std::string provider_error_body(const std::string& message, const std::string& type = "",
                                       const std::string& code = "", const std::string& param = "") {
  nlohmann::json e = {{"message", message}};
  if (!type.empty()) e["type"] = type;
  if (!code.empty()) e["code"] = code;
  if (!param.empty()) e["param"] = param;
  return nlohmann::json{{"type", "error"}, {"error", e}}.dump();
}

/// The Responses route: POST /v1/responses, which insists on a Bearer key.
inline nlohmann::json responses_route(const std::vector<nlohmann::json>& answers, const std::string& key) {
  return {{"method", "POST"}, {"path", "/v1/responses"},
          {"require_headers", {{"authorization", "Bearer " + key}, {"accept", "text/event-stream"},
                               {"content-type", "application/json"}}},
          {"answers", answers}};
}

/// The Messages route: POST /v1/messages, which insists on x-api-key and the version.
inline nlohmann::json messages_route(const std::vector<nlohmann::json>& answers, const std::string& key) {
  return {{"method", "POST"}, {"path", "/v1/messages"},
          {"require_headers", {{"x-api-key", key}, {"anthropic-version", "2023-06-01"},
                               {"accept", "text/event-stream"}, {"content-type", "application/json"}}},
          {"answers", answers}};
}

inline nlohmann::json dialect_script(std::vector<nlohmann::json> routes) {
  return {{"routes", nlohmann::json(std::move(routes))}};
}

}  // namespace tovrin::testing
