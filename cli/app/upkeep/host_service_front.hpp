// The service half of the host command's front: `tovrin host --install` makes
// hosting a background service (saving the other options given with it as the
// launch first), `tovrin host --uninstall` takes the service out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::upkeep {

/// Runs `--uninstall` or `--install` (the caller routes only those here);
/// `argv` is this process's command line, from which the launch is recorded
/// when `--gguf` is given.
Task<Status> host_service_command(GrowArgs args, std::filesystem::path home, bool json, std::vector<std::string> argv);

}  // namespace tovrin::app::upkeep
