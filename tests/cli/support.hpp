// Running the built program from the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::testing {

/// Runs tovrin with `args` in a hermetic environment rooted in `dir`.
inline RunResult tovrin_in(const TempDir& dir, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = hermetic_env(dir.path());
  return run(TOVRIN_BINARY, o);
}

/// Runs tovrin with `args` in a fresh hermetic environment of its own.
inline RunResult tovrin(std::vector<std::string> args) {
  TempDir dir;
  return tovrin_in(dir, std::move(args));
}

/// The words joined by single spaces, for test messages.
inline std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace tovrin::testing
