// Fuzzes the JSON-RPC framings and the message reader: the messages cut from a
// stream must not depend on where the stream was cut into chunks, and a message
// that reads must write back to one that reads the same.
#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonrpc/message.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  using namespace tovrin::jsonrpc;
  const std::string req = request_text(Json(1), "initialize", Json::parse(R"({"protocolVersion":"2025-11-25"})"));
  const std::string note = notification_text("notifications/progress", Json::parse(R"({"progress":1})"));
  const std::string res = result_text(Json("a"), Json::parse(R"({"tools":[]})"));
  const std::string err = error_text(Json(nullptr), kParseError, "bad");
  return {std::string(1, 0) + req + "\n" + note + "\r\n\n" + res + "\n" + err,
          std::string(1, 5) + content_length_frame(req) + content_length_frame(res),
          std::string(1, 2) + "Content-Length: 2\r\nContent-Type: x\r\n\r\n{}" + "Content-Length: 99999999\r\n\r\n",
          std::string(1, 7) + "[1,2]\n{\"jsonrpc\":\"2.0\",\"id\":[],\"method\":1}\n{\"jsonrpc\":\"1.0\"}\n" +
              std::string(300, 'x') + "\n"};
}

}  // namespace tovrin::fuzz

namespace {

using namespace tovrin::jsonrpc;

// What a framing cut: the messages in order, and whether it refused the stream.
struct Cut {
  std::vector<std::string> messages;
  bool refused = false;
};

template <typename Frames>
Cut cut_in(std::string_view text, std::size_t step, bool lines) {
  Frames frames(256);
  Cut out;
  for (std::size_t at = 0; at < text.size(); at += step) {
    auto got = frames.feed(text.substr(at, step));
    if (!got) {
      out.refused = true;
      return out;
    }
    for (auto& m : *got) out.messages.push_back(std::move(m));
  }
  if constexpr (requires { frames.finish(); }) {
    if (lines)
      if (auto last = frames.finish()) out.messages.push_back(*last);
  }
  return out;
}

std::string written(const Message& m) {
  switch (m.kind) {
    case Message::Kind::request:
      return request_text(m.id, m.method, m.params);
    case Message::Kind::notification:
      return notification_text(m.method, m.params);
    case Message::Kind::result:
      return result_text(m.id, m.result);
    case Message::Kind::error:
      return error_text(m.id, m.error.code, m.error.message);
  }
  return {};
}

void check_cuts(const Cut& whole, const Cut& chunked) {
  // A refusal may come at a different message, but never for one cut and not the other.
  tovrin::fuzz::check(whole.refused == chunked.refused, "a framing refuses a stream only when cut one way");
  if (!whole.refused) tovrin::fuzz::check(whole.messages == chunked.messages, "messages depend on where the stream was cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t step = 1 + data[0] % 16;
  const std::size_t all = text.empty() ? 1 : text.size();
  const Cut lines = cut_in<LineFrames>(text, all, true);
  check_cuts(lines, cut_in<LineFrames>(text, step, true));
  check_cuts(cut_in<ContentLengthFrames>(text, all, false), cut_in<ContentLengthFrames>(text, step, false));
  for (const std::string& m : lines.messages) {
    auto first = message_read(m);
    if (!first) continue;
    // One writing settles the form (replaced text, numbers); after it, reading
    // and writing again must change nothing.
    const std::string once = written(*first);
    auto again = message_read(once);
    tovrin::fuzz::check(again.has_value(), "a message written from one that read doesn't read");
    tovrin::fuzz::check(again->kind == first->kind && again->method == first->method, "a message changes kind or method");
    auto third = message_read(written(*again));
    tovrin::fuzz::check(third.has_value() && written(*third) == written(*again), "a message's written form isn't settled");
  }
  return 0;
}
