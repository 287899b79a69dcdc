// Scripts for a Chat Completions stand-in served by testing/scripted_server.py:
// stream chunks as a server sends them (cut anywhere, CRLF, silent gaps, a
// last line without its line feed), whole answers and error answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tovrin::testing {

/// One "data: {…}" line and its blank line, for a chunk whose first choice has
/// `delta` and, when not null, `finish_reason`.
inline std::string chat_chunk_line(const nlohmann::json& delta, const nlohmann::json& finish_reason = nullptr) {
  nlohmann::json chunk = {{"object", "chat.completion.chunk"},
                          {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

/// A usage-only chunk line.
inline std::string chat_usage_line(std::uint64_t prompt, std::uint64_t completion) {
  nlohmann::json chunk = {{"choices", nlohmann::json::array()},
                          {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
  return "data: " + chunk.dump() + "\n\n";
}

/// A streamed answer whose body is `pieces` sent one write each, `gap_ms` apart.
inline nlohmann::json chat_stream_answer(const std::vector<std::string>& pieces, int gap_ms = 0,
                                         int status = 200, std::string content_type = "text/event-stream") {
  nlohmann::json chunks = nlohmann::json::array();
  for (const auto& p : pieces) chunks.push_back({{"text", p}, {"delay_ms", gap_ms}});
  return {{"status", status}, {"headers", {{"Content-Type", std::move(content_type)}}}, {"chunks", chunks}};
}

/// A whole answer (or an error answer) with a body and optional headers.
inline nlohmann::json chat_body_answer(int status, std::string body, nlohmann::json headers = nlohmann::json::object()) {
  if (!headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
  return {{"status", status}, {"headers", std::move(headers)}, {"body", std::move(body)}};
}

/// A whole Chat Completions answer holding `text`.
inline nlohmann::json chat_whole_answer(const std::string& text) {
  nlohmann::json answer = {
      {"object", "chat.completion"},
      {"choices", nlohmann::json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", text}}},
                                          {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}};
  return chat_body_answer(200, answer.dump());
}

/// A script answering POST {path} with `answers` in order (the last repeats).
inline nlohmann::json chat_script(const std::vector<nlohmann::json>& answers,
                                  const std::string& path = "/v1/chat/completions") {
  nlohmann::json route = {{"method", "POST"}, {"path", path}, {"answers", nlohmann::json(answers)}};
  return {{"routes", nlohmann::json::array({route})}};
}

}  // namespace tovrin::testing
