// The command table: every command word routed to its handler.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/commands/root.hpp"

namespace tovrin::app {

/// What the main task keeps for the whole run and hands to every handler.
struct RunContext {
  std::filesystem::path home;
  bool json = false;
  bool plain = false;  // --plain or --json
  bool release_check_wanted = false;
};

/// Runs the parsed command (or the home view when none was named) and gives
/// its result. Runs on the runtime, one handler at a time.
Task<Status> dispatch(const Cli& cli, const RunContext& context);

/// The configuration of a computer with an account on the central server: the
/// errors of load_account_config, and the refusal for a computer set up for
/// private groups only. Blocking.
Result<Config> open_public_account(const std::filesystem::path& home);

}  // namespace tovrin::app
