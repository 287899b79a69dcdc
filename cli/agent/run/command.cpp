// Starting a command in its own process group (sandboxed or not), reading its output
// through one channel, and running it against its time limit, a move and the step's stop.
#include "cli/agent/run/command.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>
#include <random>

#include "cli/agent/run/env.hpp"
#include "cli/agent/sandbox/macos_policy.hpp"

namespace tovrin::agent {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct OutputChannel::State {
  std::mutex mutex;
  std::deque<std::string> chunks;  // guarded by mutex
  int writers = 2;                 // guarded by mutex
  bool receiver_gone = false;      // guarded by mutex
  Watch<std::uint64_t> bell{0};

  // False once the receiving end is gone: the piece is dropped and the reader ends.
  bool push(std::string chunk) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return false;
      chunks.push_back(std::move(chunk));
    }
    bell.update([](std::uint64_t& v) { ++v; });
    return true;
  }
  void writer_done() {
    {
      std::lock_guard lock(mutex);
      --writers;
    }
    bell.update([](std::uint64_t& v) { ++v; });
  }
};

namespace {

// Reads one pipe to its end into the channel; ends on the end of the pipe or an error.
Task<void> output_reader_task(std::shared_ptr<Pipe> pipe, std::shared_ptr<OutputChannel::State> state) {
  std::string buffer(16384, '\0');
  if (pipe) {
    for (;;) {
      Result<std::size_t> n = co_await pipe->read_some(buffer);
      if (!n || *n == 0) break;
      if (!state->push(buffer.substr(0, *n))) break;
    }
  }
  state->writer_done();
}

Task<void> mark_index(Task<std::size_t> inner, std::size_t& out) { out = co_await std::move(inner); }

Task<void> sleep_quietly(Clock::duration d) { (void)co_await sleep_for(d); }
Task<void> until_stop(StopSignal stop) { (void)co_await stop.wait(); }
Task<void> until_moved(std::optional<Watch<bool>> moved) {
  if (!moved) {
    (void)co_await StopSignal{}.wait();  // never moved: waits until cancelled
    co_return;
  }
  (void)co_await moved->wait_until([](bool b) { return b; });
}

// The end branch: the output read until both pipes close, then the leader's exit.
Task<void> until_ended(Process& process, OutputChannel& channel, BoundedOutput& output, const OutputSink& sink,
                       std::optional<Result<ExitStatus>>& ended) {
  if (!co_await read_command_output(channel, output, sink)) co_return;  // cancelled
  Result<ExitStatus> status = co_await process.wait();
  if (!status && status.error().os_errno() == ECANCELED) co_return;
  ended = std::move(status);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<int> exit_code_of(const std::optional<Result<ExitStatus>>& ended) {
  if (!ended || !*ended || (*ended)->signal != 0) return std::nullopt;
  return (*ended)->code;
}

ToolOutcome not_started(std::string text) {
  ToolOutcome o;
  o.output = std::move(text);
  o.started = false;
  return o;
}

}  // namespace

std::shared_ptr<OutputChannel> spawn_output_readers(const Executor& ex, Process& process) {
  auto state = std::make_shared<OutputChannel::State>();
  std::shared_ptr<Pipe> out = process.take_stdout();
  std::shared_ptr<Pipe> err = process.take_stderr();
  asio::co_spawn(ex, output_reader_task(std::move(out), state), asio::detached);
  asio::co_spawn(ex, output_reader_task(std::move(err), state), asio::detached);
  return std::make_shared<OutputChannel>(std::move(state));
}

OutputChannel::~OutputChannel() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->chunks.clear();
}

Task<Result<std::optional<std::string>>> OutputChannel::next() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->chunks.empty()) {
        std::string chunk = std::move(state_->chunks.front());
        state_->chunks.pop_front();
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (state_->writers == 0) co_return std::optional<std::string>();
      seen = state_->bell.version();
    }
    Result<std::uint64_t> woke = co_await state_->bell.changed(seen);
    if (!woke) co_return std::unexpected(std::move(woke).error());
  }
}

// A command that runs unwrapped gets no proxy, whatever the context holds: the
// proxy is the sandbox's way out, and it would only tell an open command its key.
Environment command_environment(const CommandContext& c) {
  auto pairs = child_env_list(c.environment, {c.settings.temporary, c.settings.package_cache});
  if (c.proxy && c.settings.runs_in_sandbox)
    for (auto& p : proxy_env_vars(c.proxy->url)) pairs.push_back(std::move(p));
  return environment_of(pairs);
}

Result<CommandLine> command_line_for(const CommandContext& c, std::string_view command) {
  if (!c.settings.runs_in_sandbox) return CommandLine{"/bin/bash", {"-c", std::string(command)}, std::nullopt};
  const SandboxKind& kind = c.kind_override ? *c.kind_override : sandbox_kind();
  if (auto* missing = std::get_if<SandboxMissing>(&kind))
    return fail("not run: there's no sandbox here: " + missing->reason);
  std::optional<fs::path> home;
  if (auto it = c.environment.find("HOME"); it != c.environment.end()) home = fs::path(it->second);
  if (std::holds_alternative<SandboxSeatbelt>(kind)) {
    MacPolicySettings policy{.project = c.settings.project,
                             .temporary = c.settings.temporary,
                             .added = c.settings.added,
                             .package_cache = c.settings.package_cache,
                             .own_service_ports = c.settings.own_service_ports,
                             .program_home = c.settings.program_home};
    return CommandLine{"/usr/bin/sandbox-exec",
                       {"-p", macos_sandbox_policy(policy, home), "/bin/bash", "-c", std::string(command)},
                       std::nullopt};
  }
  const auto& bw = std::get<SandboxBubblewrap>(kind);
  auto layout = sandbox_layout_new(c.settings.project, c.settings.temporary, c.settings.program_home, home, bw.helper);
  if (!layout) return fail("not run: " + layout.error().text());
  sandbox_layout_add_folders(*layout, c.settings.added);
  std::optional<std::pair<fs::path, std::uint16_t>> proxy;
  if (c.proxy && c.proxy->socket) proxy.emplace(*c.proxy->socket, c.proxy->port);
  SandboxLayout finished = sandbox_layout_finish(std::move(*layout), c.settings.package_cache, std::move(proxy));
  CommandLine line{bw.bwrap.string(), {}, std::nullopt};
  command_args_add(line, bubblewrap_args(finished, command));
  line.layout = std::move(finished);
  return line;
}

void command_args_add(CommandLine& command, std::vector<std::string> args) {
  command.args.reserve(command.args.size() + args.size());
  for (std::string& a : args) command.args.push_back(std::move(a));
}

Result<StartedCommand> start_command(const Executor& ex, const CommandContext& c, std::string_view command) {
  Result<CommandLine> line = command_line_for(c, command);
  if (!line) return std::unexpected(std::move(line).error());
  SpawnOptions options{.program = line->program,
                       .args = line->args,
                       .env = command_environment(c),
                       .cwd = c.settings.project,
                       .stdin_from = StdinFrom::Null,
                       .stdout_to = OutputTo::Pipe,
                       .stderr_to = OutputTo::Pipe};
  // A sandboxed command runs under the guard: a bubblewrap killed as it starts
  // (this program ended, or the command was stopped) leaves no sandbox process behind.
  options.guard_group = line->layout.has_value();
  Result<Process> process = Process::spawn(ex, options);
  if (!process) {
    if (line->layout) remove_left_git_mount(*line->layout);
    // The system's words alone: the innermost cause, without "starting {program}".
    const Error& e = process.error();
    return fail("couldn't start the command: " + e.innermost());
  }
  return StartedCommand{std::move(*process), std::move(line->layout)};
}

void release_sandbox_folder(const std::optional<SandboxLayout>& layout) {
  if (layout) remove_left_git_mount(*layout);
}

Task<std::size_t> first_to_end(std::vector<Task<void>> tasks) {
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return 0;
  }
  Task<void> last = std::move(tasks.back());
  tasks.pop_back();
  const std::size_t last_index = tasks.size();
  std::size_t inner = 0;
  Task<void> rest = mark_index(first_to_end(std::move(tasks)), inner);
  Result<std::size_t> first = co_await detail::first_of(std::move(rest), std::move(last));
  if (!first || *first == 1) co_return last_index;
  co_return inner;
}


Task<void> stop_command_group(std::optional<pid_t> group, Process& process) {
  if (!group) co_return;
  (void)co_await stop_process_group(process, group);
}

Task<bool> read_command_output(OutputChannel& channel, BoundedOutput& output, const OutputSink& sink) {
  LiveLine live;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await channel.next();
    if (!chunk) co_return false;
    if (!*chunk) co_return true;
    output.append(**chunk);
    if (sink)
      if (auto line = live.offer(output.newest(), Clock::now())) sink(*line);
  }
}

Task<void> drain_output(OutputChannel& channel, BoundedOutput& output, Clock::duration quiet) {
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await with_timeout(channel.next(), quiet);
    if (!chunk || !*chunk) co_return;
    output.append(**chunk);
  }
}

Task<void> probe_sandbox_off_thread(const CommandContext& context) {
  if (context.settings.runs_in_sandbox && !context.kind_override) co_await run_blocking([] { (void)sandbox_kind(); });
}

namespace {

// The outcome of a command that ended or was stopped: a stopped one's group is
// ended and its output read to the end first; its sandbox folder goes either way.
Task<ToolOutcome> ended_command_outcome(RunningCommand& running, bool stopped,
                                        const std::optional<Result<ExitStatus>>& ended) {
  ToolOutcome outcome;
  if (stopped) {
    co_await stop_command_group(running.group, running.process);
    co_await drain_output(*running.channel, running.output);
    outcome.stopped = true;
  } else {
    outcome.exit_code = exit_code_of(ended);
  }
  auto release = [&running] { release_sandbox_folder(running.layout); };
  co_await run_blocking(release);
  outcome.seconds = seconds_since(running.started);
  outcome.output = running.output.text();
  co_return outcome;
}

// The branch of the run's race (0 end, 1 time limit, 2 move, 3 stop) that is ready as the
// race begins: the branches are looked at from one drawn at random and then in order after
// it, so of two ready at once neither wins by its place. Nothing when none is ready (a
// command just started has not ended); the race then takes whichever comes first.
std::optional<std::size_t> branch_ready_at_once(const RunRequest& r) {
  const bool ready[4] = {false, r.limit <= Clock::duration::zero(), r.move_request && r.move_request->get(),
                         r.stop.stopped()};
  thread_local std::minstd_rand draw{std::random_device{}()};
  const std::size_t from = std::uniform_int_distribution<std::size_t>(0, 3)(draw);
  for (std::size_t k = 0; k < 4; ++k)
    if (ready[(from + k) % 4]) return (from + k) % 4;
  return std::nullopt;
}

}  // namespace

Task<RunEnd> run_command_sandboxed(RunRequest r) {
  auto ex = co_await asio::this_coro::executor;
  // The first command of a process may wait for the sandbox probe: its seconds start after it.
  co_await probe_sandbox_off_thread(*r.context);
  Clock::time_point start = Clock::now();
  // The sandbox's layout looks at the project and the home folder on the disk.
  auto starting = [&ex, &r] { return start_command(ex, *r.context, r.command); };
  Result<StartedCommand> started = co_await run_blocking(starting);
  if (!started) co_return RunEnd(not_started(started.error().text()));
  RunningCommand running{std::move(started->process), std::move(started->layout), std::nullopt, nullptr,
                         BoundedOutput(), start};
  running.group = running.process.pid();
  running.channel = spawn_output_readers(ex, running.process);
  std::optional<Result<ExitStatus>> ended;
  std::size_t first = 0;
  if (std::optional<std::size_t> at_once = branch_ready_at_once(r)) {
    first = *at_once;
  } else {
    std::vector<Task<void>> branches;
    branches.push_back(until_ended(running.process, *running.channel, running.output, r.sink, ended));
    branches.push_back(sleep_quietly(r.limit));
    branches.push_back(until_moved(r.move_request));
    branches.push_back(until_stop(r.stop));
    first = co_await first_to_end(std::move(branches));
  }
  if (first == 0 && !ended) ended = std::optional<Result<ExitStatus>>(std::unexpected(cancelled_error()));
  if (first == 1 || first == 2) co_return RunEnd(std::move(running));
  co_return RunEnd(co_await ended_command_outcome(running, first == 3, ended));
}

Task<ToolOutcome> finish_running_command(RunningCommand running) {
  co_await stop_command_group(running.group, running.process);
  co_await drain_output(*running.channel, running.output);
  auto release = [&running] { release_sandbox_folder(running.layout); };
  co_await run_blocking(release);
  ToolOutcome o;
  o.output = running.output.text();
  o.seconds = seconds_since(running.started);
  o.timed_out = true;
  co_return o;
}

Task<ToolOutcome> running_command_wait(RunningCommand running, Clock::time_point deadline, StopSignal stop,
                                       OutputSink sink) {
  std::optional<Result<ExitStatus>> ended;
  const Clock::time_point now = Clock::now();
  std::vector<Task<void>> branches;
  branches.push_back(until_ended(running.process, *running.channel, running.output, sink, ended));
  branches.push_back(sleep_quietly(deadline > now ? deadline - now : Clock::duration::zero()));
  branches.push_back(until_stop(stop));
  const std::size_t first = co_await first_to_end(std::move(branches));
  if (first == 1) co_return co_await finish_running_command(std::move(running));
  if (first == 0 && !ended) ended = std::optional<Result<ExitStatus>>(std::unexpected(cancelled_error()));
  co_return co_await ended_command_outcome(running, first == 2, ended);
}

std::chrono::seconds run_time_limit(const nlohmann::json& arguments, std::chrono::seconds otherwise) {
  const std::chrono::seconds kUnset = otherwise;
  const auto it = arguments.is_object() ? arguments.find("timeout") : arguments.end();
  if (!arguments.is_object() || it == arguments.end() || !it->is_number()) return kUnset;
  if (it->is_number_unsigned()) return std::chrono::seconds(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 600));
  if (it->is_number_integer()) {
    const std::int64_t n = it->get<std::int64_t>();
    return n < 0 ? kUnset : std::chrono::seconds(std::clamp<std::int64_t>(n, 1, 600));
  }
  // A whole number written with a point (30.0) is still whole; a fraction isn't.
  const double d = it->get<double>();
  if (!(d >= 0) || d != std::floor(d)) return kUnset;
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(d, 1.0, 600.0)));
}

Task<ToolOutcome> run_shell_command(Clock::duration limit, const CommandContext& context, std::string command,
                                   StopSignal stop) {
  RunRequest request{limit, &context, std::move(command), std::move(stop), std::nullopt, {}};
  RunEnd end = co_await run_command_sandboxed(std::move(request));
  if (auto* outcome = std::get_if<ToolOutcome>(&end)) co_return std::move(*outcome);
  co_return co_await finish_running_command(std::move(std::get<RunningCommand>(end)));
}

}  // namespace tovrin::agent
