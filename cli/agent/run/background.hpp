// Background commands: the table of a workspace with each command's kept output and
// end, the watcher that owns each command's process, and the texts the model reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/tools/arguments.hpp"

namespace tovrin::agent {

using Clock = std::chrono::steady_clock;

/// Why a background command ended; the numbers are its kind in records and events.
enum class EndReason : int {
  Signal = 0,
  Exited = 1,
  StoppedByRozadu = 2,
  StoppedByYou = 3,
  Quiet = 4,
  PastTime = 5,
  TaskEnded = 6,
};

/// The latest stop asked of one command (no reason: none asked).
struct StopRequest {
  std::optional<EndReason> reason;
  int code = 0;
};

/// Puts `request` on a command's stop channel in place of the one before, waking its
/// watcher, which sees only the newest; gives the request it replaced.
StopRequest stop_channel_send(Watch<StopRequest>& channel, StopRequest request);

/// Kept complete lines are capped at this many bytes (each line counted with its break).
inline constexpr std::uint64_t kKeptBytesCap = 262144;
/// An unfinished line longer than this is kept as a line of its own, cut here.
inline constexpr std::size_t kPartialLineCap = 65536;

/// A command's kept output: complete lines (cleaned), the unfinished line, and counts.
struct BackgroundOutput {
  std::deque<std::string> kept;
  std::string partial;
  std::uint64_t bytes_kept = 0;
  std::uint64_t dropped = 0;
};
/// Appends bytes: complete lines are decoded, cleaned and kept (CR LF is one line
/// break); the oldest are dropped past the cap; a too long unfinished line is cut.
void output_lines_append(BackgroundOutput& lines, std::string_view bytes);
/// The kept lines and, when not empty, the unfinished line, decoded and cleaned.
std::vector<std::string> output_lines_snapshot(const BackgroundOutput& lines);

/// The words of an end: "exit 3", "past its time (30 minutes)", …
std::string end_reason_words(EndReason reason, int code, Clock::duration limit);
/// A background id from what the model wrote ("run:bg2", "BG2", " 2 " give "bg2"), or nothing.
std::optional<std::string> background_id_of(std::string_view text);

/// The report of one ended command.
struct EndReport {
  std::string id;
  std::string command;
  std::vector<std::string> last_lines;  // at most 3
  std::uint64_t lines_before = 0;
  EndReason reason = EndReason::Signal;
  int code = 0;
  Clock::duration limit{};
  double seconds = 0;
  bool own_network = false;
};
/// `end_reason_words` of the report's reason, code and time limit.
std::string end_report_reason_words(const EndReport& report);

/// What is shown right after a start.
struct StartSummary {
  std::string id;
  std::string first_lines;                    // at most 40 lines within 4,096 bytes
  std::vector<std::string> first_non_blank;   // at most 3
  std::uint64_t more_non_blank = 0;
  std::vector<std::string> last_lines;        // at most 3
  std::uint64_t lines_before = 0;
  std::optional<EndReport> report;
};

/// One running command as the running list shows it.
struct BackgroundSnapshotEntry {
  std::string id;
  std::string command;
  double seconds = 0;
  bool own_network = false;
};

/// The background commands of one workspace. Shared by the workspace, the tool calls and
/// every command's watcher; each operation holds its one lock for its body only.
class BackgroundCommandSet {
 public:
  static constexpr std::size_t kMaxRunning = 3;

  enum class State { Running, Ended, Unknown };
  struct Progress {
    State state = State::Unknown;
    std::uint64_t bytes = 0;
  };

  /// What a new record is made from.
  struct NewCommand {
    std::string command;
    std::optional<pid_t> group;
    Clock::time_point started;
    Clock::duration limit;
    std::string output_so_far;
    bool own_network = false;
    Watch<StopRequest> stop;
  };

  /// Under one hold of the lock: when fewer than 3 run, gives the next id and adds the
  /// record; otherwise nothing.
  std::optional<std::string> add_if_room(NewCommand command, Clock::time_point now = Clock::now());
  std::vector<BackgroundSnapshotEntry> running(Clock::time_point now = Clock::now()) const;
  Progress background_progress(std::string_view id) const;
  /// True when nothing was written or read for `limit`, and for an unknown id (a dropped
  /// record ends its command as quiet).
  bool background_quiet_expired(std::string_view id, Clock::duration limit, Clock::time_point now = Clock::now()) const;
  bool background_append_output(std::string_view id, std::string_view bytes, Clock::time_point now = Clock::now());
  bool background_append_late(std::string_view id, std::string_view bytes);
  bool background_record_end(std::string_view id, EndReason reason, int code, double seconds);
  /// Moves on every time a command's end is recorded; a waiter reads its version
  /// before it looks at the table, and wakes on the next change.
  Watch<std::uint64_t> background_ends() const { return ends_; }
  Clock::duration background_quiet_limit() const { return std::chrono::seconds(600); }
  /// Sends the stop request to a running command; the error text for the model otherwise.
  Status background_lookup(std::string_view id_text, EndReason reason, int code);
  /// The ended command's report, marking it reported; nothing while it runs or when unknown.
  std::optional<EndReport> background_take_end_report(std::string_view id);
  /// Under one hold of the lock: the reports of every ended command not reported
  /// yet, in the table's order, each marked reported (so given once).
  std::vector<EndReport> take_ended();
  /// The read tool's view of run:ID; nothing for an unknown id. A read counts as activity.
  std::optional<std::string> background_read(std::string_view id, std::optional<std::uint64_t> from, std::uint64_t lines,
                                             Clock::time_point now = Clock::now());
  /// The newest lines (at most 40, within 4,096 bytes) with a note of those before them.
  std::string background_latest_lines(std::string_view id) const;
  /// The command's last `n` lines (its kept lines and the unfinished one joined with "\n"
  /// and split again, so an empty output is one empty line and the unfinished line's own
  /// line breaks split it) and how many lines come before them.
  std::pair<std::vector<std::string>, std::uint64_t> background_last_text_lines(std::string_view id,
                                                                               std::size_t n) const;
  /// Every kept line and the unfinished last one, joined with "\n"; empty for an unknown id.
  std::string background_output_of(std::string_view id) const;
  std::optional<StartSummary> background_first_view(std::string_view id, std::optional<EndReport> report) const;
  /// Ends every running command as the task ended: stop requests, SIGTERM to their groups,
  /// up to 500 ms (checked every 20 ms, blocking this thread), SIGKILL to what is left.
  void background_stop_all();

 private:
  /// The record of one command: its id, command line, kept output, group, end and limits.
  struct BackgroundCommand;
  BackgroundCommand* find(std::string_view id);
  const BackgroundCommand* find(std::string_view id) const;
  /// The report of one ended record, marking it reported; the caller holds the lock.
  std::optional<EndReport> background_take_end_report(BackgroundCommand& record, const std::unique_lock<std::mutex>& held);
  /// The guard every operation holds for its body.
  std::unique_lock<std::mutex> background_table_lock() const { return std::unique_lock(mutex_); }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<BackgroundCommand>> commands_;  // guarded by mutex_
  std::uint32_t last_id_ = 0;                       // guarded by mutex_
  Watch<std::uint64_t> ends_;                        // its own lock; moved on after mutex_ is let go
};

/// The end a watcher decides at one tick: quiet for the quiet limit (or gone), or past its time.
std::optional<EndReason> tick_end(const BackgroundCommandSet& table, std::string_view id, Clock::time_point started,
                                  Clock::duration limit, Clock::time_point now);

/// Keeps what is still on its way from `channel` after a command's end (without counting it
/// as activity) for at most `within` from now; ends sooner when it closes.
Task<void> background_drain(BackgroundCommandSet& table, const std::string& id, OutputChannel& channel,
                            Clock::duration within);

/// Starts the watcher of a command in the background: it feeds the output into the
/// table, ends the command (by group) on exit, stop request, quiet or time limit,
/// drains, and records the end. It runs on its own; the table it shares outlives it.
/// `stop` is the record's own stop watch, made with it (every request to it counts).
void background_keeper(const Executor& ex, std::shared_ptr<BackgroundCommandSet> table, std::string id,
                      RunningCommand running, Watch<StopRequest> stop, Clock::duration limit);

/// A foreground command moved into the background.
/// The latest-lines text of `snapshot` for the command `id`: its newest lines (at most 40,
/// within 4,096 bytes), led by "({count} lines before these; read run:{id} for more)" when
/// some are left out, `dropped` being added to that count. Pure.
std::string background_latest_lines_text(const std::vector<std::string>& snapshot, std::uint64_t dropped,
                                         std::string_view id);

struct MovedToBackground {
  std::string id;
  std::string latest_lines;
  std::vector<std::string> last_lines;
  std::uint64_t lines_before = 0;
};
/// Moves a still-running command into the table with its own watcher; hands it back
/// untouched when 3 already run.
std::variant<MovedToBackground, RunningCommand> background_start(const Executor& ex,
                                                                 std::shared_ptr<BackgroundCommandSet> table,
                                                                 bool own_network, std::string command,
                                                                 RunningCommand running, Clock::duration limit);

/// The commands still running, copied under the table's lock.
std::vector<BackgroundSnapshotEntry> background_tasks_snapshot(const BackgroundCommandSet& table);
/// The ended commands not announced yet, each given once.
std::vector<EndReport> background_take_ended(BackgroundCommandSet& table);

/// Stops every running command with `reason` and `code` and waits (at most 10 s each) for
/// their ends: every stop request goes out first, so the commands end side by side.
Task<void> background_command_finish(std::shared_ptr<BackgroundCommandSet> table, EndReason reason, int code = 0);
/// Returns when the command has ended or is unknown, or after 10 s.
Task<void> background_wait_ended(std::shared_ptr<BackgroundCommandSet> table, std::string id);

struct BackgroundStartedEvent {
  std::string id;
  std::string command;
  bool sandboxed = false;
  std::vector<std::string> first_lines;  // the first 3 non-blank lines
  std::uint64_t more_lines = 0;          // further non-blank lines
};
struct BackgroundEndedEvent {
  std::string id;
  std::string command;
  std::string words;  // in the person's words
  std::vector<std::string> last_lines;
  std::uint32_t exited = 0;
  int code = 0;
  double seconds = 0;
  std::uint64_t lines_before = 0;
};
using BackgroundEvent = std::variant<BackgroundStartedEvent, BackgroundEndedEvent>;
BackgroundEndedEvent background_ended_event(const EndReport& report);

/// The "background" record line: on a start `sandboxed` is set, on a stop `ended` and `seconds`.
struct BackgroundRecord {
  std::string id;
  std::string command;
  std::optional<bool> sandboxed;
  std::optional<std::string> ended;
  std::optional<double> seconds;
};

/// What a background call works with.
struct BackgroundCallContext {
  std::shared_ptr<BackgroundCommandSet> table;
  const CommandContext* commands = nullptr;  // its sandbox switch decides the sandbox notes
  std::function<void(const BackgroundEvent&)> emit;
  std::function<void(const BackgroundRecord&)> record;
};

/// A `run` call's `stop` argument as an id ("bg2"), a trimmed text that is no id, or nothing.
using tools::stop_argument_text;
/// The run tool's background mode: with `stop`, ends that command; otherwise starts
/// `command` in the background (at most 3 at once) and answers with its first lines.
Task<ToolReply> run_background_call(nlohmann::json arguments, BackgroundCallContext context);

}  // namespace tovrin::agent
