// Several tovrins started at once on one home, as scripts and terminals start
// them: the files made on first use are made once and whole, and changes to a
// shared file made at the same moment are all kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct Ended {
  int status = -1;
  std::string out, err;
};

// Starts one tovrin per argument list at the same moment, all on `env`'s home
// in `cwd`, and waits for every one of them.
std::vector<Ended> at_once(const std::vector<std::vector<std::string>>& runs, const std::map<std::string, std::string>& env,
                           const fs::path& cwd, const fs::path& logs) {
  std::vector<std::unique_ptr<BackgroundChild>> children;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::string> argv = {TOVRIN_BINARY};
    argv.insert(argv.end(), runs[i].begin(), runs[i].end());
    const std::string n = std::to_string(i);
    children.push_back(
        std::make_unique<BackgroundChild>(argv, env, cwd, logs / ("out-" + n), logs / ("err-" + n)));
  }
  std::vector<Ended> ended;
  for (auto& c : children) {
    const int status = c->status(std::chrono::seconds(120));
    ended.push_back({status, c->out(), c->err()});
  }
  return ended;
}

struct OneHome {
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    return e;
  }();
  fs::path home() const { return dir.path() / "home" / ".tovrin"; }
  fs::path logs() const {
    fs::create_directories(dir.path() / "logs");
    return dir.path() / "logs";
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(OneHome, EightTovrinsMakingTheNodeKeyAtOnceAllSucceedWithOneKey) {
  for (int round = 0; round < 3; ++round) {
    OneHome h;
    const auto ended = at_once(std::vector<std::vector<std::string>>(8, {"group"}), h.env, h.dir.path(), h.logs());
    for (const auto& e : ended) {
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_EQ(e.err, "");
    }
    struct stat st {};
    ASSERT_EQ(::lstat((h.home() / "node.key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(mode_of(h.home() / "node.key"), 0600u);
    EXPECT_EQ(mode_of(h.home()), 0700u);
    // Nothing half-made or left over beside it.
    for (const auto& entry : fs::directory_iterator(h.home()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(OneHome, EightGroupsOnlySetUpsAtOnceOneWinsTheOthersSayAlreadyInitialized) {
  for (int round = 0; round < 3; ++round) {
    OneHome h;
    const auto ended =
        at_once(std::vector<std::vector<std::string>>(8, {"init", "--groups-only"}), h.env, h.dir.path(), h.logs());
    const Json config = Json::parse(read_file(h.home() / "config.json"));
    const std::string account = config["account"].get<std::string>();
    int won = 0;
    for (const auto& e : ended) {
      if (e.status == 0) {
        ++won;
        EXPECT_TRUE(e.out.starts_with("(^_^)  this computer is set up for private groups")) << e.out;
        continue;
      }
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.err, "(x_x)  already initialized: account " + account + " on \n");
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(config["groves_only"], true);
    EXPECT_EQ(read_file(h.home() / "account.key").size(), 32u);
    EXPECT_EQ(mode_of(h.home() / "account.key"), 0600u);
    EXPECT_EQ(mode_of(h.home() / "config.json"), 0600u);
  }
}

TEST(OneHome, TwoTasksWithTheirOwnServersStartedAtOnceBothRunAndKeepBothServers) {
  for (int round = 0; round < 3; ++round) {
    ModelStandIn first({model_step::text("First done.")}, {"m1"});
    ModelStandIn second({model_step::text("Second done.")}, {"m1"});
    OneHome h;
    const auto ended = at_once({{"code", "--server", first.v1_url(), "--plain", "--run", "the first task"},
                                {"code", "--server", second.v1_url(), "--plain", "--run", "the second task"}},
                               h.env, h.dir.path(), h.logs());
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].status, 0) << ended[0].err;
    EXPECT_EQ(ended[1].status, 0) << ended[1].err;
    EXPECT_NE(ended[0].out.find("First done."), std::string::npos) << ended[0].out;
    EXPECT_NE(ended[1].out.find("Second done."), std::string::npos) << ended[1].out;
    // Each task went to its own server only.
    ASSERT_EQ(first.chat_bodies().size(), 1u);
    ASSERT_EQ(second.chat_bodies().size(), 1u);
    EXPECT_NE(first.chat_bodies().front().find("the first task"), std::string::npos);
    EXPECT_NE(second.chat_bodies().front().find("the second task"), std::string::npos);
    // Both servers are kept, and each task has its own record.
    const Json servers = Json::parse(read_file(h.home() / "code" / "servers.json"));
    std::vector<std::string> addresses;
    for (const auto& s : servers["servers"]) addresses.push_back(s["address"].get<std::string>());
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> expected = {first.v1_url(), second.v1_url()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(addresses, expected) << servers;
    std::size_t records = 0;
    for (const auto& entry : fs::directory_iterator(h.home() / "code" / "sessions"))
      records += entry.path().extension() == ".jsonl";
    EXPECT_EQ(records, 2u);
  }
}

}  // namespace
}  // namespace tovrin::testing
