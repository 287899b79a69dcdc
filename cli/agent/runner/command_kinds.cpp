// Test runs, script runs and network failures, read from a command and its output.
#include "cli/agent/runner/command_kinds.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/run/never.hpp"

namespace tovrin::agent::runner {
namespace {

using WordViews = std::vector<std::string_view>;

// Takes off npx, pnpx, bunx (one word) and "uv run" and the like (two words),
// again and again while one is there.
void drop_prefixes(WordViews& words) {
  static constexpr std::array<std::string_view, 3> kOne = {"npx", "pnpx", "bunx"};
  static constexpr std::array<std::string_view, 6> kWithRun = {"uv", "pdm", "rye", "hatch", "poetry", "pipenv"};
  for (;;) {
    if (!words.empty() && one_of(words[0], kOne)) {
      words.erase(words.begin());
    } else if (words.size() >= 2 && one_of(words[0], kWithRun) && words[1] == "run") {
      words.erase(words.begin(), words.begin() + 2);
    } else {
      return;
    }
  }
}

std::string_view program_of(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool runs_tests(WordViews words) {
  static constexpr std::array<std::string_view, 11> kAlways = {"ava",    "tox",    "nox",     "jest",    "mocha",  "rspec",
                                                               "ctest",  "pytest", "vitest",  "py.test", "phpunit"};
  static constexpr std::array<std::string_view, 11> kTestWord = {"go",    "bun",   "mvn",    "zig",    "mix",    "deno",
                                                                 "cargo", "swift", "dotnet", "gradle", "gradlew"};
  static constexpr std::array<std::string_view, 3> kPackages = {"npm", "pnpm", "yarn"};
  static constexpr std::array<std::string_view, 3> kPython = {"python", "python3", "python2"};
  static constexpr std::array<std::string_view, 4> kPythonModules = {"tox", "nose2", "pytest", "unittest"};
  drop_prefixes(words);
  if (words.empty()) return false;
  const std::string_view program = program_of(words[0]);
  const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  if (one_of(program, kAlways)) return true;
  if (one_of(program, kTestWord)) return second == "test";
  if (one_of(program, kPackages)) {
    if (second == "test") return true;
    return second == "run" && words.size() > 2 && words[2].size() >= 4 && words[2].starts_with("test");
  }
  if (program == "make")
    return std::any_of(words.begin() + 1, words.end(),
                       [](std::string_view w) { return w == "test" || w == "tests" || w == "check"; });
  if (program == "node") return std::find(words.begin(), words.end(), "--test") != words.end();
  if (one_of(program, kPython)) {
    const auto m = std::find(words.begin(), words.end(), "-m");
    return m != words.end() && m + 1 != words.end() && one_of(*(m + 1), kPythonModules);
  }
  return false;
}

bool ends_with_any(std::string_view word, std::initializer_list<std::string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [word](std::string_view e) { return word.ends_with(e); });
}

bool runs_script(const WordViews& words) {
  static constexpr std::array<std::string_view, 3> kAlways = {"make", "just", "rake"};
  static constexpr std::array<std::string_view, 4> kRunWord = {"npm", "pnpm", "yarn", "cargo"};
  static constexpr std::array<std::string_view, 3> kScripts = {"node", "deno", "bun"};
  static constexpr std::array<std::string_view, 3> kShells = {"sh", "bash", "zsh"};
  static constexpr std::array<std::string_view, 2> kPython = {"python", "python3"};
  if (words.empty()) return false;
  const std::string_view first = words[0];
  const std::string_view program = program_of(first);
  const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  if (one_of(program, kAlways)) return true;
  if (one_of(program, kRunWord)) return second == "run";
  if (program == "go") return second == "run" || second == "generate";
  if (one_of(program, kScripts)) return second == "run" || ends_with_any(second, {".js", ".mjs", ".cjs", ".ts"});
  if (one_of(program, kShells)) return second.ends_with(".sh");
  if (one_of(program, kPython)) return second == "-m" || second.ends_with(".py");
  // A program of the project, named by a path relative to where the line runs.
  return first.find('/') != std::string_view::npos && !first.starts_with('/');
}

}  // namespace

std::optional<std::string> single_script_run(std::string_view command) {
  static constexpr std::array<std::string_view, 7> kQuietRedirections = {"&>/dev/null", "2>/dev/null", "> /dev/null",
                                                                         ">/dev/null",  "2>&1",        "1>&2",
                                                                         ">&2"};
  std::string line(command);
  for (std::string_view piece : kQuietRedirections)
    for (std::size_t at = line.find(piece); at != std::string::npos; at = line.find(piece, at)) line.erase(at, piece.size());
  std::optional<std::string> found;
  for (const std::string& segment : permissions::split_command_segments(line)) {
    const std::string_view simple = trim_white_space(segment);
    if (simple.size() >= 3 && simple.starts_with("cd ")) continue;
    if (is_test_command(simple, std::nullopt)) continue;
    if (command_never_run_reason(simple).kind == CommandVerdict::Kind::ReadsOnly) continue;
    if (simple.find("<<") != std::string_view::npos || simple.find('>') != std::string_view::npos) return std::nullopt;
    if (!runs_script(split_white_space(simple)) || found) return std::nullopt;
    found = std::string(simple);
  }
  return found;
}

bool is_test_command(std::string_view command, const std::optional<std::string>& test_command) {
  if (test_command && texts_equal_normalised(command, *test_command)) return true;
  for (const std::string& simple : permissions::split_command_segments(command))
    if (runs_tests(split_white_space(simple))) return true;
  return false;
}

bool output_names_network_failure(std::string_view output) {
  static constexpr std::array<std::string_view, 17> kPhrases = {
      "enotfound",
      "eai_again",
      "getaddrinfo",
      "could not resolve host",
      "temporary failure in name resolution",
      "nodename nor servname",
      "network is unreachable",
      "failed to establish a new connection",
      "failed to download",
      "failed to fetch",
      "unable to access",
      "connection refused",
      "operation not permitted",
      "dial tcp",
      "no such host",
      "failed to query replaced source registry",
      "failed to get `",
  };
  const std::string lower = ascii_lower(output);
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&lower](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

}  // namespace tovrin::agent::runner
