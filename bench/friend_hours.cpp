// A friend's job admitted against its hours on a serving computer: the
// reckoning, the charge and the write of friends-hours.json (goal: under 1 ms),
// with a record of 20 friends.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/app/groups/hours_hold.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::app;

struct AdmitBench {
  std::filesystem::path home;
  std::shared_ptr<groups::Friends> friends;
  std::shared_ptr<groups::FriendsHours> hours;
  proto::ModelList list;
  groups::NodeId ana{};

  AdmitBench() {
    // TMPDIR picks the file system: the write syncs the file and its folder, which a disk pays for.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovrin-bench-hours-XXXXXX";
    home = ::mkdtemp(pattern.data());
    auto clock = [] {
      return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count());
    };
    friends = std::make_shared<groups::Friends>(groups::NodeId{}, home, clock);
    groups::People people;
    groups::HoursUsed used;
    for (int i = 0; i < 20; ++i) {
      groups::NodeId id{};
      id[0] = std::uint8_t(i + 1);
      const std::string name = "friend " + std::to_string(i);
      people.labels[id] = name;
      people.hours[name] = {3600, 86'400};
      used[name] = groups::Use{3600, clock(), groups::local_day_of(clock()), 0};
      if (i == 0) ana = id;
    }
    friends_set_people(*friends, people);
    hours = std::make_shared<groups::FriendsHours>(home, clock, used);
    proto::ListedFile f;
    f.file = "m.gguf";
    f.sha256 = std::string(64, 'a');
    f.rates = proto::Rates{2000, 1000, 0.1};
    list.files.push_back(f);
  }
  ~AdmitBench() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

void BM_FriendAdmitWithFileWrite(benchmark::State& state) {
  AdmitBench b;
  const std::optional<std::string> sha = std::string(64, 'a');
  for (auto _ : state) {
    json::Json body = {{"model", "m"}, {"stream", true}, {"max_tokens", 10}};
    std::uint32_t max_tokens = 10;
    auto admitted = groups::friends_job_admit(b.friends, b.hours, b.list, sha, 2, b.ana, body, 100, max_tokens);
    auto* hold = std::get_if<std::shared_ptr<groups::FriendHold>>(&admitted);
    if (!hold) {
      state.SkipWithError("refused");
      break;
    }
    // Each admission holds 0.06 s of 7200 s saved: the hours last far longer than the run.
    // Marked settled so that dropping it writes nothing more.
    (*hold)->settle_once();
  }
}
BENCHMARK(BM_FriendAdmitWithFileWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
