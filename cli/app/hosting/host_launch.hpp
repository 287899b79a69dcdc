// How hosting was last started (host-launch.json), whether a recorded hosting
// process still runs, and finding a model file's link in a cache's snapshots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/app/local_models/memory.hpp"

namespace tovrin::app {

/// How hosting was last started: the folder and the words after `host`.
struct Launch {
  std::filesystem::path cwd;
  std::vector<std::string> args;
};

/// The phases of hosting, as its status file names them.
enum class HostPhase { Starting, Serving, Paused, Released, Stopped };

/// The two fields of hosting's status that the process check reads.
struct HostStatus {
  HostPhase phase = HostPhase::Starting;
  std::uint32_t pid = 0;
};

/// The launch record's JSON text, two-space indented, no final line break;
/// "path contains invalid UTF-8 characters" when `cwd` is not UTF-8. Pure.
Result<std::string> host_launch_json(const Launch& launch);

/// Whether the hosting process the status names still runs: never when
/// stopped; a pid of 0 counts as running, one above 2^31-1 as not; otherwise
/// signal 0, with EPERM counting as running. Never fails.
bool process_alive(const HostStatus& status);

/// The first link in the revision folders of `snapshots` whose canonical path
/// is `target`, as listed (not canonical); nothing when none. Unreadable
/// entries are passed over. Blocking.
std::optional<std::filesystem::path> find_in_snapshots(const std::filesystem::path& snapshots,
                                                       const std::filesystem::path& target);

/// The engine's memory figures for a computer kind (an engine build code):
/// the same figures the sizing of hosting uses. The runner asks with kind 0,
/// two thirds of the computer's memory and not a GPU's. Never fails (an
/// unreadable /proc/meminfo counts as zero). Blocking: a GPU kind asks nvidia-smi.
local_models::EngineMemory host_engine_memory(std::uint8_t kind);

}  // namespace tovrin::app
