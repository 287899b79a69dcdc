// How hosting was last started (host-launch.json), whether a recorded hosting
// process still runs, and finding a model file's link in a cache's snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/local_models/memory.hpp"
#include "network/net/node_key.hpp"
#include "network/rings-core/crypto.hpp"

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
/// signal 0, with EPERM counting as running, and a process that has ended but
/// isn't collected yet counting as ended. Never fails. Blocking.
bool process_alive(const HostStatus& status);

/// The first link in the revision folders of `snapshots` (revisions and their
/// entries in the order the folders list them) whose canonical path is `target`, as listed (not
/// canonical); nothing when none. Unreadable entries are passed over. Blocking.
std::optional<std::filesystem::path> find_in_snapshots(const std::filesystem::path& snapshots,
                                                       const std::filesystem::path& target);

/// The engine's memory figures for a computer kind (an engine build code):
/// the same figures the sizing of hosting uses. The runner asks with kind 0,
/// two thirds of the computer's memory and not a GPU's. Never fails (an
/// unreadable /proc/meminfo counts as zero). Blocking: a GPU kind asks nvidia-smi.
local_models::EngineMemory host_engine_memory(std::uint8_t kind);

/// Whether the hosting process runs a program inside the install root (the
/// link /proc/<pid>/exe under the root made canonical, or the root as given
/// when it can't be). A link that can't be read is not ours: without knowing
/// what it runs, it is left alone. Blocking.
bool hosting_process_is_ours(std::uint32_t pid, const std::filesystem::path& root);

/// Sends SIGTERM to the hosting process. Process id 0: "that hosting process is
/// older than --stop: stop it where it runs, with Ctrl+C"; a negative one (above
/// 2^31-1): "not a process id"; a signal that can't be sent: the system's error
/// (ESRCH when the process is gone) under "stopping the hosting process".
Status host_process_stop(std::uint32_t pid);

/// Looks every 200 ms, without blocking other work, whether the process is
/// gone (signal 0 failing other than for permission, or a process that ended
/// and waits to be collected): true as soon as it is;
/// when `limit` has passed, whether it is gone then.
Task<bool> host_process_wait_exit(std::uint32_t pid, std::chrono::milliseconds limit);

/// How asking hosting to stop went.
enum class HostStopOutcome { Stopped, Finishing, NotAsked };

/// Asks the hosting process to stop (`host_process_stop`) and waits up to 30 s
/// for it to go (`host_process_wait_exit`): Stopped once it is gone, a process
/// already gone when asked (ESRCH) included; Finishing when it is still there
/// at the end of the wait; the signal's error otherwise. `host --stop`,
/// `host --install` and `uninstall` all stop hosting through it.
Task<Result<HostStopOutcome>> host_process_ask_stop(std::uint32_t pid);

/// What `host --stop` and `host --install` say once asked: "stopped hosting;
/// the model is out of memory" or "asked it to stop; it's still finishing
/// (process {})". Pure.
std::string host_stop_done_words(HostStopOutcome outcome, std::uint32_t pid);

/// The line that says it: "hosting stopped first; the model is out of
/// memory", "asked hosting to stop first; it's still finishing (process {})",
/// or "hosting couldn't be asked to stop ({}): stop it where it runs, with
/// Ctrl+C (process {})" with the error's text. Pure.
std::string host_stop_request_words(HostStopOutcome outcome, std::uint32_t pid, std::string_view error_text = {});
/// "stopped", "finishing" or "not asked", as JSON names the outcome. Pure.
std::string_view host_stop_word(HostStopOutcome outcome);

/// This computer's node key from node.key in `home`, made the first time: the
/// node key every other command loads (`net::load_node_key`). Blocking.
Result<net::KeyPair> host_node_key_load(const std::filesystem::path& home);

}  // namespace tovrin::app
