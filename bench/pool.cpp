// The pool: a job's shape of a 1 MB, 200-message request; a plan over 32
// computers whose reports list 16 jobs each; and a streamed answer relayed
// from a scripted member on loopback against the same answer read from it
// directly (goal: the relay adds well under 1 ms to the first byte and per
// chunk), with the memory a reader ten times slower than the host keeps
// (bounded by the 64-chunk channel).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "network/net/peer_client.hpp"
#include "testing/groups/member_host.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::app;
using json::Json;

Json pool_bench_request() {
  Json messages = Json::array();
  for (int i = 0; i < 200; ++i)
    messages.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(5000, char('a' + i % 26))}});
  return Json{{"model", "m"}, {"stream", true}, {"messages", std::move(messages)}};
}

void BM_JobShapeOf(benchmark::State& state) {
  const Json request = pool_bench_request();
  for (auto _ : state) benchmark::DoNotOptimize(groups::job_shape_of(request, groups::kJobAsk));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(json::dump_compact(request).size()));
}
BENCHMARK(BM_JobShapeOf)->Unit(benchmark::kMillisecond);

void BM_PoolPlan(benchmark::State& state) {
  groups::RoutingState grove;
  grove.pool = groups::pool_table_new();
  std::vector<groups::Candidate> candidates;
  for (int i = 0; i < 32; ++i) {
    groups::NodeId id{};
    id[0] = std::uint8_t(i + 1);
    candidates.push_back(groups::Candidate{std::nullopt, groups::Whose{}, id});
    groups::Report r;
    r.serves = true;
    r.lanes = 4;
    r.limit = 65536;
    r.read = 500.0 + i;
    r.write = 30.0 + i;
    for (int j = 0; j < 8; ++j) r.running.push_back({2000, std::nullopt, std::uint64_t(1000 * (j + 1)), std::nullopt});
    for (int j = 0; j < 8; ++j)
      r.waiting.push_back({2000, std::uint64_t(8000 + 1000 * j), std::uint64_t(12000 + 1000 * j), std::nullopt});
    groups::PoolEntry& e = grove.pool->entries[id];
    e.asked = true;
    e.report = std::move(r);
    e.reported_at = std::chrono::steady_clock::now();
  }
  groups::JobShape shape = groups::job_shape_of(pool_bench_request(), groups::kJobAsk);
  for (auto _ : state)
    benchmark::DoNotOptimize(groups::pool_plan(grove, candidates, shape, groups::kJobAsk, {}));
}
BENCHMARK(BM_PoolPlan)->Unit(benchmark::kMicrosecond);

constexpr int kChunks = 400;

std::vector<testing::ChatFrame> pool_bench_frames() {
  std::vector<testing::ChatFrame> frames;
  for (int i = 0; i < kChunks; ++i)
    frames.push_back({"data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(200, 'x') + "\"}}]}\n\n",
                      std::chrono::milliseconds(0)});
  frames.push_back({"data: [DONE]\n\n", std::chrono::milliseconds(0)});
  return frames;
}

// One member on loopback answering every chat with `kChunks` chunks, and a
// group opened around it whose table already lists its model.
struct PoolBenchGroup {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 4}));
  std::shared_ptr<testing::ScriptedMemberHost> host;
  groups::OpenGrove grove = std::make_shared<groups::RoutingState>();
  net::NetEndpoint endpoint;

  PoolBenchGroup() {
    Status ok = rt->block_on([this]() -> Task<Status> {
      auto h = co_await testing::ScriptedMemberHost::start();
      host = TOVRIN_CO_TRY(std::move(h));
      testing::MemberScript s;
      s.report = R"({"serves":true,"ratio":1,"lanes":4,"read":1000,"write":100,"species":"pine"})";
      s.chat = testing::ChatScript{200, {}, {}, pool_bench_frames(), std::chrono::milliseconds(0)};
      host->script(s);
      net::SecretKey key{};
      randombytes_buf(key.data(), key.size());
      std::vector<std::string> none;
      auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
      endpoint = TOVRIN_CO_TRY(std::move(bound));
      co_return Status{};
    }());
    if (!ok) std::abort();
    grove->host_client = net::peer_client_host(net::EndpointSlot(endpoint));
    grove->whereabouts = std::make_shared<groups::Whereabouts>();
    grove->whereabouts->addresses.push_back(host->addr());
    grove->pool = groups::pool_table_new();
    grove->names = {"bench"};
    grove->models = {std::chrono::steady_clock::now() + std::chrono::hours(1),
                     {groups::HostModelEntry{"m", std::nullopt, 8192u, host->addr(), std::nullopt}}};
  }
  ~PoolBenchGroup() {
    host->stop();
    endpoint.close();
    // Every endpoint goes before the runtime it posts its closing to.
    host.reset();
    grove.reset();
    endpoint = net::NetEndpoint();
    rt->shutdown();
  }
};

struct Timed {
  double first_ms = 0, all_ms = 0;
  std::size_t chunks = 0;
};

Timed pool_bench_read(PoolBenchGroup& g, bool relayed, std::chrono::microseconds pause) {
  auto got = g.rt->block_on([&]() -> Task<Result<Timed>> {
    Timed t;
    const auto start = std::chrono::steady_clock::now();
    places::ChunkSource body;
    if (relayed) {
      Json request = Json::parse(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
      auto served = co_await groups::pool_serve_job(g.grove, std::move(request), groups::kJobAsk);
      if (!served) co_return fail(served.error());
      body = std::move(served->body);
    } else {
      net::PeerRequest r;
      r.method = "POST";
      r.target = "/v1/chat/completions";
      r.headers.push_back({"Host", "tovrin-host"});
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
      auto answer = co_await net::net_host_http_send(*g.grove->host_client, g.host->addr(), std::move(r));
      if (!answer) co_return fail(answer.error().text);
      auto shared = std::make_shared<net::PeerResponse>(std::move(*answer));
      body = [shared]() -> Task<Result<std::optional<std::string>>> { return shared->next(); };
    }
    for (;;) {
      auto chunk = co_await body();
      if (!chunk) co_return std::unexpected(std::move(chunk).error());
      if (!*chunk) break;
      if (t.chunks++ == 0)
        t.first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (pause.count() > 0) (void)co_await sleep_for(pause);
    }
    t.all_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    co_return t;
  }());
  return got ? *got : Timed{};
}

void pool_bench_answer(benchmark::State& state, bool relayed) {
  PoolBenchGroup g;
  double first = 0, all = 0;
  for (auto _ : state) {
    Timed t = pool_bench_read(g, relayed, std::chrono::microseconds(0));
    if (t.chunks == 0) {
      state.SkipWithError("no answer");
      return;
    }
    first += t.first_ms;
    all += t.all_ms;
  }
  const double n = double(state.iterations());
  state.counters["first_byte_ms"] = first / n;
  state.counters["per_chunk_us"] = all / n / kChunks * 1000.0;
}

void BM_AnswerReadDirectly(benchmark::State& state) { pool_bench_answer(state, false); }
void BM_AnswerRelayedByThePool(benchmark::State& state) { pool_bench_answer(state, true); }
BENCHMARK(BM_AnswerReadDirectly)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnswerRelayedByThePool)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

long pool_bench_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// The reader takes 1 ms a chunk, far slower than the host writes them: the
// relay waits at its 64-chunk channel instead of keeping the whole answer.
void BM_RelayToASlowReader(benchmark::State& state) {
  PoolBenchGroup g;
  const long before = pool_bench_rss_kb();
  for (auto _ : state) {
    Timed t = pool_bench_read(g, true, std::chrono::microseconds(1000));
    if (t.chunks == 0) state.SkipWithError("no answer");
  }
  state.counters["peak_rss_growth_kb"] = double(pool_bench_rss_kb() - before);
}
BENCHMARK(BM_RelayToASlowReader)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
