// Two homes behind routers of their own, for the end-to-end tests, made of network
// namespaces: an outside one (the relay and the lookup live there, at 192.0.2.1), two
// routers that masquerade with nft as home routers do, keeping a computer's source
// port (or, `fully-random`, giving a new one for every destination) and letting in only
// what answers something sent out, and computers on the routers' home networks
// (192.168.1.0/24 behind both, as many homes have). Needs root, ip(8) and nft(8);
// the namespaces, their tables and what runs in them go when the object does.
//
//   home 0 (192.168.1.2) ─┐
//   neighbour (.1.3)  ────┴ router 0 (lan .1.1, wan 198.51.100.2) ─┐
//                                                                   outside (.1 of both, and 192.0.2.1)
//   home 1 (192.168.1.2) ── router 1 (lan .1.1, wan 203.0.113.2) ──┘
// The outside addresses are public ones (documentation ranges): a dial through a relay
// treats them as such.
#pragma once

#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/run.hpp"
#include "tests/cli/ip_command.hpp"

namespace tovrin::testing {

class HomeRouters {
 public:
  static constexpr const char* kIp = kIpProgram;
  static constexpr const char* kNft = "/usr/sbin/nft";
  static constexpr const char* kOutsideAddress = "192.0.2.1";
  /// The routers' outside networks, /24 each: the outside namespace is .1, the router .2.
  static constexpr const char* kWanNet[2] = {"198.51.100.", "203.0.113."};

  HomeRouters() = default;
  HomeRouters(const HomeRouters&) = delete;
  HomeRouters& operator=(const HomeRouters&) = delete;
  ~HomeRouters() {
    for (const auto& ns : made_) ip({"netns", "del", ns});
  }

  /// Makes the network. Why it can't be made here (the test skips), or none; a step
  /// that fails after the first namespace is the test's failure, given in `failed`.
  std::optional<std::string> make() {
    if (geteuid() != 0 || access(kIp, X_OK) != 0) return "network namespaces need root and ip(8)";
    if (access(kNft, X_OK) != 0) return "home routers need nft(8) (Debian's nftables)";
    const std::string tag = "tvh-" + std::to_string(getpid()) + "-";
    outside = tag + "out", router[0] = tag + "r0", router[1] = tag + "r1";
    home[0] = tag + "h0", home[1] = tag + "h1", neighbour = tag + "n0";
    if (ip({"netns", "add", outside}) != 0) return "network namespaces can't be made here";
    made_.push_back(outside);
    for (const auto& ns : {router[0], router[1], home[0], home[1], neighbour}) {
      if (!step({"netns", "add", ns})) return std::nullopt;
      made_.push_back(ns);
    }
    const std::string* homes_of[2][2] = {{&home[0], &neighbour}, {&home[1], nullptr}};
    for (int r = 0; r < 2; ++r) {
      const std::string n = std::to_string(r + 1), o = "o" + n, wan = kWanNet[r];
      std::vector<std::vector<std::string>> steps = {
          {"link", "add", o, "netns", outside, "type", "veth", "peer", "name", "wan", "netns", router[r]},
          {"-n", outside, "addr", "add", wan + "1/24", "dev", o},
          {"-n", outside, "link", "set", o, "up"},
          {"-n", router[r], "addr", "add", wan + "2/24", "dev", "wan"},
          {"-n", router[r], "link", "add", "lan", "type", "bridge"},
          {"-n", router[r], "addr", "add", "192.168.1.1/24", "dev", "lan"},
          {"-n", router[r], "link", "set", "lo", "up"},
          {"-n", router[r], "link", "set", "wan", "up"},
          {"-n", router[r], "link", "set", "lan", "up"},
          {"-n", router[r], "route", "add", "default", "via", wan + "1"},
      };
      int port = 0;
      for (const std::string* h : homes_of[r]) {
        if (!h) continue;
        const std::string p = "p" + std::to_string(port++);
        const std::string address = *h == neighbour ? "192.168.1.3/24" : "192.168.1.2/24";
        steps.push_back({"link", "add", "eth", "netns", *h, "type", "veth", "peer", "name", p, "netns", router[r]});
        steps.push_back({"-n", router[r], "link", "set", p, "master", "lan"});
        steps.push_back({"-n", router[r], "link", "set", p, "up"});
        steps.push_back({"-n", *h, "addr", "add", address, "dev", "eth"});
        steps.push_back({"-n", *h, "link", "set", "lo", "up"});
        steps.push_back({"-n", *h, "link", "set", "eth", "up"});
        steps.push_back({"-n", *h, "route", "add", "default", "via", "192.168.1.1"});
      }
      for (const auto& s : steps)
        if (!step(s)) return std::nullopt;
    }
    for (const auto& s : std::vector<std::vector<std::string>>{
             {"-n", outside, "link", "set", "lo", "up"},
             {"-n", outside, "addr", "add", std::string(kOutsideAddress) + "/32", "dev", "lo"}})
      if (!step(s)) return std::nullopt;
    for (const auto& ns : {outside, router[0], router[1]})
      if (!exec_ok(ns, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"})) return std::nullopt;
    for (int r = 0; r < 2; ++r)
      if (!nft_ok(router[r], "table ip home {\n"
                             " chain post { type nat hook postrouting priority srcnat; policy accept;\n"
                             "  oifname \"wan\" masquerade\n }\n"
                             " chain through { type filter hook forward priority filter; policy drop;\n"
                             "  ct state established,related accept\n"
                             "  iifname \"lan\" accept\n }\n"
                             "}\n"))
        return std::nullopt;
    return std::nullopt;
  }

  /// Router `r` keeps a computer's source port where it can (false), or gives a new
  /// random one for every destination (true).
  bool masquerade(int r, bool fully_random) {
    return nft_ok(router[r], std::string("flush chain ip home post\nadd rule ip home post oifname \"wan\" masquerade") +
                                 (fully_random ? " fully-random" : "") + "\n");
  }

  /// `ip ARGS`, its status.
  int ip(std::vector<std::string> args) const { return ip_command(std::move(args)); }
  /// The words that run a program in namespace `ns`.
  std::vector<std::string> in(const std::string& ns) const { return {kIp, "netns", "exec", ns}; }
  /// Runs `argv` in `ns` to its end.
  RunResult exec(const std::string& ns, const std::vector<std::string>& argv, int limit_seconds = 30) const {
    RunOptions o;
    o.args = {"netns", "exec", ns};
    o.args.insert(o.args.end(), argv.begin(), argv.end());
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    o.kill_after_seconds = limit_seconds;
    return run(kIp, o);
  }
  /// Runs an nft script in `ns`; whether nft took it (else `failed` says why).
  bool nft_ok(const std::string& ns, const std::string& script) {
    RunOptions o;
    o.args = {"netns", "exec", ns, kNft, "-f", "-"};
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};
    o.stdin_text = script;
    o.kill_after_seconds = 30;
    RunResult r = run(kIp, o);
    if (r.status != 0) failed = "nft in " + ns + ": " + r.err + "\n" + script;
    return r.status == 0;
  }
  /// The bytes (or packets) a named nft counter of table `ip TABLE` in `ns` has seen;
  /// -1 when it can't be read.
  long long counter(const std::string& ns, const std::string& table, const std::string& name,
                    bool packets = false) const {
    RunResult r = exec(ns, {kNft, "list", "counter", "ip", table, name});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex("packets (\\d+) bytes (\\d+)"))) return -1;
    return std::stoll(m[packets ? 1 : 2].str());
  }

  std::string outside, router[2], home[2], neighbour;
  std::string failed;  // the step that failed, when one did

 private:
  bool step(const std::vector<std::string>& args) {
    if (ip(args) == 0) return true;
    failed = "ip";
    for (const std::string& word : args) failed += " " + word;
    return false;
  }
  bool exec_ok(const std::string& ns, const std::vector<std::string>& argv) {
    RunResult r = exec(ns, argv);
    if (r.status != 0) failed = "in " + ns + ": " + argv.front() + ": " + r.err;
    return r.status == 0;
  }
  std::vector<std::string> made_;
};

}  // namespace tovrin::testing
