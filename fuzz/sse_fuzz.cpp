// Fuzzes the event-stream reader: the events must not depend on where the
// stream was cut into chunks.
#include <cstdint>
#include <string>
#include <vector>

#include "base/sse.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {std::string(1, 7) + "event: message\ndata: {\"a\":1}\nid: 5\n\n: keep-alive\n\n",
          std::string(1, 3) + "data: one\r\ndata: two\r\n\r\nretry: 10\rdata: x\r\r",
          std::string(1, 0) + "\xef\xbb\xbf" "data:no space\n\nevent:\n\ndata",
          std::string(1, 11) + sse::format_event("delta", "line\nnext", "7") + sse::format_comment("c")};
}

}  // namespace tovrin::fuzz

namespace {

std::vector<tovrin::sse::Item> read_in(std::string_view text, const std::vector<std::size_t>& cuts) {
  tovrin::sse::Reader reader;
  std::vector<tovrin::sse::Item> all;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    for (auto& i : reader.feed(text.substr(at, cut - at))) all.push_back(std::move(i));
    at = cut;
  }
  for (auto& i : reader.feed(text.substr(at))) all.push_back(std::move(i));
  for (auto& i : reader.finish()) all.push_back(std::move(i));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte picks the cuts: every `step` bytes.
  const std::size_t step = 1 + data[0] % 16;
  std::vector<std::size_t> cuts;
  for (std::size_t c = step; c < text.size(); c += step) cuts.push_back(c);
  tovrin::fuzz::check(read_in(text, {}) == read_in(text, cuts), "events depend on where the stream was cut");
  return 0;
}
