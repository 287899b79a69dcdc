// git as the commit and pull-request flows run it: in the project folder,
// without the file-system monitor, within a time limit and the person's stop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovrin::agent::commit {

/// Runs git with `args` in `folder` (fsmonitor off, within two minutes and
/// `stopped`): its standard output (invalid UTF-8 replaced, untrimmed), or the
/// error "git SUBCOMMAND: STDERR" when it ends with any other status than 0,
/// the system's error (context "running git") when it can't run or was ended
/// for the limit or the stop. Blocks.
Result<std::string> git_in_folder(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  const std::function<bool()>& stopped = {});

/// git's answer trimmed of white space, or nothing when it failed in any way. Blocks.
std::optional<std::string> git_output_trimmed(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                              const std::function<bool()>& stopped = {});

/// The subcommand an error names: the first argument that doesn't begin with
/// "-" and holds no "=" (empty when none). Pure.
std::string git_subcommand(const std::vector<std::string>& args);

}  // namespace tovrin::agent::commit
