// GGUF metadata: walking a million key/value pairs and sizing the model from
// them (goal: well under a second, about 80 ms on the build machine), with a
// plain read of the same file's bytes as the baseline of the run; and skipping
// long arrays, where a file holding 1 GiB of array data (a sparse file) must
// cost no more to walk than one holding 1 MiB (skips move the position, they
// do not read).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "cli/app/local_models/gguf.hpp"
#include "cli/app/local_models/memory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin::app::local_models;

void put(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_str(std::string& out, std::string_view s) {
  put(out, s.size(), 8);
  out += s;
}
std::string header(std::uint64_t pairs) {
  std::string out = "GGUF";
  put(out, 3, 4);
  put(out, 0, 8);
  put(out, pairs, 8);
  return out;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "tovrin-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TempFolder& folder() {
  static TempFolder f;
  return f;
}

// A model's shape keys, then a million more pairs of every kind the reader keeps.
const fs::path& million_pairs_file() {
  static const fs::path path = [] {
    const fs::path p = folder().path / "million.gguf";
    constexpr std::uint64_t kExtra = 1'000'000 - 6;
    std::string out = header(kExtra + 6);
    const auto u32 = [&out](std::string_view key, std::uint32_t v) {
      put_str(out, key);
      put(out, 4, 4);
      put(out, v, 4);
    };
    put_str(out, "general.architecture");
    put(out, 8, 4);
    put_str(out, "llama");
    u32("llama.block_count", 32);
    u32("llama.attention.head_count", 32);
    u32("llama.attention.head_count_kv", 8);
    u32("llama.embedding_length", 4096);
    u32("llama.context_length", 131072);
    for (std::uint64_t i = 0; i < kExtra; ++i) {
      const std::string key = fmt::format("tokenizer.extra.{}", i);
      if (i % 3 == 0) {
        u32(key, static_cast<std::uint32_t>(i));
      } else if (i % 3 == 1) {
        put_str(out, key);
        put(out, 8, 4);
        put_str(out, "some short text value");
      } else {
        put_str(out, key);
        put(out, 9, 4);  // an array of four UINT32
        put(out, 4, 4);
        put(out, 4, 8);
        for (int k = 0; k < 4; ++k) put(out, k, 4);
      }
    }
    std::ofstream(p, std::ios::binary) << out;
    return p;
  }();
  return path;
}

// Pairs of long float, integer and string arrays, each `element_bytes` long
// with holes where their data would be; a last pair ends the file.
fs::path long_arrays_file(std::uint64_t element_bytes) {
  const fs::path p = folder().path / fmt::format("arrays-{}.gguf", element_bytes);
  std::ofstream f(p, std::ios::binary);
  std::string head = header(3);
  f << head;
  std::uint64_t at = head.size();
  const auto array = [&](std::string_view key, std::uint32_t element, std::uint64_t count, std::uint64_t width) {
    std::string pair;
    put_str(pair, key);
    put(pair, 9, 4);
    put(pair, element, 4);
    put(pair, count, 8);
    f.seekp(static_cast<std::streamoff>(at));
    f << pair;
    at += pair.size() + count * width;
  };
  array("floats", 6, element_bytes / 4, 4);
  array("integers", 10, element_bytes / 8, 8);
  std::string last;
  put_str(last, "last");
  put(last, 4, 4);
  put(last, 1, 4);
  f.seekp(static_cast<std::streamoff>(at));
  f << last;
  return p;
}

std::uint64_t walk_pairs(const fs::path& file) {
  auto reader = gguf_open(file);
  std::uint64_t pairs = 0;
  for (; reader && pairs < reader->pair_count; ++pairs)
    if (!gguf_read_pair(*reader)) break;
  return pairs;
}

void BM_ReadFileBaseline(benchmark::State& state) {
  const fs::path& file = million_pairs_file();
  std::string buffer(std::size_t{1} << 20, '\0');
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_ReadFileBaseline)->Unit(benchmark::kMillisecond);

void BM_WalkMillionPairs(benchmark::State& state) {
  const fs::path& file = million_pairs_file();
  for (auto _ : state) benchmark::DoNotOptimize(walk_pairs(file));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_WalkMillionPairs)->Unit(benchmark::kMillisecond);

void BM_ShapeOfMillionPairs(benchmark::State& state) {
  const fs::path& file = million_pairs_file();
  for (auto _ : state) {
    auto shape = gguf_model_shape(file);
    if (!shape) state.SkipWithError("no shape");
    benchmark::DoNotOptimize(shape);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_ShapeOfMillionPairs)->Unit(benchmark::kMillisecond);

void BM_SkipLongArrays(benchmark::State& state) {
  const fs::path file = long_arrays_file(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    if (walk_pairs(file) != 3) state.SkipWithError("walk ended early");
  }
  state.counters["array_bytes"] = static_cast<double>(state.range(0)) * 2;
}
BENCHMARK(BM_SkipLongArrays)->Arg(1 << 20)->Arg(1 << 30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
