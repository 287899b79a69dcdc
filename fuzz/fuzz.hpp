// What each fuzz target offers its drivers: seed inputs, and a check that
// stops the run on a broken invariant.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovrin::fuzz {

/// Well-formed inputs the replay driver mutates.
std::vector<std::string> seeds();

/// Stops the run (a finding) when `ok` is false.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace tovrin::fuzz
