// Two processes on the peer-to-peer endpoint: one serves "tovrin/host/1", the
// other calls it by node id, directly, through the relay's stand-in and through the
// address lookup's; and the refusals a caller sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>

#include "tests/cli/peer_computer.hpp"
#include "tests/cli/support.hpp"
#include "testing/script_stand_in.hpp"

namespace tovrin::testing {
namespace {

// A program running in the background until this object goes (SIGTERM), whose first
// line says it is ready: `peer-words __peer-serve` (its address), or a stand-in (its port).
class Serving {
 public:
  // `prefix` runs before the program, as `ip netns exec NAME` does.
  Serving(const PeerComputer& c, std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    args.insert(args.begin(), {TOVRIN_PEER_WORDS, "__peer-serve"});
    args.insert(args.begin(), prefix.begin(), prefix.end());
    start(std::move(args), c.env);
  }
  Serving(std::vector<std::string> argv, const std::map<std::string, std::string>& env) { start(std::move(argv), env); }
  ~Serving() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // It ends on its own at SIGTERM; SIGKILL only as a safety net against a hung test.
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, &ended_status_, WNOHANG) == pid_) return;
      usleep(50'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &ended_status_, 0);
  }
  const std::string& address() const { return line_; }

 private:
  void start(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    ChildWords argv(args);
    ChildWords envp = child_envp(env);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn(&pid_, argv.get()[0], &fa, nullptr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // Its first line, the address, says it serves; a safety net of 60 s, not a timing check.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char ch;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(out[0], &ch, 1) <= 0 || ch == '\n') break;
      line_ += ch;
    }
    close(out[0]);
  }
  pid_t pid_ = -1;
  int ended_status_ = 0;
  std::string line_;
};

// The peer words belong to the tests' own program: the program a person runs
// takes them as any unknown word, and neither binds anything nor makes a key.
TEST(PeerWords, TovrinItselfKnowsNoPeerWords) {
  for (const char* word : {"__peer-serve", "__peer-call"}) {
    TempDir dir;
    RunOptions o;
    o.args = {word};
    if (std::string_view(word) == "__peer-call") o.args.push_back(std::string(64, 'a'));
    o.env = hermetic_env(dir.path());
    RunResult r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_TRUE(r.err.starts_with("error: unrecognized subcommand '" + std::string(word) + "'\n")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(o.env.at("TOVRIN_HOME")) / "node.key")) << word;
    EXPECT_FALSE(std::filesystem::exists(o.env.at("TOVRIN_HOME"))) << word;
  }
}

class PeerProcesses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sodium_init() < 0, false); }
  ScriptStandIn relay{"relay_stand_in.py"};
  ScriptStandIn lookup{"lookup_stand_in.py"};
  ScriptStandIn relay_only_lookup{"lookup_stand_in.py", {"--relay-only"}};
};

TEST_F(PeerProcesses, TwoProcessesReachEachOtherByNodeId) {
  struct Case {
    const char* how;
    std::vector<std::string> serve_args;
    bool relay_only_lookup;
    std::vector<std::string> call_args;  // after the node id; "ADDR" stands for the server's address
  };
  const std::vector<Case> cases = {
      {"directly, at the address it printed", {"--relays", "off"}, false, {"--relays", "off", "--addr", "ADDR"}},
      {"through the relay, found by id alone", {"--lookup"}, true, {"--lookup"}},
      {"by id alone, any path", {"--lookup"}, false, {"--lookup"}},
  };
  for (const auto& c : cases) {
    std::string lookup_url = c.relay_only_lookup ? relay_only_lookup.base_url() : lookup.base_url();
    PeerComputer host(relay.base_url(), lookup_url), member(relay.base_url(), lookup_url);
    std::vector<std::string> serve_args = c.serve_args;
    serve_args.insert(serve_args.end(), {"--allow", member.id});
    Serving serving(host, serve_args);
    ASSERT_NE(serving.address().find("\"id\":\"" + host.id + "\""), std::string::npos) << c.how << ": "
                                                                                       << serving.address();
    if (c.relay_only_lookup) {
      EXPECT_NE(serving.address().find("{\"Relay\":\"" + relay.base_url() + "\"}"), std::string::npos) << c.how;
    }
    std::vector<std::string> args = {host.id};
    for (const auto& a : c.call_args) args.push_back(a == "ADDR" ? serving.address() : a);
    RunResult r = member.call(args);
    EXPECT_EQ(r.status, 0) << c.how << ": " << r.err;
    EXPECT_EQ(r.out, "200 served by " + host.id + " to " + member.id + "\n") << c.how;
    // endpoint.json holds the address the server printed.
    EXPECT_EQ(read_file(std::filesystem::path(host.env.at("TOVRIN_HOME")) / "endpoint.json"), serving.address())
        << c.how;
  }
}

TEST_F(PeerProcesses, TwoProcessesTalkThroughAnHttpsRelayTrustedThroughTheTestAuthority) {
  TempDir ca;
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/test_ca.py", ca.path().string(), "127.0.0.1"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
  ScriptStandIn tls_relay("relay_stand_in.py",
                          {"--tls", (ca.path() / "cert.pem").string(), (ca.path() / "key.pem").string()});
  std::string url = "https://127.0.0.1:" + std::to_string(tls_relay.port());
  PeerComputer host(url, lookup.base_url()), member(url, lookup.base_url());
  for (PeerComputer* c : {&host, &member}) c->env["TOVRIN_TEST_EXTRA_CA"] = (ca.path() / "ca.pem").string();
  Serving serving(host, {"--allow", member.id});
  ASSERT_NE(serving.address().find("{\"Relay\":\"" + url + "\"}"), std::string::npos) << serving.address();
  std::string by_relay = "{\"id\":\"" + host.id + "\",\"addrs\":[{\"Relay\":\"" + url + "\"}]}";
  RunResult r = member.call({host.id, "--addr", by_relay});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 served by " + host.id + " to " + member.id + "\n");
  // Without the test's authority the relay's certificate is not trusted.
  member.env.erase("TOVRIN_TEST_EXTRA_CA");
  RunResult refused = member.call({host.id, "--addr", by_relay});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the relay's certificate can't be trusted"), std::string::npos) << refused.err;
}

TEST_F(PeerProcesses, CallersSeeTheRefusalsInTheirOwnWords) {
  PeerComputer host(relay.base_url(), lookup.base_url()), member(relay.base_url(), lookup.base_url()),
      stranger(relay.base_url(), lookup.base_url()), other(relay.base_url(), lookup.base_url());
  // The host's endpoint also takes the groups' protocol, which nothing here serves.
  Serving serving(host, {"--relays", "off", "--allow", member.id, "--take", "tovrin/grove/1"});
  ASSERT_FALSE(serving.address().empty());
  struct Case {
    const PeerComputer* caller;
    std::string dialled;
    std::string protocol;
    std::string words;
  };
  const std::vector<Case> cases = {
      {&stranger, host.id, "tovrin/host/1", "(403: not on this host's allowlist)"},
      {&member, other.id, "tovrin/host/1",
       "host unreachable: the computer there presented another key than the one dialled"},
      {&member, host.id, "tovrin/grove/1", "(403: unknown protocol)"},
  };
  for (const auto& c : cases) {
    RunResult r =
        c.caller->call({c.dialled, "--relays", "off", "--protocol", c.protocol, "--addr", serving.address()});
    EXPECT_EQ(r.status, 1) << c.words;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(PeerProcesses, AComputerThatNeverAnswersIsUnreachableAfterTheDialsLimit) {
  // Known to the lookup through the relay only, and not connected to it: the dial hangs
  // until its limit of 10 s.
  PeerComputer caller(relay.base_url(), relay_only_lookup.base_url()), gone(relay.base_url(), relay_only_lookup.base_url());
  RunResult r = caller.call(
      {gone.id, "--addr", "{\"id\":\"" + gone.id + "\",\"addrs\":[{\"Relay\":\"" + relay.base_url() + "\"}]}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "(x_x)  host unreachable: connection timed out\n");
}


// Two network namespaces joined by a veth pair: one computer in each. "a" has two
// addresses on the link: 10.201.0.1 is its direct address, and the relay's stand-in
// listens on 10.202.0.1.
class TwoNamespaces : public ::testing::Test {
 protected:
  static constexpr const char* kIp = "/usr/sbin/ip";
  void SetUp() override {
    ASSERT_EQ(sodium_init() < 0, false);
    if (geteuid() != 0 || access(kIp, X_OK) != 0) GTEST_SKIP() << "network namespaces need root and ip(8)";
    std::string tag = std::to_string(getpid());
    a_ = "tovrin-test-" + tag + "-a", b_ = "tovrin-test-" + tag + "-b";
    if (ip({"netns", "add", a_}) != 0) GTEST_SKIP() << "network namespaces can't be made here";
    made_ = true;
    std::vector<std::vector<std::string>> steps = {
        {"netns", "add", b_},
        {"link", "add", "va", "netns", a_, "type", "veth", "peer", "name", "vb", "netns", b_},
        {"-n", a_, "addr", "add", "10.201.0.1/24", "dev", "va"},
        {"-n", a_, "addr", "add", "10.202.0.1/24", "dev", "va"},
        {"-n", b_, "addr", "add", "10.201.0.2/24", "dev", "vb"},
        {"-n", b_, "addr", "add", "10.202.0.2/24", "dev", "vb"},
        {"-n", a_, "link", "set", "va", "up"}, {"-n", a_, "link", "set", "lo", "up"},
        {"-n", b_, "link", "set", "vb", "up"}, {"-n", b_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) ASSERT_EQ(ip(step), 0) << "ip " << step[0] << " " << step[1] << " " << step[2];
  }
  void TearDown() override {
    if (!made_) return;
    ip({"netns", "del", a_});
    ip({"netns", "del", b_});
  }
  int ip(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};
    o.kill_after_seconds = 30;
    RunResult r = run(kIp, o);
    return r.status;
  }
  std::vector<std::string> in(const std::string& ns) { return {kIp, "netns", "exec", ns}; }
  RunResult call_from(const std::string& ns, const PeerComputer& c, std::vector<std::string> args) {
    RunOptions o;
    o.args = {"netns", "exec", ns, TOVRIN_PEER_WORDS, "__peer-call"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = c.env;
    return run(kIp, o);
  }
  std::string a_, b_;
  bool made_ = false;
};

TEST_F(TwoNamespaces, ComputersOnTwoNetworksReachEachOtherDirectlyAndThroughTheRelayWhenTheDirectPathIsCut) {
  std::vector<std::string> relay_argv = in(a_);
  relay_argv.insert(relay_argv.end(), {"/usr/bin/python3", std::string(TOVRIN_TESTING_DIR) + "/relay_stand_in.py",
                                       "--host", "10.202.0.1"});
  Serving relay(relay_argv, {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}});
  ASSERT_FALSE(relay.address().empty()) << "the relay's stand-in did not start";
  std::string relay_url = "http://10.202.0.1:" + relay.address();
  PeerComputer host(relay_url, "http://127.0.0.1:1"), member(relay_url, "http://127.0.0.1:1");
  Serving serving(host, {"--allow", member.id}, in(a_));
  ASSERT_NE(serving.address().find("{\"Relay\":\"" + relay_url + "\"}"), std::string::npos) << serving.address();
  ASSERT_NE(serving.address().find("10.201.0.1:"), std::string::npos) << serving.address();
  std::string port = serving.address().substr(serving.address().find("10.201.0.1:") + 11);
  port = port.substr(0, port.find('"'));
  // What a lookup would give: the host's direct address on the link and its relay.
  std::string addr = "{\"id\":\"" + host.id + "\",\"addrs\":[{\"Relay\":\"" + relay_url +
                     "\"},{\"Ip\":\"10.201.0.1:" + port + "\"}]}";
  std::string served = "200 served by " + host.id + " to " + member.id + "\n";

  RunResult direct = call_from(b_, member, {host.id, "--relays", "off", "--addr", addr});
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(direct.out, served);

  ASSERT_EQ(ip({"-n", b_, "route", "add", "blackhole", "10.201.0.1/32"}), 0);
  RunResult cut = call_from(b_, member, {host.id, "--relays", "off", "--addr", addr});
  EXPECT_EQ(cut.status, 1) << "the direct path should be cut";
  EXPECT_NE(cut.err.find("host unreachable"), std::string::npos) << cut.err;
  RunResult relayed = call_from(b_, member, {host.id, "--addr", addr});
  EXPECT_EQ(relayed.status, 0) << relayed.err;
  EXPECT_EQ(relayed.out, served);
}

}  // namespace
}  // namespace tovrin::testing
