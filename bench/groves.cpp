// The rebuild a hosting computer does after each join and at each roster renewal:
// the sharing table, the friends' People table and the host's allowlist, from the
// group files of the groups it serves. Goal: 20 groups of 50 members in under
// 20 ms, growing linearly with the groups.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/hosting/host_groups.hpp"
#include "network/rings-core/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::app;

constexpr int kMembers = 50;

rings::Fixed<32> bench_seed(std::uint32_t n) {
  rings::Fixed<32> seed{};
  for (int i = 0; i < 4; ++i) seed[i] = std::uint8_t(n >> (8 * i));
  seed[31] = 0x5a;
  return seed;
}

rings::KeyPair bench_key(std::uint32_t n) { return rings::KeyPair::from_seed(bench_seed(n)); }

// A home with account.key and node.key, and `groups` groups of 50 members each, a
// third of them friends' computers.
fs::path bench_home(int groups) {
  char pattern[] = "/tmp/tovrin-bench-groves-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const rings::KeyPair account = bench_key(1), node = bench_key(2);
  const rings::Fixed<32> account_seed = bench_seed(1), node_seed = bench_seed(2);
  (void)files::write_private_file(home / "account.key", std::string(account_seed.begin(), account_seed.end()));
  (void)files::write_private_file(home / "node.key", std::string(node_seed.begin(), node_seed.end()));
  const std::uint64_t now = 1'800'000'000'000;
  for (int g = 0; g < groups; ++g) {
    rings::Id16 id{};
    id[0] = std::uint8_t(g);
    rings::Roster r = rings::roster_new(id, "g" + std::to_string(g), account.public_key(),
                                        {node.public_key(), "desk", "", now, std::nullopt}, now);
    for (int m = 1; m < kMembers; ++m) {
      std::optional<std::string> friend_name;
      if (m % 3 == 0) friend_name = "friend" + std::to_string(m);
      r.members.push_back({bench_key(std::uint32_t(1000 * (g + 1) + m)).public_key(), "computer " + std::to_string(m),
                           R"({"id":"x","addrs":[{"Ip":"10.0.0.1:4000"}]})", now, friend_name});
    }
    r.hours.push_back({"friend3", 1800, 7200});
    rings::roster_sign(r, account);
    groups::GroveState state;
    state.roster = rings::roster_to_text(r);
    state.owner_node = hex_encode(node.public_key());
    state.list_since_ms = now;
    (void)groups::grove_state_save(home, r.name, state);
  }
  return home;
}

void BM_GroveRebuild(benchmark::State& state) {
  const int count = int(state.range(0));
  const fs::path home = bench_home(count);
  std::vector<std::string> names;
  for (int g = 0; g < count; ++g) names.push_back("g" + std::to_string(g));
  auto hg = hosting::host_groups_make(home, names, bench_key(2).public_key(), std::make_shared<hosting::SharingTable>(),
                                      std::nullopt);
  auto started = hosting::host_groups_start(*hg, home / "none.gguf", false);
  if (!started || started->size() != std::size_t(count * (kMembers - 1))) {
    state.SkipWithError("the groups didn't read");
    return;
  }
  for (auto _ : state) hosting::host_groups_rebuild(*hg);
  state.SetComplexityN(count);
  std::error_code ec;
  fs::remove_all(home, ec);
}

BENCHMARK(BM_GroveRebuild)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
