// tovrin killed with SIGKILL at random moments while it writes its state: every
// file left in the home reads whole, the next start leaves no staged copy behind,
// and it goes on from the last whole state. Each test prints its counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/leftovers.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;

// A start under the address sanitizer costs several times as much, and the
// sanitizer's run keeps within the suite's time limit with fewer rounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 60;
#else
constexpr int kKills = 300;
#endif

struct KillHome {
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    return e;
  }();
  fs::path home() const { return dir.path() / "home" / ".tovrin"; }
  RunResult tovrin(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = dir.path();
    // The net for a command that hangs, not a time it must keep: a whole task
    // after dozens of killed ones ran past two minutes on a machine loaded forty deep.
    o.kill_after_seconds = 600;
    return run(TOVRIN_BINARY, o);
  }
};

struct Counts {
  int killed = 0;    // runs that were still going when the signal came
  int finished = 0;  // runs that ended before it
  int checked = 0;   // files read back whole
  int corrupt = 0;
  int left_over = 0;  // staged copies found after the next start
};

// Whether one line of a state file reads: JSON, or a sealed line ("~" and
// base64 of nonce, ciphertext and tag) that opens under the home's history key
// to JSON.
bool line_reads(const fs::path& home, const std::string& line) {
  if (!line.starts_with("~")) return Json::accept(line);
  const std::string key = read_file(home / "history.key");
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return false;
  std::string raw(line.size(), '\0');
  std::size_t raw_size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data() + 1, line.size() - 1,
                        nullptr, &raw_size, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return false;
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  if (raw_size < kNonce + crypto_aead_xchacha20poly1305_ietf_ABYTES) return false;
  std::string plain(raw_size, '\0');
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
          reinterpret_cast<const unsigned char*>(raw.data()) + kNonce, raw_size - kNonce, nullptr, 0,
          reinterpret_cast<const unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return false;
  plain.resize(plain_size);
  return Json::accept(plain);
}

// Whether every state file under `home` reads: JSON files parse, each line of a
// .jsonl file parses (sealed ones once opened), key files hold their 32 bytes.
// Staged copies are skipped (they are counted after the next start).
void check_files(const fs::path& home, Counts& counts) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.find(".tmp-") != std::string::npos || name.ends_with(".lock")) continue;
    // The engine stand-in's own request log isn't this program's state: the
    // stand-in is killed with its host and may leave a last line cut.
    if (name == "stand-in.jsonl") continue;
    bool whole = true;
    if (p.extension() == ".json") {
      std::string text = read_file(p);
      while (text.ends_with("\n")) text.pop_back();
      whole = line_reads(home, text);
    } else if (p.extension() == ".jsonl") {
      // Every ended line reads. A kill may stop the last write part way (the
      // kernel ends a write to a file between pages): a last line without its
      // end is what that leaves, and readers pass over it.
      const std::string text = read_file(p);
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        whole = whole && line_reads(home, text.substr(start, end - start));
    } else if (p.extension() == ".key") {
      whole = fs::file_size(p) == 32;
    } else {
      continue;
    }
    ++counts.checked;
    if (!whole) {
      ++counts.corrupt;
      ADD_FAILURE() << p << " does not read whole:\n" << read_file(p);
    }
  }
}

void count_left_over(const fs::path& home, Counts& counts) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".tmp-") == std::string::npos) continue;
    ++counts.left_over;
    ADD_FAILURE() << it->path() << " is left over after the next start";
  }
}

// How long one whole run of `args` takes here, the shortest of three (so that
// most kills land while it runs).
Clock::duration run_time(const KillHome& h, const std::function<std::vector<std::string>(int)>& args,
                         const std::function<void()>& after_whole) {
  Clock::duration shortest = Clock::duration::max();
  for (int i = -3; i < 0; ++i) {
    const auto start = Clock::now();
    RunResult r = h.tovrin(args(i));
    EXPECT_EQ(r.status, 0) << r.err;
    shortest = std::min(shortest, Clock::now() - start);
    if (after_whole) after_whole();
  }
  return shortest;
}

// The distinct number of round `i` (the timing runs before the rounds are -3 to -1).
std::string nth(int i) { return std::to_string(i + 4); }

// Starts `args` `kKills` times, each killed with SIGKILL after a random time
// within most of a whole run's time; after each, the home's files are checked, then
// `next` (the next start, which must succeed) runs and `after` checks that the
// state went on from where it was. `after_whole` follows each of the timing runs
// (for a command that can't simply run again).
Counts kill_rounds(const KillHome& h, const std::function<std::vector<std::string>(int)>& args,
                   const std::function<void(int)>& after, int rounds = kKills,
                   const std::function<void()>& after_whole = {}) {
  // A run that ends before its kill shows a whole run can be shorter than the timing
  // runs were (they may have met a busy moment): the kills then come within it.
  Clock::duration whole = run_time(h, args, after_whole);
  std::mt19937_64 random(std::random_device{}());
  Counts counts;
  const fs::path logs = h.dir.path() / "logs";
  fs::create_directories(logs);
  for (int i = 0; i < rounds; ++i) {
    BackgroundChild child([&] {
      std::vector<std::string> argv = {TOVRIN_BINARY};
      for (auto& a : args(i)) argv.push_back(a);
      return argv;
    }(), h.env, h.dir.path(), logs / "out", logs / "err");
    const auto started = Clock::now();
    std::uniform_int_distribution<long> delay_us(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 4 / 5);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child.signal(SIGKILL);
    const int status = child.status(std::chrono::seconds(60));
    if (status == 128 + SIGKILL) {
      ++counts.killed;
    } else {
      ++counts.finished;
      whole = std::min(whole, Clock::now() - started);
    }
    check_files(h.home(), counts);
    after(i);
  }
  count_left_over(h.home(), counts);
  std::printf("writes killed %d (%d ended first), files checked %d, %d corrupt, %d left over\n", counts.killed,
              counts.finished, counts.checked, counts.corrupt, counts.left_over);
  return counts;
}

void expect_clean(const Counts& counts, int rounds = kKills) {
  EXPECT_GE(counts.killed, rounds / 10) << "too few runs were killed mid-way to tell anything";
  EXPECT_EQ(counts.corrupt, 0);
  EXPECT_EQ(counts.left_over, 0);
}

// The links kept in the group file (a new code ends the one before, so codes are not counted).
std::size_t invites_of(const KillHome& h) {
  std::size_t links = 0;
  const Json group = Json::parse(read_file(h.home() / "groves" / "home.json"));
  for (const auto& invite : group["invites"])
    links += invite.contains("link") && invite["link"].is_string();
  return links;
}

TEST(KillAtEveryWrite, GroupInviteKilledMidWriteKeepsEveryWholeInvite) {
  KillHome h;
  ASSERT_EQ(h.tovrin({"init", "--groups-only"}).status, 0);
  ASSERT_EQ(h.tovrin({"group", "create", "home"}).status, 0);
  auto invite = [](int i) {
    return std::vector<std::string>{"group", "invite", "home", "--friend", "f" + nth(i), "--no-wait"};
  };
  // kill_rounds times three whole runs first, each adding its link.
  std::size_t before = invites_of(h) + 3;
  const Counts counts = kill_rounds(h, invite, [&](int i) {
    // The killed run's invite is there whole or not at all; the next one adds its own.
    const std::size_t now = invites_of(h);
    EXPECT_TRUE(now == before || now == before + 1) << "round " << i << ": " << before << " then " << now;
    RunResult next = h.tovrin(invite(i));
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(invites_of(h), now + 1);
    RunResult members = h.tovrin({"group", "members", "home"});
    EXPECT_EQ(members.status, 0) << members.err;
    before = now + 1;
  });
  expect_clean(counts);
}

TEST(KillAtEveryWrite, GroupCreateKilledMidWriteLeavesAWholeGroupOrNone) {
  KillHome h;
  ASSERT_EQ(h.tovrin({"init", "--groups-only"}).status, 0);
  auto create = [](int i) { return std::vector<std::string>{"group", "create", "g" + nth(i)}; };
  const Counts counts = kill_rounds(h, create, [&](int i) {
    const fs::path file = h.home() / "groves" / ("g" + nth(i) + ".json");
    if (fs::exists(file)) {
      RunResult members = h.tovrin({"group", "members", "g" + nth(i)});
      EXPECT_EQ(members.status, 0) << members.err;
    } else {
      RunResult again = h.tovrin(create(i));
      EXPECT_EQ(again.status, 0) << again.err;
    }
    // The node key made on first use is the one every group names.
    EXPECT_EQ(fs::file_size(h.home() / "node.key"), 32u);
  });
  expect_clean(counts);
}

TEST(KillAtEveryWrite, SettingsKilledMidWriteKeepTheLastWholeChange) {
  KillHome h;
  ASSERT_EQ(h.tovrin({"init", "--groups-only"}).status, 0);
  auto set = [](int i) {
    return std::vector<std::string>{"config", "set", "power.watts", std::to_string(100 + i + 4)};
  };
  const Counts counts = kill_rounds(h, set, [&](int i) {
    RunResult shown = h.tovrin({"config"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    RunResult next = h.tovrin({"config", "set", "history", i % 2 ? "on" : "off"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(Json::parse(read_file(h.home() / "config.json"))["account"].is_string(), true);
  });
  expect_clean(counts);
}

TEST(KillAtEveryWrite, PauseKilledMidWriteLeavesAWholeControlFile) {
  KillHome h;
  auto pause = [](int i) {
    return (i + 4) % 2 ? std::vector<std::string>{"resume"}
                 : std::vector<std::string>{"pause", "--for", std::to_string(10 + i + 4) + "m"};
  };
  const Counts counts = kill_rounds(h, pause, [&](int) {
    RunResult next = h.tovrin({"pause", "--json"});
    EXPECT_EQ(next.status, 0) << next.err;
  });
  expect_clean(counts);
}

TEST(KillAtEveryWrite, ACodeTaskKilledMidWriteLeavesWholeRecordsAndTheNextTaskRuns) {
  KillHome h;
  std::vector<nlohmann::json> steps;
  for (int i = 0; i < 2 * kKills + 10; ++i) steps.push_back(model_step::text("Done " + std::to_string(i) + "."));
  ModelStandIn model(steps, {"m1"});
  auto task = [&](int i) {
    return std::vector<std::string>{"code", "--server", model.v1_url(), "--plain", "--run",
                                    "task " + nth(i)};
  };
  fs::create_directories(h.dir.path() / "project");
  // A task's run costs a second or more here, and every round reads back all the
  // records kept so far: a third of the other commands' rounds.
  constexpr int kTaskKills = kKills / 3;
  const Counts counts = kill_rounds(
      h, task,
      [&](int i) {
        if (i % 10 != 9) return;  // a whole task every tenth round, and after the last: the kept records still open
        RunResult next = h.tovrin(task(1000 + i));
        EXPECT_EQ(next.status, 0) << next.err;
      },
      kTaskKills);
  expect_clean(counts, kTaskKills);
}


// A computer with the engine stand-in as quellan, a model file and a plugin,
// ready to host: the words of its `tovrin host` for private group `group`.
std::vector<std::string> host_ready(KillHome& h, const std::string& group) {
  write_file(h.dir.path() / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n");
  // Plenty of memory, whatever this machine has to spare while the tests run.
  h.env["TOVRIN_TEST_MEMINFO"] = (h.dir.path() / "meminfo").string();
  h.env["TOVRIN_TEST_PRESSURE"] = (h.dir.path() / "no-pressure").string();
  fs::create_directories(h.dir.path() / "bin");
  const fs::path quellan = h.dir.path() / "bin" / "quellan";
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
  write_file(fs::path(quellan.string() + ".json"), "{}");
  RunOptions gguf;
  gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h.home() / "t.gguf").string()};
  EXPECT_EQ(run("/usr/bin/python3", gguf).status, 0);
  write_file(h.home() / "p.so", "a plugin");
  return {TOVRIN_BINARY, "host", "--gguf", (h.home() / "t.gguf").string(), "--no-public",
          "--group", group, "--relays", "off", "--plugin", (h.home() / "p.so").string(),
          "--engine-port", std::to_string(closed_port()), "--quellan", quellan.string(),
          "--no-sandbox"};
}

// `group join` by an invite's long text, killed at random moments while it
// redeems the invite and keeps the signed list, against a real owner's
// `tovrin host` (relays off, on loopback). The next start goes on: a whole group
// file lists the members and is left again; without one, a new invite joins.
TEST(KillAtEveryWrite, GroupJoinKilledMidWriteLeavesAWholeGroupOrNone) {
  KillHome owner, joiner;
  ASSERT_EQ(owner.tovrin({"init", "--groups-only"}).status, 0);
  ASSERT_EQ(owner.tovrin({"group", "create", "home"}).status, 0);
  ASSERT_EQ(joiner.tovrin({"init", "--groups-only"}).status, 0);
  const std::vector<std::string> argv = host_ready(owner, "home");
  BackgroundChild host(argv, owner.env, owner.dir.path(), owner.dir.path() / "host.out", owner.dir.path() / "host.err");
  ASSERT_TRUE(host.wait_for("for private group home")) << host.out() << host.err();
  const std::string owner_addr = read_file(owner.home() / "endpoint.json");
  std::mt19937_64 random(std::random_device{}());
  // A new invite each time, as its long text.
  auto invite_text = [&]() {
    char secret[33];
    std::snprintf(secret, sizeof secret, "%016llx%016llx", (unsigned long long)random(), (unsigned long long)random());
    RunOptions o;
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), owner.home().string(), "home", "--invite",
              secret, "--token-addr", owner_addr};
    o.env = owner.env;
    RunResult made = run("/usr/bin/python3", o);
    EXPECT_EQ(made.status, 0) << made.err;
    std::string text = made.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  auto join = [&](int) {
    return std::vector<std::string>{"group", "join", invite_text(), "--relays", "off", "--label", "j"};
  };
  const fs::path kept = joiner.home() / "groves" / "home.json";
  Counts owner_counts;  // the owner's files, read back after each round
  auto leave = [&] {
    RunResult left = joiner.tovrin({"group", "leave", "home", "--relays", "off"});
    EXPECT_EQ(left.status, 0) << left.err;
    EXPECT_FALSE(fs::exists(kept));
  };
  const Counts counts = kill_rounds(
      joiner, join,
      [&](int i) {
        if (fs::exists(kept)) {
          RunResult members = joiner.tovrin({"group", "members", "home"});
          EXPECT_EQ(members.status, 0) << "round " << i << ": " << members.err;
        } else {
          RunResult again = joiner.tovrin(join(i));
          ASSERT_EQ(again.status, 0) << "round " << i << ": " << again.err;
        }
        leave();
        check_files(owner.home(), owner_counts);
      },
      kKills, leave);
  expect_clean(counts);
  std::printf("the owner's files checked %d, %d corrupt\n", owner_counts.checked, owner_counts.corrupt);
  EXPECT_EQ(owner_counts.corrupt, 0);
  EXPECT_EQ(host.terminate(SIGTERM), 0) << host.err();
}

// `tovrin host` killed at random moments of its start, while it writes its
// status, its log, its endpoint and its measures, with the engine stand-in as
// its engine: the files read whole, a whole start follows every tenth kill, and
// no engine outlives its host.
TEST(KillAtEveryWrite, HostingKilledWhileItStartsLeavesWholeFilesAndNoEngine) {
  KillHome h;
  ASSERT_EQ(h.tovrin({"init", "--groups-only"}).status, 0);
  ASSERT_EQ(h.tovrin({"group", "create", "fam"}).status, 0);
  const std::vector<std::string> argv = host_ready(h, "fam");
  const fs::path quellan = h.dir.path() / "bin" / "quellan";
  const fs::path logs = h.dir.path() / "logs";
  fs::create_directories(logs);
  // A whole start: ready, then stopped as a person stops it.
  auto whole_start = [&]() -> Clock::duration {
    const auto start = Clock::now();
    BackgroundChild host(argv, h.env, h.dir.path(), logs / "out", logs / "err");
    EXPECT_TRUE(host.wait_for("for private group fam")) << host.out() << host.err();
    const auto ready = Clock::now() - start;
    EXPECT_EQ(host.terminate(SIGTERM), 0) << host.err();
    return ready;
  };
  const Clock::duration ready = whole_start();
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<long> delay_us(0, std::chrono::duration_cast<std::chrono::microseconds>(ready).count());
  Counts counts;
  for (int i = 0; i < kKills; ++i) {
    {
      BackgroundChild host(argv, h.env, h.dir.path(), logs / "out", logs / "err");
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      host.signal(SIGKILL);
      const int status = host.status(std::chrono::seconds(60));
      if (status == 128 + SIGKILL) ++counts.killed;
      else ++counts.finished;
    }
    check_files(h.home(), counts);
    if (i % 10 == 9) whole_start();
  }
  count_left_over(h.home(), counts);
  std::printf("writes killed %d (%d ended first), files checked %d, %d corrupt, %d left over\n", counts.killed,
              counts.finished, counts.checked, counts.corrupt, counts.left_over);
  expect_clean(counts);
  // The engine ends with the host that started it, however the host ends.
  const auto left = programs_left(quellan.parent_path(), std::chrono::seconds(5));
  EXPECT_TRUE(left.empty()) << left.size() << " engines outlived their host, the first: " << left.front();
}

}  // namespace
}  // namespace tovrin::testing
