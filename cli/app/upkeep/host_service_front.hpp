// The service half of the host command's front: `tovrin host --install` makes
// hosting a background service (saving the other options given with it as the
// launch first), `tovrin host --uninstall` takes the service out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/hosting/host_launch.hpp"

namespace tovrin::app::upkeep {

/// The model file the front chose by itself, and its vision file.
struct HostPick {
  std::filesystem::path model;
  std::optional<std::filesystem::path> vision;
};

/// The launch the service runs: with a pick, the launch made from it (and kept
/// in host-launch.json); without one, host-launch.json read back, or this
/// command line recorded there first when `--gguf` was given. Blocking.
Result<Launch> host_launch_settings(const std::optional<HostPick>& pick, const std::filesystem::path& home,
                                    bool gguf_given, const std::vector<std::string>& argv);

/// Runs `--uninstall` or `--install` (the caller routes only those here);
/// `argv` is this process's command line, from which the launch is recorded
/// when `--gguf` is given.
Task<Status> host_service_command(GrowArgs args, std::filesystem::path home, bool json, std::vector<std::string> argv);

}  // namespace tovrin::app::upkeep
