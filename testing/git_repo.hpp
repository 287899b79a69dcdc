// Temporary git repositories for tests: runs the real git with a fixed
// identity and no system or global configuration.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::testing {

/// Runs git with `args` in `folder`; its result (status 0 is success).
inline RunResult git_in(const std::filesystem::path& folder, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = folder;
  o.env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", folder.string()},
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"GIT_CONFIG_GLOBAL", "/dev/null"},
           {"GIT_AUTHOR_NAME", "Test"},
           {"GIT_AUTHOR_EMAIL", "test@example.com"},
           {"GIT_COMMITTER_NAME", "Test"},
           {"GIT_COMMITTER_EMAIL", "test@example.com"}};
  return run("/usr/bin/git", o);
}

/// Makes `folder` (and its parents) a fresh repository on branch "main".
inline void git_init(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  git_in(folder, {"init", "-q", "-b", "main"});
}

/// Stages everything in `folder` and commits it with `message`.
inline void git_commit_all(const std::filesystem::path& folder, const std::string& message) {
  git_in(folder, {"add", "-A"});
  git_in(folder, {"commit", "-q", "-m", message});
}

}  // namespace tovrin::testing
