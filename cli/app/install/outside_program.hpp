// Running the outside programs of installing and updating (tar, systemctl, a
// fresh program's --version) with a time limit, racing Ctrl+C and SIGTERM.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace tovrin::install {

/// One outside program to run to its end.
struct OutsideRun {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(60);
  /// Capture standard output and standard error (standard input is then
  /// empty); otherwise the program has this process's own three streams.
  bool capture = true;
};

/// How it ended, and what it wrote when captured.
struct OutsideEnd {
  ExitStatus status;
  std::string out;
  std::string err;
};

/// The time limits of the outside programs.
inline constexpr std::chrono::minutes kTarLimit{30};
inline constexpr std::chrono::seconds kVersionLimit{60};
inline constexpr std::chrono::seconds kSystemctlLimit{60};

/// Runs the program with this process's environment. A program that can't be
/// started gives the spawn's error; one that passes its limit is stopped (its
/// whole process group) and gives "timed out after N s"; Ctrl+C or SIGTERM
/// while it runs stops it and gives "stopped". The error names no program: the
/// caller adds what it was doing ("running tar"), once. Runs on the caller's
/// executor.
Task<Result<OutsideEnd>> run_outside(OutsideRun run);

}  // namespace tovrin::install
