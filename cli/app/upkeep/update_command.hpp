// `tovrin update`: the newest release from the signed list put in place beside
// the running one, `--check` to only say whether one is out, `--undo` to go
// back to the release before.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::upkeep {

/// The update command's body; its lines (or one JSON object with `json`) go
/// to standard output. Works only in the installer's layout.
Task<Status> update_command(Update args, bool json, std::filesystem::path home);

/// The same with the releases address and the keys the list must be signed
/// with given (the command passes `releases_address()` and the built-in key).
Task<Status> update_with(Update args, bool json, std::filesystem::path home, std::string releases_address,
                         std::vector<std::string> keys);

}  // namespace tovrin::app::upkeep
