// The groups view: built from files for 20 groups of 30 computers with a
// 1,000-entry groves-reach.json (goal under 20 ms); the private groups screen
// drawn at 200 × 60 with 10 groups of 8 computers (goal under 2 ms a frame);
// and the reach check of 50 member computers scripted on loopback, against the
// same 50 asked one after another (goal within 5 s). The members answer at once
// or after 50 ms, as a busy computer on a home network might.
//
// The process first moves into a network namespace of its own with only its
// loopback up, so the reach check's local search stays on this computer; where
// that can't be made, the reach benchmarks report an error and run nothing.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/home/groups_screen.hpp"
#include "network/net/peer_client.hpp"
#include "network/rings-core/crypto.hpp"
#include "testing/groups/member_host.hpp"
#include "testing/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::app;
using namespace tovrin::app::groups;

bool gvb_own_network = false;

// As root a network namespace alone; otherwise with a user namespace around it.
// Called before any thread starts.
bool gvb_enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  return tovrin::testing::loopback_up();
}

std::uint64_t gvb_wall_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

rings::Fixed<32> gvb_seed(std::uint32_t n) {
  rings::Fixed<32> seed{};
  for (int i = 0; i < 4; ++i) seed[i] = std::uint8_t(n >> (8 * i));
  seed[31] = 0x67;
  return seed;
}

// A home with account 1 and node 2 (the seeds as the key files hold them).
fs::path gvb_home() {
  char pattern[] = "/tmp/tovrin-bench-group-view-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const auto acc = gvb_seed(1), node = gvb_seed(2);
  (void)files::write_private_file(home / "account.key", std::string(acc.begin(), acc.end()));
  (void)files::write_private_file(home / "node.key", std::string(node.begin(), node.end()));
  return home;
}

void gvb_remove(const fs::path& home) {
  std::error_code ec;
  fs::remove_all(home, ec);
}

// `groups` groups owned by this computer, each with `members` computers (this
// one first, the others its own), their last five joins, and a reach cache of
// `cache_entries` entries: every other member's, then computers in no group.
fs::path gvb_groups_home(int groups, int members, int cache_entries) {
  const fs::path home = gvb_home();
  const rings::KeyPair account = rings::KeyPair::from_seed(gvb_seed(1));
  const rings::KeyPair node = rings::KeyPair::from_seed(gvb_seed(2));
  const std::uint64_t now = gvb_wall_ms();
  GroveReachCache cache;
  const char* reaches[] = {"serving", "online", "not_listed", "away"};
  const char* kinds[] = {"birch", "pine", "oak"};
  std::uint32_t next = 1000;
  auto cache_entry = [&](const NodeId& id, std::uint32_t n) {
    GroveReach e;
    e.reach = reaches[n % 4];
    if (e.reach == "serving") e.models = {"Qwen3-8B", "gemma-3-12b-it"};
    e.at_ms = now - 60'000 * (n % 90);
    if (n % 5 != 0) e.species = kinds[n % 3];
    cache.emplace(account::key_fingerprint(id), std::move(e));
  };
  for (int g = 0; g < groups; ++g) {
    rings::Id16 id{};
    id[0] = std::uint8_t(g + 1);
    const std::string name = "group-" + std::to_string(g);
    rings::Roster r =
        rings::roster_new(id, name, account.public_key(), {node.public_key(), "desk", "", now - 86'400'000, std::nullopt},
                          now - 86'400'000);
    GroveState state;
    for (int m = 1; m < members; ++m) {
      const std::uint32_t n = next++;
      const auto key = rings::KeyPair::from_seed(gvb_seed(n));
      std::optional<std::string> friend_name;
      if (m % 3 == 0) friend_name = "friend " + std::to_string(m);
      const std::string label = "computer " + std::to_string(m);
      r.members.push_back({key.public_key(), label,
                           R"({"id":")" + hex_encode(key.public_key()) + R"(","addrs":[{"Ip":"10.0.0.1:4000"}]})",
                           now - 3'600'000 * std::uint64_t(members - m), friend_name});
      if (m >= members - 5)
        state.joins.push_back({label, hex_encode(key.public_key()), now - 60'000 * std::uint64_t(members - m), "invite",
                               friend_name, true});
      if (int(cache.size()) < cache_entries) cache_entry(key.public_key(), n);
    }
    rings::roster_sign(r, account);
    state.roster = rings::roster_to_text(r);
    state.owner_node = hex_encode(node.public_key());
    state.list_since_ms = now;
    (void)grove_state_save(home, name, state);
  }
  while (int(cache.size()) < cache_entries) {
    const std::uint32_t n = next++;
    cache_entry(rings::KeyPair::from_seed(gvb_seed(n)).public_key(), n);
  }
  (void)files::write_private_file(home / "groves-reach.json", groves_reach_text(cache));
  return home;
}

void BM_GroupViewShow(benchmark::State& state) {
  const fs::path home = gvb_groups_home(20, 30, 1000);
  std::size_t known = 0;
  for (auto _ : state) {
    GroveView view = groveview_show(home, gvb_wall_ms());
    if (view.groups.size() != 20 || view.groups[0].members.size() != 30) {
      state.SkipWithError("the groups didn't read");
      break;
    }
    known = 0;
    for (const auto& g : view.groups)
      for (const auto& m : g.members) known += m.at_ms.has_value();
    benchmark::DoNotOptimize(view);
  }
  if (known != 20 * 29) state.SkipWithError("the reach cache wasn't read");
  state.SetLabel("20 groups x 30 computers, 1,000 cached reaches, goal 20 ms");
  gvb_remove(home);
}
BENCHMARK(BM_GroupViewShow)->Unit(benchmark::kMillisecond);

// Ten groups of eight computers as the screen gets them: this computer, the
// owner's, friends' computers, every reach, some of them being asked again.
std::vector<home::GroupView> gvb_screen_groups() {
  GroveView view;
  const Reach reaches[] = {Reach{Reach::Kind::serving, {"Qwen3-8B", "gemma-3-12b-it"}},
                           Reach{Reach::Kind::online, {}}, Reach{Reach::Kind::not_listed, {}},
                           Reach{Reach::Kind::away, {}}};
  const std::uint64_t now = gvb_wall_ms();
  for (int g = 0; g < 10; ++g) {
    GroveViewGroup group;
    group.name = "group-" + std::to_string(g);
    group.is_owner = g % 2 == 0;
    if (group.is_owner) group.invite = GroveViewInvite{"123 456", now + 600'000};
    for (int m = 0; m < 8; ++m) {
      GroveViewMember member;
      member.label = m == 0 ? "desk" : "computer " + std::to_string(m);
      member.fingerprint = "ab" + std::to_string(g) + std::to_string(m) + " cdef";
      if (m % 3 == 1) member.friend_name = "friend " + std::to_string(m);
      member.this_computer = m == 0;
      member.owners_computer = group.is_owner ? m == 0 : m == 1;
      member.reach = m == 0 ? Reach{Reach::Kind::online, {}} : reaches[(g + m) % 4];
      if (m != 0) member.at_ms = now - 60'000 * std::uint64_t(m);
      member.species = Species(m % 3);
      group.members.push_back(std::move(member));
    }
    group.joins.push_back(RecentJoin{"computer 7", "abcd ef01", "an invite", now - 120'000});
    view.groups.push_back(std::move(group));
  }
  return home::group_views_of(view, true);
}

void BM_GroupsScreenDraw(benchmark::State& state) {
  const auto groups = gvb_screen_groups();
  home::GroupsScreenView screen;
  screen.selected = 3;
  screen.questions_group = "group-3";
  const tui::Theme theme;
  tui::Buffer buf({0, 0, 200, 60});
  std::uint64_t tick = 0;
  for (auto _ : state) {
    home::draw_groups_screen(buf, screen, groups, theme, false, ++tick);
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel("200 x 60, 10 groups x 8 computers, goal 2 ms");
}
BENCHMARK(BM_GroupsScreenDraw)->Unit(benchmark::kMicrosecond);

// Fifty member computers on loopback, each answering after `delay`, signed into
// one group on this computer's home, which owns it.
struct GroupViewBenchMembers {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 4}));
  std::vector<std::shared_ptr<testing::ScriptedMemberHost>> hosts;
  fs::path home = gvb_home();
  bool ready = false;

  explicit GroupViewBenchMembers(std::chrono::milliseconds delay) {
    Status started = rt->block_on([this, delay]() -> Task<Status> {
      for (int i = 0; i < 50; ++i) {
        auto h = co_await testing::ScriptedMemberHost::start();
        auto host = TOVRIN_CO_TRY(std::move(h));
        testing::MemberScript s;
        s.body = R"({"object":"list","data":[{"id":"org/Model-)" + std::to_string(i) + R"(-GGUF"}]})";
        s.species = i % 2 ? "oak" : "pine";
        s.delay = delay;
        host->script(s);
        hosts.push_back(host);
      }
      co_return Status{};
    }());
    if (!started || !grove_create(home, "fifty", "desk", gvb_wall_ms())) return;
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (!hosts[i]->admit_into(home, "fifty", "computer " + std::to_string(i))) return;
    ready = true;
  }
  ~GroupViewBenchMembers() {
    for (auto& h : hosts) h->stop();
    // Every endpoint goes before the runtime it posts its closing to.
    hosts.clear();
    rt->shutdown();
    gvb_remove(home);
  }
};

std::size_t gvb_serving(const GroveView& view) {
  std::size_t n = 0;
  for (const auto& g : view.groups)
    for (const auto& m : g.members) n += m.reach.kind == Reach::Kind::serving && !m.this_computer;
  return n;
}

// The view with every member's reach asked, as `tovrin group` brings it up to date.
Task<Result<GroveView>> gvb_reach_check(GroveView shown, fs::path home) {
  co_return co_await groveview_render(std::move(shown), net::RelayMode::off, std::move(home));
}

// How many of `hosts` named a model, asked one after another.
Task<Result<std::size_t>> gvb_ask_one_by_one(std::vector<std::shared_ptr<testing::ScriptedMemberHost>> hosts) {
  net::SecretKey key{};
  randombytes_buf(key.data(), key.size());
  std::vector<std::string> none;
  auto started = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
  net::NetEndpoint endpoint = TOVRIN_CO_TRY(std::move(started));
  std::size_t n = 0;
  {
    auto client = std::make_shared<net::PeerClient>(std::string(net::kHostAlpn), net::EndpointSlot(endpoint));
    client->connect_timeout = std::chrono::seconds(10);
    for (const auto& h : hosts) {
      auto answer = co_await host_models_brief(*client, h->addr(), std::chrono::seconds(3));
      n += answer.second && !answer.second->ids.empty();
    }
  }
  endpoint.close();
  co_return n;
}

void BM_GroupViewReachCheck(benchmark::State& state) {
  if (!gvb_own_network) {
    state.SkipWithError("no network namespace of its own: the local search would go past loopback");
    return;
  }
  const std::chrono::milliseconds delay(state.range(0));
  GroupViewBenchMembers members(delay);
  if (!members.ready) {
    state.SkipWithError("the members didn't start");
    return;
  }
  const GroveView shown = groveview_show(members.home, gvb_wall_ms());
  for (auto _ : state) {
    auto checked = members.rt->block_on(gvb_reach_check(shown, members.home));
    if (!checked || gvb_serving(*checked) != 50) {
      state.SkipWithError("not every member answered");
      break;
    }
  }
  state.SetLabel("50 computers answering after " + std::to_string(delay.count()) + " ms, goal 5 s");
}
BENCHMARK(BM_GroupViewReachCheck)->Arg(0)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same fifty asked one after another on an endpoint of their own (no
// local search), for comparison.
void BM_GroupViewAsksOneAfterAnother(benchmark::State& state) {
  if (!gvb_own_network) {
    state.SkipWithError("no network namespace of its own");
    return;
  }
  const std::chrono::milliseconds delay(state.range(0));
  GroupViewBenchMembers members(delay);
  if (!members.ready) {
    state.SkipWithError("the members didn't start");
    return;
  }
  for (auto _ : state) {
    auto answered = members.rt->block_on(gvb_ask_one_by_one(members.hosts));
    if (!answered || *answered != 50) {
      state.SkipWithError("not every member answered");
      break;
    }
  }
  state.SetLabel("50 computers answering after " + std::to_string(delay.count()) + " ms, one after another");
}
BENCHMARK(BM_GroupViewAsksOneAfterAnother)->Arg(0)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gvb_own_network = gvb_enter_own_network();
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
