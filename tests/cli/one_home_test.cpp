// Several tovrins started at once on one home, as scripts and terminals start
// them: the files made on first use are made once and whole, and changes to a
// shared file made at the same moment are all kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/scripted_server.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"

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


// Eight first tasks on a fresh home, each with a server of its own: one history
// key is made, every task's sealed record opens with it, and servers.json keeps
// all eight servers.
TEST(OneHome, EightFirstTasksAtOnceShareOneHistoryKeyAndKeepEveryServer) {
  std::vector<std::unique_ptr<ModelStandIn>> models;
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 8; ++i) {
    models.push_back(std::make_unique<ModelStandIn>(
        std::vector<nlohmann::json>{model_step::text("Task " + std::to_string(i) + " done.")},
        std::vector<std::string>{"m1"}));
    runs.push_back({"code", "--server", models.back()->v1_url(), "--plain", "--run", "task " + std::to_string(i)});
  }
  OneHome h;
  const auto ended = at_once(runs, h.env, h.dir.path(), h.logs());
  for (std::size_t i = 0; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i].status, 0) << i << ": " << ended[i].err;
    EXPECT_NE(ended[i].out.find("Task " + std::to_string(i) + " done."), std::string::npos) << ended[i].out;
  }
  const fs::path key = h.home() / "history.key";
  ASSERT_EQ(read_file(key).size(), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  std::vector<std::string> addresses, expected;
  const Json servers = Json::parse(read_file(h.home() / "code" / "servers.json"));
  for (const auto& s : servers["servers"]) addresses.push_back(s["address"].get<std::string>());
  for (const auto& m : models) expected.push_back(m->v1_url());
  std::sort(addresses.begin(), addresses.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(addresses, expected) << servers;
  // Every record opens under the one key (an independent reader), each task's own.
  std::set<std::string> tasks;
  for (const auto& entry : fs::directory_iterator(h.home() / "code" / "sessions")) {
    if (entry.path().extension() != ".jsonl") continue;
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", key.string(), entry.path().string()};
    o.env = h.env;
    const RunResult opened = run("/usr/bin/python3", o);
    EXPECT_EQ(opened.status, 0) << entry.path() << ": " << opened.err;
    std::smatch task;
    if (std::regex_search(opened.out, task, std::regex("task [0-7]"))) tasks.insert(task.str());
  }
  EXPECT_EQ(tasks.size(), 8u);
  for (const auto& entry : fs::recursive_directory_iterator(h.home()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// No staged copy of a state file is left anywhere in the home.
void expect_no_temporaries(const fs::path& home) {
  for (const auto& entry : fs::recursive_directory_iterator(home))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

RunResult tovrin_in(const OneHome& h, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = h.env;
  o.cwd = h.dir.path();
  return run(TOVRIN_BINARY, o);
}

// A node id of a computer that isn't this one, as 64 hex digits.
std::string other_node_hex() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : pk) hex += std::string{digits[c >> 4], digits[c & 15]};
  return hex;
}

TEST(OneHome, EightInvitesMadeAtOnceAreAllKeptInTheGroupFile) {
  OneHome h;
  ASSERT_EQ(tovrin_in(h, {"init", "--groups-only"}).status, 0);
  ASSERT_EQ(tovrin_in(h, {"group", "create", "home"}).status, 0);
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back({"group", "invite", "home", "--friend", "f" + std::to_string(i), "--no-wait"});
  const auto ended = at_once(runs, h.env, h.dir.path(), h.logs());
  std::set<std::string> links;
  for (const auto& e : ended) {
    EXPECT_EQ(e.status, 0) << e.err;
    std::smatch link;
    if (std::regex_search(e.out, link, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n")))
      links.insert(link[1]);
  }
  EXPECT_EQ(links.size(), 8u) << "each invite has a link of its own";
  // Every link is kept; of the codes only the newest stays open (a new code ends the one before).
  const Json group = Json::parse(read_file(h.home() / "groves" / "home.json"));
  std::size_t kept_links = 0, open_codes = 0;
  for (const auto& invite : group["invites"]) {
    kept_links += invite.contains("link") && invite["link"].is_string();
    open_codes += invite.contains("code") && invite["code"].is_string() && invite["used"] == false;
  }
  EXPECT_EQ(kept_links, 8u) << group;
  EXPECT_EQ(open_codes, 1u) << group;
  EXPECT_EQ(mode_of(h.home() / "groves" / "home.json"), 0600u);
  expect_no_temporaries(h.home());
}

TEST(OneHome, EightFriendsHoursSetAtOnceAreAllKept) {
  OneHome h;
  ASSERT_EQ(tovrin_in(h, {"init", "--groups-only"}).status, 0);
  GroupHome owner(h.dir.path(), "home");
  owner.home = h.home();
  owner.env = h.env;
  std::vector<std::string> made = {"home"};
  for (int i = 0; i < 8; ++i) {
    made.push_back("--member");
    made.push_back(other_node_hex() + ":f" + std::to_string(i));
  }
  RunResult wrote = owner.writer(made);
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back({"group", "hours", "home", "f" + std::to_string(i), "--hour", std::to_string(i + 1) + "m"});
  const auto ended = at_once(runs, h.env, h.dir.path(), h.logs());
  for (const auto& e : ended) EXPECT_EQ(e.status, 0) << e.err;
  RunResult shown = tovrin_in(h, {"group", "hours", "home", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::map<std::string, std::uint64_t> hours;
  const Json listed = Json::parse(shown.out);
  for (const auto& f : listed["friends"]) hours[f["friend"].get<std::string>()] = f["hour_seconds"].get<std::uint64_t>();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hours["f" + std::to_string(i)], 60u * (i + 1)) << shown.out;
  expect_no_temporaries(h.home());
}

// Two commands that both change the group file, four of each at once: every
// link and every friend's hours are kept.
TEST(OneHome, InvitesAndFriendsHoursAtOnceAreAllKeptInTheGroupFile) {
  OneHome h;
  ASSERT_EQ(tovrin_in(h, {"init", "--groups-only"}).status, 0);
  GroupHome owner(h.dir.path(), "home");
  owner.home = h.home();
  owner.env = h.env;
  std::vector<std::string> made = {"home"};
  for (int i = 0; i < 4; ++i) {
    made.push_back("--member");
    made.push_back(other_node_hex() + ":f" + std::to_string(i));
  }
  RunResult wrote = owner.writer(made);
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back({"group", "hours", "home", "f" + std::to_string(i), "--hour", std::to_string(i + 1) + "m"});
    runs.push_back({"group", "invite", "home", "--friend", "g" + std::to_string(i), "--no-wait"});
  }
  const auto ended = at_once(runs, h.env, h.dir.path(), h.logs());
  for (const auto& e : ended) EXPECT_EQ(e.status, 0) << e.err;
  const Json group = Json::parse(read_file(h.home() / "groves" / "home.json"));
  std::set<std::string> friends_invited;
  for (const auto& invite : group["invites"])
    if (invite.contains("link") && invite.contains("friend")) friends_invited.insert(invite["friend"].get<std::string>());
  EXPECT_EQ(friends_invited, (std::set<std::string>{"g0", "g1", "g2", "g3"})) << group;
  RunResult shown = tovrin_in(h, {"group", "hours", "home", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::map<std::string, std::uint64_t> hours;
  const Json listed = Json::parse(shown.out);
  for (const auto& f : listed["friends"]) hours[f["friend"].get<std::string>()] = f["hour_seconds"].get<std::uint64_t>();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hours["f" + std::to_string(i)], 60u * (i + 1)) << shown.out;
  EXPECT_EQ(mode_of(h.home() / "groves" / "home.json"), 0600u);
  expect_no_temporaries(h.home());
}

// Eight keys for one provider kept at once: the key file is whole, holds one of
// the eight, is private, and no staged copy is left.
TEST(OneHome, EightKeysKeptAtOnceLeaveOneWholeKeyFile) {
  ScriptedServer openai(provider_script("/v1/models", std::vector<nlohmann::json>(8, json_answer(200, provider_models_list(2)))));
  OneHome h;
  h.env["OPENAI_BASE_URL"] = openai.base_url() + "/v1/";
  std::vector<std::unique_ptr<BackgroundChild>> children;
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto env = h.env;
    env["KEY_TYPED"] = "sk-shared-home-key-" + std::to_string(100 + i);
    keys.insert(env["KEY_TYPED"]);
    const std::string n = std::to_string(i);
    children.push_back(std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/bin/sh", "-c", "printf '%s\\n' \"$KEY_TYPED\" | exec \"$0\" code connect openai",
                                 TOVRIN_BINARY},
        env, h.dir.path(), h.logs() / ("out-" + n), h.logs() / ("err-" + n)));
  }
  for (auto& c : children) {
    EXPECT_EQ(c->status(std::chrono::seconds(120)), 0) << c->err();
    EXPECT_TRUE(c->out().starts_with("(^_^)  kept your OpenAI key in ~/.tovrin/keys")) << c->out();
  }
  const fs::path kept = h.home() / "keys" / "openai";
  EXPECT_TRUE(keys.contains(read_file(kept))) << "the key file holds none of the keys given whole";
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(mode_of(kept.parent_path()), 0700u);
  for (const auto& entry : fs::directory_iterator(kept.parent_path()))
    EXPECT_EQ(entry.path().filename(), "openai") << "something else is left beside the key";
}

TEST(OneHome, EightSettingsChangedAtOnceAreAllKept) {
  OneHome h;
  ASSERT_EQ(tovrin_in(h, {"init", "--groups-only"}).status, 0);
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"power.watts", "55"}, {"power.price", "0.3"}, {"power.currency", "EUR"}, {"notify", "on"},
      {"history", "off"},    {"colours", "day"},     {"summary.point", "70"},   {"summary.reread", "on"}};
  std::vector<std::vector<std::string>> runs;
  for (const auto& [key, value] : settings) runs.push_back({"config", "set", key, value});
  const auto ended = at_once(runs, h.env, h.dir.path(), h.logs());
  for (const auto& e : ended) EXPECT_EQ(e.status, 0) << e.err;
  RunResult shown = tovrin_in(h, {"config"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  for (const auto& [key, value] : settings)
    EXPECT_TRUE(std::regex_search(shown.out, std::regex("(^|\\n) *" + std::regex_replace(key, std::regex("\\."), "\\.") +
                                                        "[ :]+" + std::regex_replace(value, std::regex("\\."), "\\.") +
                                                        "\\b")))
        << key << " is not " << value << " in:\n" << shown.out;
  EXPECT_TRUE(Json::accept(read_file(h.home() / "config.json")));
  EXPECT_EQ(mode_of(h.home() / "config.json"), 0600u);
  expect_no_temporaries(h.home());
}

TEST(OneHome, EightPausesAndResumesAtOnceLeaveAWholeControlFile) {
  OneHome h;
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(i % 2 ? std::vector<std::string>{"resume"}
                         : std::vector<std::string>{"pause", "--for", std::to_string(10 + i) + "m"});
  const auto ended = at_once(runs, h.env, h.dir.path(), h.logs());
  for (const auto& e : ended) EXPECT_EQ(e.status, 0) << e.err;
  const Json control = Json::parse(read_file(h.home() / "host-control.json"));
  ASSERT_TRUE(control["paused"].is_boolean()) << control;
  EXPECT_EQ(control["paused"].get<bool>(), !control["until_ms"].is_null()) << control;
  expect_no_temporaries(h.home());
}

TEST(OneHome, EightGroupsCreatedAtOnceShareOneNodeKeyAndEachIsWhole) {
  OneHome h;
  ASSERT_EQ(tovrin_in(h, {"init", "--groups-only"}).status, 0);
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back({"group", "create", "g" + std::to_string(i)});
  const auto ended = at_once(runs, h.env, h.dir.path(), h.logs());
  for (const auto& e : ended) EXPECT_EQ(e.status, 0) << e.err;
  std::set<std::string> owners;
  for (int i = 0; i < 8; ++i) {
    const Json group = Json::parse(read_file(h.home() / "groves" / ("g" + std::to_string(i) + ".json")));
    owners.insert(group["owner_node"].get<std::string>());
  }
  EXPECT_EQ(owners.size(), 1u) << "every group is owned by the one node key";
  EXPECT_EQ(read_file(h.home() / "node.key").size(), 32u);
  for (int i = 0; i < 8; ++i) {
    RunResult members = tovrin_in(h, {"group", "members", "g" + std::to_string(i)});
    EXPECT_EQ(members.status, 0) << members.err;
  }
  expect_no_temporaries(h.home());
}

// Eight `tovrin host` started at once on one home (groups only, the engine
// stand-in as quellan): one hosts, the others say it is already hosting, and
// the files the host writes (endpoint.json, measured.json, its status) read whole.
TEST(OneHome, EightHostsStartedAtOnceOneHostsAndTheOthersSaySo) {
  OneHome h;
  ASSERT_EQ(tovrin_in(h, {"init", "--groups-only"}).status, 0);
  ASSERT_EQ(tovrin_in(h, {"group", "create", "home"}).status, 0);
  write_file(h.dir.path() / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n");
  h.env["TOVRIN_TEST_MEMINFO"] = (h.dir.path() / "meminfo").string();
  h.env["TOVRIN_TEST_PRESSURE"] = (h.dir.path() / "no-pressure").string();
  fs::create_directories(h.dir.path() / "bin");
  const fs::path quellan = h.dir.path() / "bin" / "quellan";
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
  write_file(fs::path(quellan.string() + ".json"), "{}");
  RunOptions gguf;
  gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h.home() / "t.gguf").string()};
  ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
  write_file(h.home() / "p.so", "a plugin");
  std::vector<std::unique_ptr<BackgroundChild>> hosts;
  for (int i = 0; i < 8; ++i)
    hosts.push_back(std::make_unique<BackgroundChild>(
        std::vector<std::string>{TOVRIN_BINARY, "host", "--gguf", (h.home() / "t.gguf").string(), "--no-public",
                                 "--group", "home", "--relays", "off", "--plugin", (h.home() / "p.so").string(),
                                 "--engine-port", std::to_string(closed_port()), "--quellan", quellan.string(),
                                 "--no-sandbox"},
        h.env, h.dir.path(), h.logs() / ("host-out-" + std::to_string(i)), h.logs() / ("host-err-" + std::to_string(i))));
  int hosting = -1, refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto& c = *hosts[i];
    ASSERT_TRUE(c.wait_until([](const std::string& out, const std::string& err) {
      return out.find("for private group home") != std::string::npos || !err.empty();
    }, std::chrono::seconds(90))) << i << ": " << c.out() << c.err();
    if (c.out().find("for private group home") != std::string::npos) {
      EXPECT_EQ(hosting, -1) << "two hosts at once on one home: " << hosting << " and " << i;
      hosting = i;
      continue;
    }
    EXPECT_EQ(c.status(std::chrono::seconds(60)), 1) << c.err();
    EXPECT_TRUE(std::regex_search(c.err(), std::regex("this computer is already hosting \\(process [0-9]+\\)")))
        << i << ": " << c.err();
    ++refused;
  }
  EXPECT_EQ(refused, 7);
  ASSERT_NE(hosting, -1);
  for (const char* name : {"endpoint.json", "measured.json", "host-status.json"}) {
    if (fs::exists(h.home() / name)) {
      EXPECT_TRUE(Json::accept(read_file(h.home() / name))) << name;
    }
  }
  EXPECT_TRUE(fs::exists(h.home() / "endpoint.json"));
  EXPECT_EQ(hosts[hosting]->terminate(SIGTERM), 0) << hosts[hosting]->err();
  expect_no_temporaries(h.home());
}

}  // namespace
}  // namespace tovrin::testing
