// The model step's dialects: reading Responses and Messages streams of 5 MB of
// 8-byte text pieces; one tool call whose arguments (64 KB and 1 MB) arrive in
// 1-64-byte pieces, where the 1 MB call's bytes per second must match the 64 KB
// one's (flat cost per byte); and converting a 500-message, 5 MB conversation
// into each dialect's request body.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app/anthropic/request.hpp"
#include "cli/app/anthropic/stream.hpp"
#include "cli/app/responses/request.hpp"
#include "cli/app/responses/stream.hpp"
#include "base/json.hpp"

namespace {

using tovrin::json::Json;
using namespace tovrin;

constexpr std::size_t kChunk = 4096;  // bytes handed to the reader at a time

std::string sse(const Json& event) { return "data: " + event.dump() + "\n\n"; }

enum class Dialect { responses, anthropic };

std::string stream_head(Dialect d) {
  if (d == Dialect::responses)
    return sse({{"type", "response.created"}, {"response", Json::object()}}) +
           sse({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", {{"type", "message"}, {"id", "msg_1"}}}});
  return sse({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 10}}}}}}) +
         sse({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
}

std::string text_event(Dialect d, const std::string& piece) {
  if (d == Dialect::responses)
    return sse({{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", piece}});
  return sse({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
}

std::string stream_tail(Dialect d) {
  if (d == Dialect::responses) return sse({{"type", "response.completed"}, {"response", {{"status", "completed"}}}});
  return sse({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}) + sse({{"type", "message_stop"}});
}

std::size_t read_body(Dialect d, const std::string& body) {
  std::size_t pieces = 0;
  const agent::StepEventSink sink = [&](const agent::StepEvent&) { ++pieces; };
  auto feed_all = [&](auto& reader) {
    for (std::size_t at = 0; at < body.size(); at += kChunk)
      reader.feed(std::string_view(body).substr(at, kChunk), &sink);
    reader.finish(&sink);
  };
  if (d == Dialect::responses) {
    app::ResponsesReader reader;
    feed_all(reader);
    auto answer = app::responses_answer_finish(reader.stream(), "m", "OpenAI");
    benchmark::DoNotOptimize(answer);
  } else {
    app::AnthropicReader reader;
    feed_all(reader);
    auto answer = app::anthropic_answer_finish(reader.stream(), "m", "Anthropic");
    benchmark::DoNotOptimize(answer);
  }
  return pieces;
}

void BM_TextStream(benchmark::State& state) {
  const auto d = static_cast<Dialect>(state.range(0));
  constexpr std::size_t kText = 5u << 20;
  std::string body = stream_head(d);
  for (std::size_t i = 0; i < kText / 8; ++i) body += text_event(d, "abcdefg ");
  body += stream_tail(d);
  for (auto _ : state) benchmark::DoNotOptimize(read_body(d, body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kText));
  state.SetLabel(d == Dialect::responses ? "responses, bytes = answer text" : "messages, bytes = answer text");
}
BENCHMARK(BM_TextStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ToolCallPieces(benchmark::State& state) {
  const auto d = static_cast<Dialect>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  std::string arguments = R"({"path":"src/big.txt","content":")";
  while (arguments.size() < size - 2) arguments += "line of text\\n";
  arguments += "\"}";
  std::string body;
  if (d == Dialect::responses) {
    body = sse({{"type", "response.output_item.added"},
                {"output_index", 0},
                {"item", {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "c"}, {"name", "write"}, {"arguments", ""}}}});
  } else {
    body = sse({{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "write"}, {"input", Json::object()}}}});
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> piece_size(1, 64);
  for (std::size_t at = 0; at < arguments.size();) {
    const std::string piece = arguments.substr(at, piece_size(random));
    at += piece.size();
    if (d == Dialect::responses)
      body += sse({{"type", "response.function_call_arguments.delta"}, {"output_index", 0}, {"delta", piece}});
    else
      body += sse({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
  }
  body += stream_tail(d);
  for (auto _ : state) benchmark::DoNotOptimize(read_body(d, body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(arguments.size()));
  state.SetLabel(d == Dialect::responses ? "responses, bytes = arguments" : "messages, bytes = arguments");
}
BENCHMARK(BM_ToolCallPieces)
    ->Args({0, 64 << 10})
    ->Args({0, 1 << 20})
    ->Args({1, 64 << 10})
    ->Args({1, 1 << 20})
    ->Unit(benchmark::kMillisecond);

Json conversation_5mb() {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", std::string(10000, 's')}});
  const std::string text(10000, 'x');
  for (int i = 1; i < 500; ++i) {
    const std::string id = "call_" + std::to_string(i);
    switch (i % 3) {
      case 0:
        messages.push_back({{"role", "user"}, {"content", text}});
        break;
      case 1:
        messages.push_back({{"role", "assistant"},
                            {"content", text.substr(0, 2000)},
                            {"tool_calls", Json::array({{{"id", id},
                                                         {"type", "function"},
                                                         {"function", {{"name", "write"},
                                                                       {"arguments", Json({{"path", "a"}, {"content", text.substr(0, 8000)}}).dump()}}}}})}});
        break;
      default:
        messages.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i - 1)}, {"content", text}});
    }
  }
  return Json{{"model", "m"}, {"messages", std::move(messages)}, {"tools", Json::array()}, {"max_tokens", 4096}};
}

void BM_ConvertConversation(benchmark::State& state) {
  const auto d = static_cast<Dialect>(state.range(0));
  const Json chat = conversation_5mb();
  const std::int64_t bytes = static_cast<std::int64_t>(chat.dump().size());
  agent::StepRequest request;
  request.max_tokens = 4096;
  request.session_key = "bench";
  for (auto _ : state) {
    if (d == Dialect::responses) {
      auto body = app::responses_request_body("m", chat, request, {}, app::ResponsesSwitches{});
      benchmark::DoNotOptimize(body);
    } else {
      auto body = app::anthropic_request_body(chat, "claude-sonnet-4-5", request, {}, true, true);
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(d == Dialect::responses ? "responses, 500 messages" : "messages, 500 messages");
}
BENCHMARK(BM_ConvertConversation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
