// Reading a streamed answer of 64 MiB through the guarded answer stream, in 16-byte
// and in 64 KiB chunks: the cost per byte stays flat as the answer grows (no work
// that grows with what was read before), for small and large chunks alike. Each
// chunk is awaited against its own deadline, so tiny chunks cost that race each.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "cli/app/places/answer.hpp"

namespace {

using tovrin::Result;
using tovrin::Task;
using tovrin::places::AnswerLimits;
using tovrin::places::ChunkSource;
using tovrin::places::DirectAnswerStream;

// Hands out `total` bytes in chunks of `chunk`, a line feed ending every 4 KiB line.
ChunkSource source(std::uint64_t total, std::size_t chunk) {
  auto piece = std::make_shared<std::string>(chunk, 'x');
  for (std::size_t i = 4095; i < chunk; i += 4096) (*piece)[i] = '\n';
  if (chunk < 4096) piece->back() = '\n';
  auto left = std::make_shared<std::uint64_t>(total);
  return [piece, left]() -> Task<Result<std::optional<std::string>>> {
    if (*left == 0) co_return std::optional<std::string>();
    const std::size_t n = std::min<std::uint64_t>(*left, piece->size());
    *left -= n;
    co_return std::optional<std::string>(piece->substr(0, n));
  };
}

Task<Result<std::uint64_t>> drain(std::uint64_t total, std::size_t chunk) {
  DirectAnswerStream stream(source(total, chunk), "the bench", AnswerLimits{}, std::chrono::steady_clock::now());
  std::uint64_t bytes = 0;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return std::unexpected(std::move(item).error());
    if (!*item) co_return bytes;
    bytes += (*item)->size();
  }
}

double ns_per_byte(tovrin::Runtime& rt, std::uint64_t total, std::size_t chunk) {
  auto start = std::chrono::steady_clock::now();
  auto got = rt.block_on(drain(total, chunk));
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (!got || *got != total) {
    std::printf("places: reading %zu-byte chunks failed: %s\n", chunk, got ? "short" : got.error().text().c_str());
    return -1;
  }
  return ns / double(total);
}

}  // namespace

int main() {
  auto rt = tovrin::Runtime::create();
  if (!rt) return 1;
  int status = 0;
  for (std::size_t chunk : {std::size_t{16}, std::size_t{65536}}) {
    const double quarter = ns_per_byte(**rt, 4ull << 20, chunk);
    const double whole = ns_per_byte(**rt, 64ull << 20, chunk);
    if (quarter < 0 || whole < 0) return 1;
    const double ratio = whole / quarter;
    std::printf("places: answer stream, %zu-byte chunks: %.3f ns/byte over 4 MiB, %.3f ns/byte over 64 MiB "
                "(ratio %.2f, goal at most 1.5)\n",
                chunk, quarter, whole, ratio);
    if (ratio > 1.5) status = 2;
  }
  return status;
}
