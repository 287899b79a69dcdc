// Starting the engine program for one model file: its folder, environment and
// command line, inside bubblewrap's sandbox (with its loopback port carried in
// over a Unix socket) or directly for development.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/app/settings/home.hpp"

namespace tovrin::app::hosting {

class EngineBook;

/// Which build of the engine runs.
enum class EngineVariant : std::uint8_t { cpu = 0, cuda_12 = 1, cuda_13 = 2, rocm = 3 };

/// Everything one start of the engine needs.
struct EngineLaunch {
  std::filesystem::path program;
  std::filesystem::path model;
  std::vector<std::filesystem::path> model_files;
  std::filesystem::path folder;
  std::vector<std::string> engine_args;
  std::vector<std::filesystem::path> sandbox_folders;
  std::vector<std::filesystem::path> library_folders;
  std::vector<std::filesystem::path> program_folders;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cpu_fallback;
  std::optional<std::string> cpu_unusable;
  EngineVariant variant = EngineVariant::cpu;
  std::optional<std::filesystem::path> serving_plugin;
  std::optional<std::filesystem::path> vision;
  std::optional<std::uint32_t> window;
  std::uint16_t port = 0;
  bool sandbox = true;
};

class PortForwarder;

/// A started engine: its child (killed when the last handle goes) and, in the
/// sandbox, the forwarder of its loopback port (stopped with the record).
struct RunningEngine {
  std::shared_ptr<Process> child;
  std::shared_ptr<PortForwarder> forwarder;
  std::chrono::steady_clock::time_point started;
  RunningEngine() = default;
  RunningEngine(RunningEngine&&) noexcept = default;
  RunningEngine& operator=(RunningEngine&&) noexcept = default;
  ~RunningEngine();
};

std::filesystem::path engine_log_path(const std::filesystem::path& folder);
std::filesystem::path engine_home_path(const std::filesystem::path& folder);
std::filesystem::path engine_receipts_path(const std::filesystem::path& folder);

/// Starts the engine (without waiting for it to answer). Leaves no child and no
/// forwarder behind when it fails. Blocking file work on the calling thread, which
/// must be a thread of the runtime's pool or an outside one (the forwarder and the
/// child's waits run on `executor`).
Result<RunningEngine> engine_launch(const Executor& executor, const EngineLaunch& launch);
/// Clears the book's model, starts the engine and prints the loading line.
Result<RunningEngine> engine_launch_announced(const Executor& executor, EngineBook& book, const EngineLaunch& launch);

/// The engine's sandbox on this computer: bubblewrap and this program's own file,
/// once bubblewrap was seen to make a sandbox; else the reason. Checked once per
/// process (blocking the first caller for up to about 10 s).
struct EngineSandboxCheck {
  std::optional<std::filesystem::path> bwrap;
  std::optional<std::filesystem::path> self;
  std::string reason;  // when there's no usable sandbox
  bool usable() const { return bwrap && self; }
};
EngineSandboxCheck engine_sandbox_check();

/// The places the sandbox helper lets the engine write, in this order: the
/// engine folder, the sandbox's /tmp and /dev. Pure.
std::vector<std::filesystem::path> engine_sandbox_writable(const EngineLaunch& launch);

/// bubblewrap's arguments for the launch, the presence tests made against `root`. Pure
/// but for those tests.
std::vector<std::string> engine_sandbox_args(const EngineLaunch& launch, const std::filesystem::path& root,
                                             const std::filesystem::path& self);
/// The GPU device files under `dev` to bind, in order.
std::vector<std::filesystem::path> engine_gpu_devices(const std::filesystem::path& dev, bool gpu_build);
/// A folder's entries as full paths in ascending order; none when it can't be read.
std::vector<std::filesystem::path> folder_entries_sorted(const std::filesystem::path& folder);
/// The model's nearest "models--…" folder (itself or an ancestor), if any. Pure.
std::optional<std::filesystem::path> model_repository_folder(const std::filesystem::path& model);
/// The engine's arguments after the program's name. Pure.
std::vector<std::string> engine_command_args(const EngineLaunch& launch);
/// Folders joined with ":"; nothing when one holds ":". Pure.
std::optional<std::string> search_path_join(const std::vector<std::string>& folders);
/// The non-empty pieces of a ":"-separated text, in order. Pure.
std::vector<std::string> colon_list_collect(std::string_view text);
/// The sandboxed engine's PATH: "/usr/bin:/bin", then the program folders;
/// nothing (PATH left unset) when a folder holds ":". Pure.
std::optional<std::string> engine_sandbox_path_var(const std::vector<std::filesystem::path>& program_folders);
/// The engine's LD_LIBRARY_PATH: the library folders, then the non-empty
/// entries of `inherited` (the variable outside the sandbox); nothing (left
/// as it is) when there are no library folders or a folder holds ":". Pure.
std::optional<std::string> engine_library_path_var(const std::vector<std::filesystem::path>& library_folders,
                                                   std::optional<std::string_view> inherited);

/// "[" seconds since 1970 with three decimals "]".
std::string host_log_stamp();

/// The length of the socket address for the engine's socket: a file-system path,
/// or an abstract name (a zero byte, then the name) of at most 108 bytes with its
/// zero byte; none when it doesn't fit. Pure.
std::optional<std::size_t> engine_socket_address_length(std::string_view address);

/// Whether a request head may reach the engine through its port: its Host is
/// 127.0.0.1 or localhost with the port, and it carries no Origin. Pure.
bool engine_request_head_allowed(std::string_view head, std::uint16_t port);

/// The loop that carries each connection to 127.0.0.1:port on this side into the
/// engine's socket, after checking its first request's head. Started by the launch.
class PortForwarder {
 public:
  /// Takes a listening, non-blocking TCP socket.
  static std::shared_ptr<PortForwarder> start(const Executor& executor, int listener, std::uint16_t port,
                                              std::filesystem::path socket);
  ~PortForwarder();
  /// Stops accepting; connections already carried go on until they end.
  void abort();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::app::hosting
