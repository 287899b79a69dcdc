// The record keeper of a task without a screen: each event of the turn brings
// the task's Entry file and its log up to date, under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/app/code/task_entry.hpp"

namespace tovrin::app::code {

/// The events the keeper reads, with the fields it reads of each.
namespace run_event {
struct TaskStart { std::string mode, model; };
struct StepNumber { std::uint32_t steps = 0; };
struct Reply { std::string text; };
struct CallResult { std::string summary; bool worked = true; };
struct CommandRun { std::string command; std::optional<std::int32_t> exit_code; double seconds = 0; bool tests = false; };
struct SomethingEnded { std::string what, label, how; };
struct Question { std::string text; };
struct StepUsage { std::uint64_t cost = 0; std::uint32_t step = 0; };
struct Note { std::string level, text; };
struct ExtraCost { std::uint64_t amount = 0; };
struct TaskFinish { std::string reply; std::uint64_t files = 0; std::string outcome; std::uint64_t spent = 0; std::uint32_t steps = 0; };
}  // namespace run_event

using RunEvent = std::variant<run_event::TaskStart, run_event::StepNumber, run_event::Reply, run_event::CallResult,
                              run_event::CommandRun, run_event::SomethingEnded, run_event::Question,
                              run_event::StepUsage, run_event::Note, run_event::ExtraCost, run_event::TaskFinish>;

struct RunRecord {
  std::mutex lock;
  Entry entry;
  std::filesystem::path folder;  // the entry is written as folder/ID.json
  std::optional<std::filesystem::path> log;
  std::optional<Entry> written;  // what the file holds, when this run wrote it
  std::uint64_t writes = 0;      // the Entry's writes this run made
  std::optional<std::chrono::steady_clock::time_point> written_at;  // this run's last write
  bool held = false;  // a change waits for the hold after the last write
  bool broken = false;  // an apply was cut short by a failure: later events change and write nothing
};

/// Applies events under the record's lock, in order: the Entry's fields and
/// a log line each (sealed when a key is set). Every change the task lists
/// show reaches the Entry file, coalesced within one step: a step's reply,
/// call results and commands are written with the next step's start, which
/// shows the new step, or with the next change that is written (a cost, a
/// question, an error, the start and the end). The events given together are
/// written once, after the last of them, and only when the Entry differs from
/// what was last written. Failures to write are dropped. A failure that cuts
/// an apply short marks the record broken: later events are dropped.
///
/// With a `hold`, a step's start or a cost that comes sooner than `hold` after
/// this run's last write is not written yet: the answer is when it is due, for
/// the caller to write it then (`run_record_flush`) unless a later call has.
/// A question, an error, the start and the end are written at once all the
/// same. Blocking; any thread.
std::optional<std::chrono::steady_clock::time_point> run_record_events(
    RunRecord& record, std::span<const RunEvent> events, std::chrono::steady_clock::duration hold = {});
/// The same for one event.
void run_record_event(RunRecord& record, const RunEvent& event);
/// Writes the Entry when it differs from what was last written; the caller
/// holds the record's lock. Blocking.
void run_record_write_changed(RunRecord& record);
/// The same under the record's lock: nothing applied stays unwritten. Blocking.
void run_record_flush(RunRecord& record);

/// The fields the keeper reads of a turn's event; nothing for the kinds it
/// passes over. Pure.
std::optional<RunEvent> run_event_of(const agent::Event& event);

/// What a task without a screen starts its Entry from.
struct RunStart {
  std::string id;  // the task's id, also its session's
  std::string name, message, project, mode;
  std::optional<std::string> place, model;
  std::uint64_t budget = 0;
  std::uint32_t max_steps = 0;
};

/// Applies a run's events to its record on a thread of its own, in the order
/// they are pushed, so that the Entry's writes (each synced to the disk) stay
/// off the turn's thread. The events waiting when the thread wakes are
/// applied together and written once; a step's start or a cost within `hold`
/// of the last write is written when the hold is over (`run_record_events`). `finish` applies what was pushed, writes what is
/// still unwritten and ends the thread; the destructor does the same when it
/// wasn't called.
///
/// With `wake_through` set, a push doesn't wake the thread itself: it posts one
/// wake to that executor, which runs when the pushing handler is done, so the
/// events a turn sends between two waits (a step's start, its reply and cost)
/// reach the thread in one wake-up instead of one each.
class RunRecordQueue : public std::enable_shared_from_this<RunRecordQueue> {
 public:
  /// A tenth of a second: steps that come faster share writes.
  static constexpr std::chrono::milliseconds kHold{100};
  explicit RunRecordQueue(std::shared_ptr<RunRecord> record, std::chrono::steady_clock::duration hold = kHold);
  RunRecordQueue(const RunRecordQueue&) = delete;
  RunRecordQueue& operator=(const RunRecordQueue&) = delete;
  ~RunRecordQueue();
  /// Any thread; never waits for the disk. Events pushed after `finish` are dropped.
  void push(RunEvent event);
  /// Blocking: waits for the events pushed so far to be applied.
  void finish();
  /// Later pushes wake the thread through one post to `executor` (the turn's);
  /// the queue must be owned by a shared pointer, as `run_record_begin` makes it.
  void wake_through(Executor executor);

 private:
  void work();
  void wake();
  std::optional<Executor> wake_executor_;
  bool wake_posted_ = false;
  std::shared_ptr<RunRecord> record_;
  std::chrono::steady_clock::duration hold_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<RunEvent> pending_;
  bool closing_ = false;
  std::thread thread_;
};

/// A run's keeper: the record behind its lock, the queue that applies the
/// turn's events to it, and the task's lock, held until the keeper goes.
struct RunKeeper {
  std::shared_ptr<RunRecord> record;
  std::optional<TaskLock> lock;
  std::shared_ptr<RunRecordQueue> queue;
};

/// Takes the task's lock and writes its Entry in `folder` (code/tasks) as
/// working, run by this process: a new one, or the kept one of a task taken
/// up again with its name, times and totals, its end cleared. Fails with
/// "another process runs this task" when the lock is held elsewhere; a
/// folder or Entry that can't be written is no failure (the run goes on
/// keeping what it can). Blocking.
Result<RunKeeper> run_record_begin(const std::filesystem::path& folder, const RunStart& start);

/// Takes up the record of a background task whose lock this process holds,
/// before its turn opens: the record as read, its queue and its log (opened,
/// made 0600 when missing; none when it can't be), so what the opening tells
/// is written there too. Fails with "the task's entry is gone" when it can't
/// be read. Blocking.
Result<RunKeeper> run_record_take_up(const std::filesystem::path& folder, std::string_view id);
/// The turn opened: under the record's lock its session, place and model,
/// stage working, this process, the start time kept (else now); then written
/// (a failure to write is ignored). Blocking.
void run_record_turn_opened(RunRecord& record, std::string_view session, std::optional<std::string> place,
                            std::optional<std::string> model);

/// The Entry at the run's end: the stage from the outcome (needs_you when a
/// question waits, done, else went_wrong), the end time, no process, and the
/// last line for a budget or a stop. Written; a failure is dropped. Blocking.
void run_record_end(RunRecord& record, std::string_view outcome);

}  // namespace tovrin::app::code
