// Task records written, read back, sealed, locked; and the run record keeper.
#include "cli/app/code/task_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cli/app/code/run_record.hpp"
#include "cli/app/secrets/sealing_key.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file's lines as they were written: another test of this process may have
// set the process's sealing key, which seals every record line from then on.
std::string entry_file_text(const fs::path& file) {
  std::string out;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);) out += open_line_if_sealed(line).value_or(line) + "\n";
  return out;
}

Entry sample() {
  Entry e;
  e.id = "1700000000000-0a1b2c3d";
  e.name = "fix-parser";
  e.message = "fix the parser";
  e.project = "/p";
  e.worktree = "/w";
  e.worktree_name = "w1";
  e.mode = "ask";
  e.budget = 2'500'000;
  e.max_steps = 60;
  e.created_ms = 5;
  return e;
}

TEST(TaskRecord, TheRecordsFolderBesideARecordsFolder) {
  struct Case {
    fs::path folder, tasks;
  };
  for (const Case& c : std::vector<Case>{{"/home/a/.tovrin/code/sessions", "/home/a/.tovrin/code/tasks"},
                                         {"/home/a/.tovrin/code/sessions/", "/home/a/.tovrin/code/tasks"},
                                         {"sessions", "sessions/tasks"},
                                         {"/", "/tasks"}}) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(task_records_folder(c.folder), c.tasks);
  }
}

TEST(TaskRecord, WrittenInOrderAndReadBack) {
  TempDir dir;
  Entry e = sample();
  e.pid = 42;
  ASSERT_TRUE(task_record_write(dir.path(), e));
  const std::string text = entry_file_text(dir.path() / (e.id + ".json"));
  EXPECT_EQ(text,
            R"({"id":"1700000000000-0a1b2c3d","name":"fix-parser","message":"fix the parser","project":"/p",)"
            R"("worktree":"/w","worktree_name":"w1","start":null,"session":null,"place":null,"model":null,"mode":"ask",)"
            R"("budget":2500000,"max_steps":60,"stage":"starting","pid":42,"in_screen":false,"created_ms":5,)"
            R"("started_ms":null,"ended_ms":null,"spent":0,"steps":0,"last":"","question":null,"outcome":null,)"
            R"("kept_ms":null})"
            "\n");
  struct stat st {};
  ::stat((dir.path() / (e.id + ".json")).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(task_record_read(dir.path(), e.id), e);
}

TEST(TaskRecord, TolerantOfOldFilesStrictAboutBrokenOnes) {
  const std::string minimal =
      R"({"id":"a","name":"n","message":"m","project":"/p","worktree":"/w","worktree_name":"w","mode":"go",)"
      R"("budget":1,"max_steps":2,"stage":"done","created_ms":3,"later":true})";
  auto e = task_record_parse(minimal);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->stage, TaskState::done);
  EXPECT_EQ(e->last, "");
  auto nulls = task_record_parse(minimal.substr(0, minimal.size() - 1) + R"(,"pid":null,"kept_ms":null,"start":null})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(nulls->pid, std::nullopt);
  for (const std::string& broken : std::vector<std::string>{R"({"id":"a"})", minimal.substr(0, minimal.size() - 1) + R"(,"id":"b"})",
                             minimal + " x", std::string(R"({"stage":"later"})"),
                             // null stands only for the keys that may be absent as null
                             minimal.substr(0, minimal.size() - 1) + R"(,"last":null})",
                             minimal.substr(0, minimal.size() - 1) + R"(,"spent":null})",
                             minimal.substr(0, minimal.size() - 1) + R"(,"in_screen":null})"})
    EXPECT_FALSE(task_record_parse(broken)) << broken;
  Entry bad = sample();
  bad.project = "/p\xff";
  EXPECT_EQ(task_record_json(bad).error().text(), "path contains invalid UTF-8 characters");
}

TEST(TaskLock, HeldByOneAtATime) {
  TempDir dir;
  EXPECT_FALSE(task_lock_try(dir.path(), "t"));
  EXPECT_FALSE(fs::exists(dir.path() / "t.lock"));
  {
    auto lock = task_lock_acquire(dir.path(), "t");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(task_lock_acquire(dir.path(), "t"));  // flock locks are per open file
    EXPECT_TRUE(task_lock_try(dir.path(), "t"));
  }
  EXPECT_FALSE(task_lock_try(dir.path(), "t"));
}

TEST(RunRecord, EventsKeepTheEntryAndTheLog) {
  TempDir dir;
  RunRecord record;
  record.entry = sample();
  record.folder = dir.path();
  record.log = task_log_path(dir.path(), record.entry.id);
  using namespace run_event;
  run_record_event(record, TaskStart{"go", "org/qwen3-8b-GGUF"});
  run_record_event(record, CommandRun{"make", 0, 1.34, false});
  run_record_event(record, CommandRun{"make", std::nullopt, 1.34, false});
  run_record_event(record, Reply{""});  // no line worth showing: nothing logged
  run_record_event(record, CommandRun{"make test", 101, 12, true});
  run_record_event(record, CallResult{"read x", false});
  run_record_event(record, Note{"info", "a note"});
  run_record_event(record, StepUsage{250'000, 1});
  run_record_event(record, TaskFinish{"- All done", 3, "done", 500'000, 1});
  EXPECT_EQ(entry_file_text(*record.log),
            "tovrin code · qwen3 8B · go · up to 2.5 credits\n"
            "ran make: exit 0, 1.3 s\n"
            "ran make: no exit code, 1.3 s\n"
            "the tests, make test: exit 101, 12.0 s\n"
            "read x (didn't work)\n"
            "a note\n"
            "step 1 · 0.25 credits\n"
            "done · 1 step · 0.5 credits · 3 files changed\n");
  auto kept = task_record_read(dir.path(), record.entry.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->last, "All done");
  EXPECT_EQ(kept->spent, 500'000u);
  EXPECT_EQ(kept->outcome, "done");
  run_record_event(record, TaskFinish{"- nope", 0, "budget", 0, 0});
  EXPECT_EQ(task_record_read(dir.path(), record.entry.id)->last, "All done");
}

// A line whose texts hold line feeds (a command of several lines, a question
// over lines) reaches the log whole, not dropped.
TEST(RunRecord, LinesOfSeveralLinesAreLogged) {
  TempDir dir;
  RunRecord record;
  record.entry = sample();
  record.folder = dir.path();
  record.log = task_log_path(dir.path(), record.entry.id);
  using namespace run_event;
  run_record_event(record, CommandRun{"cat <<EOF > a\nhi\nEOF", 0, 0.5, false});
  run_record_event(record, Question{"May I push?\nIt goes to main."});
  run_record_event(record, CallResult{"read x\nand y", true});
  EXPECT_EQ(entry_file_text(*record.log),
            "ran cat <<EOF > a\nhi\nEOF: exit 0, 0.5 s\n"
            "waits for your answer: May I push?\nIt goes to main.\n"
            "read x\nand y\n");
}

// A question the run asked waits at its end only when the run ended on it
// (needs_yes): one answered in a screen before the task went on stays behind
// in the Entry, and must not make a finished task read "waits for your answer".
TEST(RunRecord, TheEndWaitsForTheQuestionOnlyWhenTheRunEndedOnIt) {
  struct Case {
    std::optional<std::string> question;
    std::string outcome;
    TaskState stage;
    std::optional<std::string> question_after;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"may I?", "needs_yes", TaskState::needs_you, "may I?", "waits for your answer: may I?"},
      {"may I?", "done", TaskState::done, std::nullopt, "All done"},
      {"may I?", "stopped", TaskState::went_wrong, std::nullopt, "stopped by you"},
      {std::nullopt, "budget", TaskState::went_wrong, std::nullopt, "stopped at its budget, 2.5 credits"},
      {std::nullopt, "error", TaskState::went_wrong, std::nullopt, "All done"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RunRecord record;
    record.entry = sample();
    record.entry.pid = 42;
    record.entry.question = c.question;
    record.entry.last = "All done";
    record.folder = dir.path();
    run_record_end(record, c.outcome);
    auto kept = task_record_read(dir.path(), record.entry.id);
    ASSERT_TRUE(kept) << c.outcome;
    EXPECT_EQ(kept->stage, c.stage) << c.outcome;
    EXPECT_EQ(kept->question, c.question_after) << c.outcome;
    EXPECT_EQ(kept->last, c.last) << c.outcome;
    EXPECT_EQ(kept->outcome, c.outcome);
    EXPECT_EQ(kept->pid, std::nullopt);
    EXPECT_TRUE(kept->ended_ms.has_value());
  }
}

// Each change the task lists show is written within its step, and only when
// the Entry changed: a step's reply, results and commands with the next
// step's start or the next change written at once; a background end and a
// plain note write nothing. Events applied together are written once; what
// the queue was given is all written when it finishes. A new file is a new
// inode.
TEST(RunRecord, EachShownChangeIsWrittenWithItsEventAndTogetherOnce) {
  TempDir dir;
  auto record = std::make_shared<RunRecord>();
  record->entry = sample();
  record->folder = dir.path();
  run_record_write_changed(*record);
  const fs::path file = dir.path() / (record->entry.id + ".json");
  auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  using namespace run_event;
  struct Case {
    RunEvent event;
    bool rewritten;
  };
  const Case cases[] = {
      {StepNumber{1}, true},
      {StepNumber{1}, false},  // nothing changed
      {Reply{"- looked at it"}, false},
      {CallResult{"read x", true}, false},
      {CommandRun{"make", 0, 1.0, false}, false},
      {Note{"info", "a note"}, false},
      {StepUsage{0, 1}, false},  // a free step changes no total
      {StepNumber{2}, true},     // the step's changes with the next step
      {Reply{"- and more"}, false},
      {StepUsage{100, 2}, true},
      {SomethingEnded{"make", "b1", "exit 0"}, false},
      {Question{"may I?"}, true},
      {Note{"error", "it broke"}, true},
      {ExtraCost{0}, false},
      {ExtraCost{5}, true},
      {TaskFinish{"- done", 1, "done", 105, 4}, true},
  };
  for (const Case& c : cases) {
    const ino_t before = inode();
    run_record_event(*record, c.event);
    EXPECT_EQ(inode() != before, c.rewritten) << c.event.index();
  }
  EXPECT_EQ(task_record_read(dir.path(), record->entry.id), record->entry);

  const std::uint64_t writes = record->writes;
  const std::vector<RunEvent> step = {Reply{"- again"}, CallResult{"read z", true}, StepNumber{5},
                                      CommandRun{"make", 0, 0.5, false}};
  run_record_events(*record, step);
  EXPECT_EQ(record->writes, writes + 1);
  EXPECT_EQ(task_record_read(dir.path(), record->entry.id)->steps, 5u);

  RunRecordQueue queue(record);
  queue.push(StepNumber{6});
  queue.push(CallResult{"read y", true});
  queue.finish();
  auto kept = task_record_read(dir.path(), record->entry.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->steps, 6u);
  EXPECT_EQ(kept->last, "read y");
}

// Through the queue, steps that come within the hold after a write share the
// next one: the change is written when the hold is over, by itself, and at
// once when something that is always written at once comes first.
TEST(RunRecord, StepsWithinTheHoldShareAWrite) {
  TempDir dir;
  auto record = std::make_shared<RunRecord>();
  record->entry = sample();
  record->folder = dir.path();
  run_record_write_changed(*record);
  using namespace run_event;
  const auto steps_on_file = [&] { return task_record_read(dir.path(), record->entry.id)->steps; };
  {
    RunRecordQueue queue(record, std::chrono::hours(1));
    for (std::uint32_t n = 1; n <= 20; ++n) {
      queue.push(StepNumber{n});
      queue.push(StepUsage{n == 7 ? 5u : 0u, n});  // a cost: held too
    }
    queue.push(Question{"may I?"});  // written at once, with the steps before it
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (steps_on_file() != 20 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(steps_on_file(), 20u);
    EXPECT_EQ(task_record_read(dir.path(), record->entry.id)->question, "may I?");
    queue.push(StepNumber{21});
    queue.push(StepNumber{22});
    queue.finish();  // the held change, written at the end
  }
  EXPECT_EQ(steps_on_file(), 22u);
  EXPECT_EQ(record->writes, 3u);  // the first, the question's, the end's
  EXPECT_EQ(task_record_read(dir.path(), record->entry.id)->spent, record->entry.spent);

  // A short hold: the held step reaches the file without anything after it.
  RunRecordQueue queue(record, std::chrono::milliseconds(20));
  queue.push(StepNumber{23});
  queue.push(StepNumber{24});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (steps_on_file() != 24 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(steps_on_file(), 24u);
  queue.finish();
}

// With a wake executor, the events pushed by one handler reach the keeper's
// thread through one posted wake, and everything is applied once it has run.
TEST(RunRecord, EventsOfOneHandlerWakeTheKeeperOnce) {
  TempDir dir;
  auto record = std::make_shared<RunRecord>();
  record->entry = sample();
  record->folder = dir.path();
  record->log = dir.path() / "task.log";
  auto queue = std::make_shared<RunRecordQueue>(record);
  boost::asio::io_context io;
  queue->wake_through(io.get_executor());
  using namespace run_event;
  queue->push(Reply{"- first"});
  queue->push(CallResult{"read a", true});
  queue->push(StepUsage{0, 1});
  auto lines = [&] {
    std::lock_guard guard(record->lock);
    std::error_code ec;
    return fs::exists(*record->log, ec) ? entry_file_text(*record->log) : std::string();
  };
  EXPECT_EQ(io.poll(), 1u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines().find("step 1") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(lines(), "first\nread a\nstep 1 · 0 credits\n");
  EXPECT_EQ(record->writes, 0u);  // a free step's changes wait for the step's end
  queue->push(Reply{"- later"});  // a new wake for what comes after
  io.restart();
  EXPECT_EQ(io.poll(), 1u);
  queue->finish();
  EXPECT_EQ(lines(), "first\nread a\nstep 1 · 0 credits\nlater\n");
}

}  // namespace
}  // namespace tovrin::app::code
