// Running git for the file tools' checks: no optional locks, no inherited
// repository variables, empty standard input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::tools {

struct GitRun {
  bool by_signal = false;
  int status = -1;  // the exit status when not ended by a signal
  std::string out;
  std::string err;
};

/// Runs git with `args` in `cwd`, GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE removed
/// and GIT_OPTIONAL_LOCKS=0, and waits for it; nothing when it can't start. Blocks.
std::optional<GitRun> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

}  // namespace tovrin::tools
