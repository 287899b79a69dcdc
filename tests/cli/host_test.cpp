// `tovrin host` serving private groups, as a person runs it: a groups-only home,
// a group file and a tiny model made by the writers in testing/, the engine
// stand-in as quellan (directly, or in real bubblewrap), and the process stopped
// with SIGTERM; what it prints, host-status.json, host-log.jsonl and host.sock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/leftovers.hpp"
#include "testing/release_stand_in.hpp"
#include "testing/run.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> hosting_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A tovrin host process whose output goes to files; ended with SIGTERM when it goes.
class HostingProcess : public BackgroundChild {
 public:
  HostingProcess(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
                 const fs::path& cwd, fs::path out, fs::path err)
      : BackgroundChild(with_program(program, std::move(args)), env, cwd, std::move(out), std::move(err)) {}

 private:
  static std::vector<std::string> with_program(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }
};

class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    env = hermetic_env(dir.path());
    h = env["TOVRIN_HOME"];
    fs::create_directories(h);
    // Plenty of memory, whatever this machine has to spare while the tests run.
    write_file(dir.path() / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n");
    env["TOVRIN_TEST_MEMINFO"] = (dir.path() / "meminfo").string();
    env["TOVRIN_TEST_PRESSURE"] = (dir.path() / "no-pressure").string();
    fs::create_directories(dir.path() / "bin");
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    knobs(Json::object());
    port = closed_port();
  }
  void knobs(const Json& k) { write_file(fs::path(quellan.string() + ".json"), json::dump_compact(k)); }
  RunResult tovrin(std::vector<std::string> args, const std::string& program = TOVRIN_BINARY) {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = h;
    return run(program, o);
  }
  // The home set up for private groups, with the group `fam`, t.gguf and p.so.
  void groups_home() {
    ASSERT_EQ(tovrin({"init", "--groups-only"}).status, 0);
    RunOptions o;
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), h.string(), "fam"};
    o.env = env;
    RunResult wrote = run("/usr/bin/python3", o);
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    node = wrote.out.substr(0, 64);
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h / "t.gguf").string()};
    ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
    write_file(h / "p.so", "a plugin");
  }
  std::vector<std::string> args(std::vector<std::string> more = {}, bool with_quellan = true) const {
    std::vector<std::string> a = {"host", "--gguf", "t.gguf", "--no-public", "--group", "fam", "--relays", "off",
                                  "--plugin", (h / "p.so").string(), "--engine-port", std::to_string(port)};
    if (with_quellan) a.insert(a.end(), {"--quellan", quellan.string()});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::unique_ptr<HostingProcess> start(std::vector<std::string> words, const std::string& program = TOVRIN_BINARY) {
    return std::make_unique<HostingProcess>(program, std::move(words), env, h, dir.path() / "out", dir.path() / "err");
  }
  Json status_file() const { return Json::parse(read_file(h / "host-status.json")); }
  // The status once it names `phase`: it is written just after the line that says so.
  Json status_in(const std::string& phase) const {
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      auto text = read_file(h / "host-status.json");
      if (!text.empty()) {
        Json s = Json::parse(text);
        if (s["phase"] == phase) return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_file();
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  fs::path h;
  fs::path quellan = dir.path() / "bin" / "quellan";
  std::uint16_t port = 0;
  std::string node;
};

TEST_F(Hosting, HoursAndModelFilesAreCheckedFirst) {
  write_file(h / "x.gguf", "only text\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string canonical_x = fs::canonical(h / "x.gguf").string();
  const std::vector<Case> cases = {
      {{"host", "--gguf", "m.gguf", "--when", "8:00-8:00"},
       "(x_x)  --when takes times like 23:00-08:00, not 8:00-8:00\n"},
      {{"host", "--gguf", "m.gguf", "--when", "24:00-06:00"},
       "(x_x)  --when takes times like 23:00-08:00, not 24:00-06:00\n"},
      {{"host", "--gguf", "x.gguf"},
       "(x_x)  " + canonical_x +
           " isn't a model file tovrin can serve: --gguf takes a GGUF file, the kind whose name ends .gguf\n"},
      {{"host", "--gguf", "m.gguf", "--when", "23-8"}, "(x_x)  there's no file at m.gguf: --gguf takes the model's file\n"},
      {{"host", "--no-public", "--group", "fam"}, "(x_x)  name the model file to serve: tovrin host --gguf <file>\n"},
  };
  for (const auto& c : cases) {
    RunResult r = tovrin(c.args);
    EXPECT_EQ(r.status, 1) << joined(c.args);
    EXPECT_EQ(r.err, c.error) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
  EXPECT_FALSE(fs::exists(h / "host-launch.json"));
  EXPECT_FALSE(fs::exists(h / "config.json"));
}

// A start refused before hosting leaves no node key behind: the public network
// serves others without it, and --no-public without a group has no group to ask.
TEST_F(Hosting, ARefusedStartMakesNoNodeKey) {
  RunOptions o;
  o.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h / "t.gguf").string()};
  o.env = env;
  ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
  write_file(h / "p.so", "a plugin");
  const std::vector<std::string> common = {"host", "--gguf", "t.gguf", "--quellan", quellan.string(), "--plugin",
                                           (h / "p.so").string(), "--relays", "off", "--engine-port",
                                           std::to_string(port)};
  struct Case {
    std::vector<std::string> more;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n"},
      {{"--no-public"}, "(x_x)  --no-public serves private groups only: name at least one with --group\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = common;
    words.insert(words.end(), c.more.begin(), c.more.end());
    RunResult r = tovrin(words);
    EXPECT_EQ(r.status, 1) << joined(words);
    EXPECT_EQ(r.err, c.error) << joined(words);
    EXPECT_FALSE(fs::exists(h / "node.key")) << joined(words);
  }
}

// A receipts plugin that isn't there is named with why, and then how to have one.
TEST_F(Hosting, AMissingReceiptsPluginIsNamedBeforeTheHint) {
  groups_home();
  struct Case {
    fs::path plugin;
    std::string why;
  };
  const std::vector<Case> cases = {
      {h / "missing.so", "No such file or directory"},
      {h / "p.so" / "inside.so", "Not a directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = args();
    const auto at = std::find(words.begin(), words.end(), "--plugin");
    ASSERT_NE(at, words.end());
    *(at + 1) = c.plugin.string();
    RunResult r = tovrin(words);
    EXPECT_EQ(r.status, 1) << c.plugin;
    EXPECT_EQ(r.err, "(x_x)  receipts plugin " + c.plugin.string() + ": " + c.why +
                         ": the receipts plugin comes with the engine and lies beside tovrin; name another with "
                         "--plugin\n")
        << c.plugin;
  }
}

TEST_F(Hosting, ServesItsGroupAndStopsCleanlyOnSigterm) {
  groups_home();
  auto host = start(args({"--no-sandbox"}));
  ASSERT_TRUE(host->wait_for("for private group fam")) << host->out() << host->err();
  const std::string out = host->out();
  EXPECT_NE(out.find("(o_o)  tovrin host for private groups only (not through tovrin' server, no credits)\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("       node " + node + " (accepts private group members only; no TCP port)\n"), std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\[\d+\.\d{3}\] \(o_o\)  hosting t for private group fam\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] \(o_o\)  the model is on the CPU: none of its 2 layers is on a GPU\n)")))
      << out;
  Json status = status_in("serving");
  EXPECT_EQ(status["phase"], "serving");
  EXPECT_EQ(status["engine"], "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(status["groves"], Json::array({"fam"}));
  EXPECT_EQ(status["pid"], host->pid());
  EXPECT_EQ(status["sharing"]["socket"], (h / "host.sock").string());
  EXPECT_TRUE(fs::exists(h / "host.sock"));
  // A second start is refused while this one runs.
  RunResult again = tovrin(args({"--no-sandbox"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "(x_x)  this computer is already hosting (process " + std::to_string(host->pid()) +
                           "): tovrin host --stop, or tovrin host to watch it\n");
  EXPECT_EQ(host->terminate(), 0) << host->err();
  EXPECT_FALSE(fs::exists(h / "host-status.json"));
  EXPECT_FALSE(fs::exists(h / "host.sock"));
  auto log = hosting_lines(h / "host-log.jsonl");
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(std::regex_match(log.front(),
                               std::regex(R"(\{"at_ms":\d+,"kind":"started","forest":false,"groves":\["fam"\]\})")))
      << log.front();
  EXPECT_TRUE(std::regex_match(log.back(), std::regex(R"(\{"at_ms":\d+,"kind":"stopped","why":null\})"))) << log.back();
  // The launch is kept for a plain `tovrin host`: the model file as a full path, once.
  Json launch = Json::parse(read_file(h / "host-launch.json"));
  EXPECT_EQ(launch["cwd"], fs::canonical(h).string());
  const auto kept = launch["args"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "--gguf"), 1);
  EXPECT_EQ(kept[kept.size() - 2], "--gguf");
  EXPECT_EQ(kept.back(), (fs::canonical(h) / "t.gguf").string());
  // A plain `tovrin host`, from anywhere, starts the same way again.
  auto plain = std::make_unique<HostingProcess>(TOVRIN_BINARY, std::vector<std::string>{"host"}, env, dir.path(),
                                                dir.path() / "out2", dir.path() / "err2");
  ASSERT_TRUE(plain->wait_for("for private group fam")) << plain->out() << plain->err();
  EXPECT_EQ(plain->terminate(), 0) << plain->err();
}

// Killed outright, so that it cleans nothing up, the host takes its engine with it:
// started directly or in bubblewrap, the engine is gone within 2 s.
TEST_F(Hosting, AKilledHostTakesItsEngineWithIt) {
  groups_home();
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "in bubblewrap" : "directly");
    auto host = start(args(sandboxed ? std::vector<std::string>{} : std::vector<std::string>{"--no-sandbox"}));
    ASSERT_TRUE(host->wait_for("for private group fam")) << host->out() << host->err();
    ASSERT_FALSE(programs_naming(quellan).empty()) << "no engine runs";
    host->signal(SIGKILL);
    EXPECT_EQ(host->status(), 128 + SIGKILL);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!programs_naming(quellan).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& [pid, line] : programs_naming(quellan)) ADD_FAILURE() << "still running: " << line;
  }
}

// The children of `pid`, from every thread's list in /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// A service manager stops the whole unit at once: hosting and its engine get
// SIGTERM together. That is the stop asked for, not an engine failure, in
// whichever order hosting sees the two (here the engine's is sent first).
TEST_F(Hosting, ASigtermThatReachesTheEngineTooIsAStopNotAFailure) {
  groups_home();
  auto host = start(args({"--no-sandbox"}));
  ASSERT_TRUE(host->wait_for("for private group fam")) << host->out() << host->err();
  const std::vector<pid_t> engine = children_of(host->pid());
  ASSERT_FALSE(engine.empty());
  for (pid_t child : engine) kill(child, SIGTERM);
  host->signal(SIGTERM);
  EXPECT_EQ(host->status(), 0) << host->err();
  EXPECT_EQ(host->err().find("(x_x)"), std::string::npos) << host->err();
  EXPECT_EQ(host->out().find("restarting the engine"), std::string::npos) << host->out();
  EXPECT_FALSE(fs::exists(h / "host-status.json"));
  auto log = hosting_lines(h / "host-log.jsonl");
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::regex_match(log.back(), std::regex(R"(\{"at_ms":\d+,"kind":"stopped","why":null\})"))) << log.back();
}

TEST_F(Hosting, ThePublicNetworkIsRefusedAfterTheChecks) {
  groups_home();
  const std::string keys = R"("log_keys":{"origin":"o","log_key":"k","rangers":[],"threshold":0})";
  const std::string unreachable = R"({"gateway":"http://127.0.0.1:9","account":"a1","country":"IN",)" + keys + "}";
  struct Case {
    std::string config;
    std::vector<std::string> more;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"gateway":"http://127.0.0.1:9","account":"a1",)" + keys + "}", {},
       "(x_x)  say which country this computer is in: tovrin host --country <ISO code>\n"},
      {R"({"gateway":"http://127.0.0.1:9","account":"a1",)" + keys + "}", {"--relays", "x"},
       "(x_x)  --relays: relays must be tovrin, n0 or off, not \"x\"\n"},
      {R"({"gateway":"http://127.0.0.1:9","account":"a1","device":true,)" + keys + "}", {},
       "(x_x)  this computer is a device: it spends for the account, and hosting for the public network earns for it, "
       "which needs the account's own key. Host on the computer that holds it, or serve your private groups from here: "
       "tovrin host --no-public --group NAME\n"},
  };
  const std::vector<std::string> words = {"host", "--gguf", "t.gguf", "--quellan", quellan.string(), "--plugin",
                                          (h / "p.so").string()};
  for (const auto& c : cases) {
    write_file(h / "config.json", c.config);
    std::vector<std::string> these = words;
    these.insert(these.end(), c.more.begin(), c.more.end());
    RunResult r = tovrin(these);
    EXPECT_EQ(r.status, 1) << c.config;
    EXPECT_EQ(r.err, c.error) << c.config;
  }
  EXPECT_FALSE(fs::exists(h / "host-launch.json"));
  EXPECT_FALSE(fs::exists(h / "engine"));
  write_file(h / "config.json", unreachable);
  RunResult pick = tovrin({"host"});
  // The pick asks the server which models it serves, with this account's key.
  EXPECT_EQ(pick.err, "(x_x)  the config's account id is damaged\n");
  // Every check passed: the launch is kept, and hosting asks the server who it is first.
  RunResult r = tovrin(words);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("(x_x)  tovrin's server (127.0.0.1:9) couldn't be reached")) << r.err;
  EXPECT_TRUE(fs::exists(h / "host-launch.json"));
  EXPECT_FALSE(fs::exists(h / "engine"));
  RunResult stop = tovrin({"host", "--stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "(-_-)  this computer isn't hosting\n");
}

TEST_F(Hosting, ServesFromBubblewrapAndRefusesABadJobIdOnItsSocket) {
  groups_home();
  auto host = start(args());
  ASSERT_TRUE(host->wait_for("for private group fam")) << host->out() << host->err();
  EXPECT_EQ(status_in("serving")["phase"], "serving");
  auto curl = [&](std::vector<std::string> headers, const std::string& body) {
    RunOptions o;
    o.args = {"-s", "-w", "\n%{http_code}", "--unix-socket", (h / "host.sock").string()};
    for (const auto& header : headers) o.args.insert(o.args.end(), {"-H", header});
    o.args.insert(o.args.end(), {"-d", body, "http://h/v1/chat/completions"});
    o.env = env;
    return run("/usr/bin/curl", o).out;
  };
  EXPECT_EQ(curl({"x-tovrin-job: xyz"}, "{}"),
            "{\"error\":{\"message\":\"job id must be 32 hex characters\",\"type\":\"tovrin_host\"}}\n400");
  const std::string answer = curl({"x-tovrin-job: 0123456789abcdef0123456789abcdef", "content-type: application/json"},
                                  R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(answer.find("\"content\": \"done\""), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\n200")) << answer;
  // The engine ran in the sandbox: it saw neither /home nor /root.
  const auto started = Json::parse(hosting_lines(h / "engine" / "stand-in.jsonl").front());
  EXPECT_EQ(started["sees"]["/root"], false) << started.dump();
  EXPECT_EQ(host->terminate(), 0) << host->err();
}

// The report tells the groups whether the engine goes on with a broken answer:
// hosting asks its own engine once it serves. The model's file gives a window
// of 32768 tokens, and the report tells all of it.
TEST_F(Hosting, TheReportSaysWhetherTheEngineGoesOnWithAnAnswer) {
  groups_home();
  RunOptions gguf;
  gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h / "t.gguf").string(), "--context", "32768"};
  ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
  struct Case {
    Json knobs;
    Json continues;
  };
  const std::vector<Case> cases = {{Json::object(), true}, {Json{{"continuation", 400}}, false}};
  for (const auto& c : cases) {
    knobs(c.knobs);
    auto host = start(args({"--no-sandbox"}));
    ASSERT_TRUE(host->wait_for("for private group fam")) << host->out() << host->err();
    Json report;
    // A safety net, not a timing check: the check is two short requests.
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
      RunOptions o;
      o.args = {"-s", "--unix-socket", (h / "host.sock").string(), "http://x/v1/report"};
      o.env = env;
      report = Json::parse(run("/usr/bin/curl", o).out);
      if (!report["continues"].is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(report["continues"], c.continues) << c.knobs << report;
    EXPECT_EQ(report["window"], 32768) << report;
    EXPECT_EQ(host->terminate(), 0) << host->err();
  }
}

TEST_F(Hosting, AnEngineListeningBeyondLoopbackEndsHosting) {
  groups_home();
  knobs({{"listen_all", true}});
  auto host = start(args({"--no-sandbox"}));
  EXPECT_EQ(host->status(), 1) << host->out() << host->err();
  const std::regex line(R"(\[\d+\.\d{3}\] \(x_x\)  security: the engine opened TCP \*:\d+ off loopback; stopped hosting\n)");
  EXPECT_TRUE(std::regex_search(host->err(), line)) << host->err();
  Json status = status_file();
  EXPECT_EQ(status["phase"], "stopped");
  EXPECT_TRUE(status["why"].get<std::string>().starts_with("security: the engine opened TCP *:")) << status;
  EXPECT_FALSE(status.contains("engine"));
  EXPECT_FALSE(status.contains("sharing"));
  EXPECT_FALSE(fs::exists(h / "host.sock"));
  auto log = hosting_lines(h / "host-log.jsonl");
  EXPECT_NE(log.back().find("\"kind\":\"stopped\",\"why\":\"security: the engine opened TCP *:"), std::string::npos);
}

TEST_F(Hosting, AnEngineThatKeepsStoppingIsRestartedTwiceThenHostingEnds) {
  groups_home();
  knobs({{"exit", 1}});
  auto host = start(args({"--no-sandbox"}));
  EXPECT_EQ(host->status(std::chrono::seconds(120)), 1) << host->out() << host->err();
  const std::string out = host->out(), err = host->err();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] \(o_o\)  restarting the engine after it stopped \(exit status: 1\); attempt 2 of 3, in 5 s\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] \(o_o\)  restarting the engine after it stopped \(exit status: 1\); attempt 3 of 3, in 30 s\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] \(-_-\)  its log is kept: .*engine-set-aside-\d+\.log\n)"))) << out;
  EXPECT_NE(err.find("(x_x)  the engine stopped 3 times in 30 minutes, the last time (exit status: 1):\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("the model could not be loaded"), std::string::npos) << err;
  EXPECT_EQ(status_file()["phase"], "stopped");
  auto log = hosting_lines(h / "host-log.jsonl");
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("\"restarted\"") != std::string::npos; }), 2);
  // Two copies of the engine's log kept at most.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(h / "engine")) kept += e.path().filename().string().starts_with("engine-set-aside-");
  EXPECT_EQ(kept, 2);
}

TEST_F(Hosting, AFriendsComputerIsAdmittedAndToldWhatItIsntServed) {
  groups_home();
  RunOptions o;
  o.args = {(fs::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), h.string(), "fam", "--member",
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a:ana"};
  o.env = env;
  ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
  auto host = start(args({"--no-sandbox"}));
  ASSERT_TRUE(host->wait_for("for private group fam")) << host->out() << host->err();
  EXPECT_NE(host->out().find("       private groups: fam (1 other computer(s))\n"
                             "(-_-)  friends in private group fam won't be served this model file: it isn't on "
                             "tovrin's list.\n"),
            std::string::npos) << host->out();
  EXPECT_EQ(host->terminate(), 0);
}

TEST_F(Hosting, AGroupThatIsntHereEndsTheStartAndLeavesNoSocket) {
  groups_home();
  RunResult r = tovrin({"host", "--gguf", "t.gguf", "--no-public", "--group", "nope", "--relays", "off", "--plugin",
                        (h / "p.so").string(), "--quellan", quellan.string(), "--no-sandbox", "--engine-port",
                        std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "(x_x)  this computer is in no private group called nope: tovrin group lists the ones it's in\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(h / "host.sock"));
  EXPECT_FALSE(fs::exists(h / "host-status.json"));
  RunResult bad = tovrin({"host", "--gguf", "t.gguf", "--no-public", "--group", "a.b", "--relays", "off", "--plugin",
                          (h / "p.so").string(), "--quellan", quellan.string(), "--no-sandbox"});
  EXPECT_TRUE(bad.err.ends_with("(x_x)  a private group's name uses letters, digits, '-' and '_'\n")) << bad.err;
}

TEST_F(Hosting, OutsideItsHoursTheModelIsNotLoaded) {
  groups_home();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int from = (local.tm_hour + 2) % 24, to = (local.tm_hour + 3) % 24;
  const std::string when = std::to_string(from) + ":00-" + std::to_string(to) + ":00";
  auto host = start(args({"--no-sandbox", "--when", when}));
  ASSERT_TRUE(host->wait_for("(u_u)  not loading the model: it's outside the hours you chose")) << host->out()
                                                                                                 << host->err();
  char text[32];
  std::snprintf(text, sizeof text, "%02d:00 to %02d:00", from, to);
  EXPECT_NE(host->out().find(std::string("(-_-)  serves only from ") + text + ", by this computer's clock\n"),
            std::string::npos) << host->out();
  Json status = status_in("released");
  EXPECT_EQ(status["phase"], "released");
  EXPECT_EQ(status["why"], "it's outside the hours you chose");
  EXPECT_EQ(status["hours"], text);
  EXPECT_FALSE(fs::exists(h / "engine" / "stand-in.jsonl"));
  EXPECT_EQ(host->terminate(), 0);
}

// The installer's layout: the release 0.1.1 of the program with the tests' release
// key, and a release site whose CPU engine is the stand-in.
TEST_F(Hosting, FetchesTheEngineForTheInstallersLayoutOnlyWhenItIsTheListedFile) {
  groups_home();
  const fs::path r = dir.path() / "r";
  fs::create_directories(r / "versions" / "0.1.1" / "bin");
  std::error_code ec;
  fs::create_hard_link(TOVRIN_TEST_KEY_BINARY, r / "versions" / "0.1.1" / "bin" / "tovrin", ec);
  if (ec) fs::copy_file(TOVRIN_TEST_KEY_BINARY, r / "versions" / "0.1.1" / "bin" / "tovrin");
  const std::string installed = (r / "versions" / "0.1.1" / "bin" / "tovrin").string();
  Json plan = {{"version", "0.1.1"}, {"engines", {{"cpu", {{"quellan", "stand-in"}}}}}};
  auto release_entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(r / "versions" / "0.1.1")) names.insert(e.path().filename().string());
    names.erase(".engines.lock");
    return names;
  };
  {
    Json off = plan;
    off["tamper"] = {{"quellan-cpu.tar.gz", "flip"}};
    ReleaseSite site(off);
    env["TOVRIN_RELEASES"] = site.base_url();
    RunResult failed = tovrin(args({}, false), installed);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("(o_o)  fetching tovrin' engine for this computer, once …\n"), std::string::npos)
        << failed.out;
    EXPECT_NE(failed.err.find("isn't the file the signed release list names (its size or SHA-256 differs)"),
              std::string::npos) << failed.err;
    EXPECT_EQ(release_entries(), std::set<std::string>{"bin"});
  }
  ReleaseSite site(plan);
  env["TOVRIN_RELEASES"] = site.base_url();
  auto host = start(args({}, false), installed);
  ASSERT_TRUE(host->wait_for("for private group fam")) << host->out() << host->err();
  EXPECT_TRUE(fs::exists(r / "versions" / "0.1.1" / "engine" / "quellan"));
  EXPECT_EQ(status_in("serving")["phase"], "serving");
  EXPECT_EQ(host->terminate(), 0) << host->err();
}

}  // namespace
}  // namespace tovrin::testing
