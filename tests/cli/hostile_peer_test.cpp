// A hostile computer against a real `tovrin host`: A owns and hosts the group
// "home" with the engine stand-in, B is a member and C a stranger, each with a
// node key of its own. The tests' hostile peer (testing/hostile_peer) speaks the
// wire as B or C and misbehaves; A must refuse or close within bounds, keep
// serving B, keep its memory bounded and write nothing to the group file.
// Relays are off: the computers meet on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/netns_pair.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

constexpr const char* kGrove = "tovrin/grove/1";
constexpr const char* kHost = "tovrin/host/1";
const std::string kJob = "00112233445566778899aabbccddeeff";

// A process's memory figure from /proc (kB): "VmRSS" now, "VmHWM" its peak.
long memory_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
    (void)c.node_hex();
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);
    roster_before_join = a.group_file("home")["roster"];
    fs::create_directories(dir.path() / "bin");
    const fs::path quellan = dir.path() / "bin" / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), "{}");
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (a.home / "t.gguf").string()};
    ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
    write_file(a.home / "p.so", "a plugin");
    host = std::make_unique<BackgroundChild>(
        a.argv_here(std::vector<std::string>{TOVRIN_BINARY, "host", "--gguf", "t.gguf", "--no-public", "--group", "home",
                                 "--relays", "off", "--plugin", (a.home / "p.so").string(), "--engine-port",
                                 std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"}),
        a.env, a.home, dir.path() / "a.out", dir.path() / "a.err");
    ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
    a_id = a.group_file("home")["owner_node"];
    // B joins by an invite's secret, as the group's API takes it, and keeps the answer.
    const std::string secret = "00112233445566778899aabbccddee07";
    ASSERT_EQ(a.writer({"home", "--invite", secret}).status, 0);
    const std::string joined =
        as(b, kGrove, {"request", "POST", "/v1/groves/home/join", "--body",
                       "{\"secret\":\"" + secret + "\",\"label\":\"laptop\",\"addr\":\"\"}"});
    ASSERT_TRUE(joined.starts_with("200 ")) << joined;
    ASSERT_EQ(b.writer({"home", "--joined", joined.substr(4), "--owner-addr", read_file(a.home / "endpoint.json")})
                  .status,
              0);
    expect_serving_b();
    group_before = read_file(a.home / "groves" / "home.json");
  }
  void TearDown() override {
    if (host && !HasFailure()) {
      EXPECT_EQ(read_file(a.home / "groves" / "home.json"), group_before) << "the group file changed";
    }
  }

  // The hostile peer as `who`, against A under `alpn`: the line it printed.
  std::string as(const GroupHome& who, const std::string& alpn, std::vector<std::string> words,
                 int limit_s = 120) const {
    RunOptions o;
    o.args = {a_id.empty() ? a.group_file("home")["owner_node"].get<std::string>() : a_id,
              read_file(a.home / "endpoint.json"), alpn};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.env = who.env;
    o.kill_after_seconds = limit_s;
    RunResult r = who.run_here(TOVRIN_HOSTILE_PEER, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // B's question goes through A's engine and comes back whole.
  void expect_serving_b() const {
    RunResult asked = b.tovrin({"ask", "--grove-relays", "off", "--group", "home", "hi"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_FALSE(asked.out.empty());
  }
  std::string job_body() const {
    return R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  }

  TempDir dir;
  GroupHome a{dir.path(), "a"}, b{dir.path(), "b"}, c{dir.path(), "c"};
  std::unique_ptr<BackgroundChild> host;
  std::string a_id, group_before, roster_before_join;
};

struct Refusal {
  char who;  // 'b' the member, 'c' the stranger
  std::string alpn;
  std::vector<std::string> words;
  std::string expected;  // a regular expression the printed line must match
};

TEST_F(HostilePeer, StrangersAndUnknownProtocolsAreRefusedOnEveryRoute) {
  const std::string wrong_secret = R"({"secret":"ffeeddccbbaa99887766554433221100","label":"x","addr":""})";
  const std::vector<Refusal> cases = {
      {'c', "tovrin/nope/1", {"hello"}, "(refused|ended): .*"},
      {'b', "tovrin/nope/1", {"hello"}, "(refused|ended): .*"},
      {'c', kHost, {"hello"}, "ended: .*not on this host's allowlist.*"},
      {'c', kHost, {"request", "POST", "/v1/chat/completions", "--body", "{}"},
       "closed: .*|refused: .*"},
      {'c', kGrove, {"request", "POST", "/v1/groves/home/join", "--body", wrong_secret},
       "403 .*unknown invite.*"},
      {'c', kGrove, {"request", "POST", "/v1/groves/home/join", "--body", "{\"secret\":\"zz\"}"},
       "400 .*"},
      {'c', kGrove, {"request", "POST", "/v1/groves/home/leave"},
       "403 .*not a member of this private group.*"},
      {'c', kGrove, {"request", "GET", "/v1/groves/home/roster"}, "403 .*"},
      {'c', kGrove, {"request", "GET", "/v1/groves/nope/roster"}, "404 .*"},
      // A stranger's lists: nothing of any group is given.
      {'c', kGrove, {"request", "POST", "/v1/groves/lists", "--body", "{\"lists\":[]}"}, "200 \\{\"lists\":\\[\\]\\}"},
      {'c', kGrove, {"request", "POST", "/v1/groves/home/pair", "--body", "{\"share\":\"ab\"}"},
       "4[0-9][0-9] .*"},
      {'c', kGrove, {"request", "POST", "/v1/groves/link", "--body", "{\"id\":\"00\",\"share\":\"ab\"}"},
       "4[0-9][0-9] .*"},
      {'c', kGrove, {"request", "DELETE", "/v1/groves/home/roster"}, "4[0-9][0-9] .*"},
      // A member on what only the owner's own computer may change of another member.
      {'b', kGrove, {"request", "POST", "/v1/groves/home/join", "--body", wrong_secret},
       "403 .*unknown invite.*"},
  };
  for (const auto& k : cases) {
    const std::string got = as(k.who == 'b' ? b : c, k.alpn, k.words);
    EXPECT_TRUE(std::regex_match(got, std::regex(k.expected))) << k.alpn << " " << k.words.back() << ": " << got;
  }
  expect_serving_b();
}

TEST_F(HostilePeer, MalformedAndOversizedRequestsGetBoundedAnswers) {
  const long peak_before = memory_kb(host->pid(), "VmHWM");
  const std::vector<Refusal> cases = {
      {'b', kHost,
       {"request", "POST", "/v1/chat/completions", "--header", "x-tovrin-job", "zz", "--body", job_body()},
       "400 .*job id must be 32 hex characters.*"},
      {'b', kHost,
       {"request", "POST", "/v1/chat/completions", "--header", "x-tovrin-job", std::string(100 * 1024, 'a'), "--body",
        job_body()},
       "431 .*"},
      {'b', kHost, {"request", "GET", "/v1/models", "--header-bytes", "70000"}, "431 .*"},
      {'c', kGrove, {"request", "GET", "/v1/groves/home/roster", "--header-bytes", "70000"}, "431 .*"},
      // Refused from the head: the answer, or the stream ended while the body is still on its way.
      {'c', kGrove, {"request", "POST", "/v1/groves/home/join", "--body-bytes", "52428800"},
       "413 .*|closed: .*"},
      {'b', kGrove, {"request", "POST", "/v1/groves/lists", "--body-bytes", "52428800"}, "413 .*|closed: .*"},
      {'b', kHost,
       {"request", "POST", "/v1/chat/completions", "--header", "x-tovrin-job", kJob, "--body-bytes", "52428800"},
       "413 .*|closed: .*"},
      {'b', kHost, {"request", "POST", "/v1/chat/completions", "--header", "x-tovrin-job", kJob,
                                "--body", "{\"messages\":"}, "400 .*"},
  };
  for (const auto& k : cases) {
    const std::string got = as(k.who == 'b' ? b : c, k.alpn, k.words);
    EXPECT_TRUE(std::regex_match(got, std::regex(k.expected))) << k.alpn << " " << k.words[2] << ": " << got.substr(0, 300);
  }
  // Three bodies of 50 MB were turned away without being held.
  const long peak_after = memory_kb(host->pid(), "VmHWM");
  std::printf("the host's peak memory: %ld kB before, %ld kB after\n", peak_before, peak_after);
  EXPECT_LT(peak_after - peak_before, 32 * 1024) << "the host's peak memory grew from " << peak_before << " kB to "
                                                 << peak_after << " kB";
  expect_serving_b();
}

TEST_F(HostilePeer, AThousandStreamsAreAnsweredOrRefusedAndTheHostGoesOn) {
  const std::string got = as(b, kGrove, {"streams", "1000", "GET", "/v1/groves/home/roster"}, 300);
  std::printf("a thousand streams at once: %s\n", got.c_str());
  // Every stream gets its answer or a bounded refusal; none hangs.
  std::smatch counts;
  EXPECT_TRUE(std::regex_search(got, counts, std::regex("200 ([0-9]+)"))) << got;
  int total = 0;
  const std::regex count("([0-9]+)(,|$)");
  for (std::sregex_iterator it(got.begin(), got.end(), count), end; it != end; ++it)
    total += std::stoi((*it)[1]);
  EXPECT_EQ(total, 1000) << got;
  // The bound is on what the host keeps per stream; the address sanitizer's
  // shadow memory and freed-block quarantine add their own hundreds of MiB.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kMostKb = 2048L * 1024;
#else
  constexpr long kMostKb = 512L * 1024;
#endif
  EXPECT_LT(memory_kb(host->pid(), "VmRSS"), kMostKb);
  expect_serving_b();
}

// One job id on many streams at once, then once more after they ended: each
// stream is answered or refused in its own words, and the host goes on.
TEST_F(HostilePeer, AJobIdReusedOnStreamsAtOnceIsAnsweredEachTime) {
  const std::vector<std::string> job = {"POST", "/v1/chat/completions", "--header", "x-tovrin-job", kJob,
                                        "--body", job_body()};
  std::vector<std::string> words = {"streams", "8"};
  words.insert(words.end(), job.begin(), job.end());
  const std::string got = as(b, kHost, words, 300);
  std::printf("eight streams of one job id: %s\n", got.c_str());
  int total = 0;
  const std::regex count("(^|, )([^,]+) ([0-9]+)");
  for (std::sregex_iterator it(got.begin(), got.end(), count), end; it != end; ++it) {
    const std::string what = (*it)[2];
    EXPECT_TRUE(what == "200" || what == "409" || what == "429" || what == "503") << got;
    total += std::stoi((*it)[3]);
  }
  EXPECT_EQ(total, 8) << got;
  std::vector<std::string> again = {"request"};
  again.insert(again.end(), job.begin(), job.end());
  const std::string later = as(b, kHost, again);
  EXPECT_TRUE(later.starts_with("200 ")) << later.substr(0, 300);
  expect_serving_b();
}

TEST_F(HostilePeer, APeerThatTricklesOrNeverReadsDoesNotHoldTheHost) {
  // A job whose streamed answer is never read, held while B asks.
  auto unread = std::make_unique<BackgroundChild>(
      std::vector<std::string>{TOVRIN_HOSTILE_PEER, a_id, read_file(a.home / "endpoint.json"), kHost, "unread",
                               "/v1/chat/completions", job_body(), "20"},
      b.env, b.home, dir.path() / "u.out", dir.path() / "u.err");
  ASSERT_TRUE(unread->wait_for("sent")) << unread->err();
  // A request head one byte a second, from a stranger on the group's protocol.
  auto slow = std::make_unique<BackgroundChild>(
      std::vector<std::string>{TOVRIN_HOSTILE_PEER, a_id, read_file(a.home / "endpoint.json"), kGrove, "slow",
                               "/v1/groves/home/roster", "60"},
      c.env, c.home, dir.path() / "s.out", dir.path() / "s.err");
  expect_serving_b();
  EXPECT_EQ(unread->status(std::chrono::seconds(60)), 0) << unread->err();
  EXPECT_EQ(slow->status(std::chrono::seconds(90)), 0) << slow->err();
  EXPECT_TRUE(std::regex_search(slow->out(), std::regex("cut after ([0-9]|[1-3][0-9]) s"))) << slow->out();
  expect_serving_b();
}

// A lists record carrying one roster text, as a peer offers it.
std::string lists_body(const std::string& roster) { return "{\"lists\":[\"" + roster + "\"]}"; }

TEST_F(HostilePeer, RostersNotFromTheOwnerOrNotNewerAreNotKept) {
  ASSERT_EQ(c.tovrin({"init", "--groups-only"}).status, 0);
  const std::string current = a.group_file("home")["roster"];
  // C's own key signs the group's list one version on, with C in it: once
  // naming A's account as the owner, once naming C's.
  auto resigned = [&](const GroupHome& by, std::vector<std::string> more) {
    std::vector<std::string> words = {"home", "--resign", current, "--member", c.node_hex()};
    words.insert(words.end(), more.begin(), more.end());
    RunResult r = by.writer(words);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = r.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string forged = resigned(c, {});
  const std::string claimed = resigned(c, {"--claim-owner"});
  const std::string member_lists = "200 \\{\"lists\":\\[\"v2\\..*\"\\]\\}";
  const std::string no_lists = "200 \\{\"lists\":\\[\\]\\}";
  const std::vector<Refusal> cases = {
      {'c', kGrove, {"request", "POST", "/v1/groves/lists", "--body", lists_body(forged)}, no_lists},
      {'c', kGrove, {"request", "POST", "/v1/groves/lists", "--body", lists_body(claimed)}, no_lists},
      {'c', kGrove, {"request", "POST", "/v1/groves/lists", "--body", lists_body(roster_before_join)}, no_lists},
      {'c', kGrove, {"request", "POST", "/v1/groves/lists", "--body", lists_body(current)}, no_lists},
      {'b', kGrove, {"request", "POST", "/v1/groves/lists", "--body", lists_body(forged)}, member_lists},
      {'b', kHost, {"request", "POST", "/v1/groves/lists", "--body", lists_body(claimed)}, member_lists},
      {'b', kGrove, {"request", "POST", "/v1/groves/lists", "--body", lists_body(roster_before_join)}, member_lists},
      {'b', kHost, {"request", "POST", "/v1/groves/lists", "--body", lists_body(current)}, member_lists},
      // The key given twice, the second time with a list in it.
      {'c', kGrove, {"request", "POST", "/v1/groves/lists", "--body", "{\"lists\":[],\"lists\":[\"" + forged + "\"]}"},
       "400 .*duplicate field `lists`.*"},
      {'b', kGrove, {"request", "POST", "/v1/groves/lists", "--body", "{\"lists\":[\"" + current + "\"],\"lists\":[]}"},
       "400 .*duplicate field `lists`.*"},
  };
  for (const auto& k : cases) {
    const std::string got = as(k.who == 'b' ? b : c, k.alpn, k.words);
    EXPECT_TRUE(std::regex_match(got, std::regex(k.expected))) << k.who << " " << k.alpn << " " << k.words.back().substr(0, 40)
                                                              << ": " << got.substr(0, 300);
    EXPECT_EQ(read_file(a.home / "groves" / "home.json"), group_before) << "kept after " << k.who << ": " << got.substr(0, 80);
  }
  // The same list signed with the owner's own key is kept: the refusals above
  // were for who signed, not for how the writer builds a list.
  const std::string owned = resigned(a, {});
  EXPECT_TRUE(as(c, kGrove, {"request", "POST", "/v1/groves/lists", "--body", lists_body(owned)}).starts_with("200 "));
  EXPECT_EQ(a.group_file("home")["roster"], owned);
  group_before = read_file(a.home / "groves" / "home.json");
  expect_serving_b();
}

TEST_F(HostilePeer, FourWrongPairingCodesSpendTheCodeAndAdmitNoOne) {
  ASSERT_EQ(a.tovrin({"group", "invite", "home", "--no-wait"}).status, 0);
  auto open_code = [&]() -> std::string {
    const Json group = a.group_file("home");
    for (const auto& i : group["invites"])
      if (i.contains("code") && !i.value("used", false)) return i["code"];
    return "";
  };
  const std::string code = open_code();
  ASSERT_EQ(code.size(), 6u) << read_file(a.home / "groves" / "home.json");
  std::string wrong = code;
  for (char& d : wrong) d = char('0' + (d - '0' + 1) % 10);
  const std::string roster = a.group_file("home")["roster"];
  for (int i = 0; i < 3; ++i) {
    const std::string got = as(c, kGrove, {"pair", "home", wrong});
    EXPECT_TRUE(std::regex_match(got, std::regex("proof differed, finish 403 .*the code didn't match.*"))) << i << ": " << got;
  }
  // The fourth try, even with the right code, finds no code open.
  const std::string fourth = as(c, kGrove, {"pair", "home", code});
  EXPECT_TRUE(std::regex_match(
      fourth, std::regex("start 410 .*no pairing code is open for this private group: make one with tovrin group invite.*")))
      << fourth;
  EXPECT_EQ(a.group_file("home")["roster"], roster) << "a wrong code let someone in";
  // A new code, given right, lets C in: the refusals were the code's, not the peer's.
  ASSERT_EQ(a.tovrin({"group", "invite", "home", "--no-wait"}).status, 0);
  const std::string right = as(c, kGrove, {"pair", "home", open_code()});
  EXPECT_TRUE(right.starts_with("proof matched, finish 200 ")) << right;
  EXPECT_NE(a.group_file("home")["roster"], roster);
  group_before = read_file(a.home / "groves" / "home.json");
  expect_serving_b();
}

// The same host and peers with A on a network of its own: A in one network
// namespace, B and the stranger C in another, joined by a virtual cable, so the
// peers reach the host only as another computer would.
class HostilePeerApart : public HostilePeer {
 protected:
  void SetUp() override {
    if (auto why = net.make("tovrin-hostile", "10.212.0", "ha", "hb")) GTEST_SKIP() << *why;
    ASSERT_TRUE(net.failed.empty()) << net.failed;
    a.wrap = {NetnsPair::kIp, "netns", "exec", net.a};
    b.wrap = c.wrap = {NetnsPair::kIp, "netns", "exec", net.b};
    HostilePeer::SetUp();
  }
  void TearDown() override {
    HostilePeer::TearDown();
    host.reset();  // before the namespaces go
  }
  NetnsPair net;
};

TEST_F(HostilePeerApart, FromAnotherNetworkTheRefusalsHoldAndTheMemberIsServed) {
  // Nothing of A is reachable on B's side but over the cable.
  EXPECT_NE(read_file(a.home / "endpoint.json").find("10.212.0.1"), std::string::npos)
      << read_file(a.home / "endpoint.json");
  const std::vector<Refusal> cases = {
      {'c', "tovrin/unknown/9", {"hello"}, "closed: .*|refused: .*"},
      {'b', "tovrin/unknown/9", {"hello"}, "closed: .*|refused: .*"},
      {'c', kHost, {"request", "POST", "/v1/chat/completions", "--header", "x-tovrin-job", kJob, "--body", job_body()},
       "4[0-9][0-9] .*|closed: .*|refused: .*"},
      {'c', kGrove, {"request", "GET", "/v1/groves/home/roster"}, "403 .*"},
      {'c', kGrove, {"request", "POST", "/v1/groves/home/leave"}, "403 .*not a member of this private group.*"},
      {'b', kHost,
       {"request", "POST", "/v1/chat/completions", "--header", "x-tovrin-job", "zz", "--body", job_body()},
       "400 .*job id must be 32 hex characters.*"},
      {'b', kHost, {"request", "GET", "/v1/models", "--header-bytes", "70000"}, "431 .*"},
      {'c', kGrove, {"request", "POST", "/v1/groves/home/join", "--body-bytes", "52428800"}, "413 .*|closed: .*"},
  };
  for (const auto& k : cases) {
    const std::string got = as(k.who == 'b' ? b : c, k.alpn, k.words);
    EXPECT_TRUE(std::regex_match(got, std::regex(k.expected))) << k.alpn << " " << k.words.back() << ": "
                                                               << got.substr(0, 300);
  }
  const std::string streams = as(b, kGrove, {"streams", "200", "GET", "/v1/groves/home/roster"}, 300);
  std::printf("two hundred streams from another network: %s\n", streams.c_str());
  EXPECT_TRUE(std::regex_search(streams, std::regex("200 [0-9]+"))) << streams;
  expect_serving_b();
}

}  // namespace
}  // namespace tovrin::testing
