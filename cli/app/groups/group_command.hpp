// `tovrin group`: create, leave, remove (and its old spelling kick), members and
// settings on this computer's private groups, and telling a host that runs here
// that a group changed.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::groups {

/// The path of `host.sock` a running host answers on, for the reload route.
inline constexpr std::string_view kHostReloadPath = "/v1/groves/reload";

/// Runs one sub-command; results on standard output, the error for the caller.
/// `group hours` and `group usage` are the dispatch's to run, not this body's.
Task<Status> group_command_run(std::filesystem::path home, GroupCommand command);

/// Asks a host running here (through `host.sock`) to rebuild its allowlist and
/// tables from the group files now; quietly nothing when none runs. Gives
/// whether a host took it.
Task<bool> grove_host_reload(std::filesystem::path home);

}  // namespace tovrin::app::groups
