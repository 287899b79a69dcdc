// Programs a test started and left running, found by a path of the test's own in
// their command lines (so that another test run on the same computer isn't counted).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tovrin::testing {

/// The running programs, this process aside, whose command line names `path` or
/// something under it: their ids and command lines (words joined by blanks).
std::vector<std::pair<int, std::string>> programs_naming(const std::filesystem::path& path);

/// Those of them that got away: no longer descended from this process (which still
/// owns its children and theirs, and ends them, or they end with it).
std::vector<std::pair<int, std::string>> programs_gone_astray(const std::filesystem::path& path);

/// Waits up to `limit` for every program gone astray that names `path` to end, then
/// kills (SIGKILL) those left and gives their command lines.
std::vector<std::string> programs_left(const std::filesystem::path& path, std::chrono::milliseconds limit);

/// Whether a running program, this process aside, has `marker` in its command line
/// (words joined by blanks). A program that ends while it is looked at is skipped.
bool program_running_with(const std::string& marker);

/// This process's own arguments, its name first.
std::vector<std::string> own_args();

}  // namespace tovrin::testing
