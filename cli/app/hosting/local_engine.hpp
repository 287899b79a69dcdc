// This computer's engine seen from a code session: borrowing the hosting
// process's engine, sizing a new one beside it, starting one on a loopback port
// and stopping it again, and the checks that go with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/app/local_models/memory.hpp"
#include "cli/app/local_models/model_files.hpp"

namespace tovrin::app::hosting {

/// The settings a new engine starts with.
struct EngineConfig {
  std::filesystem::path program;
  std::filesystem::path folder;  // code/engine in the home folder
  std::chrono::seconds load_time_limit{600};
  std::uint64_t offered_bytes = 0;
  std::uint64_t in_use_bytes = 0;
  bool sandbox_missing = true;
  std::string sandbox_reason;  // why the engine's sandbox can't start here
  bool sandbox = true;         // off only in tests: the engine then runs directly
};

/// An engine this computer runs for a session: one it started (with its
/// process and run folder), or one borrowed from the hosting process.
class PortForwarder;

struct LocalEngine {
  std::shared_ptr<Process> process;           // none when borrowed
  std::shared_ptr<PortForwarder> forwarder;   // the sandboxed engine's port
  std::optional<std::filesystem::path> run_folder;
  std::string base_url;                       // "http://127.0.0.1:PORT/v1"
  std::string model_id;
  std::filesystem::path model_file;
  std::optional<std::string> family;
  std::optional<std::uint32_t> window;
  std::optional<bool> vision;
  std::optional<std::string> socket_path;
};

/// What a start is given.
struct EngineStart {
  std::string model_name;
  std::filesystem::path model_file;
  std::vector<std::filesystem::path> files;
  local_models::ModelShape shape;
  std::optional<std::filesystem::path> vision;
  EngineConfig config;
};

/// The hosting process's engine when it is alive, serving or paused, and
/// serves exactly `model_file` on a 127.0.0.1 address. Blocking.
std::optional<LocalEngine> hosting_engine_reuse(const std::filesystem::path& home,
                                                const std::filesystem::path& model_file);
/// Whether the engine still works: a borrowed one while hosting still lends
/// the same address, a started one while its process has not exited. Blocking.
bool local_engine_alive(const LocalEngine& engine, const std::filesystem::path& home);
/// The memory the hosting process's engine holds now, with 15% to spare. Blocking.
std::uint64_t hosting_memory_in_use(const std::filesystem::path& home);
/// The settings for a session's engine; `sandbox_missing` says whether the engine's
/// sandbox can start here (checked once per process). Blocking.
EngineConfig engine_folder(const std::filesystem::path& home, const std::filesystem::path& program);
/// The window choice for the memory left beside what is in use. Pure.
local_models::WindowChoice engine_fits_beside(const local_models::ModelShape& shape, std::uint64_t offered,
                                              std::uint64_t in_use);
/// "{} doesn't fit on this computer beside what it has loaded now: …". Pure.
std::string engine_fit_refusal(const std::string& model, const local_models::ModelShape& shape,
                               std::uint64_t offered, std::uint64_t in_use);
/// A TCP port on 127.0.0.1 that was free a moment ago.
Result<std::uint16_t> free_loopback_port();
/// Why a private group this computer hosts for isn't answering, or nothing. Blocking.
std::optional<std::string> hosted_group_notice(const std::filesystem::path& home, const std::string& group,
                                               bool on_battery, std::uint64_t now_ms);

/// One model this computer could host.
struct HostableModel {
  std::string label;
  std::filesystem::path path;
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> vision;
  std::optional<std::pair<std::string, std::string>> engine;  // base address and model of hosting's engine
};
/// The model hosting serves, the last `--gguf` file, then the model files of
/// `roots`, each file once (compared by canonical path). Blocking.
std::vector<HostableModel> hostable_models(const std::filesystem::path& home,
                                           const local_models::LocalModelFolders& roots);

/// The sockets of process `pid` that reach beyond loopback: UDP sockets and
/// listening TCP sockets, as "TCP *:8080", in lsof's order (`lsof -nP -a -p PID
/// -i`, its exit status not looked at). Where lsof can't be run (or runs past its
/// time) the kernel's tables are read instead. Fails when the process's open
/// files or those tables can't be read, so the check never passes blind.
Task<Result<std::vector<std::string>>> engine_open_ports_check(int pid);
/// One line of that lsof listing read: "PROTOCOL NAME" when it is a UDP socket
/// or one that listens, bound beyond loopback; none otherwise (the heading too). Pure.
std::optional<std::string> lsof_open_socket(std::string_view line);
/// Every answer of `lsof_open_socket` over lsof's whole output, in order; invalid
/// UTF-8 replaced first. Pure.
std::vector<std::string> lsof_open_sockets(std::string_view output);
/// The same check from the kernel's tables alone (/proc/net). Blocking.
Result<std::vector<std::string>> kernel_open_ports_check(int pid);
/// Listening or UDP sockets among the kernel table `table` (the text of
/// /proc/net/tcp and the like) whose inode is in `inodes`, beyond loopback. Pure.
std::vector<std::string> open_ports_in_table(std::string_view table, std::string_view protocol, bool ipv6,
                                             const std::vector<std::uint64_t>& inodes);
/// The last `lines` lines of the log, or "" when it can't be read as text. Blocking.
std::string engine_log_tail(const std::filesystem::path& log, std::size_t lines);
/// "tovrin' engine didn't start: {}" with the error and its causes.
std::string engine_start_error(const Error& error);
/// "tovrin' engine runs in a sandbox, which can't start here ({reason}), so {model}
/// can't run on this computer here".
std::string engine_sandbox_missing_text(const std::string& model, const std::string& reason);

/// Starts the engine for the model and waits until it lists the model; every
/// failure is the person's text and leaves no engine or run folder behind.
Task<Result<LocalEngine>> local_engine_start(EngineStart start);
/// Kills the engine's process (waiting at most 10 s) and removes its run
/// folder. Never fails; safe on an engine that already ended or was borrowed.
Task<void> local_engine_stop(LocalEngine engine);

}  // namespace tovrin::app::hosting
