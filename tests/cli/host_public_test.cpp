// Hosting for the public network, as a person runs it against the central
// server's stand-in: the server's network identity pinned on first use, the
// registration with both signatures, the admission line, the refusals, leaving
// on SIGTERM, and the credits notices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <utility>
#include <filesystem>
#include <regex>
#include <thread>

#include <sodium.h>

#include "base/json.hpp"
#include "testing/central_test.hpp"
#include "testing/code_terminal.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A started `tovrin host` whose output goes to files; killed when it goes.
class PublicHostProcess : public BackgroundChild {
 public:
  using BackgroundChild::BackgroundChild;
  void term() const { signal(SIGTERM); }
  // Until standard output (or standard error with `in_err`) matches `pattern`.
  bool wait_for(const std::regex& pattern, bool in_err = false, std::chrono::seconds limit = 60s) {
    return wait_until(
        [&](const std::string& o, const std::string& e) { return std::regex_search(in_err ? e : o, pattern); },
        limit);
  }
};

// The public key of a seed of 32 equal bytes, as hexadecimal: a valid peer identity.
std::string public_key_hex(const std::string& seed_bytes) {
  unsigned char seed[32], pk[32], sk[64];
  if (seed_bytes.size() != 32) return "";
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : pk) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}
std::string identity_of_seed(unsigned char byte) { return public_key_hex(std::string(32, char(byte))); }
const std::string kOtherIdentity = identity_of_seed(9);

class PublicHosting : public CentralTest {
 protected:
  void SetUp() override {
    h = home();
    ASSERT_EQ(init_account().status, 0);
    fs::create_directories(dir.path() / "bin");
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), "{}");
    RunOptions o;
    o.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h / "m.gguf").string()};
    o.env = env;
    ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
    write_file(h / "p.so", "a plugin");
    port = closed_port();
  }
  std::unique_ptr<PublicHostProcess> start() {
    std::vector<std::string> words = {TOVRIN_BINARY, "host",  "--gguf", "m.gguf", "--relays", "off", "--plugin",
                                      (h / "p.so").string(), "--engine-port", std::to_string(port), "--quellan",
                                      quellan.string(), "--no-sandbox", "--no-governor"};
    return std::make_unique<PublicHostProcess>(std::move(words), env, h, dir.path() / "out", dir.path() / "err");
  }
  Json config() const { return Json::parse(read_file(h / "config.json")); }
  std::vector<Json> logged(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& e : server.log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }
  std::string gateway_identity() const { return identity_of_seed(7); }

  fs::path h;
  fs::path quellan = dir.path() / "bin" / "quellan";
  std::uint16_t port = 0;
};

TEST_F(PublicHosting, AdmittedOnceThenLeavesOnSigterm) {
  auto host = start();
  const std::regex admitted(
      R"(\n\[\d+\.\d{3}\] \(o_o\)  hosting m: a new host \(3 of 3 challenge prompts matched, 41 tokens/s\)\n)");
  ASSERT_TRUE(host->wait_for(admitted)) << host->out() << host->err();
  const std::string said = host->out();
  EXPECT_NE(said.find("(o_o)  tovrin host for " + server.base_url() + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("(accepts tovrin' server only; no TCP port)\n"), std::string::npos) << said;
  // Others are always served on the public network: their window is kept apart from this computer's own.
  EXPECT_NE(said.find(" for your requests and "), std::string::npos) << said;
  EXPECT_TRUE(std::regex_search(said, std::regex(R"(\n       claims .+ \(cpu, \d+ GB\) in DE\n)"))) << said;
  // First use pins the server's identity.
  EXPECT_EQ(config()["gateway_endpoint"], gateway_identity());
  auto registered = logged("/v1/hosts/register");
  ASSERT_FALSE(registered.empty());
  const Json& r = registered.front();
  EXPECT_EQ(r["signature"], "good") << r;
  EXPECT_EQ(r["registration"]["node"], public_key_hex(read_file(h / "node.key")));
  EXPECT_EQ(r["registration"]["model"], "m");
  EXPECT_EQ(r["registration"]["backend"], "cpu");
  EXPECT_EQ(r["registration"]["country"], "DE");
  EXPECT_EQ(r["registration"]["protocol"], 2);
  EXPECT_EQ(r["registration"]["account"], config()["account"]);
  EXPECT_TRUE(Json::parse(r["registration"]["endpoint"].get<std::string>()).is_object()) << r;
  // The status from another terminal while it serves.
  Json shown;
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    shown = Json::parse(run_tovrin({"host", "--status", "--json"}).out);
    if (shown["state"] == "working" && shown["doing"] == "serving m to other people") break;
  }
  EXPECT_EQ(shown["hosting"], true) << shown;
  EXPECT_EQ(shown["doing"], "serving m to other people") << shown;
  std::vector<std::string> whats;
  for (const auto& m : shown["moments"]) whats.push_back(m["what"]);
  // Jobs are taken from the claim on (the challenge comes as jobs), but it serves only once admitted.
  EXPECT_EQ(whats, (std::vector<std::string>{"began hosting",
                                             "admitted for m: 3 of 3 prompts matched, 41.2 tokens a second",
                                             "serving again"}))
      << shown;
  EXPECT_TRUE(shown["memory"].is_object()) << shown;
  // A pause from another terminal leaves; a resume claims again.
  auto logged_when = [&](const std::string& path, std::size_t count) {
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(50ms))
      if (logged(path).size() >= count) return true;
    return false;
  };
  const std::string before_pause = host->out();
  EXPECT_EQ(before_pause.find("challenge prompts matched"), before_pause.rfind("challenge prompts matched"))
      << before_pause;
  ASSERT_EQ(run_tovrin({"pause"}).status, 0);
  ASSERT_TRUE(logged_when("/v1/hosts/leave", 1)) << host->out() << host->err();
  const std::size_t claims = logged("/v1/hosts/register").size();
  ASSERT_EQ(run_tovrin({"resume"}).status, 0);
  ASSERT_TRUE(logged_when("/v1/hosts/register", claims + 1)) << host->out() << host->err();
  host->term();
  EXPECT_EQ(host->status(), 0) << host->err();
  auto left = logged("/v1/hosts/leave");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.front()["signature"], "good");
  EXPECT_EQ(left.front()["leave"]["node"], r["registration"]["node"]);
  EXPECT_EQ(left.front()["leave"]["text"], "m");
}

// A GPU build that stops before its model loads: hosting goes on with the CPU
// engine installed beside it, says what this computer claims now, and the
// registration that follows carries that claim.
TEST_F(PublicHosting, AGpuEngineThatStopsBeforeLoadingHandsOverToTheCpuEngineAndItsClaim) {
  // The program as installed: root/bin/tovrin, its CUDA 12 build (which ends at once) and its CPU build beside it.
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "bin");
  std::error_code ec;
  fs::create_hard_link(TOVRIN_BINARY, root / "bin" / "tovrin", ec);
  if (ec) fs::copy_file(TOVRIN_BINARY, root / "bin" / "tovrin");
  for (const auto& [folder, knobs] : {std::pair{"engine-cuda-12", R"({"exit": 1})"}, std::pair{"engine", "{}"}}) {
    fs::create_directories(root / folder);
    fs::copy_file(quellan, root / folder / "quellan");
    write_file(root / folder / "quellan.json", knobs);
  }
  auto host = std::make_unique<PublicHostProcess>(
      std::vector<std::string>{(root / "bin" / "tovrin").string(), "host", "--gguf", "m.gguf", "--relays", "off",
                               "--plugin", (h / "p.so").string(), "--engine-port", std::to_string(port),
                               "--no-sandbox", "--no-governor", "--engine-variant", "cuda-12"},
      env, h, dir.path() / "out", dir.path() / "err");
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting m: a new host)"))) << host->out() << host->err();
  const std::string out = host->out();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n       claims .+ \(cuda, \d+ GB\) in DE\n)"))) << out;
  EXPECT_NE(host->err().find("(x_x)  tovrin's NVIDIA engine (CUDA 12) stopped before the model loaded (exit code 1):\n"),
            std::string::npos)
      << host->err();
  EXPECT_NE(out.find("(o_o)  hosting goes on with tovrin's CPU engine: "), std::string::npos) << out;
  std::smatch now;
  ASSERT_TRUE(std::regex_search(out, now, std::regex(R"(\n\[\d+\.\d{3}\] \(o_o\)  claims (.+) \(cpu, (\d+) GB\) now\n)")))
      << out;
  // The claim line comes before the CPU engine loads, and once.
  EXPECT_LT(out.find(now[0].str()), out.rfind("(o_o)  loading ")) << out;
  const std::regex claim_now(R"(\(o_o\)  claims .+ now\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), claim_now), std::sregex_iterator()), 1) << out;
  auto registered = logged("/v1/hosts/register");
  ASSERT_FALSE(registered.empty());
  for (const auto& r : registered) {
    EXPECT_EQ(r["registration"]["backend"], "cpu") << r;
    EXPECT_EQ(r["registration"]["device"], now[1].str()) << r;
    EXPECT_EQ(std::llround(r["registration"]["working_set_bytes"].get<double>() / 1e9), std::stoll(now[2].str())) << r;
  }
  host->term();
  EXPECT_EQ(host->status(), 0) << host->err();
}

// A computer in no private group offers the host protocol only: a call on the
// groups' protocol finds nothing there, while the host protocol still answers.
TEST_F(PublicHosting, WithoutAGroupTheGroupsProtocolIsNotOffered) {
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(\(o_o\)  hosting m: )"))) << host->out() << host->err();
  TempDir caller;
  auto call = [&](const std::string& protocol) {
    RunOptions o;
    o.args = {"__peer-call", public_key_hex(read_file(h / "node.key")), "--relays", "off", "--addr",
              read_file(h / "endpoint.json"), "--protocol", protocol, "/v1/models"};
    o.env = hermetic_env(caller.path());
    return run(TOVRIN_PEER_WORDS, o);
  };
  RunResult groves = call("tovrin/grove/1");
  EXPECT_EQ(groves.status, 1) << groves.out << groves.err;
  EXPECT_TRUE(groves.out.empty()) << groves.out;
  // The host protocol is there: its gate answers this stranger in its own words.
  RunResult hosts = call("tovrin/host/1");
  EXPECT_NE(hosts.err.find("(403: not on this host's allowlist)"), std::string::npos) << hosts.out << hosts.err;
  host->term();
  EXPECT_EQ(host->status(), 0) << host->err();
}

// The summary's texts from config.json reach the terminal without their
// control characters: the account there is what the server gave at init.
TEST_F(PublicHosting, TheSummaryLinesCleanTheConfigsTexts) {
  Json c = config();
  const std::string account = c["account"].get<std::string>();
  c["account"] = account + "\x1b[2J\x07";
  write_file(h / "config.json", c.dump());
  fs::permissions(h / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(       paid to account [^\n]*\n)"))) << host->out() << host->err();
  const std::string said = host->out();
  EXPECT_NE(said.find("       paid to account " + account + "[2J\n"), std::string::npos) << said;
  EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  EXPECT_EQ(said.find('\x07'), std::string::npos) << said;
  host->term();
  (void)host->status();
}

TEST_F(PublicHosting, TheServersIdentityIsCheckedBeforeAndAfterItIsPinned) {
  const std::string a = gateway_identity();
  struct Case {
    std::string name;
    std::optional<std::string> pinned;
    Json answer;
    std::string err;
    std::optional<std::string> pinned_after;
  };
  const std::string changed = "(x_x)  tovrin' server's network identity changed (" + kOtherIdentity + " -> " + a +
                              "); if that is expected, remove gateway_endpoint from " + (h / "config.json").string() +
                              "\n";
  const std::vector<Case> cases = {
      {"changed", kOtherIdentity, nullptr, changed, kOtherIdentity},
      {"63 digits", std::nullopt, Json{{"endpoint_id", std::string(63, 'a')}},
       "(x_x)  tovrin' server sent a malformed endpoint id\n", std::nullopt},
      {"not a key", std::nullopt, Json{{"endpoint_id", std::string(64, 'f')}},
       "(x_x)  tovrin' server sent a malformed endpoint id\n", std::nullopt},
      {"no id", std::nullopt, Json{{"ok", true}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Json cfg = config();
    if (c.pinned) cfg["gateway_endpoint"] = *c.pinned;
    else cfg.erase("gateway_endpoint");
    write_file(h / "config.json", cfg.dump(2));
    Json answers = Json::object();
    if (!c.answer.is_null()) answers["GET /v1/gateway"] = Json::array({Json{{"status", 200}, {"body", c.answer}}});
    server.script({{"answers", answers}});
    auto host = start();
    EXPECT_EQ(host->status(), 1) << c.name;
    const std::string err = host->err();
    if (!c.err.empty()) EXPECT_EQ(err, c.err) << c.name;
    else EXPECT_NE(err.find("missing field `endpoint_id`"), std::string::npos) << c.name << err;
    const Json after = config();
    if (c.pinned_after) EXPECT_EQ(after["gateway_endpoint"], *c.pinned_after) << c.name;
    else EXPECT_FALSE(after.contains("gateway_endpoint")) << c.name;
    EXPECT_TRUE(logged("/v1/hosts/register").empty()) << c.name;
  }
}

TEST_F(PublicHosting, ARefusalEndsHostingAConflictIsTriedAgain) {
  server.script({{"answers", {{"POST /v1/hosts/register",
                               {{{"status", 403}, {"body", Json{{"error", {{"message", "no"}}}}}}}}}}});
  {
    auto host = start();
    EXPECT_EQ(host->status(), 1);
    const std::string err = host->err();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\] \(x_x\)  tovrin's server refused this host: no\n)"))) << err;
    EXPECT_TRUE(err.ends_with("\n(x_x)  tovrin's server refused this host: no\n")) << err;
  }
  server.script({{"answers", {{"POST /v1/hosts/register",
                               {{{"status", 409}, {"body", Json{{"error", {{"message", "  busy  "}}}}}}}}}}});
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(
      "(^|\n)  registering failed; trying again in 30 s: tovrin's server could not admit this host now \\(409 "
      "Conflict\\): busy\n"), true))
      << host->err();
  host->term();
  EXPECT_EQ(host->status(), 0) << host->err();
  EXPECT_EQ(host->out().find("challenge prompts matched"), std::string::npos);
}

TEST_F(PublicHosting, CreditsNoticesAreSaidOnceFromTheRecord) {
  ASSERT_EQ(run_tovrin({"config", "set", "notify", "on"}).status, 0);
  write_file(h / "notices.json", R"({"first_seeds":false,"said_on":null,"unsaid":0,"lots":[[1500000,1]]})");
  server.script({{"host_record",
                  {{"at_ms", 1}, {"node", "n"}, {"listed", Json::array()}, {"state", "active"}, {"served", 1},
                   {"age", "young"}, {"checked", 0}, {"failed_30_days", 0}, {"admissions", Json::array()},
                   {"day", {{"jobs", 0}, {"prompt_tokens", 0}, {"completion_tokens", 0}, {"charged", 0}, {"fee", 0}}},
                   {"cap", {{"limit", 0}, {"used", 0}, {"resets_at_ms", 0}}},
                   {"ripening", Json::array()}}}});
  auto host = start();
  const std::regex both(
      R"(\[\d+\.\d{3}\] \(\^_\^\)  Your computer earned its first credits\. They're pending for 14 days while it's a new host\.\n)"
      R"(\[\d+\.\d{3}\] \(\^_\^\)  1\.5 pending credits are yours to spend now\.\n)");
  ASSERT_TRUE(host->wait_for(both)) << host->out() << host->err();
  host->term();
  EXPECT_EQ(host->status(), 0);
  const Json seen = Json::parse(read_file(h / "notices.json"));
  EXPECT_EQ(seen["first_seeds"], true);
  EXPECT_EQ(seen["unsaid"], 0);
  EXPECT_TRUE(seen["said_on"].is_string());
  // The notices' query is signed by node.key, and names no account.
  auto asked = logged("/v1/hosts/me");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front()["signature"], "good");
  EXPECT_EQ(asked.front()["node"], public_key_hex(read_file(h / "node.key")));
  EXPECT_FALSE(asked.front()["headers"].contains("x-tovrin-account"));
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// This computer's name as the views say it.
std::string status_computer_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string text = name;
  if (text.ends_with(".local")) text.resize(text.size() - 6);
  return text.empty() ? "this computer" : text;
}

using HostStatusView = CentralTest;

TEST_F(HostStatusView, AnEmptyHomeIsNotHosting) {
  RunResult json = run_tovrin({"host", "--status", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"doing":"not hosting; tovrin host lends it while you're away","hosting":false,"hours":null,)"
            R"("last_day_here":{"busy_ms":0,"jobs":0},"memory":null,"moments":[],)"
            R"("offline":"this computer hasn't hosted yet","paused_by_you":null,"record":null,"service":false,)"
            R"("state":"dormant"})"
            "\n");
  RunResult text = run_tovrin({"host", "--status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, status_computer_name() +
                          " is another computer, asleep: not hosting; tovrin host lends it while you're away.\n"
                          "Last day: 0 jobs finished on this computer; this computer hasn't hosted yet.\n"
                          "Power: to count its cost: tovrin config set power.watts 250 and power.price.\n");
  EXPECT_TRUE(server.log().empty());
  // Hosted once, but no account here; then set up for private groups only.
  write_file(home() / "node.key", std::string(32, '\x05'));
  EXPECT_EQ(Json::parse(run_tovrin({"host", "--status", "--json"}).out)["offline"],
            "not set up on this computer yet: tovrin init");
  ASSERT_EQ(run_tovrin({"init", "--groups-only"}).status, 0);
  EXPECT_EQ(Json::parse(run_tovrin({"host", "--status", "--json"}).out)["offline"],
            "set up for private groups only: it hosts for your groups (tovrin host --no-public --group NAME), with no "
            "account or record on tovrin' server");
  EXPECT_TRUE(server.log().empty());
}

TEST_F(PublicHosting, TheStatusCarriesTheServersRecordOrWhyNot) {
  std::string seed(32, '\x05');
  write_file(h / "node.key", seed);
  fs::permissions(h / "node.key", fs::perms::owner_read | fs::perms::owner_write);
  const Json record = {{"at_ms", 200'000'000}, {"node", "n1"}, {"listed", {"m"}}, {"state", "probation"},
                       {"served", 3}, {"age", "young"}, {"checked", 2}, {"failed_30_days", 0},
                       {"first_checked_ms", 70'000'000},
                       {"admissions", Json::array()},
                       {"day", {{"jobs", 1}, {"prompt_tokens", 1234}, {"completion_tokens", 56}, {"charged", 2'000'000},
                                {"fee", 300'000}}},
                       {"cap", {{"limit", 5'000'000}, {"used", 2'000'000}, {"resets_at_ms", 0}}},
                       {"ripening", Json::array({Json{{"amount", 1'500'000}, {"vest_at_ms", 0}}})},
                       {"extra", {{"x", 1}}}};
  server.script({{"host_record", record}});
  RunResult json = run_tovrin({"host", "--status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json shown = Json::parse(json.out);
  EXPECT_TRUE(shown["offline"].is_null());
  Json expected = record;
  expected.erase("extra");
  expected["account"] = nullptr;
  EXPECT_EQ(shown["record"], expected);
  EXPECT_NE(json.out.find(R"("record":{"account":null,"admissions":[],"age":"young","at_ms":200000000,"cap":)"),
            std::string::npos)
      << json.out;
  auto asked = logged("/v1/hosts/me");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front()["signature"], "good");
  EXPECT_EQ(asked.front()["node"], public_key_hex(seed));
  EXPECT_FALSE(asked.front()["headers"].contains("x-tovrin-account"));
  RunResult text = run_tovrin({"host", "--status"});
  EXPECT_NE(text.out.find("\nLast day: 1 paid job · 1,234 tokens read, 56 written; 2 credits paid · 0.3 fee · 1.7 "
                          "pending for you.\nPending: 1.5 credits spendable on 1 Jan.\nAge: 2 jobs checked, none "
                          "failed · hosting 1 day · a new host.\nToday: 3 credits of 5 left to earn today · a new day "
                          "at 00:00.\n"),
            std::string::npos)
      << text.out;
  // A record that doesn't read, and a server that doesn't answer.
  Json young = record;
  young["age"] = "Young";
  server.script({{"host_record", young}});
  Json broken = Json::parse(run_tovrin({"host", "--status", "--json"}).out);
  EXPECT_TRUE(broken["record"].is_null());
  EXPECT_EQ(broken["offline"], "tovrin' server's record of this computer couldn't be read");
  server.script({{"answers", {{"GET /v1/hosts/me", {{{"status", 200}, {"body", record}, {"delay_ms", 6000}}}}}}});
  const auto began = Clock::now();
  Json silent = Json::parse(run_tovrin({"host", "--status", "--json"}).out);
  const auto took = Clock::now() - began;
  EXPECT_EQ(silent["offline"], "tovrin' server didn't answer within 3 s");
  EXPECT_GE(took, 3s);
}

// The screen's rows, one string each.
std::vector<std::string> screen_rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at <= screen.size()) {
    const std::size_t end = screen.find('\n', at);
    rows.push_back(screen.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rows;
}
int screen_row_of(const std::vector<std::string>& rows, const std::string& text) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(text) != std::string::npos) return int(i);
  return -1;
}

TEST_F(PublicHosting, TheHostScreenWatchesAPublicHostAndLeavingKeepsItServing) {
  auto host = start();
  ASSERT_TRUE(host->wait_for(std::regex(R"(hosting m: a new host)"))) << host->out() << host->err();
  CodeTerminal term;
  for (const auto& [k, v] : env) term.set_env(k, v);
  term.set_env("TERM", "xterm-256color");
  term.set_env("TZ", "UTC");
  term.open_shell(120, 40);
  const fs::path rc = term.t() / "rc";
  term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " host; echo $? >" + CodeTerminal::quoted(rc.string()));
  const std::string keys = "p pause an hour · r resume · s stop hosting · esc leave: it keeps serving";
  ASSERT_TRUE(term.wait_screen(keys)) << term.screen();
  ASSERT_TRUE(term.wait_screen("began hosting")) << term.screen();
  auto rows = screen_rows(term.screen());
  ASSERT_GE(rows.size(), 40u) << term.screen();
  EXPECT_TRUE(rows[0].starts_with("  t◎vrin · host")) << rows[0];
  EXPECT_EQ(rows[39], "   " + keys);
  const int moments = screen_row_of(rows, "MOMENTS");
  ASSERT_GE(moments, 0) << term.screen();
  EXPECT_GE(screen_row_of(rows, "began hosting"), moments) << term.screen();
  EXPECT_NE(term.screen().find("serving m to other people"), std::string::npos) << term.screen();

  // A pause from another terminal shows within a pass of the refresher.
  ASSERT_EQ(run_tovrin({"pause", "--for", "30m"}).status, 0);
  const std::uint64_t until = Json::parse(read_file(h / "host-control.json"))["until_ms"].get<std::uint64_t>();
  const std::time_t end_s = std::time_t(until / 1000);
  std::tm tm{};
  gmtime_r(&end_s, &tm);
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", tm.tm_hour, tm.tm_min);
  const auto asked = Clock::now();
  ASSERT_TRUE(term.wait_screen(std::string("paused by you until ") + clock, 10'000ms)) << term.screen();
  EXPECT_LT(Clock::now() - asked, 5s);

  // "q" leaves the screen; hosting goes on.
  term.keys("q");
  ASSERT_TRUE(term.wait_until([&] { return fs::exists(rc) && !read_file(rc).empty(); })) << term.screen();
  EXPECT_EQ(read_file(rc), "0\n");
  EXPECT_EQ(Json::parse(run_tovrin({"host", "--status", "--json"}).out)["hosting"], true);
  host->term();
  EXPECT_EQ(host->status(), 0) << host->err();
}

}  // namespace
}  // namespace tovrin::testing
