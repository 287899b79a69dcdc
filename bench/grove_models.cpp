// A private group's routing: building the routing state of a 200-member group
// from its file, and the models table over 20 scripted member computers on
// loopback, one of which answers only after 3.5 s. Goals: a stale refresh takes
// about the 3 s limit (all computers at once, not the sum); a fresh one under
// 100 µs.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "network/rings-core/crypto.hpp"
#include "testing/groups/member_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::app;

rings::Fixed<32> grove_bench_seed(std::uint32_t n) {
  rings::Fixed<32> seed{};
  for (int i = 0; i < 4; ++i) seed[i] = std::uint8_t(n >> (8 * i));
  seed[31] = 0x6b;
  return seed;
}

// A member's home (node 2) of group "big", owned by account 1, with `members` members.
fs::path grove_bench_home(int members) {
  char pattern[] = "/tmp/tovrin-bench-grove-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const rings::KeyPair account = rings::KeyPair::from_seed(grove_bench_seed(1));
  const rings::KeyPair node = rings::KeyPair::from_seed(grove_bench_seed(2));
  const auto acc_seed = grove_bench_seed(1), node_seed = grove_bench_seed(2);
  (void)files::write_private_file(home / "account.key", std::string(acc_seed.begin(), acc_seed.end()));
  (void)files::write_private_file(home / "node.key", std::string(node_seed.begin(), node_seed.end()));
  const std::uint64_t now = groups::system_wall_clock()();
  rings::Id16 id{};
  rings::Roster r = rings::roster_new(id, "big", account.public_key(), {node.public_key(), "desk", "", now, std::nullopt}, now);
  for (int m = 1; m < members; ++m) {
    std::optional<std::string> friend_name;
    if (m % 3 == 0) friend_name = "friend" + std::to_string(m);
    const auto key = rings::KeyPair::from_seed(grove_bench_seed(std::uint32_t(1000 + m)));
    r.members.push_back({key.public_key(), "computer " + std::to_string(m),
                         R"({"id":")" + hex_encode(key.public_key()) + R"(","addrs":[{"Ip":"10.0.0.1:4000"}]})", now,
                         friend_name});
  }
  rings::roster_sign(r, account);
  groups::GroveState state;
  state.roster = rings::roster_to_text(r);
  state.owner_node = hex_encode(node.public_key());
  state.list_since_ms = now;
  (void)groups::grove_state_save(home, "big", state);
  return home;
}

void BM_GroveRoutingStateBuild(benchmark::State& state) {
  const fs::path home = grove_bench_home(200);
  const std::vector<std::string> names = {"big"};
  for (auto _ : state) {
    auto built = groups::grove_routing_state_build(home, nullptr, names, {}, groups::system_wall_clock());
    if (!built || (*built)->whereabouts->addresses.size() != 199) {
      state.SkipWithError("the group didn't read");
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_GroveRoutingStateBuild)->Unit(benchmark::kMillisecond);

// Twenty members on loopback, one slow, and an opened group around them.
struct GroveBenchGroup {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 4}));
  std::vector<std::shared_ptr<testing::ScriptedMemberHost>> hosts;
  groups::OpenGrove grove = std::make_shared<groups::RoutingState>();
  net::NetEndpoint endpoint;

  GroveBenchGroup() {
    Status ok = rt->block_on([this]() -> Task<Status> {
      for (int i = 0; i < 20; ++i) {
        auto h = co_await testing::ScriptedMemberHost::start();
        auto host = TOVRIN_CO_TRY(std::move(h));
        testing::MemberScript s;
        s.body = R"({"data":[{"id":"m)" + std::to_string(i) + R"(","context_length":8192,"family":"llama"}]})";
        if (i == 7) s.delay = std::chrono::milliseconds(3500);
        host->script(s);
        hosts.push_back(host);
      }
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
    for (const auto& h : hosts) grove->whereabouts->addresses.push_back(h->addr());
  }
  std::size_t refresh() {
    auto got = rt->block_on([this]() -> Task<Result<std::size_t>> {
      co_return (co_await groups::grove_models_refresh(grove)).size();
    }());
    return got ? *got : 0;
  }
  ~GroveBenchGroup() {
    for (auto& h : hosts) h->stop();
    endpoint.close();
    // Every endpoint goes before the runtime it posts its closing to.
    hosts.clear();
    grove.reset();
    endpoint = net::NetEndpoint();
    rt->shutdown();
  }
};

void BM_GroveModelsRefreshStale(benchmark::State& state) {
  GroveBenchGroup g;
  for (auto _ : state) {
    groups::grove_models_forget(*g.grove);
    if (g.refresh() != 19) {
      state.SkipWithError("the members didn't answer");
      break;
    }
  }
}
BENCHMARK(BM_GroveModelsRefreshStale)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroveModelsRefreshFresh(benchmark::State& state) {
  GroveBenchGroup g;
  if (g.refresh() != 19) {
    state.SkipWithError("the members didn't answer");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g.refresh());
}
BENCHMARK(BM_GroveModelsRefreshFresh)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
