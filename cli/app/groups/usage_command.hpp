// `tovrin group usage [NAME]`: give-and-take with each friend, in words.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::app::groups {

/// The report as pretty JSON with --json, full screen on a terminal, else
/// as plain lines.
Task<Status> group_usage_run(std::filesystem::path home, std::optional<std::string> group, bool plain, bool json);

}  // namespace tovrin::app::groups
