// Background tasks as the tasks folder holds them: the words and the summary
// of a task, the list read newest first and settled, the queue and the run
// slots, and stopping a task only through the process that holds its lock.
#include "cli/app/code/background.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "cli/app/code/background_start.hpp"
#include "cli/app/code/task_entry.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Entry task(std::string id, std::uint64_t created, TaskState stage = TaskState::done) {
  Entry e;
  e.id = std::move(id);
  e.name = "fix tests";
  e.message = "fix tests";
  e.project = "/p";
  e.worktree = "/w/p-0000000000000000/fix-tests";
  e.worktree_name = "fix-tests";
  e.mode = "ask";
  e.budget = 5'000'000;
  e.max_steps = 60;
  e.created_ms = created;
  e.stage = stage;
  return e;
}

TEST(BackgroundWords, LimitFromTheVariable) {
  const std::vector<std::pair<std::optional<std::string_view>, int>> cases = {
      {std::nullopt, 2}, {"", 2},  {"9", 2},   {"0", 2},  {"abc", 2}, {" +3 ", 3}, {"+", 2},
      {"-1", 2},         {"8", 8}, {"1", 1},   {"3x", 2}, {"99999999999999999999999", 2}};
  for (const auto& [value, limit] : cases) EXPECT_EQ(background_task_limit_of(value), limit) << value.value_or("unset");
}

TEST(BackgroundWords, WorktreeSlugsAndUniqueNames) {
  EXPECT_EQ(task_worktree_slug("Add a retry to the uploader"), "add-a-retry-to-the-uploader");
  EXPECT_EQ(task_worktree_slug("\u00dcn\u00efcode \u2014 fix"), "n-code-fix");
  EXPECT_EQ(task_worktree_slug("\u0436\u0436\u0436"), std::nullopt);
  EXPECT_EQ(task_worktree_slug("--a--b--"), "a-b");
  EXPECT_EQ(task_worktree_slug(std::string(60, 'x')), std::string(40, 'x'));
  // Lower-cased as Unicode lowers it: the Kelvin sign and a dotted capital I
  // become ASCII letters.
  EXPECT_EQ(task_worktree_slug("\u212Aelvin \u0130ce"), "kelvin-i-ce");

  TempDir dir;
  Entry first = task("1-a", 1);
  first.name = "Fix tests";
  ASSERT_TRUE(task_record_write(dir.path(), first));
  EXPECT_EQ(task_name_unique(dir.path(), "/p", "Fix tests"), "Fix tests 2");
  Entry second = task("2-a", 2);
  second.name = "Fix tests 2";
  ASSERT_TRUE(task_record_write(dir.path(), second));
  EXPECT_EQ(task_name_unique(dir.path(), "/p", "fix tests"), "fix tests 3");
  EXPECT_EQ(task_name_unique(dir.path(), "/other", "Fix tests"), "Fix tests");
  // Names that differ only in capitals beyond ASCII are one name.
  Entry third = task("3-a", 3);
  third.name = "\u00c4rger";
  ASSERT_TRUE(task_record_write(dir.path(), third));
  EXPECT_EQ(task_name_unique(dir.path(), "/p", "\u00e4rger"), "\u00e4rger 2");
}

TEST(BackgroundWords, ChildArguments) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(background_child_args({"code", "--mode", "plan", "--bg", "fix it"}, "fix it", "9-x"),
            (Args{"code", "--mode", "plan", "--run=fix it", "--background-task=9-x"}));
  EXPECT_EQ(background_child_args({"code", "--bg=fix", "--", "a", "b"}, "fix", "9-x"),
            (Args{"code", "--run=fix", "--background-task=9-x", "--", "a", "b"}));
  // The task's text after "--" is the person's, never taken for an option.
  EXPECT_EQ(background_child_args({"code", "--", "--bg", "x"}, "m", "9-x"),
            (Args{"code", "--background-task=9-x", "--", "--bg", "x"}));
}

TEST(BackgroundWords, ElapsedFilesAndCounts) {
  Entry e = task("1-a", 1);
  e.started_ms = 1000;
  const std::vector<std::pair<std::uint64_t, std::string>> ended = {
      {59'999, "59 s"}, {60'000, "1 min"}, {3'599'999, "59 min"}, {3'600'000, "1 h 0 min"}, {5'430'000, "1 h 30 min"}};
  for (const auto& [elapsed, words] : ended) {
    e.ended_ms = 1000 + elapsed;
    EXPECT_EQ(task_elapsed_text(e, 99'999'999), words) << elapsed;
  }
  e.ended_ms = 500;
  EXPECT_EQ(task_elapsed_text(e, 0), "0 s");
  e.stage = TaskState::starting;
  EXPECT_EQ(task_elapsed_text(e, 0), "waits to start");

  EXPECT_EQ(task_files_text({}), "no files");
  EXPECT_EQ(task_files_text({"a.c"}), "a.c");
  EXPECT_EQ(task_files_text({"a.c", "b.c"}), "a.c and b.c");
  EXPECT_EQ(task_files_text({"a", "b", "c", "d", "e"}), "a, b and 3 more");

  std::vector<Entry> rows = {task("1", 1, TaskState::working), task("2", 2, TaskState::working),
                             task("3", 3, TaskState::starting)};
  rows[1].in_screen = true;
  EXPECT_EQ(background_tasks_counts_text(rows, 3), "1 of 3 running, 1 waiting to start");
}

TEST(BackgroundWords, LineAndSummary) {
  Entry e = task("1700000000000-0a1b2c3d", 1, TaskState::starting);
  nlohmann::json s = task_summary_json(e, 10);
  EXPECT_EQ(s["state"], "working");
  EXPECT_EQ(s["waits_to_start"], true);
  EXPECT_EQ(s["last"], "it starts when one running now ends");
  EXPECT_EQ(s["task"], e.id);
  EXPECT_TRUE(s["session"].is_null());

  e.stage = TaskState::done;
  e.started_ms = 1000;
  e.ended_ms = 91'000;
  e.place = "provider anthropic";
  e.spent = 7;
  s = task_summary_json(e, 999'999'999);
  EXPECT_EQ(s["seconds"], 90);
  EXPECT_TRUE(s["micro_credits"].is_null()) << "a provider's key costs no credits";
  e.place = "Dozovo";
  EXPECT_EQ(task_summary_json(e, 0)["micro_credits"], 7);
  e.stage = TaskState::working;
  e.ended_ms.reset();
  EXPECT_EQ(task_summary_json(e, 3'900)["seconds"], 2);

  // Text from the model reaches a terminal without its controls.
  e.stage = TaskState::needs_you;
  e.question = "edit a.txt\x1b[2J?";
  EXPECT_EQ(background_tasks_line(e), "waits for your answer: edit a.txt[2J?");
  e.stage = TaskState::done;
  e.question.reset();
  e.last.clear();
  e.outcome = "done";
  e.kept_ms = 5;
  EXPECT_TRUE(background_tasks_line(e).ends_with(" \u00b7 its changes were kept")) << background_tasks_line(e);
  EXPECT_EQ(background_tasks_listing({}, false, "proj", 2, 0),
            "tasks \u00b7 proj \u00b7 0 of 2 running\n"
            "no background tasks yet: tovrin code --bg \"TASK\" starts one in a worktree of its own\n");
}

// The budget's words say whether they name credits, which the screen colours by;
// a free place's words never do, whatever the budget.
TEST(BackgroundWords, BudgetTextSaysWhetherItNamesCredits) {
  const std::string credits = tui::credits_short_text(5'000'000) + " credits";
  const std::vector<std::pair<std::optional<std::string>, TaskBudgetText>> cases = {
      {std::nullopt, {credits, true}},
      {"Dozovo", {credits, true}},
      {"provider anthropic", {"no credits", false}},
  };
  for (const auto& [place, want] : cases) {
    Entry e = task("1", 1);
    e.place = place;
    EXPECT_EQ(task_budget_text(e), want) << place.value_or("no place");
  }
}

// The plain listing gathers its rows itself: this project's tasks, or every
// project's with the flag, from the tasks folder as it stands.
TEST(BackgroundWords, PlainListingGathersTheProjectsRows) {
  TempDir home;
  const fs::path folder = code_tasks_folder(home.path());
  fs::create_directories(folder);
  Entry here = task("1-a", 1);
  here.name = "fix here";
  Entry there = task("2-b", 2);
  there.name = "fix there";
  there.project = "/q";
  ASSERT_TRUE(task_record_write(folder, here));
  ASSERT_TRUE(task_record_write(folder, there));

  const std::string one = background_tasks_text(home.path(), fs::path("/p"), false, "p", 2, 10);
  EXPECT_TRUE(one.starts_with("tasks \u00b7 p \u00b7 0 of 2 running\n")) << one;
  EXPECT_NE(one.find("fix here"), std::string::npos) << one;
  EXPECT_EQ(one.find("fix there"), std::string::npos) << one;

  const std::string every = background_tasks_text(home.path(), fs::path("/p"), true, "p", 2, 10);
  EXPECT_TRUE(every.starts_with("tasks \u00b7 every project \u00b7")) << every;
  EXPECT_NE(every.find("fix here \u00b7 p \u00b7"), std::string::npos) << every;
  EXPECT_NE(every.find("fix there \u00b7 q \u00b7"), std::string::npos) << every;

  EXPECT_EQ(background_tasks_text(home.path(), fs::path("/r"), false, "r", 2, 10),
            "tasks \u00b7 r \u00b7 0 of 2 running\n"
            "no background tasks yet: tovrin code --bg \"TASK\" starts one in a worktree of its own\n");
}

TEST(BackgroundWords, TheListKeepsItsChoiceWhileTheTaskIsListed) {
  const auto entry = [](std::string id) {
    Entry e;
    e.id = std::move(id);
    e.name = "task " + e.id;
    return e;
  };
  tui::TasksScreenState state = tasks_screen_state_new({entry("a"), entry("b")}, false, "proj", 0, 2, "b");
  EXPECT_EQ(state.selected, "b");
  EXPECT_EQ(state.rows.size(), 2u);
  tasks_screen_state_refresh(state, {entry("c"), entry("b")}, 5);
  EXPECT_EQ(state.selected, "b");  // still listed: kept
  EXPECT_EQ(state.now_ms, 5u);
  EXPECT_NE(state.counts.find("of 2"), std::string::npos) << state.counts;  // the limit given at the start stays
  tasks_screen_state_refresh(state, {entry("c"), entry("a")}, 0);
  EXPECT_EQ(state.selected, "c");  // dropped meanwhile: the first
  tasks_screen_state_refresh(state, {}, 0);
  EXPECT_EQ(state.selected, std::nullopt);
  EXPECT_EQ(tasks_screen_state_new({entry("a")}, true, "this folder", 0, 2, std::nullopt).selected, "a");
}

TEST(BackgroundWords, FindingByName) {
  std::vector<Entry> records = {task("1-a", 1), task("2-b", 2), task("3-c", 3)};
  records[0].name = "fix login";
  records[1].name = "login page fix";
  records[2].name = "tidy";
  records[2].session = "sess-1";
  EXPECT_EQ(tasks_find_by_name(records, "  tidy ")->id, "3-c");
  EXPECT_EQ(tasks_find_by_name(records, "sess-1")->id, "3-c");
  EXPECT_EQ(tasks_find_by_name(records, "2-b")->id, "2-b");
  auto none = tasks_find_by_name(records, " zzz ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no background task here is named \u201czzz\u201d: tovrin code tasks lists them");
  auto several = tasks_find_by_name(records, "login");
  ASSERT_FALSE(several);
  EXPECT_NE(several.error().text().find("\u201clogin\u201d fits 2 background tasks: "), std::string::npos)
      << several.error().text();
}

TEST(BackgroundFolder, ReadNewestFirstAndSettled) {
  TempDir dir;
  const fs::path tasks = dir.path() / "tasks";
  ASSERT_TRUE(task_record_write(tasks, task("5-a", 5)));
  ASSERT_TRUE(task_record_write(tasks, task("5-b", 5)));
  ASSERT_TRUE(task_record_write(tasks, task("9-a", 9)));
  // Any name with something before ".json" counts, one beginning with a dot too.
  ASSERT_TRUE(task_record_write(tasks, task(".7-a", 7)));
  testing::write_file(tasks / "notes.json", "{\"not\": \"a record\"}\n");
  testing::write_file(tasks / ".json", "{}\n");
  std::vector<std::string> ids;
  for (const Entry& e : background_task_records_read(tasks)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"9-a", ".7-a", "5-b", "5-a"}));
  EXPECT_TRUE(background_task_records_read(dir.path() / "missing").empty());

  // A working task whose process is gone, and one that never began.
  Entry working = task("10-a", 10, TaskState::working);
  working.pid = 1234;
  working.session = "10-s";
  ASSERT_TRUE(task_record_write(tasks, working));
  const fs::path sessions = dir.path() / "sessions";
  testing::write_file(sessions / "10-s.jsonl", "");
  Entry settled = task_record_settle(tasks, working, sessions, 100'000);
  EXPECT_EQ(settled.stage, TaskState::went_wrong);
  EXPECT_EQ(settled.last, "its process ended before the task did");
  EXPECT_FALSE(settled.pid);
  Entry young = task("11-a", 90'000, TaskState::starting);
  EXPECT_EQ(task_record_settle(tasks, young, sessions, 100'000).stage, TaskState::starting);
  EXPECT_EQ(task_record_settle(tasks, young, sessions, 200'000).last, "its process ended before the task began");
}

// A child that holds `path`'s lock until it is killed; its pid.
pid_t hold_lock_in_child(const fs::path& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ::close(ready[1]);
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

TEST(BackgroundFolder, TheLogTailEndsLinesAtLineFeedsOnly) {
  TempDir dir;
  const fs::path tasks = dir.path() / "tasks";
  struct Case {
    std::string log;
    std::size_t count;
    std::vector<std::string> lines;
  };
  // A carriage return is part of the line end only before a line feed: one
  // left at the end of a log still being written is a character of its line
  // (shown as a space, as every control of a log is).
  const Case cases[] = {
      {"one\r\ntwo\nthree\r\n", 12, {"one", "two", "three"}},
      {"one\r\ntwo\r", 12, {"one", "two "}},
      {"a\nb\nc\nd\n", 2, {"c", "d"}},
      {"not \xff text\n", 12, {}},
  };
  for (const Case& c : cases) {
    testing::write_file(task_log_path(tasks, "1-a"), c.log);
    EXPECT_EQ(task_log_tail(tasks, "1-a", c.count), c.lines) << ::testing::PrintToString(c.log);
  }
  EXPECT_TRUE(task_log_tail(tasks, "2-gone", 12).empty());
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(BackgroundFolder, QueueAndSlots) {
  TempDir dir;
  const fs::path tasks = dir.path() / "tasks";
  Entry first = task("5-a", 5, TaskState::starting), second = task("5-b", 5, TaskState::starting);
  ASSERT_TRUE(task_record_write(tasks, first));
  ASSERT_TRUE(task_record_write(tasks, second));
  EXPECT_TRUE(task_queue_ahead(first, second));
  // Ahead of it waits a task with no live process: it doesn't hold the queue.
  EXPECT_TRUE(task_queue_turn(tasks, second));
  const pid_t holder = hold_lock_in_child(tasks / "5-a.lock");
  EXPECT_FALSE(task_queue_turn(tasks, second));
  EXPECT_TRUE(task_queue_turn(tasks, first));
  end_child(holder);
  EXPECT_TRUE(task_queue_turn(tasks, second));

  // Slots: with a limit of 2, a third try gets none until one is let go.
  fs::create_directories(tasks / "slots");
  const pid_t one = hold_lock_in_child(tasks / "slots" / "1.lock");
  std::optional<TaskLock> two = task_slot_take(tasks, 2);
  ASSERT_TRUE(two);
  EXPECT_FALSE(task_slot_take(tasks, 2));
  EXPECT_FALSE(task_slot_take(tasks, 0)) << "a limit of 0 counts as 1";
  end_child(one);
  EXPECT_TRUE(task_slot_take(tasks, 2));
}

TEST(BackgroundStop, SignalsOnlyTheProcessHoldingTheLock) {
  TempDir dir;
  const fs::path tasks = dir.path() / "tasks";
  Entry e = task("7-a", 7, TaskState::working);
  ASSERT_TRUE(task_record_write(tasks, e));
  // Not running: nothing is signalled, whatever the record names.
  e.pid = std::uint32_t(::getpid());
  EXPECT_EQ(task_stop(tasks, e), TaskStopped::not_running);

  // The recorded number is now another program's, while some other process holds the lock.
  const pid_t other = ::fork();
  if (other == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  const pid_t holder = hold_lock_in_child(tasks / "7-a.lock");
  e.pid = std::uint32_t(other);
  auto refused = task_stop(tasks, e);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("so nothing was signalled"), std::string::npos) << refused.error().text();
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program was signalled";
  end_child(other);

  // The process that holds the lock is stopped.
  EXPECT_EQ(task_lock_holder(tasks, "7-a"), holder);
  e.pid = std::uint32_t(holder);
  EXPECT_EQ(task_stop(tasks, e), TaskStopped::stopped);
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status));

  e.in_screen = true;
  const pid_t again = hold_lock_in_child(tasks / "7-a.lock");
  auto open = task_stop(tasks, e);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "\u201cfix tests\u201d is open in tovrin code's screen: esc there stops it");
  end_child(again);
}

// The task's notice is wrapped for tmux only inside a TMUX that names a server:
// an empty one is no tmux, as the full screen reads it.
TEST(BackgroundNotice, WrappedForTmuxOnlyWhenTmuxIsNotEmpty) {
  const struct {
    std::optional<std::string> tmux;
    std::string want;
  } cases[] = {
      {"", "\x1b]9;tovrin code \u00b7 done\x07"},
      {"/tmp/tmux-1000/default,42,0", "\x1bPtmux;\x1b\x1b]9;tovrin code \u00b7 done\x07\x1b\\"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set("TOVRIN_NOTIFY", "osc9");
    env.set("TMUX", c.tmux);
    EXPECT_EQ(background_notice_bytes("done"), c.want) << c.tmux.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tovrin::app::code

namespace tovrin::app::code {
namespace {

// The current folder for the length of a test.
struct InFolder {
  fs::path before = fs::current_path();
  explicit InFolder(const fs::path& to) { fs::current_path(to); }
  ~InFolder() { fs::current_path(before); }
};

// A home with its sessions folder, a git project and an empty worktree
// folder, with the project's background task "7-bg" named `name` (not written).
struct OpenSetUp {
  fs::path home, project, sessions;
  std::string here;
  Entry bg;
};
OpenSetUp open_set_up(const TempDir& dir, std::string name) {
  OpenSetUp set;
  set.home = dir.path() / "home";
  set.project = dir.path() / "proj";
  set.sessions = set.home / "code" / "sessions";
  fs::create_directories(set.project);
  fs::create_directories(set.sessions);
  fs::create_directories(dir.path() / "wt");
  testing::git_init(set.project);
  set.here = fs::canonical(set.project).string();
  set.bg = task("7-bg", 7);
  set.bg.name = std::move(name);
  set.bg.project = set.here;
  set.bg.worktree = (dir.path() / "wt").string();
  set.bg.session = "s-bg";
  return set;
}

// Opening a background task by a part of its name: a kept task of this folder
// that the words name wins; closing it carries back what its session spent.
TEST(BackgroundOpen, AKeptTaskTheWordsNameWinsAndClosingCarriesTheSpendBack) {
  TempDir dir;
  OpenSetUp set = open_set_up(dir, "fix the login page");
  const fs::path &home = set.home, &sessions = set.sessions;
  const std::string& here = set.here;
  Entry& bg = set.bg;
  const InFolder in(set.project);
  bg.spent = 100;
  bg.steps = 1;
  ASSERT_TRUE(task_record_write(code_tasks_folder(home), bg));
  testing::write_file(sessions / "s-bg.jsonl",
                      json::Json{{"record", "task"}, {"folder", bg.worktree}}.dump() + "\n" +
                          json::Json{{"record", "reply"}, {"step", 3}, {"text", "Fixed."},
                                     {"cost", {{"micro_credits", 700}}}}.dump() + "\n" +
                          json::Json{{"record", "task_done"}, {"outcome", "done"}}.dump() + "\n");
  // A kept task of this folder named "login": the words mean it.
  testing::write_file(sessions / "k1.jsonl", json::Json{{"record", "task"}, {"folder", here}, {"name", "login"}}.dump() +
                                                 "\n");
  Result<BackgroundOpen> kept = background_task_open(home, "login", false);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(kept->opened);
  EXPECT_FALSE(kept->done);

  fs::remove(sessions / "k1.jsonl");
  Result<BackgroundOpen> opened = background_task_open(home, "login", false);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->opened);
  EXPECT_EQ(opened->opened->entry.id, "7-bg");
  EXPECT_TRUE(opened->opened->entry.in_screen);
  background_task_close(home, *opened->opened);
  const std::optional<Entry> closed = task_record_read(code_tasks_folder(home), "7-bg");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->in_screen);
  EXPECT_EQ(closed->stage, TaskState::done);
  EXPECT_EQ(closed->spent, 700u);
  EXPECT_EQ(closed->steps, 3u);
  EXPECT_EQ(closed->last, "Fixed.");
}

// A name typed in another case is the project's task of that name, also when
// the case differs in a letter beyond ASCII: it is found before a kept task of
// this folder with the same name is looked for.
TEST(BackgroundOpen, ANameInAnotherCaseIsTheProjectsTaskBeforeAKeptOne) {
  TempDir dir;
  OpenSetUp set = open_set_up(dir, "über den fluss");
  const fs::path &home = set.home, &sessions = set.sessions;
  const std::string& here = set.here;
  Entry& bg = set.bg;
  const InFolder in(set.project);
  ASSERT_TRUE(task_record_write(code_tasks_folder(home), bg));
  testing::write_file(sessions / "k1.jsonl",
                      json::Json{{"record", "task"}, {"folder", here}, {"name", "über den fluss"}}.dump() + "\n");
  for (const char* typed : {"über den fluss", "Über den Fluss", "ÜBER DEN FLUSS"}) {
    Result<BackgroundOpen> opened = background_task_open(home, typed, false);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(opened->opened) << typed;
    EXPECT_EQ(opened->opened->entry.id, "7-bg");
    background_task_close(home, *opened->opened);
  }
}

// A git that runs but gives no top folder (here one in front of the real one
// that refuses --show-toplevel) leaves the current folder as the project's.
TEST(BackgroundStart, AGitThatGivesNoTopFolderLeavesTheCurrentOne) {
  TempDir dir;
  const fs::path project = dir.path() / "proj", bin = dir.path() / "bin";
  fs::create_directories(bin);
  testing::git_init(project);
  testing::write_file(project / "sub" / "a.txt", "a\n");
  testing::git_commit_all(project, "first");
  testing::write_file(bin / "git",
                      "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --show-toplevel ] && exit 128; done\n"
                      "exec /usr/bin/git \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  const InFolder in(project / "sub");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  Result<fs::path> root = tasks_project_root();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, fs::canonical(project / "sub"));
}

}  // namespace
}  // namespace tovrin::app::code
