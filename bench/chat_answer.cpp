// The Chat Completions answer reader: 5 MB of 8-byte text deltas, and one tool
// call whose arguments (64 KB and 1 MB) arrive in 1-64-byte pieces, where the
// 1 MB call's bytes per second must match the 64 KB one's (flat cost per byte).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/app/client/chat_answer.hpp"
#include "base/json.hpp"

namespace {

using tovrin::json::Json;
using namespace tovrin;

constexpr std::size_t kChunk = 4096;  // bytes handed to the reader at a time

std::string chunk_line(const Json& delta, const Json& finish = nullptr) {
  Json chunk = {{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

std::size_t read_body(const std::string& body, std::size_t read = kChunk) {
  std::size_t pieces = 0;
  const agent::StepEventSink sink = [&](const agent::StepEvent&) { ++pieces; };
  app::ChatAnswerSetup setup;
  setup.label = "your server bench";
  setup.place_words = "your server at bench";
  app::ChatAnswerReader reader(std::move(setup));
  for (std::size_t at = 0; at < body.size(); at += read) reader.feed(std::string_view(body).substr(at, read), &sink);
  reader.finish(&sink);
  auto answer = reader.verdict(nullptr);
  benchmark::DoNotOptimize(answer);
  return pieces;
}

void BM_ChatTextStream(benchmark::State& state) {
  constexpr std::size_t kText = 5u << 20;
  std::string body;
  for (std::size_t i = 0; i < kText / 8; ++i) body += chunk_line({{"content", "abcdefg "}});
  body += chunk_line(Json::object(), "stop") + "data: [DONE]";
  for (auto _ : state) benchmark::DoNotOptimize(read_body(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kText));
  state.SetLabel("bytes = answer text");
}
BENCHMARK(BM_ChatTextStream)->Unit(benchmark::kMillisecond);

// An answer as an OpenAI-compatible server streams it: every chunk with its id,
// object, created and model, 16-byte text pieces, read 64 KiB at a time as the
// plain HTTP path hands them over (the full screen's answer is 4,185 of these).
void BM_ChatServerChunks(benchmark::State& state) {
  constexpr std::size_t kPieces = 4185;
  constexpr std::size_t kRead = 64u << 10;
  const auto server_line = [](const Json& delta, const Json& finish = nullptr) {
    Json chunk = {{"id", "chatcmpl-bench"},
                  {"object", "chat.completion.chunk"},
                  {"created", 0},
                  {"model", "stub-model"},
                  {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
  };
  std::string body = server_line({{"role", "assistant"}, {"content", ""}});
  for (std::size_t i = 0; i < kPieces; ++i) body += server_line({{"content", "word and words, "}});
  body += server_line(Json::object(), "stop") + "data: [DONE]\n\n";
  for (auto _ : state) benchmark::DoNotOptimize(read_body(body, kRead));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPieces));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.SetLabel("items = pieces, bytes = events");
}
BENCHMARK(BM_ChatServerChunks)->Unit(benchmark::kMicrosecond);

// with_index 1: pieces carry "index" (as most servers send); 0: neither index
// nor id after the first piece, so each piece joins the last call.
void BM_ChatToolCallPieces(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool with_index = state.range(1) != 0;
  std::string arguments = R"({"path":"src/big.txt","content":")";
  while (arguments.size() < size - 2) arguments += "line of text\\n";
  arguments += "\"}";
  Json first = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "write"}, {"arguments", ""}}}};
  if (with_index) first["index"] = 0;
  std::string body = chunk_line({{"tool_calls", Json::array({first})}});
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> piece_size(1, 64);
  for (std::size_t at = 0; at < arguments.size();) {
    const std::string piece = arguments.substr(at, piece_size(random));
    at += piece.size();
    Json call = {{"function", {{"arguments", piece}}}};
    if (with_index) call["index"] = 0;
    body += chunk_line({{"tool_calls", Json::array({call})}});
  }
  body += chunk_line(Json::object(), "tool_calls") + "data: [DONE]\n";
  for (auto _ : state) benchmark::DoNotOptimize(read_body(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(arguments.size()));
  state.SetLabel(with_index ? "by index, bytes = arguments" : "no index, bytes = arguments");
}
BENCHMARK(BM_ChatToolCallPieces)
    ->Args({64 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({64 << 10, 0})
    ->Args({1 << 20, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
