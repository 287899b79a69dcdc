// The views that start from the status snapshot, printed as plain lines: the
// status summary (`tovrin` without a command), the public network (`tovrin
// public`) and the account (`tovrin account` without a sub-command).
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::app::status {

/// The status summary, or with `json` its JSON report. Never fails.
Task<Status> status_command(std::filesystem::path home, bool json);
/// The night line and the public network's numbers, or with `json` the numbers'
/// JSON object (null when the server didn't answer). Never fails.
Task<Status> public_command(std::filesystem::path home, bool json);
/// The account summary's rows, the devices filled in from the server when it
/// answered; with `json` one object of the facts keyed by their headings
/// (`account_facts_json`). Never fails.
Task<Status> account_view_command(std::filesystem::path home, bool json);

}  // namespace tovrin::app::status
