// A package install the model wants outside the sandbox, kept inside it when
// the project's commands may reach the package sites through the task's proxy.
#pragma once

#include <optional>
#include <string>

#include "cli/agent/runner/call.hpp"

namespace tovrin::agent::runner {

/// What the decision reads of the task.
struct PackageSitesView {
  bool sandbox = false;
  TaskMode mode = TaskMode::ask;
  bool packages_allowed = false;  // the proxy lets the package sites through
  bool read_note = false;         // the task has read something that cuts it off
  bool secret_read = false;       // the task has read a secret-looking file
};

/// Whether a run call asking to go outside should be kept in the sandbox: only
/// with a sandbox outside plan mode, for a call not bound for the background,
/// while the package sites are open and nothing secret was read. `recognised`
/// says whether the package rules know the command as an install.
bool package_sites_keep_inside(const PackageSitesView& view, const nlohmann::json& arguments, bool recognised);

/// Whether the task's internet settings let the project's commands reach the
/// package sites through its proxy (read under their lock).
bool package_sites_allowed(const TurnState& state);

/// The runner's step: when the call is kept in the sandbox (once per command),
/// sets its "outside" to false, tells the person and remembers the command for
/// the note after it ran. Gives whether it did.
Task<bool> package_sites_note(CallRun& run);

/// The words added to the command's result when it was such a command.
inline constexpr std::string_view kRanInsideNote =
    "\n(It ran in the sandbox, which reaches the package sites through tovrin: no o was needed.)";

}  // namespace tovrin::agent::runner
