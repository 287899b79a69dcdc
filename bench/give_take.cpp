// Give-and-take: a 4 MiB streamed answer drained through the watcher that
// counts a friend's work, against the same answer drained bare (goal: within
// 10%); and one `give_take_add` on a full 180-day file of 4 computers × 20
// friends, lock, read, write and rename included (goal: under 5 ms).
#include <benchmark/benchmark.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "cli/app/groups/give_take.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::app;

constexpr std::size_t kGtBenchBytes = std::size_t{4} << 20;

// Lines as an engine streams them: deltas of about 100 bytes, 16 KiB a chunk,
// the usage line last.
std::vector<std::string> gt_bench_chunks() {
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(48, 'w') +
                           "\"},\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n";
  std::vector<std::string> chunks;
  std::string chunk;
  std::size_t total = 0;
  while (total < kGtBenchBytes) {
    chunk += line;
    total += line.size();
    if (chunk.size() >= 16384) chunks.push_back(std::exchange(chunk, {}));
  }
  chunk += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":180}}\n\ndata: [DONE]\n\n";
  chunks.push_back(std::move(chunk));
  return chunks;
}

places::ChunkSource gt_bench_source(const std::vector<std::string>& chunks) {
  auto at = std::make_shared<std::size_t>(0);
  return [&chunks, at]() -> Task<Result<std::optional<std::string>>> {
    if (*at == chunks.size()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(chunks[(*at)++]);
  };
}

Task<Result<std::size_t>> gt_bench_drain(places::ChunkSource body) {
  std::size_t n = 0;
  for (;;) {
    auto piece = co_await body();
    if (!piece || !*piece) co_return n;
    n += (*piece)->size();
  }
}

void BM_RelayBare(benchmark::State& state) {
  const auto chunks = gt_bench_chunks();
  auto rt = std::move(*Runtime::create({1, 2}));
  for (auto _ : state) benchmark::DoNotOptimize(rt->block_on(gt_bench_drain(gt_bench_source(chunks))));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kGtBenchBytes));
}
BENCHMARK(BM_RelayBare)->Unit(benchmark::kMillisecond);

void BM_RelayWatched(benchmark::State& state) {
  const auto chunks = gt_bench_chunks();
  auto rt = std::move(*Runtime::create({1, 2}));
  const json::Json request = {{"model", "m"}, {"messages", json::Json::array({{{"content", "hello"}}})}};
  groups::GiveTakeContext context{groups::GiveTakeStore::in_memory(), [] { return std::uint64_t{0}; }, nullptr};
  groups::NodeId answerer{};
  for (auto _ : state) {
    auto note = std::make_shared<groups::GiveTakeNote>(
        groups::give_take_note_new(context, "ana", answerer, request, std::nullopt, "me"));
    benchmark::DoNotOptimize(rt->block_on(gt_bench_drain(groups::give_take_watch_answer(gt_bench_source(chunks), note))));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kGtBenchBytes));
}
BENCHMARK(BM_RelayWatched)->Unit(benchmark::kMillisecond);

void BM_GiveTakeAddFullFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tovrin-bench-give-take-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::uint32_t today = 20'000;
  groups::GiveAndTake full;
  for (int c = 0; c < 4; ++c)
    for (int f = 0; f < 20; ++f)
      for (std::uint32_t d = 0; d < 180; ++d)
        full.computers[std::string(63, 'a') + char('0' + c)]["friend " + std::to_string(f)][today - d] = {
            1'000'000 + d, 2'000'000 + d};
  const auto store = groups::GiveTakeStore::in_folder(dir);
  (void)groups::give_take_save(store, full);
  for (auto _ : state) groups::give_take_add(store, std::string(63, 'a') + '0', "friend 7", today, 10, 0);
  state.counters["file_bytes"] = double(std::filesystem::file_size(dir / "give-and-take.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GiveTakeAddFullFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
