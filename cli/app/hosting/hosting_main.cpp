// The hosting run: start-up, the 250 ms loop and the ordered shutdown.
#include "cli/app/hosting/hosting_main.hpp"

#include "cli/app/groups/lists_exchange.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <tuple>
#include <unistd.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/hosting/group_advertise.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/hosting/availability.hpp"
#include "cli/app/hosting/continue_check.hpp"
#include "cli/app/hosting/engine_book.hpp"
#include "cli/app/hosting/engine_trouble.hpp"
#include "cli/app/hosting/host_checks.hpp"
#include "cli/app/hosting/host_control.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_groups.hpp"
#include "cli/app/hosting/host_service.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "cli/app/hosting/measured.hpp"
#include "cli/app/hosting/outside_command.hpp"
#include "cli/app/hosting/public_host.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/local_models/gpu.hpp"
#include "network/net/keeper.hpp"
#include "network/net/listening_watch.hpp"
#include "network/net/node_key.hpp"
#include "network/net/own_socket.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kReadyLimit = std::chrono::seconds(1200);
constexpr auto kPortCheckEvery = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kRestartWindow = std::chrono::seconds(1800);

// The background tasks of one run: each ends when it ends or when the run stops it.
class HostTasks {
 public:
  explicit HostTasks(Executor ex) : ex_(std::move(ex)) {}
  /// Starts `task` and keeps its handle; the handle is given back too, for a task
  /// the run ends in an order of its own.
  HostTaskHandle spawn(Task<void> task) { return keep(host_task_start(ex_, std::move(task))); }
  /// Keeps a task started elsewhere, so that `stop_all` ends it too.
  HostTaskHandle keep(HostTaskHandle handle) {
    handles_.push_back(handle);
    return handle;
  }
  /// Stops every task and waits until each has ended.
  Task<void> stop_all() {
    for (const auto& h : handles_) h.abort();
    for (const auto& h : handles_) co_await h.ended();
    handles_.clear();
  }

 private:
  Executor ex_;
  std::vector<HostTaskHandle> handles_;
};

// The running engine and what is known of it.
struct EngineState {
  RunningEngine running;
  Clock::time_point started;
  std::optional<Activation> ready;
  std::optional<Clock::duration> load_time;
  bool host_report_started = false;  // the continuation check asked of this engine
};

// A stop that runs beside the loop (a release); its outcome once ended.
struct PendingStop {
  std::shared_ptr<Watch<std::optional<StopOutcome>>> outcome;
  pid_t pid = 0;
};

// Tells once whether the engine started at `started` put the model on the GPU,
// from the engine's log written since then; 30 tries a second apart.
Task<void> engine_offload_report(fs::path folder, Clock::time_point started) {
  // The engine's start as a file time: the clock now less the time since it started.
  const auto since = fs::file_time_type::clock::now() - (Clock::now() - started);
  for (int tries = 0; tries < 30; ++tries) {
    auto words = co_await run_blocking([&]() -> std::optional<std::string> {
      auto log = engine_native_log_newest(folder, since);
      if (!log) return std::nullopt;
      auto text = files::read_file(*log, std::size_t(64) << 20);
      if (!text) return std::nullopt;
      return local_models::engine_gpu_offload_words(*text);
    });
    if (words) {
      write_stdout(fmt::format("{} (o_o)  {}\n", host_log_stamp(), *words));
      co_return;
    }
    if (tries + 1 == 30) break;  // the last try: nothing more to wait for
    if (!co_await sleep_for(std::chrono::seconds(1))) co_return;
  }
}

// A file's SHA-256 in hexadecimal; none when it can't be read or a stop is asked
// for first. Blocking.
std::optional<std::string> file_sha256_hex(const fs::path& file, const std::stop_token& stop) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256Stream digest;
  std::string piece(std::size_t(1) << 20, '\0');
  while (!stop.stop_requested()) {
    in.read(piece.data(), std::streamsize(piece.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) digest.update(std::string_view(piece.data(), std::size_t(got)));
    if (in.eof()) {
      const Sha256Digest sum = digest.finish();
      return hex_encode(std::span<const std::uint8_t>(sum.data(), sum.size()));
    }
    if (!in) return std::nullopt;
  }
  return std::nullopt;
}

// The served vision file's SHA-256, for the friends' rules, on a thread of its
// own (a large file takes a while): until it is known no friend is served (a
// file friends may use is named with its vision file). When the file can't be
// read the state stays as it is. The thread's handle ends it with the run.
std::jthread vision_file_thread(std::shared_ptr<groups::Friends> friends, fs::path file) {
  return host_thread_start([friends = std::move(friends), file = std::move(file)](std::stop_token stop) {
    if (auto sha = file_sha256_hex(file, stop)) friends_set_vision(*friends, {groups::VisionState::Kind::known, *sha});
  });
}

// Starts the listening watch as one of the run's tasks, which holds it until the
// keeper's events end or the run stops it.
HostTaskHandle listening_watch_start(HostTasks& tasks, std::shared_ptr<net::KeeperEvents> events, net::EndpointSlot slot,
                           std::vector<fs::path> folders, std::shared_ptr<HostEventLog> log, bool announce_host) {
  net::ListeningWatchHooks hooks;
  hooks.announce_host = announce_host;
  hooks.print = [](const std::string& line, bool to_stderr) { to_stderr ? write_stderr(line) : write_stdout(line); };
  hooks.network_event = [log](std::optional<std::uint16_t> port, bool rebound, std::uint64_t at_ms) {
    log->host_event_append(host_event::Network{port, rebound}, at_ms);
  };
  return tasks.spawn(net::listening_watch(std::move(events), std::move(slot), std::move(folders), std::move(hooks)));
}

// Asks the run to stop at Ctrl+C or SIGTERM. When either can't be watched the
// system's error goes into `failed` before the stop is asked: the run then ends
// with that error, not as a stop by signal.
Task<void> stop_signal_wait(StopSignal signalled, std::shared_ptr<std::optional<Error>> failed) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex);
  for (const int number : {SIGTERM, SIGINT}) {
    boost::system::error_code added;
    signals.add(number, added);
    if (added) {
      *failed = Error::from_errno(added.value()).context(number == SIGINT ? "watching for Ctrl+C" : "watching for SIGTERM");
      signalled.request();
      co_return;
    }
  }
  auto [ec, number] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)number;
  if (!ec) signalled.request();
}

// Whether the child ended, without reaping it; its wait status when it did. A
// question the system can't answer (the child isn't this process's any more)
// is the error that ends hosting, rather than an engine taken for running.
Result<std::optional<int>> engine_exited(const Process& child) {
  siginfo_t info{};
  if (::waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return std::optional<int>();
    return fail(Error::from_errno(errno).context("asking whether the engine has ended"));
  }
  if (info.si_pid == 0) return std::optional<int>();
  return std::optional<int>(wait_status_of(info));
}

std::string group_names_text(const std::vector<std::string>& groups) {
  std::string out;
  for (const auto& g : groups) out += (out.empty() ? "" : ", ") + g;
  return out;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::chrono::seconds>> RestartBudget::note(Clock::time_point now) {
  while (!stops.empty() && now - stops.front() >= kRestartWindow) stops.pop_front();
  const std::size_t before = stops.size();
  stops.push_back(now);
  if (before == 0) return std::pair(2u, std::chrono::seconds(5));
  if (before == 1) return std::pair(3u, std::chrono::seconds(30));
  return std::nullopt;
}

std::string restart_refused_text(std::string_view exit_words, std::string_view log_lines) {
  return fmt::format("the engine stopped {} times in {} minutes, the last time ({}):\n{}", 3, 30, exit_words,
                     log_lines);
}

namespace {

// ---- Following the person: the availability watch, the control file, the phases ----

// The latest reading of the availability watch, which runs beside the loop on
// the blocking pool so that no outside program ever holds up a pass.
struct AvailabilityFeed {
  std::mutex lock;
  std::optional<AvailabilityReading> reading;
  std::uint32_t busy_count = 0;
  std::atomic<pid_t> engine_pid{0};  // the process whose GPU use is hosting's own; 0: none

  void publish(const AvailabilityReading& r, std::uint32_t busy) {
    std::lock_guard guard(lock);
    reading = r;
    busy_count = busy;
  }
  std::pair<std::optional<AvailabilityReading>, std::uint32_t> latest() {
    std::lock_guard guard(lock);
    return {reading, busy_count};
  }
};

// What the watch task owns: only its blocking jobs touch it, one at a time.
struct AvailabilityWatchState {
  AvailabilityWatch watch;
  AvailabilityRules rules;
};

// The pass state of following the person.
struct FollowState {
  std::optional<AvailabilityRules> rules;  // none with --no-governor
  std::shared_ptr<AvailabilityFeed> feed = std::make_shared<AvailabilityFeed>();
  Control control;
  Clock::time_point control_read_at;
  std::optional<IdleDuration> idle;
  ServeMode mode = ServeMode::serve;
  std::uint8_t reason = kReasonHere;
  std::optional<ServeMode> last_mode;
  std::uint8_t last_reason = kReasonHere;
};

// One hosting run's state, owned by its main task.
struct HostingRun {
  HostPlan plan;
  Executor ex;
  std::shared_ptr<HostEventLog> events;
  std::shared_ptr<EngineBook> book = std::make_shared<EngineBook>();
  std::shared_ptr<Watch<bool>> refusing_jobs = std::make_shared<Watch<bool>>(true);
  std::shared_ptr<HostService> service;
  std::shared_ptr<http::Client> engine_client;
  std::string engine_url;
  std::optional<fs::path> socket_path;
  std::optional<net::OwnSocket> own_socket;
  std::optional<EngineState> engine;
  std::optional<PendingStop> pending;
  std::optional<Clock::time_point> restart_at;
  RestartBudget restarts;
  std::optional<std::string> starting_note;
  std::optional<std::string> model;
  HostStatusWriter status;
  std::uint64_t started_ms = 0;
  Clock::time_point last_port_check;
  FollowState follow;
  std::optional<HostPhase> last_phase;
  std::optional<Error> stop_error;
  StopSignal stop_asked;                  // SIGTERM or Ctrl+C came
  std::shared_ptr<std::optional<Error>> signal_error = std::make_shared<std::optional<Error>>();  // couldn't watch them
  std::unique_ptr<PublicClaims> claims;  // only when the public network is served
  std::function<std::string()> endpoint_json;
  std::jthread vision_thread;  // hashing the served vision file, when one is served
  // The tasks shutdown ends in its own order before the rest.
  HostTaskHandle roster_renewal, group_lists, record_watch, group_advertise, listening;

  HostingRun(HostPlan p, Executor e) : plan(std::move(p)), ex(std::move(e)), status(host_status_writer_new(plan.home)) {}
};

HostStatusView status_of(const HostingRun& run, HostPhase phase, std::optional<std::string> why, bool full) {
  HostStatusView s;
  s.phase = phase;
  s.model = run.model;
  s.why = std::move(why);
  s.forest = run.plan.forest;
  s.groves = run.plan.groups;
  s.jobs = run.book->book_jobs_served();
  s.started_ms = run.started_ms;
  s.pid = std::uint32_t(::getpid());
  if (run.plan.hours) s.hours = host_hours_text(*run.plan.hours);
  if (!full) return s;
  s.engine = fmt::format("http://127.0.0.1:{}/v1", run.plan.launch.port);
  if (run.plan.window.kind != local_models::WindowPlan::Kind::none) s.context = run.plan.window.tokens;
  s.family = run.plan.family;
  s.file = to_valid_utf8(run.plan.launch.model.string());
  s.vision = run.plan.launch.vision.has_value();
  SharedFacts sharing;
  if (run.socket_path) sharing.socket = to_valid_utf8(run.socket_path->string());
  sharing.window = run.plan.launch.window;
  if (run.plan.window.kind == local_models::WindowPlan::Kind::split) sharing.part = run.plan.window.tokens;
  sharing.models_may_use = run.plan.budget.budget_bytes;
  sharing.memory_set = run.plan.memory_set;
  const auto& budget = run.plan.budget;
  const std::uint64_t from = budget.on_gpu ? budget.total_bytes : budget.ram_bytes;
  sharing.left = from > budget.budget_bytes ? from - budget.budget_bytes : 0;
  s.sharing = sharing;
  return s;
}

Task<void> status_write(HostingRun& run, HostStatusView s) {
  co_await run_blocking([&] { run.status.host_status_write(std::move(s), unix_now_ms()); });
}

// Starts the engine; the error ends hosting.
Task<Status> engine_start(HostingRun& run, HostTasks& tasks) {
  run.restart_at.reset();
  if (run.service->report) {
    run.service->report->report_engine_loaded_set(0);
    run.service->report->set_serving(false);
  }
  auto started = co_await run_blocking([&] { return engine_launch_announced(run.ex, *run.book, run.plan.launch); });
  if (!started) co_return std::unexpected(std::move(started).error());
  EngineState state;
  state.started = Clock::now();
  state.running = std::move(*started);
  run.engine = std::move(state);
  (void)tasks;
  co_return Status{};
}

// The engine ended by itself: its restart within the budget, a switch to the CPU
// build, or the error that ends hosting.
Task<Status> engine_stopped(HostingRun& run, int wait_status) {
  EngineState ended = std::move(*run.engine);
  run.engine.reset();
  // No job is taken for an engine that is gone, also while the leave below is on its way.
  if (run.service->report) {
    run.service->report->report_engine_loaded_set(0);
    run.service->report->set_serving(false);
  }
  run.refusing_jobs->set(true);
  if (run.claims) {
    std::optional<std::string> left;
    if (ended.ready) left = ended.ready->model_id;
    co_await run.claims->engine_stopped(ended.ready.has_value(), left);
  }
  (void)co_await ended.running.child->wait();
  if (ended.running.forwarder) ended.running.forwarder->abort();
  const std::uint64_t ms = unix_now_ms();
  const fs::path log = engine_log_path(run.plan.launch.folder);
  const std::string tail = co_await run_blocking([&] {
    const std::string last = engine_log_tail(log, 20);
    std::string lines;
    for (const std::string_view line : text_lines_without_cr(last))
      lines += (lines.empty() ? "" : "\n") + outside_line(line);
    (void)engine_metal_cache_folders(engine_home_path(run.plan.launch.folder), ms);
    return lines;
  });
  const std::string words = engine_end_words(wait_status);
  if (!ended.ready) {
    auto diagnosis = co_await run_blocking([&] { return engine_stop_diagnosis(run.plan.launch, wait_status, ms); });
    if (auto* error = std::get_if<Error>(&diagnosis)) co_return std::unexpected(std::move(*error));
    if (auto* switched = std::get_if<std::string>(&diagnosis)) {
      // The public network is told of the CPU engine's own claim from the next claim on.
      if (run.claims && run.plan.fallback_claim) {
        write_stdout(fmt::format("{} (o_o)  {}\n", host_log_stamp(), claim_now_words(*run.plan.fallback_claim)));
        run.claims->set_claim(*run.plan.fallback_claim);
      }
      run.restart_at = Clock::now();
      run.starting_note = *switched;
      co_return Status{};
    }
  }
  auto allowed = run.restarts.note(Clock::now());
  if (!allowed) co_return fail(restart_refused_text(words, tail));
  write_stderr(fmt::format("{} (x_x)  the engine stopped ({}):\n{}\n", host_log_stamp(), words, tail));
  auto kept = co_await run_blocking([&] { return file_set_aside(log, ms, 2); });
  engine_log_kept_say(kept);
  const std::string note = fmt::format("restarting the engine after it stopped ({}); attempt {} of {}", words,
                                       allowed->first, 3);
  write_stdout(fmt::format("{} (o_o)  {}, in {} s\n", host_log_stamp(), note, allowed->second.count()));
  const HostEvent restarted = host_event::Restarted{note, allowed->first, 3};
  co_await run_blocking([&] { run.events->host_event_append(restarted, unix_now_ms()); });
  run.restart_at = Clock::now() + allowed->second;
  run.starting_note = note;
  co_return Status{};
}

// Watching the running engine once a pass.
Task<Status> engine_watch(HostingRun& run, HostTasks& tasks) {
  EngineState& e = *run.engine;
  auto exited = engine_exited(*e.running.child);
  if (!exited) co_return std::unexpected(std::move(exited).error());
  if (const std::optional<int> status = *exited) {
    // Once a stop is asked for, an engine that ended (a service manager signals
    // the whole unit at once) is part of that stop: no failure, no restart.
    // The two signals come together but are seen apart: an engine ended by
    // SIGTERM or SIGINT gives this process's own stop two seconds to be seen.
    if (!run.stop_asked.stopped() && WIFSIGNALED(*status) &&
        (WTERMSIG(*status) == SIGTERM || WTERMSIG(*status) == SIGINT))
      (void)co_await with_timeout(run.stop_asked.wait(), std::chrono::seconds(2));
    if (run.stop_asked.stopped()) co_return Status{};
    Status handled = co_await engine_stopped(run, *status);
    co_return handled;
  }
  const auto now = Clock::now();
  if (!e.ready) {
    if (auto seen = run.book->engine_book_snapshot()) {
      http::Request r;
      r.url = run.engine_url + "/models";
      r.total_limit = std::chrono::milliseconds(500);
      auto answer = co_await run.engine_client->fetch(std::move(r));
      if (answer && answer->status >= 200 && answer->status <= 299) {
        e.ready = *seen;
        e.load_time = Clock::now() - e.started;
      }
    }
    if (!e.ready && now - e.started > kReadyLimit) co_return fail("the engine did not become ready in 20 minutes");
  }
  // The counter's engine-loaded flag is cleared at every start, stop and release.
  if (e.ready && !run.service->report->report_engine_loaded()) {
    run.service->report->report_engine_loaded_set(1);
    run.service->report->set_serving(true);
    e.host_report_started = false;
    tasks.spawn(engine_offload_report(run.plan.launch.folder, e.started));
  }
  // The groups' askers read from the report whether this engine goes on with a
  // broken answer; asked once it is ready (after admission on the public network).
  if (e.ready && !e.host_report_started && !run.plan.groups.empty() && (!run.claims || run.claims->admitted()) &&
      run.service->report) {
    e.host_report_started = true;
    tasks.spawn(engine_continue_check(run.engine_url, run.engine_client, run.service->report));
  }
  if (now - run.last_port_check >= kPortCheckEvery) {
    run.last_port_check = now;
    const int pid = e.running.child->pid();
    auto opened = co_await engine_open_ports_check(pid);
    if (!opened) {
      (void)e.running.child->signal_group(SIGKILL);
      co_return fail(fmt::format("security: tovrin couldn't check the sockets the engine opened ({}); stopped hosting",
                                 opened.error().text()));
    }
    if (!opened->empty()) {
      (void)e.running.child->signal_group(SIGKILL);
      co_return fail(fmt::format("security: the engine opened {} off loopback; stopped hosting", fmt::join(*opened, ", ")));
    }
  }
  co_return Status{};
}

// A release for the hours: the engine stopped beside the loop. Gives the event
// to append.
HostEvent engine_release(HostingRun& run, PauseReason reason) {
  if (run.service->report) {
    run.service->report->report_engine_loaded_set(0);
    run.service->report->set_serving(false);
  }
  std::optional<Clock::duration> load;
  const bool running = run.engine.has_value();
  if (running && run.engine->ready) load = run.engine->load_time;
  const ReleaseOutcome words = engine_release_words(running, load, reason);
  if (running) {
    EngineState e = std::move(*run.engine);
    run.engine.reset();
    if (e.running.forwarder) e.running.forwarder->abort();
    PendingStop pending{std::make_shared<Watch<std::optional<StopOutcome>>>(std::nullopt), e.running.child->pid()};
    asio::co_spawn(run.ex, engine_child_stop(e.running.child, kStopGrace, pending.outcome), asio::detached);
    run.pending = std::move(pending);
  }
  write_stdout(fmt::format("{} (u_u)  {}\n", host_log_stamp(), words.words));
  return host_event::Released{std::string(pause_reason_words(reason)), words.reload_s};
}

// Pass step 3: the watch's latest reading decided on, the control file read
// again at most once a second, the hours applied.
Task<void> follow_decide(HostingRun& run) {
  FollowState& f = run.follow;
  const Clock::time_point now = Clock::now();
  pid_t own = 0;
  if (run.engine) own = run.engine->running.child->pid();
  else if (run.pending) own = run.pending->pid;
  f.feed->engine_pid.store(own);
  std::pair<ServeMode, std::uint8_t> decided{ServeMode::serve, kReasonHere};
  if (f.rules) {
    const auto latest = f.feed->latest();
    if (latest.first) {
      f.idle = latest.first->idle;
      f.rules->busy_count = latest.second;
      decided = host_availability_decide(*f.rules, *latest.first, now);
    } else {
      decided = {f.rules->last_decision, f.rules->last_reason};
    }
  }
  if (now - f.control_read_at >= std::chrono::seconds(1)) {
    const std::filesystem::path home = run.plan.home;
    f.control = co_await run_blocking([&] { return host_control_read(home); });
    f.control_read_at = now;
  }
  const bool paused_by_you = control_pause_in_force(f.control, unix_now_ms());
  const bool outside = run.plan.hours && !host_hours_contains(*run.plan.hours, local_minute_of_day());
  std::tie(f.mode, f.reason) = availability_overrides(decided, paused_by_you, outside);
  if (run.service) {
    const PauseValues paused = pause_values_for(decided, f.mode);
    host_phase_send(*run.service->group_pause, paused.group);
    host_phase_send(*run.service->public_pause, paused.everyone);
  }
}

// Pass step 5: a change of mode, or of the reason while not serving, printed and
// recorded; a release stops the engine beside the loop.
Task<void> follow_announce(HostingRun& run) {
  FollowState& f = run.follow;
  const bool changed = !f.last_mode || f.mode != *f.last_mode || (f.mode != ServeMode::serve && f.reason != f.last_reason);
  if (!changed) co_return;
  f.last_mode = f.mode;
  f.last_reason = f.reason;
  if (f.mode == ServeMode::pause) {
    const std::string why(pause_reason_words(f.reason));
    write_stdout(fmt::format("{} (-_-)  paused: {}\n", host_log_stamp(), why));
    std::optional<std::uint64_t> after_ms;
    if (f.reason == kReasonHere && f.idle)
      after_ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(*f.idle).count());
    auto events = run.events;
    co_await run_blocking([&] { events->host_event_append(host_event::Paused{why, after_ms}, unix_now_ms()); });
  } else if (f.mode == ServeMode::release) {
    const HostEvent released = engine_release(run, f.reason);
    auto events = run.events;
    co_await run_blocking([&] { events->host_event_append(released, unix_now_ms()); });
  }
}

// Pass step 9's phase and its words.
std::pair<HostPhase, std::optional<std::string>> follow_phase(HostingRun& run) {
  const FollowState& f = run.follow;
  if (f.mode == ServeMode::release) return {HostPhase::Released, std::string(pause_reason_words(f.reason))};
  if (f.mode == ServeMode::pause) return {HostPhase::Paused, std::string(pause_reason_words(f.reason))};
  // With the public network it serves once admitted (the challenge's jobs come before);
  // for private groups alone, once it takes jobs.
  if (run.claims ? run.claims->admitted() : !run.refusing_jobs->get()) {
    run.starting_note.reset();
    return {HostPhase::Serving, std::nullopt};
  }
  return {HostPhase::Starting, run.starting_note};
}

Task<void> availability_watching(std::shared_ptr<AvailabilityFeed> feed, std::shared_ptr<AvailabilityWatchState> state) {
  for (;;) {
    if (!co_await sleep_for(kTick)) co_return;
    const pid_t pid = feed->engine_pid.load();
    auto reading = co_await run_blocking([&] {
      std::optional<pid_t> engine;
      if (pid > 0) engine = pid;
      return availability_watch_check(state->watch, state->rules, engine, Clock::now());
    });
    feed->publish(reading, state->rules.busy_count);
  }
}

// The speeds on record for the model file, taken where the report has none yet,
// and the bytes of the model's files.
Task<void> measured_hand_over(const HostPlan& plan, ReportState& report) {
  std::optional<MeasuredRates> rates;
  std::uint64_t bytes = 0;
  co_await run_blocking([&] {
    rates = measured_rates_for(plan.home, plan.launch.model);
    bytes = model_files_size(plan.launch);
  });
  if (rates) report.pace_seed(rates->read_per_s, rates->write_per_s);
  report.report_set_size(bytes);
}

// Start-up step 24: the control file read once, and, with away rules, the watch
// made (its notes printed), read once and then kept reading beside the loop.
Task<void> follow_start(HostingRun& run, HostTasks& tasks) {
  FollowState& f = run.follow;
  const std::filesystem::path home = run.plan.home;
  f.control = co_await run_blocking([&] { return host_control_read(home); });
  f.control_read_at = Clock::now();
  if (!f.rules) co_return;
  auto state = std::make_shared<AvailabilityWatchState>();
  state->rules = *f.rules;
  const std::filesystem::path program = run.plan.launch.program;
  const bool presence = f.rules->watch_presence;
  auto first = co_await run_blocking([&] {
    auto note = [](const std::string& text) { write_stdout(fmt::format("{} (-_-)  {}\n", host_log_stamp(), text)); };
    state->watch = availability_watch_new(program, presence, note, Clock::now());
    return availability_watch_check(state->watch, state->rules, std::nullopt, Clock::now());
  });
  f.feed->publish(first, state->rules.busy_count);
  tasks.spawn(availability_watching(f.feed, state));
}

// One pass of the loop.
Task<Status> host_pass(HostingRun& run, HostTasks& tasks) {
  if (run.pending && run.pending->outcome->get()) {
    engine_stop_timeout_note(*run.pending->outcome->get());
    run.pending.reset();
  }
  co_await follow_decide(run);
  const ServeMode mode = run.follow.mode;
  const bool engine_ready = run.engine && run.engine->ready;
  if (mode != ServeMode::serve) {
    run.refusing_jobs->set(true);
    if (run.claims) {
      std::optional<std::string> model;
      if (engine_ready) model = run.engine->ready->model_id;
      co_await run.claims->not_serving(engine_ready, model);
    }
  }
  if (run.claims && mode == ServeMode::serve && run.follow.last_mode && *run.follow.last_mode != ServeMode::serve)
    run.claims->serve_again();
  co_await follow_announce(run);
  if (mode == ServeMode::serve) {
    if (!run.engine && !run.pending && !run.stop_asked.stopped() && (!run.restart_at || Clock::now() >= *run.restart_at)) {
      Status started = co_await engine_start(run, tasks);
      if (!started) co_return started;
    }
    if (run.claims) {
      if (run.engine && run.engine->ready) run.claims->open_if_due(*run.engine->ready, run.endpoint_json(), *run.refusing_jobs);
    } else if (run.engine && run.engine->ready && run.refusing_jobs->get()) {
      run.refusing_jobs->set(false);
      write_stdout(fmt::format("{} (o_o)  hosting {} for private group {}\n", host_log_stamp(),
                           outside_line(run.engine->ready->model_id), group_names_text(run.plan.groups)));
    }
  }
  if (run.claims) {
    Status outcome = co_await run.claims->take_outcome(mode == ServeMode::serve);
    if (!outcome) co_return outcome;
  }
  if (run.engine && run.engine->ready) run.model = run.engine->ready->model_id;
  const auto phase = follow_phase(run);
  if (phase.first == HostPhase::Serving && run.last_phase != HostPhase::Serving) {
    auto events = run.events;
    co_await run_blocking([&] { events->host_event_append(host_event::Serving{}, unix_now_ms()); });
  }
  run.last_phase = phase.first;
  HostStatusView s = status_of(run, phase.first, phase.second, true);
  if (run.status.due(s, unix_now_ms())) co_await status_write(run, std::move(s));
  if (run.engine) {
    Status watched = co_await engine_watch(run, tasks);
    if (!watched) co_return watched;
  }
  co_return Status{};
}

// The summary printed once the endpoint serves.
void summary_print(const HostingRun& run, const net::NodeId& node, std::size_t others, bool friends_unlisted) {
  std::string lines;
  const char* accepts = "private group members only";
  if (run.plan.forest) {
    // config.json's texts (the account is the server's) reach the terminal clean.
    lines += fmt::format("(o_o)  tovrin host for {}\n", outside_line(run.plan.config.gateway));
    lines += fmt::format("       paid to account {}\n", outside_line(run.plan.config.account));
    accepts = run.plan.groups.empty() ? "tovrin' server only" : "tovrin' server and private group members";
  } else {
    lines += "(o_o)  tovrin host for private groups only (not through tovrin' server, no credits)\n";
  }
  lines += fmt::format("       node {} (accepts {}; no TCP port)\n", net::node_id_hex(node), accepts);
  if (!run.plan.groups.empty()) {
    lines += fmt::format("       private groups: {} ({} other computer(s))\n", group_names_text(run.plan.groups), others);
    if (friends_unlisted)
      lines += "(-_-)  " + friends_file_warning(proto::compiled_model_list(), run.plan.groups) + "\n";
  }
  if (run.plan.claim) lines += "       " + claim_words(*run.plan.claim) + "\n";
  if (run.plan.away && run.plan.away->watch_presence)
    lines += fmt::format("(-_-)  serves only while you're away: after {} s without input, on AC power\n",
                         std::chrono::duration_cast<std::chrono::seconds>(run.plan.away->rejoin_after).count());
  if (run.plan.hours)
    lines += fmt::format("(-_-)  serves only from {}, by this computer's clock\n", host_hours_text(*run.plan.hours));
  write_stdout(lines);
}

}  // namespace

Task<Status> hosting_main(HostPlan plan) {
  auto ex = co_await asio::this_coro::executor;
  auto run_ptr = std::make_unique<HostingRun>(std::move(plan), ex);
  HostingRun& run = *run_ptr;
  const fs::path home = run.plan.home;
  // The public network: the account's key and client, and the server's network identity.
  std::optional<rings::KeyPair> account_key;
  std::shared_ptr<central::ServerClient> client;
  std::optional<net::NodeId> gateway_node;
  if (run.plan.forest) {
    auto loaded = co_await run_blocking([&] { return account::load_account_keypair(home); });
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    account_key = *loaded;
    client = central::client_for_account_key(ex, run.plan.config.gateway, *account_key);
    auto identity = co_await gateway_identity_check(home, *client);
    if (!identity) co_return std::unexpected(std::move(identity).error());
    gateway_node = *identity;
  }
  auto signing_key = co_await run_blocking([&] { return host_node_key_load(home); });
  if (!signing_key) co_return std::unexpected(std::move(signing_key).error());
  // Every group this computer is in, served or not: its computers swap member
  // lists with this one. The groups' own protocol (joining, pairing, the roster)
  // is offered only by an owner's computer: the owner's is the one that answers it.
  const std::vector<std::string> groups_joined = co_await run_blocking([&] { return groups::grove_names_list(home); });
  const bool owns_a_group = co_await run_blocking([&] {
    for (const auto& name : groups_joined)
      if (groups::grove_is_owner(home, name)) return true;
    return false;
  });
  net::EndpointOptions options;
  options.secret_key = signing_key->secret;
  options.alpns = {std::string(net::kHostAlpn)};
  if (owns_a_group) options.alpns.push_back(std::string(net::kGroveAlpn));
  options.relay_mode = run.plan.relays;
  options.address_lookup = !run.plan.groups.empty() && run.plan.relays != net::RelayMode::off;
  auto bound = co_await net::kept_endpoint_start(options);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  net::KeptEndpoint kept = std::move(*bound);
  HostTasks tasks(ex);
  // Watched from here on: a stop asked for while starting ends the run in order.
  StopSignal& signalled = run.stop_asked;
  tasks.spawn(stop_signal_wait(signalled, run.signal_error));
  if (run.plan.relays != net::RelayMode::off) {
    auto online = [](net::NetEndpoint ep) -> Task<Status> {
      co_await ep.online();
      co_return Status{};
    };
    if (!co_await with_timeout(online(net::kept_current(kept)), std::chrono::seconds(5))) {
      write_stdout(fmt::format("(o_o)  reaching tovrin' relays, so {} can reach this computer…\n",
                           run.plan.forest ? "tovrin' server" : "your private groups' computers"));
      const bool reached = (co_await with_timeout(online(net::kept_current(kept)), std::chrono::seconds(60))).has_value();
      if (!reached && run.plan.forest) {
        co_await tasks.stop_all();
        co_await net::kept_close(kept);
        co_return fail(fmt::format("no relay answered in {} s, so tovrin' server couldn't reach this computer to admit "
                                   "it: check this computer's connection (and its DNS), then start again",
                                   65));
      }
    }
  }
  run.engine_url = fmt::format("http://127.0.0.1:{}/v1", run.plan.launch.port);
  run.events = host_event_log_open(home);
  const HostEvent started = host_event::Started{run.plan.forest, run.plan.groups};
  co_await run_blocking([&] { run.events->host_event_append(started, unix_now_ms()); });
  const auto arrangement = run.plan.window.kind == local_models::WindowPlan::Kind::split  ? ContextArrangement::two_lanes
                           : run.plan.window.kind == local_models::WindowPlan::Kind::shared ? ContextArrangement::shared
                                                                                             : ContextArrangement::slots_only;
  auto service = host_shared_state_new(arrangement, run.plan.window.tokens, ex);
  auto counter = service->counter;
  const auto groups = run.plan.groups;
  auto own = co_await run_blocking(
      [&] { return groups::grove_own_computers(home, groups, unix_now_ms()); });
  run.engine_client = std::make_shared<http::Client>(ex);
  service->engine_base = run.engine_url;
  service->engine_client = run.engine_client;
  service->book = run.book;
  service->report = std::make_shared<ReportState>(counter);
  service->report->set_serving(false);  // until the engine is ready
  service->sharing->sharing_table_replace(std::set<PeerNode>(own.begin(), own.end()));
  if (gateway_node) service->gateway = PeerNode(*gateway_node);
  auto served = host_groups_make(home, groups, signing_key->public_key, service->sharing, service->gateway);
  std::copy(signing_key->secret.begin(), signing_key->secret.end(), service->node_seed.begin());
  rings::Fixed<32> seed{};
  std::copy(signing_key->secret.begin(), signing_key->secret.end(), seed.begin());
  service->node_key = rings::KeyPair::from_seed(seed);
  service->events = run.events;
  // Hosting runs here only with plain lines (--log, a pipe, no colours, or the
  // watched process writing its log), so each job says how it went.
  service->job_lines = true;
  service->family = run.plan.family;
  if (run.plan.window.kind != local_models::WindowPlan::Kind::none) service->fallback_window = run.plan.window.tokens;
  service->vision = run.plan.launch.vision.has_value();
  service->refusing_jobs = run.refusing_jobs;
  co_await measured_hand_over(run.plan, *service->report);
  run.service = service;
  // The groups, their friends and their hours are in place before anything serves:
  // the handlers read them from every thread of the loop without a lock.
  auto allowed = co_await run_blocking([&] {
    auto started = host_groups_start(*served, run.plan.launch.model, run.plan.launch.vision.has_value());
    // The friends' counts come from the home folder the groups' hours are kept in.
    if (started) host_counts_attach(*service, served->hours);
    return started;
  });
  if (!allowed) {
    co_await tasks.stop_all();
    co_await net::kept_close(kept);
    co_return std::unexpected(std::move(allowed).error());
  }
  service->friends = served->friends;
  auto socket_path = co_await run_blocking([&] { return net::host_socket_path(home); });
  if (!socket_path) {
    write_stdout("(-_-)  this computer's own requests go straight to its engine, uncounted: the tovrin home's path is "
             "too long for a socket, and /tmp has no folder of yours alone for one\n");
  } else {
    auto routes = host_socket_routes_with_groups(service, served);
    auto opened = co_await run_blocking([&] { return net::open_host_socket(ex, *socket_path, routes, kHostBodyLimit); });
    if (opened) {
      run.own_socket = *opened;
      run.socket_path = *socket_path;
    } else {
      write_stdout(fmt::format("(-_-)  this computer's own requests go straight to its engine, uncounted: {}\n",
                           outside_line(opened.error().text())));
    }
  }
  // Once tasks have begun, a start-up failure stops them and takes the socket away.
  auto start_failed = [&](Error error) -> Task<Status> {
    if (run.own_socket) run.own_socket->stop();
    if (run.socket_path) {
      auto remove_socket = [&run] {
        std::error_code ec;
        fs::remove(*run.socket_path, ec);
      };
      co_await run_blocking(remove_socket);
    }
    co_await tasks.stop_all();
    co_await net::kept_close(kept);
    co_return std::unexpected(std::move(error));
  };
  auto table = std::make_shared<std::vector<net::ServedProtocol>>();
  if (served->friends && run.plan.launch.vision) run.vision_thread = vision_file_thread(served->friends, *run.plan.launch.vision);
  table->push_back({std::string(net::kHostAlpn),
                    groups.empty() ? host_peer_routes(service) : host_peer_routes_with_groups(service, served),
                    served->allowlist, kHostBodyLimit});
  if (owns_a_group) table->push_back({std::string(net::kGroveAlpn), groups::grove_routes(served->grove), nullptr,
                                         groups::kGroveStreamBodyLimit});
  net::KeeperSettings timings{std::chrono::seconds(30), std::chrono::seconds(2), std::chrono::seconds(5),
                              std::chrono::seconds(3), std::chrono::seconds(10)};
  auto keeper_events = net::kept_start_keeper(kept, table, timings);
  const fs::path folder = run.plan.launch.folder;
  auto written = co_await run_blocking([&]() -> Status {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("making " + folder.string()));
    TOVRIN_TRY_STATUS(net::write_endpoint_json(folder, net::kept_current(kept)));
    return net::write_endpoint_json(home, net::kept_current(kept));
  });
  if (!written) {
    Status failed = co_await start_failed(std::move(written).error());
    co_return failed;
  }
  // Followed once its folder is there, so the kernel's notices of its changes can be had.
  tasks.spawn(book_listen(run.book, engine_receipts_path(folder)));
  // A host that listens for its private groups says so on this network, and says which
  // of them have a pairing code open.
  // Both copies of endpoint.json follow the endpoint: the engine folder's, which the
  // group commands read, and the home folder's.
  run.listening = listening_watch_start(tasks, keeper_events, net::kept_subscribe(kept), {folder, home}, run.events, !groups.empty());
  if (!groups.empty()) run.roster_renewal = tasks.keep(roster_renewal_start(ex, served, net::kept_subscribe(kept)));
  if (!groups_joined.empty()) {
    auto lists_client = net::peer_client_host(net::kept_subscribe(kept));
    run.group_lists = tasks.spawn(groups::grove_lists_refresh(home, groups_joined, std::move(lists_client)));
  }
  // Only the groups served here are announced: an invite of a group this computer is in
  // but doesn't serve is served, and announced, by the invite command's own endpoint.
  if (!groups.empty()) {
    GroupAdvertiseSettings advertise;
    advertise.computer = this_computer_name();
    advertise.print = [](const std::string& line, bool to_stderr) { to_stderr ? write_stderr(line) : write_stdout(line); };
    run.group_advertise = tasks.keep(group_advertise_start(ex, groups, net::kept_subscribe(kept), home, std::move(advertise)));
  }
  const bool friends_unlisted = co_await run_blocking([&] {
    return friends_admitted(*allowed, own, gateway_node) &&
           !friends_file_listed(proto::compiled_model_list(), run.plan.launch.model, run.plan.launch.vision);
  });
  summary_print(run, signing_key->public_key, allowed->size(), friends_unlisted);
  if (run.plan.forest) {
    PublicClaims::Context claim_context{client, *account_key, *service->node_key, run.plan.claim.value_or(DeviceClaim{}),
                                  std::nullopt};
    if (run.plan.window.kind != local_models::WindowPlan::Kind::none) claim_context.window = run.plan.window.tokens;
    run.claims = std::make_unique<PublicClaims>(ex, std::move(claim_context), run.events);
    run.endpoint_json = [&kept] { return net::net_endpoint_addr_json(net::kept_current(kept)); };
    // The notices' host query is signed with node.key, the key the server knows this host by.
    if (run.plan.config.settings.notify) run.record_watch = tasks.spawn(host_notices_watch(home, client, *service->node_key));
  }
  run.follow.rules = run.plan.away;
  co_await follow_start(run, tasks);
  run.started_ms = unix_now_ms();
  run.last_port_check = Clock::now();
  // The ticks keep their 250 ms beat from the first: a pass that waited longer (a
  // leave, an engine stop) is followed at once by the ticks that fell due meanwhile.
  Clock::time_point next_tick = Clock::now();
  for (;;) {
    Status passed = co_await host_pass(run, tasks);
    if (!passed) {
      run.stop_error = std::move(passed).error();
      break;
    }
    if (signalled.stopped()) break;
    next_tick += kTick;
    const Clock::time_point now = Clock::now();
    const Clock::duration wait = next_tick > now ? next_tick - now : Clock::duration::zero();
    if (!co_await until_stopped(sleep_for(wait), signalled)) break;
  }
  if (!run.stop_error && *run.signal_error) run.stop_error = std::move(**run.signal_error);
  run.refusing_jobs->set(true);
  outside_commands_stop();
  if (run.claims) {
    const bool ready = run.engine && run.engine->ready;
    std::optional<std::string> model;
    if (ready) model = run.engine->ready->model_id;
    co_await run.claims->shutdown(ready, model);
  }
  if (run.engine) {
    EngineState e = std::move(*run.engine);
    run.engine.reset();
    if (e.running.forwarder) e.running.forwarder->abort();
    engine_stop_timeout_note((co_await engine_child_stop(e.running.child, kStopGrace)).how);
  }
  if (run.pending) {
    auto outcome = co_await run.pending->outcome->wait_until([](const std::optional<StopOutcome>& o) { return o.has_value(); });
    if (outcome && *outcome) engine_stop_timeout_note(**outcome);
    run.pending.reset();
  }
  for (const HostTaskHandle* h : {&run.roster_renewal, &run.group_lists, &run.record_watch, &run.group_advertise})
    h->abort();
  if (run.own_socket) run.own_socket->stop();
  if (run.socket_path) {
    auto remove_socket = [&run] {
      std::error_code ec;
      fs::remove(*run.socket_path, ec);
    };
    co_await run_blocking(remove_socket);
  }
  run.listening.abort();
  co_await tasks.stop_all();
  // The vision file's thread is asked to stop and waited for off the loop's threads.
  co_await run_blocking([&] { run.vision_thread = std::jthread(); });
  co_await net::kept_close(kept);
  if (run.stop_error) {
    const std::string text = run.stop_error->text();
    write_stderr(fmt::format("{} (x_x)  {}\n", host_log_stamp(), outside_line(text)));
    const HostEvent stopped = host_event::Stopped{text};
    co_await run_blocking([&] { run.events->host_event_append(stopped, unix_now_ms()); });
    HostStatusView last = status_of(run, HostPhase::Stopped, text, false);
    co_await run_blocking([&] { run.status.host_status_write(std::move(last), unix_now_ms()); });
    co_return std::unexpected(std::move(*run.stop_error));
  }
  co_await run_blocking([&] {
    run.events->host_event_append(host_event::Stopped{}, unix_now_ms());
    std::error_code ec;
    fs::remove(host_status_path(home), ec);
  });
  co_return Status{};
}

}  // namespace tovrin::app::hosting
