// One shell command of the agent: its command line, sandbox and environment, its
// output channel, the run that races its end, time limit, move and stop, and its stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"

namespace tovrin::agent {

/// The task's network proxy as commands reach it.
struct ProxyHandle {
  std::string url;                                     // http://tovrin:KEY@127.0.0.1:PORT
  std::optional<std::filesystem::path> socket;         // the Unix socket it listens on (Linux)
  std::uint16_t port = 3128;
};

/// The settings of one task's commands.
struct SandboxSettings {
  bool runs_in_sandbox = true;
  std::filesystem::path project;    // resolved; every command's working folder
  std::filesystem::path temporary;  // resolved; the task's own temporary folder
  std::vector<std::filesystem::path> added;
  std::optional<std::filesystem::path> package_cache;
  std::optional<std::filesystem::path> program_home;
  // The program's own local services that commands must not reach: the local proxy's
  // default port and the hosting engine's. The Linux sandbox has a network of its own,
  // so only the macOS policy names them.
  std::vector<std::uint16_t> own_service_ports = {9663, 9337};
};

/// What `start_command` reads: the settings, the environment the child's is made from,
/// the running proxy (if any) and, for tests, a sandbox kind in place of the probe's.
struct CommandContext {
  SandboxSettings settings;
  Environment environment = current_environment();
  std::optional<ProxyHandle> proxy;
  std::optional<SandboxKind> kind_override;
};

/// One unbounded channel of output chunks fed by a reader task per pipe; it closes
/// when both pipes have reached their end. One task at a time receives.
class OutputChannel {
 public:
  /// The next chunk, or nothing once closed and empty. The error "cancelled" when cancelled.
  Task<Result<std::optional<std::string>>> next();

  struct State;
  explicit OutputChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  /// The receiving end goes: what waits is dropped, and each reader ends at its
  /// next piece (closing its pipe), so nothing piles up for nobody.
  ~OutputChannel();
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

 private:
  std::shared_ptr<State> state_;
};

/// Takes the process's standard output and standard error and starts an
/// `output_reader_task` for each on `ex`; the channel closes when both are done
/// (a stopped group ends their pipes).
std::shared_ptr<OutputChannel> spawn_output_readers(const Executor& ex, Process& process);

/// A started command: leader of its own process group (its pid).
struct StartedCommand {
  Process process;
  std::optional<SandboxLayout> layout;  // for a bubblewrap run
};

/// Builds and starts `command` under `/bin/bash -c` (wrapped in bubblewrap when the
/// settings say so) in the project folder, with the filtered environment and the proxy
/// variables, standard input from /dev/null, in a new process group. The error's text
/// is the model's: "not run: there's no sandbox here: …" or "couldn't start the command: …".
/// May block on the first sandbox probe of the process.
Result<StartedCommand> start_command(const Executor& ex, const CommandContext& context, std::string_view command);

/// The program and arguments `start_command` would run (for a bubblewrap kind, also the layout).
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  std::optional<SandboxLayout> layout;
};
Result<CommandLine> command_line_for(const CommandContext& context, std::string_view command);
/// Appends a built argument list to the command's arguments, in order.
void command_args_add(CommandLine& command, std::vector<std::string> args);
/// The whole environment a child of `context` gets.
Environment command_environment(const CommandContext& context);

/// Runs the once-per-process sandbox probe on the blocking pool when `context` needs it,
/// so the first sandboxed command does not hold an I/O thread for up to 10 s.
Task<void> probe_sandbox_off_thread(const CommandContext& context);

/// Called with each live line of a running command.
using OutputSink = std::function<void(const std::string&)>;

/// A command handed back still running, with everything that belongs to it.
struct RunningCommand {
  Process process;
  std::optional<SandboxLayout> layout;
  std::optional<pid_t> group;
  std::shared_ptr<OutputChannel> channel;
  BoundedOutput output;
  std::chrono::steady_clock::time_point started;
};

/// Finished, or handed back at its time limit or on the person's move.
using RunEnd = std::variant<ToolOutcome, RunningCommand>;

struct RunRequest {
  std::chrono::steady_clock::duration limit;
  const CommandContext* context = nullptr;
  std::string command;
  StopSignal stop;                          // the step's stop
  std::optional<Watch<bool>> move_request;  // true: the person moved it to the background
  OutputSink sink;                          // may be empty
};

/// Runs one command: its end, its time limit, the move request and the step's stop race.
/// Never fails: a command that cannot start is a finished outcome marked not started.
Task<RunEnd> run_command_sandboxed(RunRequest request);
/// A run's time limit, the agent's, a looking helper's and a run outside the
/// sandbox alike: a `timeout` in seconds that is a whole number (30 or 30.0), 0 as
/// 1, past 600 as 600; `otherwise` for anything else (none, a fraction, a negative
/// number, a text): 120 s in the sandbox, 600 s for a run outside it.
std::chrono::seconds run_time_limit(const nlohmann::json& arguments,
                                    std::chrono::seconds otherwise = std::chrono::seconds(120));
/// A run with a time limit and the step's stop only; at the limit the command is stopped
/// and answered as timed out.
Task<ToolOutcome> run_shell_command(std::chrono::steady_clock::duration limit, const CommandContext& context,
                                    std::string command, StopSignal stop);

/// Stops a command handed back or stopped: without a group id nothing is signalled;
/// otherwise the whole group goes the way of `stop_process_group` (base/process). Never fails.
Task<void> stop_command_group(std::optional<pid_t> group, Process& process);
/// Takes every chunk into `output` until the channel closes (true), sending the live
/// line to `sink` when there is one; false when cancelled first.
Task<bool> read_command_output(OutputChannel& channel, BoundedOutput& output, const OutputSink& sink);
/// Takes chunks into `output` until the channel closes or 200 ms pass without one.
Task<void> drain_output(OutputChannel& channel, BoundedOutput& output,
                        std::chrono::steady_clock::duration quiet = std::chrono::milliseconds(200));
/// Stops a command handed back still running and answers it as timed out.
Task<ToolOutcome> finish_running_command(RunningCommand running);
/// Goes on waiting for a command handed back still running, in the foreground:
/// its end, or `deadline` (then it is stopped and answered as timed out), or the
/// stop (then it is stopped and answered as stopped). Its new lines reach `sink`.
Task<ToolOutcome> running_command_wait(RunningCommand running, std::chrono::steady_clock::time_point deadline,
                                       StopSignal stop, OutputSink sink = {});

/// Runs the tasks at once and gives the index of the first to end; the others are
/// cancelled and have ended before this returns.
/// Releases a run's sandbox resources at its end: the empty folder made to mount over a
/// missing .git goes (a failure is ignored); nothing without a layout.
void release_sandbox_folder(const std::optional<SandboxLayout>& layout);

Task<std::size_t> first_to_end(std::vector<Task<void>> tasks);

}  // namespace tovrin::agent
