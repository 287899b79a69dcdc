// Children that end with this process: started through this same program, which
// asks the system for a kill on its parent's death and then becomes the child.
// posix_spawn can't ask for that itself.
#pragma once

#include <string>
#include <vector>

namespace tovrin {

/// The first argument that turns the process into the tether.
inline constexpr const char* kTetherWord = "__rozadu-tether";
/// The first argument that turns the process into the tether that stays as the
/// child's guard (see `SpawnOptions::guard_group`).
inline constexpr const char* kTetherGuardWord = "__rozadu-guard";

/// When the first argument after the program's name is exactly kTetherWord (or
/// kTetherGuardWord), becomes the tether (or the guard) with the arguments after it
/// and never returns; otherwise marks this
/// program as one that can tether its children (see `SpawnOptions::die_with_parent`).
/// Call once, first thing in main, before any thread exists.
void tether_check(const std::vector<std::string>& args);

/// True once `tether_check` returned in this process.
bool tether_ready();

/// The descriptor on which the tether reports a failed exec: the errno, as an int.
/// It is closed by a successful exec, so nothing comes when the program runs.
inline constexpr int kTetherReportFd = 3;

/// The tether's arguments, its first word included: the parent's process id, the
/// program's path, then the child's whole argv (its name first).
std::vector<std::string> tether_args(int parent, const std::string& path, const std::vector<std::string>& argv,
                                     bool guard = false);

}  // namespace tovrin
