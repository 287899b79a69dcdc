// Fuzzes the reader of a language server's output: the bodies it cuts, and the
// reason it stops, must not depend on where the output was cut into chunks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent/lsp/wire.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {std::string(1, 3) + "Content-Length: 17\r\n\r\n{\"jsonrpc\":\"2.0\"}Content-Length: 2\r\n\r\n{}",
          std::string(1, 0) + "Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n[]",
          std::string(1, 9) + "content-length:  3\n\n1234Content-Length: x\r\n\r\n",
          std::string(1, 1) + "Content-Length: 99999999999999999999\r\n\r\n",
          std::string(1, 4) + "log line from the server\r\n" + "Content-Length: 5\r\n\r\n{\"a\":"};
}

}  // namespace tovrin::fuzz

namespace {

struct Read {
  std::vector<std::string> bodies;
  std::optional<std::string> ended;
  std::string at_end;
};

Read read_in(std::string_view text, std::size_t step) {
  tovrin::agent::lsp::LspFrames frames;
  Read out;
  for (std::size_t at = 0; at < text.size() && !out.ended; at += step) {
    auto fed = frames.feed(text.substr(at, step));
    for (auto& b : fed.bodies) out.bodies.push_back(std::move(b));
    out.ended = fed.ended;
  }
  out.at_end = frames.at_end();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t step = 1 + data[0] % 16;
  const Read whole = read_in(text, text.empty() ? 1 : text.size());
  const Read chunked = read_in(text, step);
  tovrin::fuzz::check(whole.ended == chunked.ended, "the reason a server's output stops depends on its chunks");
  tovrin::fuzz::check(whole.bodies == chunked.bodies, "a server's messages depend on where its output was cut");
  tovrin::fuzz::check(whole.at_end == chunked.at_end, "the end of a server's output reads apart by its chunks");
  for (const std::string& b : whole.bodies)
    tovrin::fuzz::check(b.size() <= tovrin::agent::lsp::kLspMessageLimit, "a body past the limit was taken");
  return 0;
}
