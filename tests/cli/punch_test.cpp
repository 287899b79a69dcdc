// Two computers behind home routers that masquerade, as real ones do: a connection
// dialled through the relay punches a direct path from router to router where the
// routers keep ports, stays relayed where one gives a new port for every destination,
// goes back to the relay when the direct path is cut, and computers on one network
// talk directly as before. The bytes are counted by nft on the outside network.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <regex>

#include "tests/cli/home_routers.hpp"
#include "tests/cli/peer_computer.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

// The first line a background program prints, once it printed one.
std::string first_line(BackgroundChild& child) {
  if (!child.wait_until([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }))
    return "";
  std::string out = child.out();
  return out.substr(0, out.find('\n'));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// "path: direct after 0.012 s" gives 0.012.
std::optional<double> seconds_to_direct(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex("path: direct after ([0-9.]+) s"))) return std::nullopt;
  return std::stod(m[1].str());
}

class HomeRoutersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    if (auto why = net.make()) GTEST_SKIP() << *why;
    ASSERT_TRUE(net.failed.empty()) << net.failed;
  }

  // A program in namespace `ns`, its output and errors in files of `dir`.
  std::unique_ptr<BackgroundChild> start(const std::string& ns, std::vector<std::string> argv,
                                         const std::map<std::string, std::string>& env, const std::string& name) {
    std::vector<std::string> words = net.in(ns);
    words.insert(words.end(), argv.begin(), argv.end());
    return std::make_unique<BackgroundChild>(words, env, dir.path(), dir.path() / (name + ".out"),
                                             dir.path() / (name + ".err"));
  }

  TempDir dir;
  HomeRouters net;
};

TEST_F(HomeRoutersTest, ADialThroughTheRelayPunchesThroughRoutersThatKeepPortsAndStaysRelayedWhereItCannot) {
  const std::map<std::string, std::string> python_env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  const std::string testing_dir = TOVRIN_TESTING_DIR;
  auto relay = start(net.outside, {"/usr/bin/python3", testing_dir + "/relay_stand_in.py", "--host", HomeRouters::kOutsideAddress},
                     python_env, "relay");
  auto lookup = start(net.outside, {"/usr/bin/python3", testing_dir + "/lookup_stand_in.py", "--host", HomeRouters::kOutsideAddress},
                      python_env, "lookup");
  const std::string relay_port = first_line(*relay), lookup_port = first_line(*lookup);
  ASSERT_FALSE(relay_port.empty()) << relay->err();
  ASSERT_FALSE(lookup_port.empty()) << lookup->err();
  const std::string relay_url = std::string("http://") + HomeRouters::kOutsideAddress + ":" + relay_port, lookup_url = std::string("http://") + HomeRouters::kOutsideAddress + ":" + lookup_port;

  // What crosses the outside network toward home 0: straight from router 1 (UDP), and
  // from the relay (its TCP connections to router 0).
  ASSERT_TRUE(net.nft_ok(net.outside, "table ip tally {\n"
                                      " counter direct_in {}\n counter relayed_in {}\n"
                                      " chain through { type filter hook forward priority filter; policy accept;\n"
                                      "  ip saddr 203.0.113.2 ip daddr 198.51.100.2 meta l4proto udp counter name direct_in\n }\n"
                                      " chain sent { type filter hook output priority filter; policy accept;\n"
                                      "  ip daddr 198.51.100.2 tcp sport " + relay_port + " counter name relayed_in\n }\n"
                                      "}\n"))
      << net.failed;

  // The routers are routers: a packet nobody asked for stops at router 1's own address
  // and never reaches the computer behind it.
  const std::string seen = "table ip seen {\n counter heard {}\n"
                           " chain arriving { type filter hook input priority filter; policy accept;\n"
                           "  udp dport 40404 counter name heard\n }\n}\n";
  ASSERT_TRUE(net.nft_ok(net.router[1], seen) && net.nft_ok(net.home[1], seen)) << net.failed;
  RunResult sent = net.exec(net.home[0], {"/usr/bin/python3", "-c",
                                          "import socket\n"
                                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                          "s.sendto(b'anyone?', ('203.0.113.2', 40404))\n"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  bool arrived = false;
  for (int i = 0; i < 600 && !arrived; ++i) {
    arrived = net.counter(net.router[1], "seen", "heard", true) >= 1;
    if (!arrived) usleep(50'000);
  }
  ASSERT_TRUE(arrived) << "the packet never reached router 1";
  EXPECT_EQ(net.counter(net.home[1], "seen", "heard", true), 0) << "router 1 let in a packet nobody asked for";

  struct Case {
    const char* what;
    bool fully_random;          // router 1 gives a new port for every destination
    bool cut;                   // the routers' direct path is dropped in the middle of the answer
    bool one_network;           // the caller is the host's neighbour, on its home network
    std::size_t answer_bytes;
    std::vector<std::string> path_lines;  // what the caller says of the path, before and after the answer
  };
  const std::vector<Case> cases = {
      {"both routers keep ports", false, false, false, 200'000, {"direct after", "direct after"}},
      {"router 1 gives a port per destination", true, false, false, 200'000, {"relayed", "relayed"}},
      {"the direct path is cut part-way", false, true, false, 8'000'000,
       {"direct after", "relayed, back from a direct path"}},
      {"two computers on one network", false, false, true, 200'000, {"direct", "direct"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(net.masquerade(1, c.fully_random)) << net.failed;
    PeerComputer host(relay_url, lookup_url), caller(relay_url, lookup_url);
    const std::string host_ns = c.one_network ? net.home[0] : net.home[1];
    const std::string caller_ns = c.one_network ? net.neighbour : net.home[0];
    auto serving = start(host_ns, {TOVRIN_PEER_WORDS, "__peer-serve", "--lookup", "--allow", caller.id}, host.env,
                         "host");
    const std::string address = first_line(*serving);
    ASSERT_FALSE(address.empty()) << serving->err();
    // It learned what its router made of its UDP socket from the relay's answerer.
    if (!c.one_network && !c.fully_random) {
      EXPECT_NE(address.find("\"Ip\":\"203.0.113.2:"), std::string::npos) << address;
    }
    const long long direct_before = net.counter(net.outside, "tally", "direct_in");
    const long long relayed_before = net.counter(net.outside, "tally", "relayed_in");
    std::vector<std::string> call = {TOVRIN_PEER_WORDS, "__peer-call", host.id, "--lookup", "--wait-path",
                                     "--then", "/v1/bytes/" + std::to_string(c.answer_bytes)};
    if (c.cut) call.insert(call.end(), {"--pause-at", "256000"});
    auto calling = start(caller_ns, call, caller.env, "caller");
    long long relayed_at_cut = 0;
    if (c.cut) {
      ASSERT_TRUE(calling->wait_for("paused at ")) << calling->out() << calling->err();
      relayed_at_cut = net.counter(net.outside, "tally", "relayed_in");
      ASSERT_TRUE(net.nft_ok(net.outside, "table ip cut {\n"
                                          " chain through { type filter hook forward priority filter - 1; policy accept;\n"
                                          "  ip saddr { 198.51.100.2, 203.0.113.2 } ip daddr { 198.51.100.2, 203.0.113.2 }"
                                          " meta l4proto udp drop\n }\n}\n"))
          << net.failed;
      calling->signal(SIGUSR1);
    }
    const int status = calling->status(std::chrono::seconds(120));
    if (c.cut) {
      EXPECT_TRUE(net.nft_ok(net.outside, "delete table ip cut\n")) << net.failed;
    }
    ASSERT_EQ(status, 0) << calling->out() << calling->err();
    std::vector<std::string> said = lines_of(calling->out());
    if (c.cut) std::erase_if(said, [](const std::string& l) { return l.starts_with("paused at "); });
    ASSERT_EQ(said.size(), 4u) << calling->out();
    EXPECT_EQ(said[0], "200 served by " + host.id + " to " + caller.id);
    EXPECT_TRUE(said[1].starts_with("path: " + c.path_lines[0]))
        << said[1] << "\nthe caller said:\n" << calling->err() << "the host said:\n" << serving->err();
    EXPECT_EQ(said[2], "200 " + std::to_string(c.answer_bytes) + " bytes, all as sent");
    EXPECT_TRUE(said[3].starts_with("path: " + c.path_lines[1])) << said[3];
    if (c.one_network) {
      EXPECT_TRUE(said[1] == "path: direct" || seconds_to_direct(said[1])) << said[1];
      continue;
    }
    const long long direct = net.counter(net.outside, "tally", "direct_in") - direct_before;
    const long long relayed = net.counter(net.outside, "tally", "relayed_in") - relayed_before;
    if (!c.fully_random && !c.cut) {
      auto after = seconds_to_direct(said[1]);
      ASSERT_TRUE(after) << said[1];
      EXPECT_LT(*after, 5.0);
      // Most of what came home went straight from router to router.
      EXPECT_GE(double(direct), 0.8 * double(direct + relayed)) << direct << " direct, " << relayed << " relayed";
      EXPECT_GE(direct, (long long)c.answer_bytes);
      std::printf("%s: direct %.3f s after the first packet; %.1f%% of the bytes home came straight from router "
                  "to router (%lld direct, %lld through the relay)\n",
                  c.what, *after, 100.0 * double(direct) / double(direct + relayed), direct, relayed);
    }
    if (c.fully_random) {
      EXPECT_GE(relayed, (long long)c.answer_bytes) << "the answer should have come through the relay";
    }
    if (c.cut) {
      // The rest of the answer came through the relay, after the cut.
      EXPECT_GE(net.counter(net.outside, "tally", "relayed_in") - relayed_at_cut, 1'000'000) << relayed;
    }
  }
}

}  // namespace
}  // namespace tovrin::testing
