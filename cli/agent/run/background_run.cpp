// Background commands at work: the watcher that owns each command's process, moving a
// running command into the background, and the run tool's background start and stop.
#include <array>
#include <cerrno>
#include <random>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::agent {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr Clock::duration kTick = 500ms;
constexpr Clock::duration kDrainWithin = 200ms;

bool was_cancelled(const Error& e) { return e.os_errno() == ECANCELED; }

Task<void> next_chunk(OutputChannel& channel, std::optional<std::optional<std::string>>& out) {
  Result<std::optional<std::string>> chunk = co_await channel.next();
  if (chunk) out = std::move(*chunk);
}

Task<void> process_exit(Process& process, std::optional<Result<ExitStatus>>& out) {
  Result<ExitStatus> status = co_await process.wait();
  if (status || !was_cancelled(status.error())) out = std::move(status);
}

Task<void> stop_changed(Watch<StopRequest> stop, std::uint64_t seen, std::optional<StopRequest>& out) {
  Result<StopRequest> value = co_await stop.changed(seen);
  if (value) out = *value;
}

// Sleeps until `at`; the keeper's ticks keep their own pace, so output arriving more
// often than a tick never holds the limit checks back.
Task<void> tick_at(Clock::time_point at) {
  Clock::time_point now = Clock::now();
  (void)co_await sleep_for(at > now ? at - now : Clock::duration::zero());
}

struct Decided {
  EndReason reason = EndReason::Signal;
  int code = 0;
};

Decided end_of_exit(const Result<ExitStatus>& status) {
  if (status && status->signal == 0) return {EndReason::Exited, status->code};
  return {EndReason::Signal, 0};
}

// One of the ends a pass found ready, looked at from one drawn at random and then in
// order after it; nothing when none is.
std::optional<Decided> one_of_ready(const std::array<std::optional<Decided>, 3>& ready) {
  thread_local std::minstd_rand draw{std::random_device{}()};
  const std::size_t from = std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(draw);
  for (std::size_t k = 0; k < ready.size(); ++k)
    if (ready[(from + k) % ready.size()]) return ready[(from + k) % ready.size()];
  return std::nullopt;
}

// Watches until an end is decided: exit, a stop request, the quiet or the total limit.
// Of the ends one pass finds ready (the exit, a stop request, a tick that is due) it
// takes one, looking from one drawn at random, so that none wins by its place; a tick
// falls due by its time, whichever branch ended the race, so output that comes all the
// time never holds the limit checks back.
Task<Decided> watch_until_end(BackgroundCommandSet& table, const std::string& id, RunningCommand& running,
                              Watch<StopRequest>& stop, Clock::duration limit) {
  bool output_open = true;
  Clock::time_point next_tick = Clock::now() + kTick;
  // The stop watch is made with the record (version 0): a request sent before the
  // watcher began is past it, so the first pass finds it as any pass would.
  std::uint64_t seen = 0;
  for (;;) {
    std::optional<std::optional<std::string>> chunk;
    std::optional<Result<ExitStatus>> exited;
    std::optional<StopRequest> request;
    std::vector<Task<void>> branches;
    branches.push_back(process_exit(running.process, exited));
    branches.push_back(stop_changed(stop, seen, request));
    branches.push_back(tick_at(next_tick));
    if (output_open) branches.push_back(next_chunk(*running.channel, chunk));
    std::size_t first = co_await first_to_end(std::move(branches));
    if (chunk) {
      if (*chunk)
        table.background_append_output(id, **chunk);
      else
        output_open = false;
    }
    std::array<std::optional<Decided>, 3> ready;
    if (exited) ready[0] = end_of_exit(*exited);
    if (request) {
      seen = stop.version();
      if (request->reason) ready[1] = Decided{*request->reason, request->code};
    }
    const Clock::time_point now = Clock::now();
    if (first == 2 || now >= next_tick) {
      next_tick = now + kTick;
      if (auto end = tick_end(table, id, running.started, limit, now)) ready[2] = Decided{*end, 0};
    }
    if (std::optional<Decided> end = one_of_ready(ready)) co_return *end;
  }
}

Task<void> watcher(std::shared_ptr<BackgroundCommandSet> table, std::string id, RunningCommand running,
                   Watch<StopRequest> stop, Clock::duration limit) {
  Decided end = co_await watch_until_end(*table, id, running, stop, limit);
  // Also after an exit of its own: what the command left running in its group goes too.
  // Without a known group nothing is signalled here; the process goes with the watcher.
  if (running.group) {
    Result<ExitStatus> stopped = co_await stop_process_group(running.process, running.group);
    (void)stopped;
  }
  co_await background_drain(*table, id, *running.channel, kDrainWithin);
  auto release = [&running] { release_sandbox_folder(running.layout); };
  co_await run_blocking(release);
  double seconds = std::chrono::duration<double>(Clock::now() - running.started).count();
  table->background_record_end(id, end.reason, end.code, seconds);
}

std::uint64_t background_timeout(const nlohmann::json& arguments) {
  auto it = arguments.find("timeout");
  if (it == arguments.end() || !it->is_number_integer()) return 1800;
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 3600);
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return 1800;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(v), 1, 3600);
}

std::string join_ids(const std::vector<BackgroundSnapshotEntry>& running) {
  std::string out;
  for (const auto& r : running) out += (out.empty() ? "" : ", ") + r.id;
  return out;
}

std::string too_many_text(const BackgroundCommandSet& table) {
  auto running = background_tasks_snapshot(table);  // a second snapshot, for the message
  return fmt::format("not run: {} commands already run in the background ({}); end one first, as run {{\"stop\": "
                     "\"{}\"}}",
                     BackgroundCommandSet::kMaxRunning, join_ids(running), running.empty() ? "" : running.front().id);
}

// Waits for the first output to settle: the end, 3 s, or 400 ms without new bytes.
Task<void> first_output_wait(const BackgroundCommandSet& table, const std::string& id, Clock::time_point start) {
  std::uint64_t last_bytes = 0;
  Clock::time_point changed = start;
  for (;;) {
    (void)co_await sleep_for(50ms);
    BackgroundCommandSet::Progress p = table.background_progress(id);
    Clock::time_point now = Clock::now();
    if (p.state != BackgroundCommandSet::State::Running || now - start >= 3s) co_return;
    if (p.bytes != last_bytes) {
      last_bytes = p.bytes;
      changed = now;
    } else if (p.bytes > 0 && now - changed >= 400ms) {
      co_return;
    }
  }
}

std::string started_text(const std::string& id, const std::string& first, bool sandboxed, std::uint64_t total) {
  return fmt::format(
      "started in the background as {}{}; it keeps running while you work. Its first lines:\n{}Read run:{} for its "
      "newest output, and end it with run and stop \"{}\". It ends by itself after {} quiet and unread, after {} in "
      "all, and when the task ends.{}",
      id, sandboxed ? ", in the sandbox" : "", first, id, id, duration_words(600), duration_words(total),
      sandboxed ? " Here each command has a network of its own, so other commands can't reach a server this one "
                  "starts."
                : "");
}

Task<ToolReply> start_in_background(const nlohmann::json& arguments, BackgroundCallContext& c) {
  std::string command;
  if (auto it = arguments.find("command"); it != arguments.end() && it->is_string()) command = it->get<std::string>();
  std::uint64_t total = background_timeout(arguments);
  if (background_tasks_snapshot(*c.table).size() >= BackgroundCommandSet::kMaxRunning)
    co_return first_line_reply(too_many_text(*c.table));
  auto ex = co_await asio::this_coro::executor;
  co_await probe_sandbox_off_thread(*c.commands);
  // The sandbox's layout looks at the project and the home folder on the disk.
  auto starting = [&ex, &c, &command] { return start_command(ex, *c.commands, command); };
  Result<StartedCommand> started = co_await run_blocking(starting);
  if (!started) co_return first_line_reply(started.error().text());
  // The command's time (its seconds, its total limit, the first-output wait) counts
  // from its start, not from the sandbox probe before it.
  const Clock::time_point start = Clock::now();
  bool sandboxed = c.commands->settings.runs_in_sandbox;
  RunningCommand running{std::move(started->process), std::move(started->layout), std::nullopt, nullptr,
                         BoundedOutput(), start};
  running.group = running.process.pid();
  running.channel = spawn_output_readers(ex, running.process);
  Watch<StopRequest> stop;
  std::optional<std::string> id = c.table->add_if_room(
      {command, running.group, start, std::chrono::seconds(total), "", sandboxed, stop});
  if (!id) {
    // Another start took the last place meanwhile: this one never counted as started.
    (void)co_await finish_running_command(std::move(running));
    co_return first_line_reply(too_many_text(*c.table));
  }
  background_keeper(ex, c.table, *id, std::move(running), stop, std::chrono::seconds(total));
  co_await first_output_wait(*c.table, *id, start);
  std::optional<EndReport> report = c.table->background_take_end_report(*id);
  std::optional<StartSummary> summary = c.table->background_first_view(*id, report);
  if (!summary) co_return first_line_reply("the command was lost as it started");
  if (c.emit) c.emit(BackgroundStartedEvent{*id, command, sandboxed, summary->first_non_blank, summary->more_non_blank});
  if (c.record) c.record(BackgroundRecord{*id, command, sandboxed, std::nullopt, std::nullopt});
  std::string first = tools::output_or_no_output_yet(summary->first_lines);
  if (report) {
    if (c.emit) c.emit(background_ended_event(*report));
    std::string words = end_report_reason_words(*report);
    bool exited_ok = report->reason == EndReason::Exited && report->code == 0;
    std::string hint = exited_ok ? " A command that starts something and returns, as one ending with & does, leaves "
                                   "nothing running: what it started ended with it. Run the server itself."
                                 : "";
    co_return ToolReply{fmt::format("it ended at once, so nothing runs in the background: {}, after {} s.{}\n{}",
                                    words, one_decimal(report->seconds), hint, first),
                        fmt::format("{} ended at once: {}", command, tools::rozadu_words_for_person(words)), exited_ok};
  }
  co_return ToolReply{started_text(*id, first, sandboxed, total),
                      fmt::format("started {} in the background as {}", command, *id), true};
}

Task<ToolReply> stop_in_background(const std::string& stop_text, BackgroundCallContext& c) {
  Status sent = c.table->background_lookup(stop_text, EndReason::StoppedByRozadu, 0);
  if (!sent) co_return first_line_reply(sent.error().text());
  std::string id = background_id_of(stop_text).value_or(std::string(trim_white_space(stop_text)));
  co_await background_wait_ended(c.table, id);
  std::optional<EndReport> report = c.table->background_take_end_report(id);
  if (!report) co_return first_line_reply(fmt::format("{} didn't end in time", stop_text));
  std::string words = end_report_reason_words(*report);
  if (c.emit) c.emit(background_ended_event(*report));
  if (c.record) c.record(BackgroundRecord{id, report->command, std::nullopt, words, report->seconds});
  std::string lines = c.table->background_latest_lines(id);
  if (lines.empty()) lines = "(no output)\n";
  co_return ToolReply{fmt::format("{} `{}` has ended: {}, after {} s. Its last lines:\n{}", id, report->command, words,
                                  one_decimal(report->seconds), lines),
                      fmt::format("stopped {}, {}", id, report->command), true};
}

}  // namespace

Task<void> background_drain(BackgroundCommandSet& table, const std::string& id, OutputChannel& channel,
                            Clock::duration within) {
  // One deadline for all that comes: a writer outside the stopped group that
  // goes on writing never keeps the end from being recorded.
  const Clock::time_point deadline = Clock::now() + within;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return;
    Result<std::optional<std::string>> chunk = co_await with_timeout(channel.next(), deadline - now);
    if (!chunk || !*chunk) co_return;
    table.background_append_late(id, **chunk);
  }
}

void background_keeper(const Executor& ex, std::shared_ptr<BackgroundCommandSet> table, std::string id,
                      RunningCommand running, Watch<StopRequest> stop, Clock::duration limit) {
  asio::co_spawn(ex, watcher(std::move(table), std::move(id), std::move(running), std::move(stop), limit),
                 asio::detached);
}

std::variant<MovedToBackground, RunningCommand> background_start(const Executor& ex,
                                                                 std::shared_ptr<BackgroundCommandSet> table,
                                                                 bool own_network, std::string command,
                                                                 RunningCommand running, Clock::duration limit) {
  Watch<StopRequest> stop;
  std::string so_far = running.output.raw();
  std::optional<std::string> id =
      table->add_if_room({std::move(command), running.group, running.started, limit, so_far, own_network, stop});
  if (!id) return running;
  // The latest lines of what it wrote so far count, before them, only the lines
  // still kept: those the cap dropped on the way in aren't there to read.
  BackgroundOutput lines;
  output_lines_append(lines, so_far);
  MovedToBackground moved;
  moved.id = *id;
  moved.latest_lines = background_latest_lines_text(output_lines_snapshot(lines), 0, *id);
  std::tie(moved.last_lines, moved.lines_before) = table->background_last_text_lines(*id, 3);
  background_keeper(ex, std::move(table), *id, std::move(running), std::move(stop), limit);
  return moved;
}

Task<void> background_wait_ended(std::shared_ptr<BackgroundCommandSet> table, std::string id) {
  const Clock::time_point deadline = Clock::now() + 10s;
  const Watch<std::uint64_t> ends = table->background_ends();
  for (;;) {
    // The version first: an end recorded after it moves it on, so the wait
    // below ends at once.
    const std::uint64_t seen = ends.version();
    if (table->background_progress(id).state != BackgroundCommandSet::State::Running) co_return;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return;
    auto next_end = [](Watch<std::uint64_t> w, std::uint64_t since) -> Task<void> { (void)co_await w.changed(since); };
    (void)co_await detail::first_of(next_end(ends, seen), detail::alarm_after(deadline - now));
  }
}

Task<void> background_command_finish(std::shared_ptr<BackgroundCommandSet> table, EndReason reason, int code) {
  std::vector<BackgroundSnapshotEntry> running = background_tasks_snapshot(*table);
  for (const auto& r : running) (void)table->background_lookup(r.id, reason, code);
  for (const auto& r : running) co_await background_wait_ended(table, r.id);
}

Task<ToolReply> run_background_call(nlohmann::json arguments, BackgroundCallContext context) {
  if (!arguments.is_object()) arguments = nlohmann::json::object();
  if (std::optional<std::string> stop = stop_argument_text(arguments)) {
    ToolReply reply = co_await stop_in_background(*stop, context);
    co_return reply;
  }
  ToolReply reply = co_await start_in_background(arguments, context);
  co_return reply;
}

}  // namespace tovrin::agent
