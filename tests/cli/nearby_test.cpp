// Joining a private group nearby, as people do it on one network: two computers, each in
// a network namespace of its own joined by a veth pair. A hosts its group with the relays
// off and the engine stand-in and opens a pairing code; B finds the group by mDNS and pairs
// with the code. Also a link followed with the relays off, found on this network alone.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "tests/cli/netns_pair.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using NearbyClock = std::chrono::steady_clock;

constexpr const char* kNearbyIp = NetnsPair::kIp;

// This computer's name as tovrin shows it: the host name without ".local", trimmed.
std::string nearby_computer_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "this computer";
  std::string name(buf);
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(name.begin());
  return name.empty() ? "this computer" : name;
}

struct NearbyComputer {
  fs::path home;
  std::map<std::string, std::string> env;
  std::string ns;
  NearbyComputer(const fs::path& root, const std::string& name, std::string netns) : ns(std::move(netns)) {
    env = hermetic_env(root / name);
    home = env["TOVRIN_HOME"];
    fs::create_directories(home);
  }
  // `tovrin` run inside this computer's namespace.
  RunResult tovrin(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"netns", "exec", ns, TOVRIN_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.cwd = home;
    o.kill_after_seconds = 120;
    return run(kNearbyIp, o);
  }
  json::Json group_file(const std::string& name) const {
    return json::Json::parse(read_file(home / "groves" / (name + ".json")));
  }
};

// tmux on its own socket, one window of a fixed size.
class NearbyTmux {
 public:
  explicit NearbyTmux(fs::path socket) : socket_(std::move(socket)) {}
  ~NearbyTmux() { (void)tmux({"kill-server"}); }
  RunResult tmux(std::vector<std::string> words) const {
    RunOptions o;
    o.args = {"-S", socket_.string()};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
    o.kill_after_seconds = 30;
    return run("/usr/bin/tmux", o);
  }
  std::string screen() const { return tmux({"capture-pane", "-p"}).out; }
  // Until the screen holds `text`, at most 30 s.
  bool shows(const std::string& text) const {
    for (auto end = NearbyClock::now() + std::chrono::seconds(30); NearbyClock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      if (screen().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  fs::path socket_;
};

class Nearby : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sodium_init() < 0, false);
    if (auto why = net.make("tovrin-near", "10.211.0", "na", "nb")) GTEST_SKIP() << *why;
    ASSERT_TRUE(net.failed.empty()) << net.failed;
    a_ns = net.a;
    b_ns = net.b;
    a = std::make_unique<NearbyComputer>(dir.path(), "a", a_ns);
    b = std::make_unique<NearbyComputer>(dir.path(), "b", b_ns);
    ASSERT_EQ(a->tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(b->tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a->tovrin({"group", "create", "home"}).status, 0);
  }
  void TearDown() override { host.reset(); }
  // A hosts its group in its namespace, relays off, with the engine stand-in and its knobs.
  void host_a(const std::string& knobs = "{}") {
    fs::create_directories(dir.path() / "bin");
    const fs::path quellan = dir.path() / "bin" / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), knobs);
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (a->home / "t.gguf").string()};
    ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
    write_file(a->home / "p.so", "a plugin");
    std::vector<std::string> argv = {kNearbyIp, "netns", "exec", a_ns, TOVRIN_BINARY, "host", "--gguf", "t.gguf",
                                     "--no-public", "--group", "home", "--relays", "off",
                                     "--plugin", (a->home / "p.so").string(), "--engine-port",
                                     std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"};
    host = std::make_unique<BackgroundChild>(argv, a->env, a->home, dir.path() / "host.out", dir.path() / "host.err");
    ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
  }
  // A opens a pairing code for bob's computer; gives the six digits.
  std::string invite_code() {
    RunResult made_code = a->tovrin({"group", "invite", "home", "--friend", "bob", "--no-wait"});
    EXPECT_EQ(made_code.status, 0) << made_code.err;
    std::smatch code, link;
    EXPECT_TRUE(std::regex_search(made_code.out, code, std::regex("the code ([0-9]{3}) ([0-9]{3})\n"))) << made_code.out;
    if (std::regex_search(made_code.out, link, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n")))
      last_link = link[1].str();
    return code.size() == 3 ? code[1].str() + code[2].str() : "";
  }
  std::string last_link;  // the link the last invite_code made beside its code
  // `group invite <group> --relays off` left waiting in `who`'s namespace: it serves and
  // announces the group itself.
  std::unique_ptr<BackgroundChild> invite_waiting(const NearbyComputer& who, const std::string& group,
                                                  const std::string& tag) {
    std::vector<std::string> argv = {kNearbyIp, "netns", "exec", who.ns, TOVRIN_BINARY, "group", "invite", group,
                                     "--relays", "off"};
    auto child = std::make_unique<BackgroundChild>(argv, who.env, who.home, dir.path() / (tag + ".out"),
                                                   dir.path() / (tag + ".err"));
    EXPECT_TRUE(child->wait_for("(o_o)  waiting for the other computer")) << child->out() << child->err();
    return child;
  }
  std::size_t open_lines() const {
    static const std::regex line(R"(\[[0-9]+\.[0-9]{3}\] \(o_o\)  private group home is open for pairing on this network\n)");
    const std::string out = host->out();
    return std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
  }

  TempDir dir;
  NetnsPair net;
  std::string a_ns, b_ns;
  std::unique_ptr<NearbyComputer> a, b;
  std::unique_ptr<BackgroundChild> host;
};

TEST_F(Nearby, AComputerFindsTheHostedGroupAndPairsByItsCodeWithThreeTriesToACode) {
  host_a();
  const std::string code = invite_code();
  ASSERT_EQ(code.size(), 6u);
  ASSERT_TRUE(host->wait_until([&](const std::string&, const std::string&) { return open_lines() == 1; })) << host->out();
  const std::string a_node = a->group_file("home")["owner_node"];
  const std::string fingerprint = a_node.substr(0, 4) + " " + a_node.substr(4, 4);
  const std::string name = nearby_computer_name();
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i) {
    RunResult r = b->tovrin({"group", "join", "--code", wrong, "--relays", "off", "--label", "laptop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(o_o)  looking for private groups open on this network…\n"
                     "       found home on " + name + "; it shows " + fingerprint + " there\n"
                     "(x_x)  the code didn't match: check it on " + name + "; each wrong try uses one of 3\n")
        << "try " << i + 1;
  }
  // The code used its tries: the host stops saying the group is open.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  RunResult closed = b->tovrin({"group", "join", "--code", code, "--relays", "off", "--label", "laptop"});
  EXPECT_EQ(closed.status, 1);
  EXPECT_TRUE(closed.err.ends_with("(x_x)  no private group is open for pairing on this network: on the owner's "
                                   "computer, run tovrin group invite; or join with the invite it shows\n"))
      << closed.err;
  EXPECT_FALSE(fs::exists(b->home / "groves" / "home.json"));

  // The link made beside that code still works, and with no group said open the host's own
  // announcement is what a link followed with the relays off finds.
  NearbyComputer c(dir.path(), "c", b_ns);
  ASSERT_EQ(c.tovrin({"init", "--groups-only"}).status, 0);
  RunResult by_link = c.tovrin({"group", "join", last_link, "--relays", "off", "--label", "attic"});
  ASSERT_EQ(by_link.status, 0) << by_link.err;
  EXPECT_TRUE(by_link.out.starts_with("(^_^)  joined private group home (2 computers), as bob's computer\n"))
      << by_link.out;

  // A new code is said on the network again, and the right one lets B in as bob's computer.
  const std::string fresh = invite_code();
  ASSERT_TRUE(host->wait_until([&](const std::string&, const std::string&) { return open_lines() == 2; })) << host->out();
  RunResult joined_b = b->tovrin({"group", "join", fresh.substr(0, 3), fresh.substr(3), "--relays", "off",
                                  "--label", "laptop"});
  ASSERT_EQ(joined_b.status, 0) << joined_b.err;
  EXPECT_TRUE(joined_b.out.starts_with("(^_^)  joined private group home (3 computers), as bob's computer\n"))
      << joined_b.out;
  ASSERT_TRUE(host->wait_for("laptop, bob's computer, joined")) << host->out();
  EXPECT_EQ(b->group_file("home")["owner_node"], a_node);
  EXPECT_NE(b->group_file("home")["owner_addr"].get<std::string>().find("10.211.0.1:"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      host->out(),
      std::regex(R"(\[[0-9]+\.[0-9]{3}\] \(\^_\^\)  laptop, bob's computer, joined private group home by the code · )"
                 R"(fingerprint [0-9a-f]{4} [0-9a-f]{4} · not one you let in\? tovrin group remove home laptop\n)")))
      << host->out();
}

TEST_F(Nearby, ALinkIsFollowedOnThisNetworkWithTheRelaysOff) {
  host_a();
  RunResult made_link = a->tovrin({"group", "invite", "home", "--no-wait"});
  ASSERT_EQ(made_link.status, 0) << made_link.err;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(made_link.out, found, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n")));
  RunResult joined_b = b->tovrin({"group", "join", found[1].str(), "--relays", "off", "--label", "laptop"});
  ASSERT_EQ(joined_b.status, 0) << joined_b.err;
  EXPECT_TRUE(joined_b.out.starts_with("(^_^)  joined private group home (2 computers), as one of its owner's own "
                                       "computers\n"))
      << joined_b.out;
  // Unheard on the network, with the relays off there is no other way: seven looks, then the error.
  host.reset();
  RunResult c_init = a->tovrin({"group", "invite", "home", "--no-wait"});
  std::regex_search(c_init.out, found, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n"));
  NearbyComputer c(dir.path(), "c", b_ns);
  ASSERT_EQ(c.tovrin({"init", "--groups-only"}).status, 0);
  RunResult unheard = c.tovrin({"group", "join", found[1].str(), "--relays", "off"});
  EXPECT_EQ(unheard.status, 1);
  EXPECT_EQ(unheard.err,
            "(x_x)  the computer the link names wasn't heard on this network in 10 s, and with the relays off this "
            "network is the only way to it: check that both computers are on the same network, or join with the "
            "relays on\n");
  EXPECT_FALSE(fs::exists(c.home / "groves"));
}

TEST_F(Nearby, AtATerminalItAsksElsewhereItSaysWhatToGiveAndAGroupAlreadyJoinedIsRefusedBeforeATry) {
  // Two groups open on A's network: A's home, and lab of another computer beside it.
  NearbyComputer c(dir.path(), "c", a_ns);
  ASSERT_EQ(c.tovrin({"init", "--groups-only"}).status, 0);
  ASSERT_EQ(c.tovrin({"group", "create", "lab"}).status, 0);
  auto home_open = invite_waiting(*a, "home", "a-invite");
  auto lab_open = invite_waiting(c, "lab", "c-invite");
  const std::string a_node = a->group_file("home")["owner_node"];
  const std::string c_node = c.group_file("lab")["owner_node"];
  auto print = [](const std::string& node) { return node.substr(0, 4) + " " + node.substr(4, 4); };
  const std::string name = nearby_computer_name();
  const std::string looking = "(o_o)  looking for private groups open on this network…\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, looking + "       1. home on " + name + " (" + print(a_node) + ")\n       2. lab on " + name + " (" +
               print(c_node) + ")\n(x_x)  no terminal to ask in: name the group: tovrin group join --group NAME\n"},
      {{"--group", "lab"},
       looking + "       found lab on " + name + "; it shows " + print(c_node) +
           " there\n(x_x)  no terminal to ask in: give it with --code\n"},
      {{"--group", "attic"}, looking + "(x_x)  no private group is open for pairing on this network: on the owner's "
                                       "computer, run tovrin group invite; or join with the invite it shows\n"},
  };
  for (const auto& each : cases) {
    std::vector<std::string> args = {"group", "join", "--relays", "off"};
    args.insert(args.end(), each.args.begin(), each.args.end());
    RunResult r = b->tovrin(args);
    EXPECT_EQ(r.status, 1) << joined(each.args);
    EXPECT_EQ(r.err, each.err) << joined(each.args);
  }
  EXPECT_FALSE(fs::exists(b->home / "groves"));

  // At a terminal: the list, a number chosen, and the code typed where it is asked.
  if (::access("/usr/bin/tmux", X_OK) == 0) {
    const std::string lab_lines = lab_open->out();
    std::smatch code;
    ASSERT_TRUE(std::regex_search(lab_lines, code, std::regex("the code ([0-9]{3}) ([0-9]{3})\n")));
    std::string line;
    for (const auto& [k, v] : b->env) line += k + "='" + v + "' ";
    line += std::string(kNearbyIp) + " netns exec " + b_ns + " " + TOVRIN_BINARY +
            " group join --relays off --label laptop; echo ended $?; sleep 60";
    NearbyTmux tmux(dir.path() / "tmux.sock");
    ASSERT_EQ(tmux.tmux({"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", line}).status, 0);
    // The screen shows no trailing blank, so the prompts are looked for without theirs.
    ASSERT_TRUE(tmux.shows("       which one (1 to 2)?")) << tmux.screen();
    tmux.tmux({"send-keys", "+2", "Enter"});
    ASSERT_TRUE(tmux.shows("       the code " + name + " shows:")) << tmux.screen();
    tmux.tmux({"send-keys", code[1].str() + " " + code[2].str(), "Enter"});
    ASSERT_TRUE(tmux.shows("ended ")) << tmux.screen();
    const std::string screen = tmux.screen();
    EXPECT_NE(screen.find("       found lab on " + name + "; it shows " + print(c_node) + " there\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("(^_^)  joined private group lab (2 computers), as one of its owner's own computers\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("ended 0"), std::string::npos) << screen;
    EXPECT_TRUE(lab_open->wait_for("laptop joined private group lab by the code")) << lab_open->out();
  }

  // B has a group called home of its own: refused before the code is sent, so A's code
  // keeps all its tries.
  ASSERT_EQ(b->tovrin({"group", "create", "home"}).status, 0);
  RunResult again = b->tovrin({"group", "join", "--group", "home", "--code", "123456", "--relays", "off"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with("(x_x)  this computer is already in a private group called home\n")) << again.err;
  const json::Json home_file = a->group_file("home");
  for (const auto& invite : home_file["invites"])
    if (invite.contains("code")) {
      EXPECT_EQ(invite["tries_left"], 3) << invite.dump();
    }
  EXPECT_EQ(home_open->terminate(SIGINT), 0);
  EXPECT_EQ(lab_open->terminate(SIGINT), 0);
}

// Answers in a row from the other network through the one hosting computer: each whole,
// each soon. A connection that runs out of streams or data credit shows as an answer that
// waits for a time-out, or one that breaks off. The time is that of the whole `ask`
// process (its start, the dial, the answer) on a machine busy with other tests: all 500
// must come whole and each within 2 s, but for one in a hundred (seen under the suite's
// load: one to three of 500, 2.1 to 3.0 s, with the answer whole), and none may take 5 s
// (under the address sanitizer, which costs each `ask` several times as much: 6 s and 15 s).
// How much the road adds to an answer is the benchmarks' to measure (bench_road).
TEST_F(Nearby, FiveHundredAnswersInARowThroughOneHostingComputerComeWhole) {
  host_a(R"({"tokens": 300, "answer": "go"})");
  RunResult made_link = a->tovrin({"group", "invite", "home", "--no-wait"});
  ASSERT_EQ(made_link.status, 0) << made_link.err;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(made_link.out, found, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n")));
  RunResult joined_b = b->tovrin({"group", "join", found[1].str(), "--relays", "off", "--label", "laptop"});
  ASSERT_EQ(joined_b.status, 0) << joined_b.err;
  // The stand-in answers "go" and then " more" 299 times, a piece each.
  auto pieces_in = [](const std::string& out) {
    int n = 0;
    for (std::size_t at = 0; (at = out.find("more", at)) != std::string::npos; at += 4) ++n;
    return n;
  };
  // Under the address sanitizer each `ask` costs several times as much; fewer
  // answers keep the run within the suite's time limit.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kAnswers = 150;
  constexpr double kSoonS = 6.0, kStuckS = 15.0;
#else
  constexpr int kAnswers = 500;
  constexpr double kSoonS = 2.0, kStuckS = 5.0;
#endif
  int cut = 0, asked_count = 0, late = 0;
  double slowest_s = 0;
  for (int i = 0; i < kAnswers && cut < 3; ++i, ++asked_count) {
    const auto asked_at = NearbyClock::now();
    RunResult asked = b->tovrin({"ask", "--grove-relays", "off", "--group", "home", "hi"});
    const double took_s = std::chrono::duration<double>(NearbyClock::now() - asked_at).count();
    slowest_s = std::max(slowest_s, took_s);
    if (took_s > kSoonS) ++late;
    EXPECT_LT(took_s, kStuckS) << "answer " << i + 1 << " waited as if for a time-out";
    if (asked.status != 0 || !asked.out.starts_with("go") || pieces_in(asked.out) != 299) {
      ++cut;
      ADD_FAILURE() << "answer " << i + 1 << ", status " << asked.status << "\n"
                    << asked.out.substr(0, 400) << asked.err;
    }
  }
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(asked_count, kAnswers);
  EXPECT_LE(late, kAnswers / 100) << "answers over " << kSoonS << " s; the slowest took " << slowest_s << " s";
  std::printf("%d answers, %d over %.0f s, the slowest %.2f s\n", asked_count, late, kSoonS, slowest_s);
}

}  // namespace
}  // namespace tovrin::testing
