// `tovrin host`: the options turned into a hosting plan (the model file and its
// vision file, --when, the engine program for this computer, memory and the
// engine's window, the receipts plugin, the relays, the account configuration),
// then the hosting run in this process. The front before it: the public-network
// refusals, a hosting process that runs already, the launch kept for next time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/hosting/availability.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/hosting/host_hours.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/hosting/public_host.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/local_models/gpu.hpp"
#include "cli/app/local_models/memory.hpp"
#include "cli/app/settings/install_layout.hpp"
#include "cli/app/settings/account_config.hpp"
#include "network/net/endpoint.hpp"

namespace tovrin::app::hosting {

/// Everything one hosting run needs, filled once by the host command.
struct HostPlan {
  std::filesystem::path home;
  bool forest = false;  // the public network is served
  net::RelayMode relays = net::RelayMode::tovrin;
  std::vector<std::string> groups;
  EngineLaunch launch;  // program, model, folder, port, window, plugin, sandbox …
  local_models::WindowPlan window;
  std::optional<std::string> family;
  std::optional<HoursWindow> hours;
  local_models::MemoryBudget budget;
  bool memory_set = false;
  Config config;
  std::optional<AvailabilityRules> away;  // none with --no-governor: serves regardless
  std::optional<DeviceClaim> claim;       // what this computer claims to be, when the public network is served
  std::optional<DeviceClaim> fallback_claim;  // the same for the CPU engine a GPU build falls back to
};

/// The engine build --engine-variant asks for (automatic: by the GPU). Pure.
local_models::EngineVariantChoice host_engine_variant(EngineChoice choice);

/// The country as a claim carries it: white space around it removed, ASCII
/// letters upper-cased; none stays none. Pure.
std::optional<std::string> country_code_normalise(std::optional<std::string> country);

/// The engine that runs, the kind it runs as, and the CPU build kept to fall
/// back to when a GPU build's engine stops before its model loads.
struct EngineResolved {
  std::filesystem::path program;
  local_models::EngineVariantChoice kind = local_models::EngineVariantChoice::cpu;
  std::optional<std::filesystem::path> cpu_fallback;
};

/// The engine program for `kind` (the build chosen for this GPU): the one
/// --quellan names, or for the CPU build the installed or fetched one, running
/// as `kind`; for a GPU build without --quellan its installed or fetched
/// program, or the CPU build when it can't be had (a failure remembered for an
/// hour when `automatic`). Prints the fetching and falling-back lines.
Task<Result<EngineResolved>> host_engine_resolve(std::optional<std::string> quellan,
                                                 local_models::EngineVariantChoice kind, bool automatic,
                                                 std::optional<InstallLayout> layout, local_models::GpuKind gpu);

/// The options checked and filled into a plan, step by step; the first failure
/// is the error. Prints the plan's lines (memory, window, vision, fetching).
Task<Result<HostPlan>> host_plan_make(GrowArgs args, std::filesystem::path home);

/// A plain hosting run in this process: the options made into a plan
/// (`host_plan_make`), this home's one-host lock taken, the launch kept when
/// `keep_launch` (a --gguf was named) with `argv`, and the hosting main task run
/// until hosting ends. Its result is the main task's, or the first error before.
Task<Status> host_command(GrowArgs args, std::filesystem::path home, std::vector<std::string> argv, bool keep_launch);

/// The full-screen way's view: the home runner opened on the host screen, with
/// the start line (if any) as the screen's first notice; its result is the
/// command's. Leaving it leaves hosting running.
using HostViewOpen = std::function<Task<Status>(std::optional<std::string> start_line)>;

/// `tovrin host` without --install or --uninstall: --stop, the front's checks,
/// the launch saved (with --gguf) or read back (without), then hosting: as a
/// process of its own in the background, watched through `open_view`, when this
/// one is the foreground of a terminal that takes colours (not with --log), else
/// in this process with plain lines. `argv` is this process's command line.
Task<Status> host_front(GrowArgs args, std::filesystem::path home, bool json, std::vector<std::string> argv, bool plain,
                        HostViewOpen open_view);

/// The launch to keep: this process's folder and the words after the first
/// `host` or `grow` of `argv` less those of one run (--install, --uninstall,
/// --stop, --status, --log) and less any --gguf given, then "--gguf" and the
/// model file, and "--vision" and the vision file when one is known and none
/// was named. Written to host-launch.json. Blocking.
Result<Launch> host_launch_save(const std::filesystem::path& home, const std::vector<std::string>& argv,
                                const std::filesystem::path& model, const std::optional<std::filesystem::path>& vision);
/// The words of a launch kept for next time, from the words after `host`. Pure.
std::vector<std::string> host_launch_args(const std::vector<std::string>& words, const std::string& model,
                                          const std::optional<std::string>& vision);
/// Whether the front picks the model file by itself: no --gguf, the public
/// network served, a config.json that reads and is neither groups-only nor a
/// device's, no launch kept and no hosting running. Blocking.
bool host_pick_wanted(const GrowArgs& args, const std::filesystem::path& home);
/// The pick: a file the public network serves (asked of tovrin' server within
/// 5 s), found on this computer, that fits here; its line said (to standard
/// error with `json`) and the file and its vision file put into `args`. Runs on
/// the caller's task; the file search and sizing go to the blocking pool.
Task<Status> host_front_pick(GrowArgs& args, std::filesystem::path home, bool json);
/// Whether config.json reads and says this computer serves private groups
/// only; no when it can't be read. Blocking.
bool config_groups_only(const std::filesystem::path& home);
/// Whether config.json reads and says this computer is a device of its
/// account; no when it can't be read. Blocking.
bool config_is_device(const std::filesystem::path& home);
/// Whether host-launch.json is a regular file (through a link too). Blocking.
bool host_launch_exists(const std::filesystem::path& home);

/// Whether the process `pid` runs `program`: its /proc link equal to the path
/// (compared by components), or, with the same file name, its target made
/// canonical equal to it. Never fails; false on any failure. Blocking.
bool pid_runs_program(std::int32_t pid, const std::filesystem::path& program);

}  // namespace tovrin::app::hosting
