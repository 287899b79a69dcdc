// `tovrin code import claude|codex|opencode`: shows what another tool's setup
// would bring, asks, and writes what the person accepts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/import/plan.hpp"

namespace tovrin::app::code {

/// The person's home, this program's home and the project from the current
/// folder; fails without a home folder or a readable current folder.
Result<agent::imports::ImportPlaces> import_find_home(const std::filesystem::path& tovrin_home);

/// The run: the plan shown (or printed as JSON), the questions, the writing
/// and its lines. `ask` gives nothing when no one can be asked. The exit
/// status: 1 when a change failed to be written, else 0. Blocking.
Result<int> import_command_run(const agent::imports::ImportPlaces& places, const std::optional<std::string>& tool,
                               bool yes, bool json, const std::function<std::optional<bool>(std::string_view)>& ask,
                               const std::function<void(std::string_view)>& print);

/// The same with the terminal, on the blocking pool; ends the process with the
/// status when it is 1.
Task<Status> import_command_task(std::filesystem::path tovrin_home, std::optional<std::string> tool, bool yes,
                                 bool json);

}  // namespace tovrin::app::code
