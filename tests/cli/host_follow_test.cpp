// Hosting that follows the person, as a person runs it: `tovrin pause`, `tovrin
// resume` and `tovrin host --stop` from another terminal, the desktop's idle
// time through a fake gdbus, WSL without PowerShell, the hours, and the
// background start in tmux. Fake programs come first on PATH; the memory and
// power readers read fixtures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "testing/central_test.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/netns_pair.hpp"

extern char** environ;

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t follow_now_ms() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string follow_clock(std::uint64_t ms) {
  const std::time_t t = std::time_t(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

std::vector<std::string> follow_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A started program whose output goes to files; killed when it goes.
class FollowProcess : public BackgroundChild {
 public:
  using BackgroundChild::BackgroundChild;
  // Until standard output holds a line matching `pattern`, from `from` on.
  bool wait_for(const std::regex& pattern, std::size_t from = 0, std::chrono::seconds limit = 60s) {
    return wait_until(
        [&](const std::string& o, const std::string&) {
          return o.size() > from && std::regex_search(o.substr(from), pattern);
        },
        limit);
  }
};

class FollowHosting : public ::testing::Test {
 protected:
  void SetUp() override {
    env = hermetic_env(dir.path());
    h = env["TOVRIN_HOME"];
    fs::create_directories(h);
    fs::create_directories(dir.path() / "fakes");
    env["PATH"] = (dir.path() / "fakes").string() + ":/usr/bin:/bin";
    write_file(dir.path() / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n");
    env["TOVRIN_TEST_MEMINFO"] = (dir.path() / "meminfo").string();
    env["TOVRIN_TEST_PRESSURE"] = (dir.path() / "no-pressure").string();
    fs::create_directories(dir.path() / "power");
    env["TOVRIN_TEST_POWER_SUPPLY"] = (dir.path() / "power").string();
    // This machine's own desktop programs never answer for the person here.
    fake("loginctl", "exit 1");
    fake("gdbus", "exit 1");
    fs::create_directories(dir.path() / "bin");
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), "{}");
    port = closed_port();
  }
  void fake(const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / "fakes" / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  RunResult tovrin(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = h;
    return run(TOVRIN_BINARY, o);
  }
  void groups_home(std::vector<std::string> more = {}) {
    ASSERT_EQ(tovrin({"init", "--groups-only"}).status, 0);
    RunOptions o;
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), h.string(), "fam"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = env;
    ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h / "t.gguf").string()};
    ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
    write_file(h / "p.so", "a plugin");
  }
  std::vector<std::string> host_words(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"host", "--gguf", "t.gguf", "--no-public", "--group", "fam", "--relays", "off",
                                  "--plugin", (h / "p.so").string(), "--engine-port", std::to_string(port),
                                  "--quellan", quellan.string(), "--no-sandbox"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::unique_ptr<FollowProcess> start(std::vector<std::string> more = {}) {
    std::vector<std::string> words{TOVRIN_BINARY};
    for (auto& w : host_words(std::move(more))) words.push_back(w);
    return std::make_unique<FollowProcess>(std::move(words), env, h, dir.path() / "out", dir.path() / "err");
  }
  Json status_file() const {
    const std::string text = read_file(h / "host-status.json");
    return text.empty() ? Json() : Json::parse(text);
  }
  // The status once `holds` says so (`limit` is a safety net, not a timing check).
  Json status_when(const std::function<bool(const Json&)>& holds, std::chrono::seconds limit = 20s) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      Json s = status_file();
      if (s.is_object() && holds(s)) return s;
    }
    return status_file();
  }
  Json status_in(const std::string& phase) const {
    return status_when([&](const Json& s) { return s["phase"] == phase; });
  }
  void status_naming(std::uint32_t pid) const {
    const std::uint64_t now = follow_now_ms();
    write_file(h / "host-status.json",
               json::dump_compact(Json{{"phase", "serving"}, {"model", "m"}, {"why", nullptr}, {"forest", false},
                                       {"groves", {"fam"}}, {"jobs", 0}, {"started_ms", now}, {"updated_ms", now},
                                       {"pid", pid}}));
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  fs::path h;
  fs::path quellan = dir.path() / "bin" / "quellan";
  std::uint16_t port = 0;
};

// The built-in list's first file's SHA-256 (gpt-oss-20b's).
const std::string& proto_first_file() {
  static const std::string sha = "27cd6c432c7672cb812a92f611cf3ba7bbc35928262bb1e1253ff4ee6ae35901";
  return sha;
}

TEST_F(FollowHosting, PauseAndResumeWhileNothingHosts) {
  const std::uint64_t before = follow_now_ms();
  RunResult paused = tovrin({"pause", "--for", "90m"});
  const std::uint64_t after = follow_now_ms();
  EXPECT_EQ(paused.status, 0) << paused.err;
  Json control = Json::parse(read_file(h / "host-control.json"));
  ASSERT_TRUE(control["until_ms"].is_number_unsigned()) << control;
  const std::uint64_t until = control["until_ms"];
  EXPECT_GE(until, before + 5'400'000);
  EXPECT_LE(until, after + 5'400'000);
  EXPECT_EQ(read_file(h / "host-control.json"), R"({"paused":true,"until_ms":)" + std::to_string(until) + "}");
  EXPECT_EQ(paused.out, "(-_-)  paused until " + follow_clock(until) +
                            ", or until tovrin resume\n"
                            "       the model stays loaded, so it comes back quickly\n"
                            "       this computer isn't hosting now; the pause holds when it starts\n");
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"pause", "--for", "1h 30m"}, 1, "", "(x_x)  --for takes a time like 2h, 90m or 1h30m, not 1h 30m\n"},
      {{"pause", "--for", "0m"}, 1, "", "(x_x)  --for takes a time like 2h, 90m or 1h30m, not 0m\n"},
      {{"resume", "--json"}, 0, "{\"hosting\":false,\"paused\":false}\n", ""},
      {{"pause"}, 0,
       "(-_-)  paused until you resume: tovrin resume\n"
       "       the model stays loaded, so it comes back quickly\n"
       "       this computer isn't hosting now; the pause holds when it starts\n",
       ""},
      {{"pause", "--json"}, 0, "{\"hosting\":false,\"paused\":true,\"until_ms\":null}\n", ""},
      {{"resume"}, 0, "(o_o)  your pause is lifted; this computer isn't hosting now: tovrin host starts it\n", ""},
  };
  for (const auto& c : cases) {
    RunResult r = tovrin(c.words);
    EXPECT_EQ(r.status, c.status) << c.words.back();
    EXPECT_EQ(r.out, c.out) << c.words.back();
    EXPECT_EQ(r.err, c.err) << c.words.back();
  }
  EXPECT_EQ(read_file(h / "host-control.json"), R"({"paused":false,"until_ms":null})");
  // A bare number is minutes.
  ASSERT_EQ(tovrin({"pause", "--for", "90"}).status, 0);
  const std::uint64_t minutes = Json::parse(read_file(h / "host-control.json"))["until_ms"];
  EXPECT_GE(minutes, before + 5'400'000);
}

TEST_F(FollowHosting, StopSignalsOnlyARunningHostingProcess) {
  // A process that has ended.
  pid_t ended = 0;
  {
    char t[] = "true";
    char* argv[] = {t, nullptr};
    ASSERT_EQ(posix_spawnp(&ended, "true", nullptr, nullptr, argv, environ), 0);
    waitpid(ended, nullptr, 0);
  }
  status_naming(std::uint32_t(ended));
  RunResult r = tovrin({"host", "--stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "(-_-)  this computer isn't hosting\n");
  // A live process of another program under that number.
  pid_t sleeping = 0;
  char s[] = "sleep", n[] = "300";
  char* argv[] = {s, n, nullptr};
  ASSERT_EQ(posix_spawnp(&sleeping, "sleep", nullptr, nullptr, argv, environ), 0);
  status_naming(std::uint32_t(sleeping));
  r = tovrin({"host", "--stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "(-_-)  this computer isn't hosting\n");
  EXPECT_EQ(tovrin({"--json", "host", "--stop"}).out, "{\"hosting\":false}\n");
  EXPECT_EQ(waitpid(sleeping, nullptr, WNOHANG), 0) << "the sleep was signalled";
  kill(sleeping, SIGKILL);
  waitpid(sleeping, nullptr, 0);
  // A record from before process ids were kept.
  status_naming(0);
  r = tovrin({"host", "--stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "(x_x)  that hosting process is older than --stop: stop it where it runs, with Ctrl+C\n");
}

TEST_F(FollowHosting, PauseResumeAndStopFromAnotherTerminal) {
  groups_home();
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"))) << host->out() << host->err();
  EXPECT_NE(host->out().find("(-_-)  serves only while you're away: after 300 s without input, on AC power\n"),
            std::string::npos);
  EXPECT_EQ(status_in("serving")["phase"], "serving");
  std::size_t seen = host->out().size();
  RunResult paused = tovrin({"pause"});
  EXPECT_EQ(paused.out, "(-_-)  paused until you resume: tovrin resume\n"
                        "       the model stays loaded, so it comes back quickly\n");
  ASSERT_TRUE(host->wait_for(std::regex(R"(\n\[\d+\.\d{3}\] \(-_-\)  paused: as you asked\n)"), seen - 1, 20s))
      << host->out();
  Json status = status_in("paused");
  EXPECT_EQ(status["phase"], "paused");
  EXPECT_EQ(status["why"], "as you asked");
  EXPECT_EQ(status["pid"], host->pid());
  const auto journal = follow_lines(h / "host-log.jsonl");
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(\{"at_ms":\d+,"kind":"paused","why":"as you asked","after_ms":null\})"));
  })) << journal.back();
  seen = host->out().size();
  RunResult resumed = tovrin({"resume"});
  EXPECT_EQ(resumed.out, "(o_o)  your pause is lifted: it serves again while you're away\n");
  EXPECT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"), seen, 20s)) << host->out();
  EXPECT_EQ(status_in("serving")["phase"], "serving");
  RunResult stopped = tovrin({"host", "--stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "(-_-)  stopped hosting; the model is out of memory\n");
  EXPECT_EQ(host->status(), 0) << host->err();
  EXPECT_FALSE(fs::exists(h / "host-status.json"));
}

TEST_F(FollowHosting, AFriendsJobWhileThePersonPausedHearsTheOwnerNeedsTheComputer) {
  GroupHome ana(dir.path(), "ana");
  groups_home({"--member", ana.node_hex() + ":ana"});
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"))) << host->out() << host->err();
  const std::size_t seen = host->out().size();
  ASSERT_EQ(tovrin({"pause"}).status, 0);
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(-_-\)  paused: as you asked\n)"), seen - 1, 20s)) << host->out();
  GroupHome owner = ana;
  owner.home = h;
  RunOptions call;
  call.args = {"__peer-call", owner.node_hex(), "--relays", "off", "--addr", read_file(h / "endpoint.json"),
               "/v1/chat/completions", "--method", "POST", "--header", "x-tovrin-job:" + std::string(32, 'a'),
               "--body", R"({"model":"t","messages":[{"role":"user","content":"hi"}]})"};
  call.env = ana.env;
  RunResult asked = run(TOVRIN_PEER_WORDS, call);
  EXPECT_EQ(asked.out, "503 "
                       R"({"error":{"code":"host_paused","message":"the host paused: its owner needs the computer",)"
                       R"("type":"tovrin_host"}})"
                       "\n")
      << asked.err;
  EXPECT_EQ(host->terminate(), 0);
}

// A friend is told about the served files only once hosting knows the vision
// file's digest: until then it sees no model and no reason, then the reason
// (this pair of files isn't on the list friends may use).
TEST_F(FollowHosting, AFriendIsToldOfAVisionModelOnceItsFileIsKnown) {
  GroupHome ana(dir.path(), "ana");
  groups_home({"--member", ana.node_hex() + ":ana"});
  RunOptions projector;
  projector.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h / "mmproj-t.gguf").string(),
                    "--projector"};
  ASSERT_EQ(run("/usr/bin/python3", projector).status, 0);
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"))) << host->out() << host->err();
  ASSERT_NE(host->out().find("(o_o)  the model sees pictures: its vision file, "), std::string::npos) << host->out();
  GroupHome owner = ana;
  owner.home = h;
  auto models = [&] {
    RunOptions call;
    call.args = {"__peer-call", owner.node_hex(), "--relays", "off", "--addr", read_file(h / "endpoint.json"),
                 "/v1/models"};
    call.env = ana.env;
    return run(TOVRIN_PEER_WORDS, call).out;
  };
  std::string seen = models();
  // A safety net, not a timing check: the digest of a small file is at once.
  for (auto end = Clock::now() + 30s; seen.find("tovrin_hidden") == std::string::npos && Clock::now() < end;
       std::this_thread::sleep_for(50ms))
    seen = models();
  ASSERT_TRUE(seen.starts_with("200 ")) << seen;
  const Json list = Json::parse(seen.substr(4));
  EXPECT_EQ(list.value("data", Json()), Json::array()) << seen;
  EXPECT_EQ(list.value("tovrin_hidden", ""), "not_listed") << seen;
  EXPECT_EQ(host->terminate(), 0) << host->err();
}

// The hosting computer on a network of its own, the person's other computer and a
// friend's on another, joined by a virtual cable: a pause (the person's, or the
// person at the keyboard) keeps serving this computer's own socket and the person's
// own computers, and refuses the friend at once in its own words.
class FollowHostingApart : public FollowHosting {
 protected:
  void SetUp() override {
    FollowHosting::SetUp();
    if (auto why = net.make("tovrin-follow", "10.213.0", "fa", "fb")) GTEST_SKIP() << *why;
    ASSERT_TRUE(net.failed.empty()) << net.failed;
    mine.wrap = ana.wrap = {NetnsPair::kIp, "netns", "exec", net.b};
  }
  void TearDown() override { host.reset(); }  // before the namespaces go
  void start_apart(std::vector<std::string> more) {
    std::vector<std::string> words{NetnsPair::kIp, "netns", "exec", net.a, TOVRIN_BINARY};
    for (auto& w : host_words(std::move(more))) words.push_back(w);
    host = std::make_unique<FollowProcess>(std::move(words), env, h, dir.path() / "out", dir.path() / "err");
  }
  // A request from `who`'s computer over the peer-to-peer endpoint: "STATUS BODY".
  std::string from(const GroupHome& who, const std::string& path, const std::string& body = "") const {
    GroupHome owner = who;
    owner.home = h;
    RunOptions call;
    call.args = {"__peer-call", owner.node_hex(), "--relays", "off", "--addr", read_file(h / "endpoint.json"), path};
    if (!body.empty())
      call.args.insert(call.args.end(), {"--method", "POST", "--header", "x-tovrin-job:" + std::string(32, 'b'),
                                         "--body", body});
    call.env = who.env;
    call.kill_after_seconds = 60;
    RunResult r = who.run_here(TOVRIN_PEER_WORDS, call);
    return r.out.empty() ? r.err : r.out;
  }
  // A request over this computer's own socket: "STATUS BODY".
  std::string own(const std::string& path, const std::string& body = "") const {
    RunOptions o;
    o.args = {"-s", "-w", "\n%{http_code}", "--unix-socket", status_file()["sharing"]["socket"].get<std::string>()};
    if (!body.empty()) o.args.insert(o.args.end(), {"-H", "content-type: application/json", "-d", body});
    o.args.push_back("http://h" + path);
    o.env = env;
    const std::string out = run("/usr/bin/curl", o).out;
    const std::size_t cut = out.rfind('\n');
    return cut == std::string::npos ? out : out.substr(cut + 1) + " " + out.substr(0, cut);
  }
  static bool serves(const std::string& answer) {
    if (!answer.starts_with("200 ")) return false;
    const Json report = Json::parse(answer.substr(4), nullptr, false);
    return report.is_object() && report["serves"] == true;
  }

  NetnsPair net;
  GroupHome mine{dir.path(), "laptop"}, ana{dir.path(), "ana"};
  std::unique_ptr<FollowProcess> host;
};

TEST_F(FollowHostingApart, APauseKeepsServingThisComputerAndThePersonsOwnAndRefusesAFriend) {
  groups_home({"--member", mine.node_hex(), "--member", ana.node_hex() + ":ana"});
  const fs::path said = dir.path() / "idle.txt";
  fake("gdbus", "cat " + said.string());
  write_file(said, "(uint64 3600000,)\n");  // away for an hour: it serves
  start_apart({"--rejoin-after", "2"});
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"))) << host->out() << host->err();
  const std::string ask = R"({"model":"t","messages":[{"role":"user","content":"hi"}]})";
  const std::string refused = "503 "
                              R"({"error":{"code":"host_paused","message":"the host paused: its owner needs the computer",)"
                              R"("type":"tovrin_host"}})";
  struct Pause {
    std::string name;
    std::function<void()> make;
    std::regex line;
  };
  const std::vector<Pause> pauses = {
      {"the person at the keyboard", [&] { write_file(said, "(uint64 0,)\n"); },
       std::regex(R"(\(-_-\)  paused: you're using this computer\n)")},
      {"tovrin pause", [&] { ASSERT_EQ(tovrin({"pause"}).status, 0); }, std::regex(R"(\(-_-\)  paused: as you asked\n)")},
  };
  for (const auto& p : pauses) {
    const std::size_t seen = host->out().size();
    p.make();
    ASSERT_TRUE(host->wait_for(p.line, seen, 30s)) << p.name << "\n" << host->out();
    EXPECT_EQ(status_in("paused")["phase"], "paused") << p.name;
    // This computer's own socket: the engine answers, and the model list and the report say it serves.
    const std::string chat = own("/v1/chat/completions", ask);
    EXPECT_TRUE(chat.starts_with("200 ")) << p.name << ": " << chat;
    EXPECT_NE(chat.find("\"content\": \"done\""), std::string::npos) << p.name << ": " << chat;
    EXPECT_TRUE(own("/v1/models").starts_with("200 {")) << p.name;
    EXPECT_TRUE(serves(own("/v1/report"))) << p.name << ": " << own("/v1/report");
    // The person's other computer, from the other network.
    const std::string from_mine = from(mine, "/v1/chat/completions", ask);
    EXPECT_TRUE(from_mine.starts_with("200 ")) << p.name << ": " << from_mine;
    EXPECT_NE(from_mine.find("done"), std::string::npos) << p.name << ": " << from_mine;
    EXPECT_TRUE(serves(from(mine, "/v1/report"))) << p.name;
    // A friend's computer: refused at once, and told by the report.
    EXPECT_EQ(from(ana, "/v1/chat/completions", ask), refused + "\n") << p.name;
    const std::string report = from(ana, "/v1/report");
    EXPECT_TRUE(report.starts_with("200 ")) << p.name << ": " << report;
    EXPECT_FALSE(serves(report)) << p.name << ": " << report;
  }
  EXPECT_EQ(host->terminate(), 0) << host->err();
}

TEST_F(FollowHosting, TheDesktopsIdleTimeDecidesAndAHangingOneHoldsNothingUp) {
  groups_home();
  const fs::path said = dir.path() / "idle.txt", hang = dir.path() / "hang";
  fake("gdbus", "[ -e " + hang.string() + " ] && exec sleep 300\ncat " + said.string());
  write_file(said, "(uint64 0,)\n");
  auto host = start({"--rejoin-after", "2"});
  ASSERT_TRUE(host->wait_for(std::regex(R"(\n\[\d+\.\d{3}\] \(-_-\)  paused: you're using this computer\n)"))) << host->out()
                                                                                                               << host->err();
  EXPECT_NE(host->out().find("(-_-)  serves only while you're away: after 2 s without input, on AC power\n"),
            std::string::npos);
  EXPECT_EQ(status_in("paused")["why"], "you're using this computer");
  const auto journal = follow_lines(h / "host-log.jsonl");
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(\{"at_ms":\d+,"kind":"paused","why":"you're using this computer","after_ms":0\})"));
  })) << journal.back();
  EXPECT_FALSE(fs::exists(h / "engine" / "stand-in.jsonl"));  // paused before it ever served: not loaded
  // An hour without input: it serves.
  write_file(said, "(uint64 3600000,)\n");
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"), 0, 30s)) << host->out();
  const Json serving = status_in("serving");
  ASSERT_EQ(serving["phase"], "serving");
  // gdbus hangs from now on, each question cut after 2 s: an idle time that
  // can't be read counts the person as here, and the loop goes on meanwhile.
  write_file(hang, "");
  const std::uint64_t updated = serving["updated_ms"];
  const Json later = status_when([&](const Json& s) { return s["updated_ms"].get<std::uint64_t>() > updated; }, 60s);
  EXPECT_GT(later["updated_ms"].get<std::uint64_t>(), updated);
  EXPECT_EQ(later["phase"], "paused");
  EXPECT_EQ(later["why"], "you're using this computer");
  const std::size_t seen = host->out().size();
  ASSERT_EQ(tovrin({"pause"}).status, 0);
  EXPECT_TRUE(host->wait_for(std::regex(R"(\(-_-\)  paused: as you asked\n)"), seen, 20s)) << host->out();
  // The line comes first; the status file follows within the same pass.
  EXPECT_EQ(status_when([](const Json& s) { return s["why"] == "as you asked"; })["phase"], "paused");
  kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->status(), 0) << host->err();
}

TEST_F(FollowHosting, AnotherAppOnTheGpuOrShortMemoryLetsTheModelGo) {
  groups_home();
  // Another program keeps the GPU half busy: two busy readings in a row, 2 s apart.
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "nvidia_smi_stand_in.sh", dir.path() / "fakes" / "nvidia-smi");
  env["NVIDIA_SMI_STAND_IN_PMON"] = "    0      999999     C     50     10      -      -      -      -    train";
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(\n\[\d+\.\d{3}\] \(u_u\)  (released|stopped loading) the model: another app is using the GPU)")))
      << host->out() << host->err();
  EXPECT_EQ(status_in("released")["why"], "another app is using the GPU");
  kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->status(), 0) << host->err();
  // The system short of memory: released at once, never loaded.
  env.erase("NVIDIA_SMI_STAND_IN_PMON");
  write_file(dir.path() / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 800000 kB\n");
  host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(u_u\)  not loading the model: the system is short of memory\n)"))) << host->out();
  // The journal's line may follow the printed one by a moment.
  const auto released_in_journal = [&] {
    const auto journal = follow_lines(h / "host-log.jsonl");
    return std::any_of(journal.begin(), journal.end(), [](const std::string& l) {
      return std::regex_match(l, std::regex(R"(\{"at_ms":\d+,"kind":"released","why":"the system is short of memory","reload_s":null\})"));
    });
  };
  for (auto end = Clock::now() + 60s; Clock::now() < end && !released_in_journal();) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(released_in_journal());
  kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->status(), 0);
}

TEST_F(FollowHosting, InsideWslWithoutPowerShellItSaysSoOnceAndServes) {
  groups_home();
  env["WSL_DISTRO_NAME"] = "x";
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"))) << host->out() << host->err();
  const std::string note =
      "(-_-)  inside WSL, tovrin can't see Windows' keyboard and mouse, so it can't tell when you're using this PC: "
      "tovrin host --when 23:00-08:00 keeps hosting to those hours, and tovrin pause stops it while you work\n";
  const std::string out = host->out();
  const std::size_t at = out.find(note);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(note, at + 1), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out.substr(0, at), std::regex(R"(\n\[\d+\.\d{3}\] $)"))) << out;
  kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->status(), 0) << host->err();
}

TEST_F(FollowHosting, InsideWslWindowsOwnIdleTimeDecides) {
  groups_home();
  env["WSL_DISTRO_NAME"] = "x";
  // Windows PowerShell's stand-in: the idle milliseconds a file holds, once a
  // second, until its standard input closes.
  const fs::path said = dir.path() / "windows-idle.txt";
  write_file(said, "0\n");
  fake("powershell.exe", "( while :; do cat " + said.string() + "; sleep 1; done ) &\ncat > /dev/null\nkill $!");
  auto host = start({"--rejoin-after", "2"});
  ASSERT_TRUE(host->wait_for(std::regex(R"(\n\[\d+\.\d{3}\] \(-_-\)  paused: you're using this computer\n)")))
      << host->out() << host->err();
  EXPECT_EQ(host->out().find("inside WSL"), std::string::npos) << host->out();
  EXPECT_EQ(status_in("paused")["why"], "you're using this computer");
  write_file(said, "3600000\n");
  EXPECT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting t for private group fam\n)"), 0, 30s)) << host->out();
  EXPECT_EQ(status_in("serving")["phase"], "serving");
  kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->status(), 0) << host->err();
}

TEST_F(FollowHosting, OutsideTheHoursNothingLoadsAndTheJournalSaysSo) {
  groups_home();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int from = (local.tm_hour + 2) % 24, to = (local.tm_hour + 3) % 24;
  auto host = start({"--when", std::to_string(from) + "-" + std::to_string(to)});
  ASSERT_TRUE(host->wait_for(std::regex(R"(\n\[\d+\.\d{3}\] \(u_u\)  not loading the model: it's outside the hours you chose\n)")))
      << host->out();
  char hours[32];
  std::snprintf(hours, sizeof hours, "%02d:00 to %02d:00", from, to);
  EXPECT_NE(host->out().find(std::string("(-_-)  serves only from ") + hours + ", by this computer's clock\n"),
            std::string::npos);
  EXPECT_EQ(status_in("released")["why"], "it's outside the hours you chose");
  const auto journal = follow_lines(h / "host-log.jsonl");
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(\{"at_ms":\d+,"kind":"released","why":"it's outside the hours you chose","reload_s":null\})"));
  }));
  kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->status(), 0);
}

// tmux on its own socket, one window of a fixed size.
class FollowTmux {
 public:
  explicit FollowTmux(const fs::path& socket) : socket_(socket) {}
  ~FollowTmux() { (void)tmux({"kill-server"}); }
  RunResult tmux(std::vector<std::string> words) const {
    RunOptions o;
    o.args = {"-S", socket_.string()};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
    return run("/usr/bin/tmux", o);
  }
  // The pane (of `target`, when given) once it shows `words`, or as it is after 30 s.
  std::string wait_pane(const std::vector<std::string>& target, const std::string& words) const {
    std::string pane;
    for (auto end = Clock::now() + 30s; Clock::now() < end && pane.find(words) == std::string::npos;
         std::this_thread::sleep_for(50ms)) {
      std::vector<std::string> look{"capture-pane", "-p"};
      look.insert(look.end(), target.begin(), target.end());
      pane = tmux(look).out;
    }
    return pane;
  }

 private:
  fs::path socket_;
};

TEST_F(FollowHosting, InATerminalItStartsInTheBackgroundAndKeepsOneModelFile) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux here";
  groups_home();
  std::string line = "cd " + h.string() + " &&";
  for (const auto& [k, v] : env) line += " " + k + "='" + v + "'";
  line += " " + std::string(TOVRIN_BINARY);
  for (const auto& w : host_words()) line += " '" + w + "'";
  line += "; echo ended $?; sleep 60";
  FollowTmux tmux(dir.path() / "tmux.sock");
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-x", "120", "-y", "40", line}).status, 0);
  // The screen that watches it opens with the start line (t.gguf is on no list,
  // so friends in fam won't be served it); q leaves it, and hosting goes on in
  // its own process.
  auto wait_pane = [&](const std::vector<std::string>& target, const std::string& words) {
    return tmux.wait_pane(target, words);
  };
  std::string screen = wait_pane({}, "starting \u00b7 friends in fam won't be served this file");
  EXPECT_NE(screen.find("\n   starting \u00b7 friends in fam won't be served this file: tovrin hasn't listed it"),
            std::string::npos)
      << screen;
  ASSERT_EQ(tmux.tmux({"send-keys", "q"}).status, 0);
  screen = wait_pane({}, "ended 0");
  EXPECT_NE(screen.find("ended 0"), std::string::npos) << screen;
  // The background process keeps the launch once its checks pass, with one model file.
  Json status = status_in("serving");
  ASSERT_EQ(status["phase"], "serving") << read_file(h / "host.log");
  Json launch = Json::parse(read_file(h / "host-launch.json"));
  const auto args = launch["args"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(args.begin(), args.end(), "--gguf"), 1) << launch;
  EXPECT_EQ(std::count(args.begin(), args.end(), "--log"), 0) << launch;
  EXPECT_EQ(args.back(), (fs::canonical(h) / "t.gguf").string());
  EXPECT_TRUE(read_file(h / "host.log").starts_with("tovrin host --log --gguf t.gguf --no-public --group fam "));
  // A plain `tovrin host` in a terminal while it hosts opens the screen that watches it.
  std::string again = "cd " + h.string() + " &&";
  for (const auto& [k, v] : env) again += " " + k + "='" + v + "'";
  again += " " + std::string(TOVRIN_BINARY) + " host; echo again $?; sleep 60";
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-s", "again", "-x", "120", "-y", "40", again}).status, 0);
  std::string watched = wait_pane({"-t", "again"}, "t\u25cevrin \u00b7 host");
  EXPECT_EQ(watched.find("already hosting"), std::string::npos) << watched;
  ASSERT_EQ(tmux.tmux({"send-keys", "-t", "again", "Escape"}).status, 0);
  watched = wait_pane({"-t", "again"}, "again 0");
  EXPECT_NE(watched.find("again 0"), std::string::npos) << watched;
  // A model file named while it hosts: the screen says how to take new settings.
  std::string named = "cd " + h.string() + " &&";
  for (const auto& [k, v] : env) named += " " + k + "='" + v + "'";
  named += " " + std::string(TOVRIN_BINARY) + " host --gguf t.gguf --no-public --group fam; echo named $?; sleep 60";
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-s", "named", "-x", "120", "-y", "40", named}).status, 0);
  watched = wait_pane({"-t", "named"}, "t\u25cevrin \u00b7 host");
  EXPECT_NE(watched.find("\n   already hosting: s stops it, then tovrin host again with the new settings"),
            std::string::npos)
      << watched;
  ASSERT_EQ(tmux.tmux({"send-keys", "-t", "named", "Escape"}).status, 0);
  EXPECT_NE(wait_pane({"-t", "named"}, "named 0").find("named 0"), std::string::npos);
  RunResult stopped = tovrin({"host", "--stop"});
  EXPECT_EQ(stopped.out, "(-_-)  stopped hosting; the model is out of memory\n") << stopped.err;
}

TEST_F(FollowHosting, InATerminalAFileFriendsMayBeServedStartsWithThePlainLine) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux here";
  groups_home();
  // The size of a file on the built-in list (Qwen3-8B's), as a sparse file.
  fs::resize_file(h / "t.gguf", 5'027'783'488);
  std::string line = "cd " + h.string() + " &&";
  for (const auto& [k, v] : env) line += " " + k + "='" + v + "'";
  line += " " + std::string(TOVRIN_BINARY);
  for (const auto& w : host_words()) line += " '" + w + "'";
  line += "; echo ended $?; sleep 60";
  FollowTmux tmux(dir.path() / "tmux.sock");
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-x", "120", "-y", "40", line}).status, 0);
  // The screen's last line is painted after its title: wait for the line itself.
  const std::string screen = tmux.wait_pane({}, "starting: loading the model, then the admission challenge");
  EXPECT_NE(screen.find("\n   starting: loading the model, then the admission challenge from tovrin' server"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("won't be served"), std::string::npos) << screen;
  ASSERT_EQ(tmux.tmux({"send-keys", "q"}).status, 0);
  EXPECT_NE(tmux.wait_pane({}, "ended 0").find("ended 0"), std::string::npos);
  ASSERT_EQ(status_in("serving")["phase"], "serving") << read_file(h / "host.log");
  EXPECT_EQ(tovrin({"host", "--stop"}).status, 0);
}

// In a terminal with no model file named and none kept from last time, the
// launch kept last time is what is missing, and that is what it says.
TEST_F(FollowHosting, InATerminalWithNothingKeptItAsksForTheModelFile) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux here";
  groups_home();
  std::string line = "cd " + h.string() + " &&";
  for (const auto& [k, v] : env) line += " " + k + "='" + v + "'";
  line += " " + std::string(TOVRIN_BINARY) + " host --no-public --group fam; echo ended $?; sleep 60";
  FollowTmux tmux(dir.path() / "tmux.sock");
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-x", "120", "-y", "40", line}).status, 0);
  const std::string screen = tmux.wait_pane({}, "ended ");
  EXPECT_NE(screen.find("(x_x)  the first time, name the model's file to serve: tovrin host --gguf FILE\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("ended 1"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(h / "host-status.json"));
}

// The model file picked by itself, for an account of the public network: one the
// network serves (the stand-in's /v1/models, by the built-in list's SHA-256),
// found in a Hugging Face cache.
struct PickHosting : CentralTest {
  void SetUp() override {
    ASSERT_EQ(init_account().status, 0);
    env["HF_HUB_CACHE"] = (dir.path() / "hub").string();
    fs::create_directories(dir.path() / "bin");
    write_file(dir.path() / "bin" / "quellan", "#!/bin/sh\n");
    fs::permissions(dir.path() / "bin" / "quellan", fs::perms::owner_all);
    write_file(dir.path() / "p.so", "a plugin");
  }
  // gpt-oss-20b's file in the cache, as `hf download` leaves it.
  void cached(const std::string& revision_named, const std::string& context = "8192") {
    const fs::path repo = dir.path() / "hub" / "models--ggml-org--gpt-oss-20b-GGUF";
    fs::create_directories(repo / "blobs");
    RunOptions o;
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (repo / "blobs" / "b0b").string(),
              "--context", context};
    o.env = env;
    ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
    fs::create_directories(repo / "snapshots" / "r1");
    fs::create_symlink("../../blobs/b0b", repo / "snapshots" / "r1" / "gpt-oss-20b-MXFP4.gguf");
    write_file(repo / "refs" / "main", revision_named);
  }
  RunResult host() {
    return run_tovrin({"host", "--quellan", (dir.path() / "bin" / "quellan").string(), "--plugin",
                       (dir.path() / "p.so").string()});
  }
};

TEST_F(PickHosting, AFileTheNetworkServesIsPickedFromTheCache) {
  const auto& listed = proto_first_file();
  server.script({{"models", Json::array({Json{{"id", "gpt-oss-20b"}, {"sha256", listed}}})}});
  RunResult none = host();
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("(x_x)  tovrin host needs a model's file the first time; after that, a plain tovrin "
                                   "host starts the same way. The public network serves gpt-oss-20b, and it isn't in "
                                   "this computer's Hugging Face cache. To get ggml-org/gpt-oss-20b-GGUF:MXFP4, "))
      << none.err;
  cached("r1");
  // Hosting goes on to the server's identity, which stops it here.
  server.script({{"answers", {{"GET /v1/gateway", {{{"status", 200}, {"body", Json{{"endpoint_id", "0a"}}}}}}}}});
  RunResult picked = host();
  EXPECT_EQ(picked.status, 1);
  EXPECT_TRUE(std::regex_search(picked.out, std::regex(R"(^\(o_o\)  ggml-org/gpt-oss-20b-GGUF:MXFP4 is on this computer, in the Hugging Face cache: hosting serves it \(0\.0 GB\)\n)")))
      << picked.out << picked.err;
  EXPECT_EQ(picked.err, "(x_x)  tovrin' server sent a malformed endpoint id\n");
  server.script({{"models", Json::array()}});
  EXPECT_TRUE(host().err.ends_with("No computer there serves one right now, so tovrin can't say which: tovrin models "
                                   "lists them while one does\n"));
}

// A window asked for is checked with the file picked: its refusal names the file.
TEST_F(PickHosting, AWindowAskedForIsCheckedAgainstThePickedFile) {
  cached("r1", "4000000000");
  server.script({{"models", Json::array({Json{{"id", "gpt-oss-20b"}, {"sha256", proto_first_file()}}})}});
  RunResult r = run_tovrin({"host", "--ctx-size", "4000000000", "--quellan", (dir.path() / "bin" / "quellan").string(),
                            "--plugin", (dir.path() / "p.so").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("(x_x)  ggml-org/gpt-oss-20b-GGUF:MXFP4 is on this computer, in the Hugging Face cache "
                                "(0.0 GB), but --ctx-size 4,000,000,000 doesn't fit this computer: "))
      << r.out << r.err;
}

// --install picks the file as a plain `tovrin host` does: the unit runs it.
TEST_F(PickHosting, InstallPicksTheFileThePlainHostWould) {
  cached("r1");
  server.script({{"models", Json::array({Json{{"id", "gpt-oss-20b"}, {"sha256", proto_first_file()}}})}});
  fs::create_directories(dir.path() / "sbin");
  fs::create_symlink(fs::path(TOVRIN_TESTING_DIR) / "systemctl_stand_in.sh", dir.path() / "sbin" / "systemctl");
  const std::map<std::string, std::string> more = {{"PATH", (dir.path() / "sbin").string() + ":" + env["PATH"]},
                                                   {"SYSTEMCTL_LOG", (dir.path() / "systemctl.log").string()}};
  RunResult made = run_tovrin({"host", "--install", "--quellan", (dir.path() / "bin" / "quellan").string()}, {}, more);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_TRUE(made.out.starts_with("(o_o)  ggml-org/gpt-oss-20b-GGUF:MXFP4 is on this computer, in the Hugging Face "
                                   "cache: hosting serves it (0.0 GB)\n(o_o)  hosting is a service now"))
      << made.out;
  const fs::path units = dir.path() / "home" / ".config" / "systemd" / "user";
  std::string unit;
  for (const auto& e : fs::directory_iterator(units)) unit = read_file(e.path());
  const fs::path picked = dir.path() / "hub" / "models--ggml-org--gpt-oss-20b-GGUF" / "snapshots" / "r1" /
                          "gpt-oss-20b-MXFP4.gguf";
  EXPECT_NE(unit.find(" host --log --quellan " + (dir.path() / "bin" / "quellan").string() + " --gguf " +
                      picked.string() + "\n"),
            std::string::npos)
      << unit;
  const Json launch = Json::parse(read_file(home() / "host-launch.json"));
  EXPECT_EQ(launch["args"].back(), picked.string()) << launch;
  // With --no-public nothing is picked, as for a plain `tovrin host --no-public`.
  fs::remove(home() / "host-launch.json");
  RunResult groups = run_tovrin({"host", "--install", "--no-public", "--group", "fam"}, {}, more);
  EXPECT_EQ(groups.status, 1);
  EXPECT_EQ(groups.err, "(x_x)  the first time, name the model's file to serve: tovrin host --gguf FILE\n");
}

TEST_F(PickHosting, InATerminalThePickedFileHostsInTheBackground) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux here";
  cached("r1");
  // The server's identity comes late and malformed, which ends the hosting process.
  server.script({{"models", Json::array({Json{{"id", "gpt-oss-20b"}, {"sha256", proto_first_file()}}})},
                 {"answers", {{"GET /v1/gateway", {{{"status", 200}, {"body", Json{{"endpoint_id", "0a"}}},
                                                    {"delay_ms", 1500}}}}}}});
  std::string line = "cd " + dir.path().string() + " &&";
  for (const auto& [k, v] : env) line += " " + k + "='" + v + "'";
  line += " " + std::string(TOVRIN_BINARY) + " host --quellan '" + (dir.path() / "bin" / "quellan").string() +
          "' --plugin '" + (dir.path() / "p.so").string() + "'; echo ended $?; sleep 60";
  FollowTmux tmux(dir.path() / "tmux.sock");
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-x", "120", "-y", "40", line}).status, 0);
  // The screen's last line is painted after its title: wait for the line itself.
  const std::string screen = tmux.wait_pane({}, "starting: loading the model, then the admission challenge");
  EXPECT_NE(screen.find("\n   starting: loading the model, then the admission challenge from tovrin' server"),
            std::string::npos)
      << screen;
  ASSERT_EQ(tmux.tmux({"send-keys", "q"}).status, 0);
  EXPECT_NE(tmux.wait_pane({}, "ended 0").find("ended 0"), std::string::npos);
  // The hosting process was given the picked file, kept it, and ended at the identity.
  const fs::path log = home() / "host.log";
  std::string said = read_file(log);
  for (auto end = Clock::now() + 30s; Clock::now() < end && !said.ends_with("malformed endpoint id\n");
       std::this_thread::sleep_for(50ms))
    said = read_file(log);
  EXPECT_TRUE(std::regex_search(said, std::regex(R"(^tovrin host --log --quellan \S+ --plugin \S+ --gguf \S+/)"
                                                 R"(snapshots/r1/gpt-oss-20b-MXFP4\.gguf\n)")))
      << said;
  EXPECT_TRUE(said.ends_with("(x_x)  tovrin' server sent a malformed endpoint id\n")) << said;
  // The launch keeps the file itself, as for any file named.
  const Json launch = Json::parse(read_file(home() / "host-launch.json"));
  EXPECT_EQ(launch["args"].back(),
            fs::canonical(dir.path() / "hub" / "models--ggml-org--gpt-oss-20b-GGUF" / "blobs" / "b0b").string())
      << launch;
}

}  // namespace
}  // namespace tovrin::testing
