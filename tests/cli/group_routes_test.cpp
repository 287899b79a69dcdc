// Asking a private group as people do: `tovrin ask`, `chat` and `code` with
// --group. Two homes A (the owner, hosting the group with the engine stand-in,
// which serves no model) and B (a member); H, the tests' scripted member
// computer labelled den, signs itself into A's list and serves by script.
// Relays are off everywhere: the computers meet on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

class RoutesProcess : public BackgroundChild {
 public:
  RoutesProcess(std::vector<std::string> words, const std::map<std::string, std::string>& env, const fs::path& cwd,
                fs::path out, fs::path err)
      : BackgroundChild(std::move(words), env, cwd, std::move(out), std::move(err)) {}
};

struct RoutesComputer {
  fs::path home;
  std::map<std::string, std::string> env;
  RoutesComputer(const fs::path& root, const std::string& name) {
    env = hermetic_env(root / name);
    home = env["TOVRIN_HOME"];
    fs::create_directories(home);
  }
  RunResult tovrin(std::vector<std::string> args, std::string input = "") const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = home;
    if (!input.empty()) o.stdin_text = std::move(input);
    return run(TOVRIN_BINARY, o);
  }
  RunResult writer(const fs::path& at, std::vector<std::string> args) const {
    RunOptions o;
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), at.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    return run("/usr/bin/python3", o);
  }
  Json group_file(const std::string& name) const { return Json::parse(read_file(home / "groves" / (name + ".json"))); }
};

// The node id of a home's node key (its 32-byte seed), in hexadecimal.
std::string node_hex_of(const fs::path& home) {
  const std::string seed = read_file(home / "node.key");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : pk) hex += std::string{digits[c >> 4], digits[c & 15]};
  return hex;
}

class GroupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);
    // A hosts the group with an engine that lists no model: only H serves one.
    fs::create_directories(dir.path() / "bin");
    const fs::path quellan = dir.path() / "bin" / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), R"({"empty_models": true})");
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (a.home / "t.gguf").string()};
    ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
    write_file(a.home / "p.so", "a plugin");
    host = std::make_unique<RoutesProcess>(
        std::vector<std::string>{TOVRIN_BINARY, "host", "--gguf", "t.gguf", "--no-public", "--group", "home",
                                 "--relays", "off", "--plugin", (a.home / "p.so").string(), "--engine-port",
                                 std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"},
        a.env, a.home, dir.path() / "a.out", dir.path() / "a.err");
    ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
    // B joins by an invite's secret, as the group's API takes it, and keeps the answer.
    const std::string secret = "00112233445566778899aabbccddee07";
    ASSERT_EQ(a.writer(a.home, {"home", "--invite", secret}).status, 0);
    RunOptions call;
    const std::string a_id = a.group_file("home")["owner_node"];
    call.args = {"__peer-call", a_id, "--relays", "off", "--addr", read_file(a.home / "endpoint.json"),
                 "/v1/groves/home/join", "--protocol", "tovrin/grove/1", "--method", "POST", "--body",
                 "{\"secret\":\"" + secret + "\",\"label\":\"laptop\",\"addr\":\"\"}"};
    call.env = b.env;
    RunResult joined = run(TOVRIN_PEER_WORDS, call);
    ASSERT_TRUE(joined.out.starts_with("200 ")) << joined.out << joined.err;
    ASSERT_EQ(b.writer(b.home, {"home", "--joined", joined.out.substr(4), "--owner-addr",
                                read_file(a.home / "endpoint.json")})
                  .status,
              0);
    // H signs itself into A's list; B hears of it from A's computer when it opens the group.
    script(R"({"body": {"data": [{"id": "m", "context_length": 8192}]}})");
    member = std::make_unique<RoutesProcess>(
        std::vector<std::string>{MEMBER_HOST_BINARY, a.home.string(), "home", "den", script_file().string(),
                                 log_file().string()},
        a.env, a.home, dir.path() / "h.out", dir.path() / "h.err");
    ASSERT_TRUE(member->wait_for("ready ")) << member->err();
  }
  void TearDown() override {
    if (host) ::kill(host->pid(), SIGCONT);
  }
  fs::path script_file() const { return dir.path() / "h-script.json"; }
  fs::path log_file() const { return dir.path() / "h-log.txt"; }
  void script(const std::string& json) {
    write_file(script_file(), json);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the member reads it every 100 ms
  }
  std::size_t models_asked() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream in(log_file());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with("GET /v1/models ");
    return n;
  }
  // A second scripted member, signed into A's list as `label`.
  std::unique_ptr<RoutesProcess> start_member(const std::string& label, const std::string& script_json) {
    write_file(dir.path() / (label + "-script.json"), script_json);
    auto m = std::make_unique<RoutesProcess>(
        std::vector<std::string>{MEMBER_HOST_BINARY, a.home.string(), "home", label,
                                 (dir.path() / (label + "-script.json")).string(), (dir.path() / (label + "-log.txt")).string()},
        a.env, a.home, dir.path() / (label + ".out"), dir.path() / (label + ".err"));
    EXPECT_TRUE(m->wait_for("ready ")) << m->err();
    return m;
  }
  // The chat requests a member got: each one's headers and body.
  std::vector<Json> chats_of(const fs::path& log) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream in(log);
    std::vector<Json> out;
    const std::string head = "POST /v1/chat/completions from ";
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(head)) out.push_back(Json::parse(line.substr(head.size() + 9)));
    return out;
  }
  RunResult ask(std::vector<std::string> words) const {
    std::vector<std::string> args = {"ask", "--grove-relays", "off"};
    args.insert(args.end(), words.begin(), words.end());
    return b.tovrin(args);
  }

  TempDir dir;
  RoutesComputer a{dir.path(), "a"}, b{dir.path(), "b"};
  std::unique_ptr<RoutesProcess> host, member;
};

TEST_F(GroupRoutes, AModelTheGroupDoesntServeIsRefusedWithWhatItServes) {
  const std::string refused = "(x_x)  no computer in private group home serves x right now; it serves m\n";
  RunResult asked = ask({"--group", "home", "--model", "x", "hi"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.err, refused);
  RunResult chat = b.tovrin({"chat", "--plain", "--group", "home", "--model", "x", "--grove-relays", "off"}, "");
  EXPECT_EQ(chat.status, 1);
  EXPECT_EQ(chat.err, refused);
  RunResult code = b.tovrin({"code", "--group", "home", "--model", "x", "--grove-relays", "off", "--run", "hi"});
  EXPECT_EQ(code.status, 1);
  EXPECT_EQ(code.err, refused);
  EXPECT_GE(models_asked(), 3u);
  // H is remembered nowhere but in the list: B took that list from A's computer.
  EXPECT_NE(b.tovrin({"group", "members", "home"}).out.find("  den "), std::string::npos);

  RunResult nosuch = ask({"--group", "nosuch", "hi"});
  EXPECT_EQ(nosuch.status, 1);
  EXPECT_EQ(nosuch.err, "(x_x)  this computer is in no private group called nosuch: tovrin group lists the ones it's in\n");
}

TEST_F(GroupRoutes, AComputerTooSlowOrNotListedForFriendsLeavesNoModel) {
  script(R"({"body": {"data": [{"id": "m"}]}, "delay_ms": 3500})");
  RunResult slow = ask({"--group", "home", "hi"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.err, "(x_x)  no computer in private group home serves a model right now\n");

  script(R"({"body": {"tovrin_hidden": "not_listed"}})");
  RunResult hidden = ask({"--group", "home", "hi"});
  EXPECT_EQ(hidden.status, 1);
  EXPECT_TRUE(hidden.err.starts_with("(x_x)  den serves a model file tovrin hasn't listed for friends (a friend's "
                                     "computer is served "))
      << hidden.err;
  EXPECT_TRUE(hidden.err.ends_with("): ask its owner to host one of those, or to let this computer in as one of their "
                                   "own (tovrin group invite without --friend)\n"))
      << hidden.err;
}

TEST_F(GroupRoutes, AFrozenOwnerLeavesTheListThisComputerHas) {
  ASSERT_EQ(ask({"--group", "home", "--model", "x", "hi"}).status, 1);  // B takes the list that names H
  ASSERT_EQ(::kill(host->pid(), SIGSTOP), 0);
  RunResult asked = ask({"--group", "home", "hi"});
  ::kill(host->pid(), SIGCONT);
  EXPECT_TRUE(asked.err.starts_with("  (private group home: using the list of members this computer has; its owner's "
                                    "computer didn't answer)\n"
                                    "  free \u00b7 private group home \u00b7 m \u00b7 thinking: low\n"))
      << asked.err;
}

TEST_F(GroupRoutes, AListThatRanOutWaitsForItsOwnerAndAsksNoOne) {
  // B's file replaced by one whose list, made by A's account, ran out long ago.
  const fs::path fixture = dir.path() / "fixture";
  fs::create_directories(fixture);
  fs::copy_file(a.home / "account.key", fixture / "account.key");
  fs::copy_file(a.home / "node.key", fixture / "node.key");
  const std::string h_hex = member->out().substr(6, 64);
  const std::size_t before = models_asked();
  // The owner's computer is labelled as A labelled it: the sentence names the owner's label, not this computer.
  ASSERT_EQ(a.writer(fixture, {"home", "--label", "tower", "--member", node_hex_of(b.home), "--member", h_hex,
                               "--ran-out"})
                .status,
            0);
  fs::copy_file(fixture / "groves" / "home.json", b.home / "groves" / "home.json", fs::copy_options::overwrite_existing);
  RunResult asked = ask({"--group", "home", "hi"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_TRUE(std::regex_match(asked.err, std::regex(R"(\(x_x\)  private group home is waiting for tower: its list of members ran out ([A-Z][a-z]{2}|[0-9]{1,2} [A-Z][a-z]{2}) [0-9]{2}:[0-9]{2}, and that computer renews it when it's next online\. This computer still works for you\.\n)")))
      << asked.err;
  EXPECT_EQ(models_asked(), before) << "H got no /v1/models";
}

TEST_F(GroupRoutes, TheListsLifeWordIsReadStrictly) {
  RunResult wrong = a.tovrin({"group", "settings", "home", "--list-lasts", "8D"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "(x_x)  --list-lasts takes 1d to 7d (or 24h to 168h), not \"8d\"\n");
  RunResult set = a.tovrin({"group", "settings", "home", "--list-lasts", " +3d "});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(set.out.starts_with("(^_^)  private group home's list of members lasts 3 days now:")) << set.out;
}

// Scripts for the pool's members: what they serve, what they report, how they answer.
std::string pool_script(const std::string& models, const std::string& report, const std::string& chat) {
  return R"({"body": )" + models + R"(, "report": )" + report + R"(, "chat": )" + chat + "}";
}
const std::string kServesM = R"({"data": [{"id": "m", "context_length": 8192}]})";
std::string pool_delta(const std::string& text) {
  return R"({"data": "data: {\"choices\":[{\"delta\":{\"content\":\")" + text + R"(\"}}]}\n\n"})";
}
const std::string kPoolEnd =
    R"({"data": "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"})";
const std::string kFastBirch =
    R"({"serves": true, "ratio": 1, "lanes": 1, "read": 2000, "write": 200, "species": "birch", "continues": true})";
const std::string kSlowPine =
    R"({"serves": true, "ratio": 1, "lanes": 1, "read": 100, "write": 10, "species": "pine", "continues": true})";

TEST_F(GroupRoutes, AnAnswerThatStopsIsCarriedOnByTheNextComputer) {
  script(pool_script(kServesM, kFastBirch, R"({"frames": [)" + pool_delta("Hel") + R"(], "silence_ms": 5000})"));
  auto pine = start_member("fir", pool_script(kServesM, kSlowPine,
                                              R"({"frames": [)" + pool_delta("lo") + "," + kPoolEnd + "]}"));
  RunResult asked = ask({"--group", "home", "--model", "m", "hi"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, "Hello\n") << asked.err;
  EXPECT_NE(asked.err.find("  free \u00b7 private group home \u00b7 m \u00b7 thinking: low\n"), std::string::npos) << asked.err;
  EXPECT_NE(asked.err.find("  private group home answered \u00b7 free \u00b7 tovrin saw nothing"), std::string::npos)
      << asked.err;
  const auto first = chats_of(log_file());
  const auto second = chats_of(dir.path() / "fir-log.txt");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const Json& body = second[0]["body"];
  EXPECT_EQ(json::dump_compact(body["messages"].back()), R"({"content":"Hel","role":"assistant"})");
  EXPECT_EQ(body["continue_final_message"], true);
  const std::string job = second[0]["headers"]["x-tovrin-job"];
  EXPECT_TRUE(std::regex_match(job, std::regex("[0-9a-f]{32}"))) << job;
  EXPECT_NE(job, first[0]["headers"]["x-tovrin-job"].get<std::string>());
  EXPECT_TRUE(first[0]["headers"]["x-tovrin-expect"].get<std::string>().starts_with("out=600; cached="));
}

TEST_F(GroupRoutes, AJobLeftWaitingMovesToAComputerThatCanStartSooner) {
  // den looks fastest and takes the job, then reports it waiting 40 s more while
  // only keeping the line open; fir, free, would have it done in a few seconds.
  const std::string den_fast =
      R"({"serves": true, "ratio": 1, "lanes": 1, "read": 4000, "write": 400, "species": "birch", "continues": true})";
  const std::string den_busy =
      R"({"serves": true, "ratio": 1, "lanes": 1, "read": 4000, "write": 400, "species": "birch", "continues": true,)"
      R"( "running": [{"tokens": 4000, "starts_ms": 0, "ends_ms": 30000}],)"
      R"( "waiting": [{"tokens": 100, "starts_ms": 30000, "ends_ms": 40000, "job": "{job}"}]})";
  std::string heartbeats;
  for (int i = 0; i < 12; ++i) heartbeats += std::string(i ? "," : "") + R"({"data": ": waiting\n\n", "delay_ms": 1000})";
  script(R"({"body": )" + kServesM + R"(, "report": )" + den_fast + R"(, "report_after_chat": )" + den_busy +
         R"(, "chat": {"frames": [)" + heartbeats + "," + pool_delta("late") + "," + kPoolEnd + "]}}");
  const std::string fir_free =
      R"({"serves": true, "ratio": 1, "lanes": 1, "read": 2000, "write": 200, "species": "pine", "continues": true})";
  auto fir = start_member("fir", pool_script(kServesM, fir_free,
                                             R"({"frames": [)" + pool_delta("Hello") + "," + kPoolEnd + "]}"));
  RunResult asked = ask({"--json", "--group", "home", "--model", "m", "hi"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_TRUE(asked.out.starts_with(R"({"answer":"Hello","model":"m","tier":"grove","grove":"home","species":"pine")"))
      << asked.out << asked.err;
  const auto den_chats = chats_of(log_file());
  const auto fir_chats = chats_of(dir.path() / "fir-log.txt");
  ASSERT_EQ(den_chats.size(), 1u);
  ASSERT_EQ(fir_chats.size(), 1u);
  // Nothing had been answered yet: the same conversation goes, not a continuation.
  EXPECT_EQ(fir_chats[0]["body"]["messages"], den_chats[0]["body"]["messages"]);
  EXPECT_FALSE(fir_chats[0]["body"].contains("continue_final_message"));
}

TEST_F(GroupRoutes, AnAnswerInJsonNamesTheComputersKind) {
  script(pool_script(R"({"data": []})", kFastBirch, "{}"));
  auto pine = start_member("fir", pool_script(kServesM, kSlowPine,
                                              R"({"frames": [)" + pool_delta("Hello") + "," + kPoolEnd + "]}"));
  RunResult asked = ask({"--json", "--group", "home", "--model", "m", "hi"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_TRUE(asked.out.starts_with(R"({"answer":"Hello","model":"m","tier":"grove","grove":"home","species":"pine","cost_micro_seeds":null)"))
      << asked.out;
  EXPECT_TRUE(chats_of(log_file()).empty());
}

TEST_F(GroupRoutes, AStepTooLongForEveryComputerIsNotSent) {
  const std::string small = R"({"serves": true, "ratio": 1, "lanes": 1, "limit": 4096, "window": 4096, "read": 100, "write": 10})";
  script(pool_script(kServesM, small, R"({"frames": [)" + kPoolEnd + "]}"));
  auto pine = start_member("fir", pool_script(kServesM, small, R"({"frames": [)" + kPoolEnd + "]}"));
  RunResult asked = ask({"--json", "--group", "home", "--model", "m", std::string(30000, 'a')});
  const std::regex said(R"(this step needs about [0-9,]+ tokens with the least answer, more than any computer in private group home holds for m \(the largest window there is 4,096 tokens\), so it wasn't sent; no model there holds it: /compact makes the conversation shorter)");
  EXPECT_TRUE(std::regex_search(asked.out + asked.err, said)) << asked.out << asked.err;
  EXPECT_TRUE(chats_of(log_file()).empty());
  EXPECT_TRUE(chats_of(dir.path() / "fir-log.txt").empty());
}

// One HTTP/1.1 exchange with a proxy on loopback, the connection closed after
// it: the status and the body (chunks joined).
std::pair<int, std::string> routes_http(std::uint16_t port, const std::string& key, const std::string& body,
                                        const std::string& path = "/v1/chat/completions") {
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nAuthorization: Bearer " + key +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {0, {}};
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return {0, raw};
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (head.find("transfer-encoding: chunked") == std::string::npos) return {std::stoi(raw.substr(9, 3)), rest};
  std::string joined;
  for (std::size_t at = 0;;) {
    const auto line_end = rest.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    joined += rest.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return {std::stoi(raw.substr(9, 3)), joined};
}

// B's proxy for the group: jobs go to H (den, fast) and fir (slower).
TEST_F(GroupRoutes, TheProxyForAGroupHandsItsCallsToThePool) {
  const std::string busy = R"({"status": 503, "body": {"error": {"message": "busy"}}})";
  script(pool_script(kServesM, kFastBirch, busy));
  auto pine = start_member("fir", pool_script(kServesM, kSlowPine, busy));
  const std::uint16_t port = closed_port();
  RoutesProcess serve({TOVRIN_BINARY, "serve", "--group", "home", "--port", std::to_string(port), "--grove-relays", "off"},
                      b.env, b.home, dir.path() / "serve.out", dir.path() / "serve.err");
  ASSERT_TRUE(serve.wait_for("free: no credits; scrubbing on")) << serve.out() << serve.err();
  EXPECT_TRUE(serve.out().starts_with("(o_o)  jobs go to your private group home: free, and tovrin sees nothing\n"))
      << serve.out();
  const std::string key = read_file(b.home / "session-token");
  const std::string hi = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

  // Through the Responses endpoint, whose errors take the OpenAI form.
  auto [status, body] = routes_http(port, key, R"({"model":"m","input":"hi"})", "/v1/responses");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body, R"j({"error":{"code":null,"message":"no host in the private group took the job (a host in the private group answered 503 Service Unavailable: busy)","param":null,"type":"tovrin_proxy"}})j");

  // Chat Completions answers the same failure in its own form, with the same status.
  std::tie(status, body) = routes_http(port, key, hi);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body, R"j({"error":{"message":"no host in the private group took the job (a host in the private group answered 503 Service Unavailable: busy)","type":"tovrin_proxy"}})j");

  // A refusal of the request itself ends the job: the next computer isn't asked.
  script(pool_script(kServesM, kFastBirch, R"({"status": 422, "body": {"error": {"message": "bad"}}})"));
  const std::size_t fir_before = chats_of(dir.path() / "fir-log.txt").size();
  std::tie(status, body) = routes_http(port, key, hi);
  EXPECT_EQ(status, 422);
  EXPECT_NE(body.find("\"message\":\"bad\""), std::string::npos) << body;
  EXPECT_EQ(chats_of(dir.path() / "fir-log.txt").size(), fir_before);

  // A picture goes to the group as it is.
  script(pool_script(kServesM, kFastBirch, R"({"body": {"choices": [{"message": {"role": "assistant", "content": "a cat"}}]}})"));
  const Json picture = Json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}})");
  Json with_picture = Json::parse(hi);
  with_picture["messages"][0]["content"] = Json::array({Json{{"type", "text"}, {"text", "what is it"}}, picture});
  std::tie(status, body) = routes_http(port, key, with_picture.dump());
  EXPECT_EQ(status, 200) << body;
  const auto chats = chats_of(log_file());
  ASSERT_FALSE(chats.empty());
  EXPECT_EQ(chats.back()["body"]["messages"][0]["content"][1], picture);
  ::kill(serve.pid(), SIGTERM);
}

TEST_F(GroupRoutes, ACodingTaskRunsOnTheGroup) {
  script(pool_script(kServesM, kFastBirch,
                     R"({"frames": [)" + pool_delta("hi there") + "," + kPoolEnd + "]}"));
  RunResult ran = b.tovrin({"code", "--group", "home", "--grove-relays", "off", "--run", "say hi", "--json"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::string last = ran.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') + 1);
  EXPECT_NE(last.find("\"outcome\":\"done\""), std::string::npos) << ran.out;
  // The step's record names the computer that answered as the pool labels it:
  // a Mac (its report's kind), one of this person's own computers.
  EXPECT_NE(ran.out.find("\"machine\":\"a Mac \u00b7 yours \u00b7 free\""), std::string::npos) << ran.out;
}

// The owner's computer silent: the coding task's group still opens and the task
// runs; the start tells the opening's note once, and the places after it none.
TEST_F(GroupRoutes, ACodingTaskRunsWhileTheOwnersComputerIsSilentAndTellsItOnce) {
  ASSERT_EQ(ask({"--group", "home", "--model", "x", "hi"}).status, 1);  // B takes the list that names H
  script(pool_script(kServesM, kFastBirch,
                     R"({"frames": [)" + pool_delta("hi there") + "," + kPoolEnd + "]}"));
  ASSERT_EQ(::kill(host->pid(), SIGSTOP), 0);
  RunResult ran = b.tovrin({"code", "--group", "home", "--grove-relays", "off", "--run", "say hi", "--json"});
  ::kill(host->pid(), SIGCONT);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("\"outcome\":\"done\""), std::string::npos) << ran.out;
  const std::string note = "  (private group home: using the list of members this computer has";
  const std::size_t at = ran.err.find(note);
  EXPECT_NE(at, std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find(note, at + 1), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace tovrin::testing
