// Two computers on a network of their own for the end-to-end tests: two network
// namespaces joined by a veth pair, each end up with its address and loopback.
// Needs root and ip(8); the namespaces go when the pair does.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/run.hpp"
#include "tests/cli/ip_command.hpp"

namespace tovrin::testing {

class NetnsPair {
 public:
  static constexpr const char* kIp = kIpProgram;

  NetnsPair() = default;
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  ~NetnsPair() {
    if (!made_) return;
    ip({"netns", "del", a});
    ip({"netns", "del", b});
  }

  /// Makes `{prefix}-{pid}-a` and `-b`, the veth ends `link_a` and `link_b` with
  /// `{subnet}.1/24` and `{subnet}.2/24`. Why it can't be made here (the test
  /// skips), or none; a step that fails after the first is the test's failure,
  /// given in `failed`.
  std::optional<std::string> make(const std::string& prefix, const std::string& subnet, const std::string& link_a,
                                  const std::string& link_b) {
    if (geteuid() != 0 || access(kIp, X_OK) != 0) return "network namespaces need root and ip(8)";
    const std::string tag = std::to_string(getpid());
    a = prefix + "-" + tag + "-a";
    b = prefix + "-" + tag + "-b";
    if (ip({"netns", "add", a}) != 0) return "network namespaces can't be made here";
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", b},
        {"link", "add", link_a, "netns", a, "type", "veth", "peer", "name", link_b, "netns", b},
        {"-n", a, "addr", "add", subnet + ".1/24", "dev", link_a},
        {"-n", b, "addr", "add", subnet + ".2/24", "dev", link_b},
        {"-n", a, "link", "set", link_a, "up"}, {"-n", a, "link", "set", "lo", "up"},
        {"-n", b, "link", "set", link_b, "up"}, {"-n", b, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps)
      if (ip(step) != 0) {
        for (const std::string& word : step) failed += (failed.empty() ? "" : " ") + word;
        break;
      }
    return std::nullopt;
  }

  /// `ip ARGS`, its status.
  int ip(std::vector<std::string> args) const { return ip_command(std::move(args)); }

  std::string a, b;
  std::string failed;  // the step that failed, when one did

 private:
  bool made_ = false;
};

}  // namespace tovrin::testing
