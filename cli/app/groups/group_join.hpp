// `tovrin group join`: telling apart what the person gave, and the road by a link.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::groups {

/// Runs the join; the joined line on standard output, the error for the caller.
Task<Status> group_join(std::filesystem::path home, GroupCommand::Join command);

}  // namespace tovrin::app::groups
