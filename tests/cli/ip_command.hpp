// ip(8) for the end-to-end tests that build networks of namespaces.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::testing {

inline constexpr const char* kIpProgram = "/usr/sbin/ip";

/// `ip ARGS` with a plain PATH and at most 30 s: its exit status.
inline int ip_command(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};
  o.kill_after_seconds = 30;
  return run(kIpProgram, o).status;
}

}  // namespace tovrin::testing
