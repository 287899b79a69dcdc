// A whole join by a link over loopback, as people run it: computer A waits in
// `tovrin group invite`, computer B runs `tovrin group join <link>` (no model
// file, so its measuring ends at once), both through the relay and address
// lookup stand-ins. Times B's command from start to exit; prints each round and
// the median. Each round's computer is removed again after it, so every join
// meets A alone. Goal: under 2 s. An argument gives the number of rounds (5).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/run.hpp"
#include "testing/script_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using LinkClock = std::chrono::steady_clock;
using tovrin::testing::RunOptions;
using tovrin::testing::RunResult;

std::string link_read(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

RunResult link_tovrin(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = env;
  return tovrin::testing::run(TOVRIN_BINARY, o);
}

// `tovrin group invite home` in the background, its output to `out`.
pid_t link_invite_start(const std::map<std::string, std::string>& env, const fs::path& out) {
  std::vector<std::string> words = {TOVRIN_BINARY, "group", "invite", "home"};
  std::vector<std::string> env_words;
  for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
  tovrin::testing::ChildWords argv(words), envp(env_words);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, TOVRIN_BINARY, &fa, nullptr, const_cast<char* const*>(argv.get()), const_cast<char* const*>(envp.get()));
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void link_invite_end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  tovrin::testing::TempDir dir;
  tovrin::testing::ScriptStandIn relay{"relay_stand_in.py"};
  tovrin::testing::ScriptStandIn lookup{"lookup_stand_in.py"};
  auto computer = [&](const std::string& name) {
    auto env = tovrin::testing::hermetic_env(dir.path() / name);
    env["TOVRIN_RELAYS"] = relay.base_url();
    env["TOVRIN_ADDRESS_LOOKUP"] = lookup.base_url();
    env["TOVRIN_NO_UPDATE_CHECK"] = "1";
    fs::create_directories(env["TOVRIN_HOME"]);
    return env;
  };
  const auto a = computer("a");
  if (link_tovrin(a, {"init", "--groups-only"}).status != 0 || link_tovrin(a, {"group", "create", "home"}).status != 0) {
    std::fprintf(stderr, "setting up computer A failed\n");
    return 1;
  }
  std::vector<double> took;
  for (int round = 0; round < rounds; ++round) {
    const auto b = computer("b" + std::to_string(round));
    if (link_tovrin(b, {"init", "--groups-only"}).status != 0) return 1;
    const fs::path out = dir.path() / ("invite" + std::to_string(round) + ".out");
    const pid_t inviting = link_invite_start(a, out);
    std::smatch found;
    std::string shown, link;
    for (auto end = LinkClock::now() + std::chrono::seconds(30); LinkClock::now() < end && link.empty();) {
      shown = link_read(out);
      if (link_read(out.string() + ".err").find("waiting for the other computer") != std::string::npos &&
          std::regex_search(shown, found, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n")))
        link = found[1];
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (link.empty()) {
      link_invite_end(inviting);
      std::fprintf(stderr, "the invite showed no link:\n%s\n", shown.c_str());
      return 1;
    }
    // A's address reaches the lookup a moment after it is online; rounds that find
    // no way there yet are not the join's time, so they are tried again.
    RunResult joined;
    double seconds = 0;
    for (auto end = LinkClock::now() + std::chrono::seconds(30); LinkClock::now() < end;) {
      const auto t0 = LinkClock::now();
      joined = link_tovrin(b, {"group", "join", link, "--label", "laptop"});
      seconds = std::chrono::duration<double>(LinkClock::now() - t0).count();
      if (joined.err.find("knows no computer with that id") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    link_invite_end(inviting);
    if (joined.status != 0) {
      std::fprintf(stderr, "the join failed: %s\n", joined.err.c_str());
      return 1;
    }
    std::printf("round %d: joined in %.3f s\n", round + 1, seconds);
    took.push_back(seconds);
    // Each round joins a group of A alone: an earlier round's computer, offline now,
    // would make the next join offer the new list to it for the whole 10 s a join
    // gives the other members to catch up.
    RunResult removed = link_tovrin(a, {"group", "remove", "home", "laptop"});
    if (removed.status != 0) {
      std::fprintf(stderr, "removing the round's computer failed: %s\n", removed.err.c_str());
      return 1;
    }
  }
  std::sort(took.begin(), took.end());
  std::printf("link join over loopback: median %.3f s of %d (goal: under 2 s)\n", took[took.size() / 2], rounds);
  return 0;
}
