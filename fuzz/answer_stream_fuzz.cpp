// Fuzzes the three answer-stream readers (chat completions, Responses and
// Messages event streams) with bodies cut into chunks anywhere.
#include <cstdint>
#include <string>

#include "cli/app/anthropic/stream.hpp"
#include "cli/app/client/chat_answer.hpp"
#include "cli/app/responses/stream.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  const std::string chat =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\",\"reasoning_content\":\"r\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"read\","
      "\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"a\\\"}\"}}]},"
      "\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n"
      ": tovrin-held {\"job\":1}\n"
      "data: [DONE]\n\n";
  const std::string responses =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n"
      "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,"
      "\"item\":{\"type\":\"message\",\"id\":\"m\"}}\n\n"
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"output_index\":0,"
      "\"item_id\":\"m\",\"delta\":\"Hi\"}\n\n"
      "event: response.function_call_arguments.delta\ndata: {\"type\":\"response.function_call_arguments.delta\","
      "\"output_index\":1,\"delta\":\"{}\"}\n\n"
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
      "\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n";
  const std::string messages =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":"
      "{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"read\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":"
      "\"input_json_delta\",\"partial_json\":\"{\\\"a\\\":1}\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},"
      "\"usage\":{\"output_tokens\":4}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"busy\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return {std::string(1, 0) + chat, std::string(1, 1) + responses, std::string(1, 2) + messages,
          std::string(1, 16) + chat, std::string(1, 33) + responses, std::string(1, 50) + messages};
}

}  // namespace tovrin::fuzz

namespace {

using namespace tovrin;

// Feeds `body` to `feed` in chunks of `step` bytes.
template <class F>
void in_chunks(std::string_view body, std::size_t step, F feed) {
  for (std::size_t at = 0; at < body.size(); at += step) feed(body.substr(at, step));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t step = 1 + (data[0] >> 2) % 64;
  switch (data[0] % 3) {
    case 0: {
      app::ChatAnswerSetup setup;
      setup.label = "your server";
      setup.max_tokens = 100;
      app::ChatAnswerReader reader(setup);
      in_chunks(body, step, [&](std::string_view c) { reader.feed(c, nullptr); });
      reader.finish(nullptr);
      (void)reader.verdict(nullptr);
      break;
    }
    case 1: {
      app::ResponsesReader reader;
      in_chunks(body, step, [&](std::string_view c) { reader.feed(c, nullptr); });
      reader.finish(nullptr);
      (void)app::responses_answer_finish(reader.stream(), "model", "label");
      (void)app::responses_replay_items(reader.stream());
      break;
    }
    default: {
      app::AnthropicReader reader;
      in_chunks(body, step, [&](std::string_view c) { reader.feed(c, nullptr); });
      reader.finish(nullptr);
      (void)app::anthropic_answer_finish(reader.stream(), "model", "label");
      (void)app::anthropic_replay_blocks(reader.stream());
      break;
    }
  }
  return 0;
}
