// tovrin code --bg and tovrin code tasks, as a person meets them: a task
// started in the background in a worktree of its own, listed, waiting for a
// free place, stopped, kept and dropped. The model stand-in answers slowly
// where a task must stay at work; every task a test starts is stopped before
// the test ends, so none outlives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"
#include "testing/git_repo.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

struct BackgroundProject : CodeProject {
  BackgroundProject() {
    env["TOVRIN_WORKTREES"] = (dir.path() / "worktrees").string();
    file("a.txt", "x\n");
    git_commit_all(folder(), "first");
  }
  ~BackgroundProject() {
    // Every task still at work is stopped, so that none outlives the test.
    const Json list = tasks();
    if (list.contains("tasks"))
      for (const Json& t : list["tasks"])
        if (t.value("state", "") == "working") (void)tovrin({"code", "tasks", "stop", t["task"].get<std::string>()});
  }
  fs::path worktrees() const { return dir.path() / "worktrees" / ("project-" + folder_key()); }

  RunResult bg(const ModelStandIn& model, const std::string& message, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"code", "--server", model.v1_url(), "--model", "stub", "--bg", message};
    args.insert(args.end(), more.begin(), more.end());
    return tovrin(args);
  }
  // What the tasks' processes printed, for a failure's message.
  std::string outputs() const {
    std::string all;
    std::error_code ec;
    for (fs::directory_iterator it(home() / "code" / "tasks", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".out") all += read_file(it->path());
    return all;
  }
  Json tasks() const {
    const RunResult r = tovrin({"--json", "code", "tasks", "--all"});
    return json::parse_or_none(r.out).value_or(Json::object());
  }
  Json task_named(const std::string& name) const {
    const Json list = tasks();
    if (list.contains("tasks"))
      for (const Json& t : list["tasks"])
        if (t.value("name", "") == name) return t;
    return Json::object();
  }
  // Waits (generously) until the task's summary satisfies `test`.
  bool wait_task(const std::string& name, const std::function<bool(const Json&)>& test) const {
    for (int i = 0; i < 600; ++i) {
      if (test(task_named(name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

Json slow_text() { return model_step::slow(model_step::text("done"), 120'000); }

TEST(BackgroundTasks, StartsInAWorktreeIsListedAndStops) {
  ModelStandIn model(std::vector<Json>{slow_text()}, std::vector<std::string>{"stub"});
  BackgroundProject p;
  const RunResult r = p.bg(model, "Add a retry to the uploader", {"--mode", "ask-first"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path worktree = p.worktrees() / "add-a-retry-to-the-uploader";
  EXPECT_EQ(r.out,
            "(o_o)  \u201cadd a retry to the uploader\u201d started in the background, in a worktree of its own\n"
            "       in ask first it waits for your yes at each change; --mode go lets it work in the sandbox\n"
            "       its changes stay at " + worktree.string() + " until you keep them\n"
            "       tovrin code tasks shows how it goes; tovrin code --resume \"add a retry to the uploader\" opens it\n");
  EXPECT_TRUE(fs::is_regular_file(worktree / "a.txt"));

  ASSERT_TRUE(p.wait_task("add a retry to the uploader", [](const Json& t) { return t.contains("session") && t["session"].is_string(); }))
      << p.tasks().dump();
  const Json t = p.task_named("add a retry to the uploader");
  EXPECT_EQ(t["mode"], "ask");
  EXPECT_EQ(t["state"], "working");
  EXPECT_EQ(t["waits_to_start"], false);
  EXPECT_EQ(t["worktree"], worktree.string());
  const Json list = p.tasks();
  EXPECT_EQ(list["at_once"], 2);

  const RunResult plain = p.tovrin({"code", "tasks"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("tasks \u00b7 project \u00b7 1 of 2 running\n")) << plain.out;
  EXPECT_NE(plain.out.find("  (o_o) add a retry to the uploader \u00b7 "), std::string::npos) << plain.out;

  const RunResult stop = p.tovrin({"code", "tasks", "stop", " add a retry "});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "(^_^)  stopped \u201cadd a retry to the uploader\u201d: its changes stay in its worktree\n");
  ASSERT_TRUE(p.wait_task("add a retry to the uploader", [](const Json& t) { return t.value("state", "") != "working"; }));
  EXPECT_EQ(p.task_named("add a retry to the uploader")["outcome"], "stopped");
  EXPECT_EQ(p.task_named("add a retry to the uploader")["last"], "stopped by you");
  const RunResult again = p.tovrin({"code", "tasks", "stop", "add a retry"});
  EXPECT_EQ(again.out, "(^_^)  \u201cadd a retry to the uploader\u201d wasn't running\n");

  // Dropping it takes its worktree away and nothing else.
  const RunResult drop = p.tovrin({"code", "tasks", "drop", "add a retry"});
  EXPECT_EQ(drop.out, "(^_^)  dropped \u201cadd a retry to the uploader\u201d: its worktree went; its record stays in tovrin history\n")
      << drop.err;
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_TRUE(fs::is_directory(p.worktrees()));
  EXPECT_EQ(read_file(p.folder() / "a.txt"), "x\n");
  EXPECT_TRUE(p.tasks()["tasks"].empty()) << p.tasks().dump();
}

// --run with --resume NAME of a background task: one still at work is refused
// in words; a finished one goes on without a screen, in its worktree on its own
// session, and its record takes the run's end and is no longer open.
TEST(BackgroundTasks, ARunGoesOnWithABackgroundTaskOnlyWhenItIsFree) {
  ModelStandIn slow(std::vector<Json>{slow_text()}, std::vector<std::string>{"stub"});
  ModelStandIn model(std::vector<Json>{model_step::text("first done"), model_step::text("second done")},
                     std::vector<std::string>{"stub"});
  BackgroundProject p;
  ASSERT_EQ(p.bg(slow, "slow one").status, 0);
  ASSERT_EQ(p.bg(model, "make c").status, 0);
  ASSERT_TRUE(p.wait_task("slow one", [](const Json& t) { return t.contains("session") && t["session"].is_string(); }))
      << p.tasks().dump() << p.outputs();
  ASSERT_TRUE(p.wait_task("make c", [](const Json& t) { return t.value("state", "") == "done"; }))
      << p.tasks().dump() << p.outputs();

  const RunResult busy =
      p.tovrin({"code", "--server", slow.v1_url(), "--model", "stub", "--plain", "--run", "more", "--resume", "slow one"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err,
            "(x_x)  \u201cslow one\u201d is working in the background: tovrin code tasks shows how it goes, and it "
            "waits for you when it needs you\n");

  const RunResult again =
      p.tovrin({"code", "--server", model.v1_url(), "--model", "stub", "--plain", "--run", "and again", "--resume", "make c"});
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(model.chat_bodies().size(), 2u);
  const std::string body = model.chat_bodies().back();
  EXPECT_NE(body.find("make c"), std::string::npos) << body;
  EXPECT_NE(body.find("and again"), std::string::npos) << body;
  const Json t = p.task_named("make c");
  EXPECT_EQ(t["in_screen"], false) << t.dump();
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["last"], "second done") << t.dump();
}

// `--bg -` takes the task from standard input: the task started is what was piped in.
TEST(BackgroundTasks, ATaskFromStandardInputStartsAsTyped) {
  ModelStandIn model(std::vector<Json>{slow_text()}, std::vector<std::string>{"stub"});
  BackgroundProject p;
  RunOptions o;
  o.args = {"code", "--server", model.v1_url(), "--model", "stub", "--bg", "-"};
  o.env = p.env;
  o.cwd = p.folder();
  o.stdin_text = "Tidy the uploader\n";
  const RunResult r = run(TOVRIN_BINARY, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("(o_o)  \u201ctidy the uploader\u201d started in the background")) << r.out;
  ASSERT_TRUE(p.wait_task("tidy the uploader", [](const Json& t) { return t.contains("session") && t["session"].is_string(); }))
      << p.tasks().dump() << p.outputs();
  EXPECT_EQ(p.task_named("tidy the uploader")["state"], "working") << p.outputs();
}

TEST(BackgroundTasks, ASecondTaskWaitsForAFreePlace) {
  ModelStandIn model(std::vector<Json>{slow_text()}, std::vector<std::string>{"stub"});
  BackgroundProject p;
  p.env["TOVRIN_BACKGROUND_TASKS"] = "1";
  ASSERT_EQ(p.bg(model, "first job").status, 0);
  ASSERT_TRUE(p.wait_task("first job", [](const Json& t) { return t.value("waits_to_start", true) == false; }));
  const RunResult second = p.bg(model, "second job");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with(
      "(o_o)  \u201csecond job\u201d waits to start in the background, in a worktree of its own\n"
      "       1 background tasks run at once; it starts when one ends\n"))
      << second.out;
  const Json waiting = p.task_named("second job");
  EXPECT_EQ(waiting["waits_to_start"], true);
  EXPECT_EQ(waiting["last"], "it starts when one running now ends");

  // Stopped the moment its start has answered: the task's process is already there to hear it.
  const RunResult stop = p.tovrin({"code", "tasks", "stop", "second job"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "(^_^)  stopped \u201csecond job\u201d: its changes stay in its worktree\n");
  ASSERT_TRUE(p.wait_task("second job", [](const Json& t) { return t.value("state", "") == "went_wrong"; }))
      << p.tasks().dump() << p.outputs();
  EXPECT_EQ(p.task_named("second job")["last"], "stopped by you before it began");
  EXPECT_EQ(p.task_named("first job")["state"], "working");
}

TEST(BackgroundTasks, AFinishedTasksChangesAreKept) {
  ModelStandIn model(std::vector<Json>{model_step::tool_call("c0", "read", R"({"path":"a.txt"})"),
                                       model_step::tool_call("c1", "edit", R"({"path":"a.txt","old":"x","new":"y"})"),
                                       model_step::text("changed it")},
                     std::vector<std::string>{"stub"});
  BackgroundProject p;
  const fs::path tools = p.dir.path() / "bin";
  fs::create_directories(tools);
  fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", tools / "bwrap");
  fs::permissions(tools / "bwrap", fs::perms::owner_all);
  p.env["PATH"] = tools.string() + ":/usr/bin:/bin";
  const RunResult r = p.bg(model, "change a", {"--mode", "go"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(p.wait_task("change a", [](const Json& t) { return t.value("state", "") == "done"; })) << p.tasks().dump();
  EXPECT_EQ(read_file(p.folder() / "a.txt"), "x\n") << "the work stays in the worktree until it is kept";
  EXPECT_EQ(read_file(p.worktrees() / "change-a" / "a.txt"), "y\n") << p.tasks().dump() << p.outputs();

  const RunResult keep = p.tovrin({"code", "tasks", "keep", "change a"});
  EXPECT_EQ(keep.out, "(^_^)  kept \u201cchange a\u201d: a.txt came into the project; its worktree went\n") << keep.err;
  EXPECT_EQ(read_file(p.folder() / "a.txt"), "y\n");
  EXPECT_FALSE(fs::exists(p.worktrees() / "change-a"));
  EXPECT_EQ(p.task_named("change a")["kept"], true);
}

// What the task's opening tells (here: its rules files cut to fit) is written
// to the task's log, before the lines of its turn: for a task in the
// background, and for a run in the foreground, whose record is made only once
// its turn is open.
TEST(BackgroundTasks, TheOpeningsNotesReachTheTasksLog) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "--bg" : "--run");
    ModelStandIn model(std::vector<Json>{model_step::text("all done")}, std::vector<std::string>{"stub"});
    BackgroundProject p;
    std::string rules;
    while (rules.size() < 12'000) rules += "Always write a test first for every change you make here.\n";
    write_file(p.home() / "AGENTS.md", rules);
    const RunResult r =
        background ? p.bg(model, "tidy up")
                   : p.tovrin({"code", "--server", model.v1_url(), "--model", "stub", "--plain", "--run", "tidy up"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(p.wait_task("tidy up", [](const Json& t) { return t.value("state", "") == "done"; }))
        << p.tasks().dump() << p.outputs();
    const Json t = p.task_named("tidy up");
    const fs::path log = p.home() / "code" / "tasks" / (t["task"].get<std::string>() + ".log");
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (p.home() / "history.key").string(), log.string()};
    o.env = p.env;
    const RunResult opened = run("/usr/bin/python3", o);
    ASSERT_EQ(opened.status, 0) << opened.err;
    const std::size_t cut = opened.out.find("the rules files come to more than 2000 tokens, so tovrin code cut");
    const std::size_t started = opened.out.find("tovrin code \u00b7 ");
    ASSERT_NE(cut, std::string::npos) << opened.out;
    ASSERT_NE(started, std::string::npos) << opened.out;
    EXPECT_LT(cut, started) << opened.out;
  }
}

TEST(BackgroundTasks, StoppingSignalsNoOtherProgram) {
  BackgroundProject p;
  // A record whose process number now belongs to a sleep, and whose lock
  // another process holds.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path tasks = p.home() / "code" / "tasks";
  fs::create_directories(tasks);
  const std::string id = "1700000000000-0a1b2c3d";
  const Json record = {{"id", id}, {"name", "old job"}, {"message", "old job"}, {"project", p.folder().string()},
                       {"worktree", (p.worktrees() / "old-job").string()}, {"worktree_name", "old-job"},
                       {"mode", "ask"}, {"budget", 0}, {"max_steps", 60}, {"stage", "working"},
                       {"pid", sleeper}, {"in_screen", false}, {"created_ms", 1}, {"spent", 0},
                       {"steps", 0}, {"last", ""}};
  write_file(tasks / (id + ".json"), record.dump() + "\n");
  const int lock = ::open((tasks / (id + ".lock")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const RunResult stop = p.tovrin({"code", "tasks", "stop", id});
  EXPECT_EQ(stop.out,
            "(^_^)  the process tovrin recorded for \u201cold job\u201d isn't the one running it, so nothing was "
            "signalled\n")
      << stop.err;
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0) << "the sleep was signalled";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
  ::close(lock);
}

// A task's own process that another process already runs (its lock is held
// throughout its tries): it ends as stopped, prints nothing and leaves the
// record as it was.
TEST(BackgroundTasks, ATasksProcessWhoseLockIsHeldEndsAsStoppedInSilence) {
  BackgroundProject p;
  const fs::path tasks = p.home() / "code" / "tasks";
  fs::create_directories(tasks);
  const std::string id = "1700000000000-0a1b2c3d";
  const Json record = {{"id", id}, {"name", "held job"}, {"message", "held job"}, {"project", p.folder().string()},
                       {"worktree", (p.worktrees() / "held-job").string()}, {"worktree_name", "held-job"},
                       {"mode", "ask"}, {"budget", 0}, {"max_steps", 60}, {"stage", "starting"},
                       {"in_screen", false}, {"created_ms", 1}, {"spent", 0}, {"steps", 0}, {"last", ""}};
  const std::string written = record.dump() + "\n";
  write_file(tasks / (id + ".json"), written);
  const int lock = ::open((tasks / (id + ".lock")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const RunResult r = p.tovrin({"code", "--run=held job", "--background-task=" + id});
  ::close(lock);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(tasks / (id + ".json")), written) << "the record was left as it was";
}

// A task whose worktree went away before its process began: the turn can't
// open there, so the record says it couldn't begin, keeps the outcome it had,
// and no longer names a process.
TEST(BackgroundTasks, ATaskWhoseWorktreeIsGoneCouldntBegin) {
  BackgroundProject p;
  const fs::path tasks = p.home() / "code" / "tasks";
  fs::create_directories(tasks);
  const std::string id = "1700000000000-0a1b2c3e";
  const Json record = {{"id", id}, {"name", "gone job"}, {"message", "gone job"}, {"project", p.folder().string()},
                       {"worktree", (p.worktrees() / "gone-job").string()}, {"worktree_name", "gone-job"},
                       {"mode", "ask"}, {"budget", 0}, {"max_steps", 60}, {"stage", "starting"},
                       {"in_screen", false}, {"created_ms", 1}, {"spent", 0}, {"steps", 0}, {"last", ""}};
  write_file(tasks / (id + ".json"), record.dump() + "\n");
  const RunResult r = p.tovrin({"code", "--run=gone job", "--background-task=" + id});
  EXPECT_EQ(r.status, 1) << r.err;
  const Json after = p.task_named("gone job");
  EXPECT_EQ(after["state"], "went_wrong") << after;
  EXPECT_EQ(after["last"].get<std::string>().rfind("it couldn't begin: going into its worktree: ", 0), 0u) << after;
  EXPECT_TRUE(after["outcome"].is_null()) << after;
  EXPECT_TRUE(after["ended_ms"].is_number()) << after;
}

// A keep that fails says why on the task's line; what it quotes (here the
// task's name, written with an ESC in its record) reaches the terminal
// without its control characters.
TEST(BackgroundTasks, AFailedKeepsWordsLoseTheirControls) {
  BackgroundProject p;
  const fs::path tasks = p.home() / "code" / "tasks";
  fs::create_directories(tasks);
  const std::string id = "1700000000000-0a1b2c3f";
  const Json record = {{"id", id}, {"name", "gone\x1b[31mjob"}, {"message", "gone job"},
                       {"project", p.folder().string()}, {"worktree", (p.worktrees() / "gone-job").string()},
                       {"worktree_name", "gone-job"}, {"mode", "ask"}, {"budget", 0}, {"max_steps", 60},
                       {"stage", "done"}, {"in_screen", false}, {"created_ms", 1}, {"spent", 0}, {"steps", 0},
                       {"last", ""}};
  write_file(tasks / (id + ".json"), record.dump() + "\n");
  const RunResult r = p.tovrin({"code", "tasks", "keep", id});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "(-_-)  gone[31mjob's worktree is gone, so there's nothing to keep\n") << r.err;
}

// A task whose first run can't open (its server answers nothing): the record
// went wrong with the outcome "error" and why, and the terminal it was started
// from is told so.
TEST(BackgroundTasks, ATaskWhoseFirstRunFailsCouldntBeginAndSaysSo) {
  BackgroundProject p;
  const fs::path tasks = p.home() / "code" / "tasks";
  fs::create_directories(tasks);
  const fs::path worktree = p.worktrees() / "no-server";
  fs::create_directories(worktree);
  const std::string id = "1700000000000-0a1b2c3f";
  const Json record = {{"id", id}, {"name", "no server"}, {"message", "no server"}, {"project", p.folder().string()},
                       {"worktree", worktree.string()}, {"worktree_name", "no-server"},
                       {"mode", "ask"}, {"budget", 0}, {"max_steps", 60}, {"stage", "starting"},
                       {"in_screen", false}, {"created_ms", 1}, {"spent", 0}, {"steps", 0}, {"last", ""}};
  write_file(tasks / (id + ".json"), record.dump() + "\n");
  const fs::path terminal = p.dir.path() / "terminal";
  write_file(terminal, "");
  p.env["TOVRIN_BACKGROUND_TERMINAL"] = terminal.string();
  p.env["TOVRIN_NOTIFY"] = "osc9";
  const RunResult r = p.tovrin({"code", "--server", "http://127.0.0.1:9/v1", "--model", "stub", "--run=no server",
                                "--background-task=" + id});
  EXPECT_EQ(r.status, 1) << r.err;
  const Json after = p.task_named("no server");
  EXPECT_EQ(after["state"], "went_wrong") << after;
  EXPECT_EQ(after["outcome"], "error") << after;
  ASSERT_TRUE(after["last"].is_string()) << after;
  EXPECT_EQ(after["last"].get<std::string>().rfind("it couldn't begin: ", 0), 0u) << after;
  EXPECT_NE(read_file(terminal).find("no server: went wrong in the background: it couldn't begin: "), std::string::npos)
      << read_file(terminal);
}

TEST(BackgroundTasks, WordsForWrongUse) {
  BackgroundProject p;
  ModelStandIn model(std::vector<Json>{model_step::text("ok")}, std::vector<std::string>{"stub"});
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"code", "--bg", "   "}, "(x_x)  --bg needs a task: tovrin code --bg \"add a retry to the uploader\"\n"},
      {{"code", "--bg", "x", "--mode", "Go"}, "(x_x)  --mode is plan, ask or go\n"},
      {{"code", "tasks", "stop"}, "(x_x)  tovrin code tasks stop needs a task's name: tovrin code tasks stop NAME\n"},
      {{"code", "tasks", "pause"},
       "(x_x)  tovrin code tasks takes stop, keep or drop before a task's name: tovrin code tasks keep NAME\n"},
      {{"code", "tasks", "pause", "nothing"},
       "(x_x)  no background task here is named \u201cnothing\u201d: tovrin code tasks lists them\n"},
  };
  for (const auto& [args, err] : cases) {
    const RunResult r = p.tovrin(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.err, err) << args.back();
  }
  // Without bubblewrap there's no sandbox here, and go mode can't start.
  const auto env = p.env;
  fs::create_directories(p.dir.path() / "no-tools");
  p.env["PATH"] = (p.dir.path() / "no-tools").string();
  const RunResult go = p.tovrin({"code", "--bg", "x", "--mode", "go"});
  p.env = env;
  EXPECT_EQ(go.status, 1);
  EXPECT_EQ(go.err, "(x_x)  go mode needs a sandbox for commands, and there's none here: bubblewrap isn't installed (on "
                    "Ubuntu and Debian: sudo apt install bubblewrap)\n");
  EXPECT_FALSE(fs::exists(p.worktrees())) << "nothing was made";
  // A task's own process for a record that isn't there ends as stopped, saying nothing.
  const RunResult gone = p.tovrin({"code", "--run=x", "--background-task=t-none"});
  EXPECT_EQ(gone.status, 130);
  EXPECT_EQ(gone.err, "");
  EXPECT_EQ(gone.out, "");
  const RunResult empty = p.tovrin({"code", "tasks"});
  EXPECT_EQ(empty.out,
            "tasks \u00b7 project \u00b7 0 of 2 running\n"
            "no background tasks yet: tovrin code --bg \"TASK\" starts one in a worktree of its own\n");
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

TEST(BackgroundTasks, AChangeInAskFirstWaitsForThePerson) {
  ModelStandIn model(std::vector<Json>{model_step::tool_call("c0", "read", R"({"path":"a.txt"})"),
                                       model_step::tool_call("c1", "edit", R"({"path":"a.txt","old":"x","new":"y"})"),
                                       model_step::text("changed it")},
                     std::vector<std::string>{"stub"});
  BackgroundProject p;
  ASSERT_EQ(p.bg(model, "change a", {"--mode", "ask"}).status, 0);
  ASSERT_TRUE(p.wait_task("change a", [](const Json& t) { return t.value("state", "") != "working"; }))
      << p.tasks().dump();
  const Json t = p.task_named("change a");
  EXPECT_EQ(t["state"], "needs_you") << t.dump() << p.outputs();
  EXPECT_TRUE(t["last"].get<std::string>().starts_with("waits for your answer: ")) << t.dump();
  EXPECT_TRUE(t["question"].is_string()) << t.dump();
  const RunResult plain = p.tovrin({"code", "tasks"});
  EXPECT_NE(plain.out.find("needs you\n  (-_-) change a"), std::string::npos) << plain.out;
  EXPECT_EQ(read_file(p.worktrees() / "change-a" / "a.txt"), "x\n");
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// In tmux: the task that waits opens on its card, and a yes lets it go on:
// the edit of a file its own process read goes through in the screen.
TEST(BackgroundTasksScreen, AWaitingTaskOpensOnItsCardAndGoesOnWithAYes) {
  ModelStandIn model(std::vector<Json>{model_step::tool_call("c0", "read", R"({"path":"a.txt"})"),
                                       model_step::tool_call("c1", "edit", R"({"path":"a.txt","old":"x","new":"y"})"),
                                       model_step::text("changed it")},
                     std::vector<std::string>{"stub"});
  CodeTerminal s;
  s.set_env("TOVRIN_WORKTREES", (s.t() / "worktrees").string());
  write_file(s.project() / "a.txt", "x\n");
  git_commit_all(s.project(), "first");
  auto tovrin = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = s.env();
    o.cwd = s.project();
    return run(TOVRIN_BINARY, o);
  };
  auto state = [&]() -> std::string {
    const Json list = json::parse_or_none(tovrin({"--json", "code", "tasks"}).out).value_or(Json::object());
    if (!list.contains("tasks") || list["tasks"].empty()) return "";
    return list["tasks"][0].value("state", "");
  };
  ASSERT_EQ(tovrin({"code", "--server", model.v1_url(), "--model", "stub", "--bg", "change a", "--mode", "ask"}).status, 0);
  ASSERT_TRUE(s.wait_until([&] { return state() == "needs_you"; })) << state();
  s.open_shell(200, 50);
  s.run_code("--server " + model.v1_url() + " --model stub --resume 'change a'");
  ASSERT_TRUE(s.wait_screen("ASK   ")) << s.screen();
  EXPECT_NE(s.screen().find("it waits for your answer: "), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find("a.txt"), std::string::npos) << s.screen();
  EXPECT_EQ(state(), "needs_you") << "open in the screen, it still waits for the person";
  // Another screen can't open it meanwhile.
  const RunResult second = tovrin({"code", "--plain", "--resume", "change a"});
  EXPECT_EQ(second.err, "(x_x)  \u201cchange a\u201d is open in tovrin code's screen already\n");
  EXPECT_EQ(tovrin({"code", "tasks", "drop", "change a"}).out,
            "(-_-)  \u201cchange a\u201d is working: tovrin code tasks stop stops it first\n");

  // A card takes no answer in its first second, as a person reads it first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  s.type_only("y");
  ASSERT_TRUE(s.wait_screen("changed it")) << s.screen();
  const std::string after_yes = s.screen();
  s.type("/quit");
  ASSERT_TRUE(s.wait_until([&] { return state() == "done"; })) << state();
  const Json list = json::parse_or_none(tovrin({"--json", "code", "tasks"}).out).value_or(Json::object());
  const fs::path worktree = list["tasks"][0]["worktree"].get<std::string>();
  EXPECT_EQ(read_file(worktree / "a.txt"), "y\n") << after_yes;
  EXPECT_EQ(after_yes.find("first; edits need the file as it is"), std::string::npos) << after_yes;
  EXPECT_EQ(read_file(s.project() / "a.txt"), "x\n") << "the project itself is untouched until the task is kept";
  EXPECT_EQ(after_yes.find(" min "), std::string::npos) << after_yes;
  EXPECT_EQ(list["tasks"][0]["in_screen"], false);
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// A project of one commit with the background task TASK started in "go" mode
// on MODEL, once the task list says it is done.
void background_task_done(CodeTerminal& s, const ModelStandIn& model, const std::string& task) {
  s.use_sandbox_stand_in();
  s.set_env("TOVRIN_WORKTREES", (s.t() / "worktrees").string());
  write_file(s.project() / "a.txt", "x\n");
  git_commit_all(s.project(), "first");
  RunOptions o;
  o.args = {"code", "--server", model.v1_url(), "--model", "stub", "--mode", "go", "--bg", task};
  o.env = s.env();
  o.cwd = s.project();
  ASSERT_EQ(run(TOVRIN_BINARY, o).status, 0);
  o.args = {"--json", "code", "tasks"};
  ASSERT_TRUE(s.wait_until([&] { return run(TOVRIN_BINARY, o).out.find("\"state\":\"done\"") != std::string::npos; }))
      << run(TOVRIN_BINARY, o).out;
}

// In tmux: tovrin code tasks lists the tasks full screen; k keeps the chosen
// task's changes into the project.
TEST(BackgroundTasksScreen, TheListKeepsTheChosenTasksChanges) {
  ModelStandIn model(std::vector<Json>{model_step::tool_call("c1", "write", R"({"path":"b.txt","content":"new\n"})"),
                                       model_step::text("wrote b")},
                     std::vector<std::string>{"stub"});
  CodeTerminal s;
  ASSERT_NO_FATAL_FAILURE(background_task_done(s, model, "make b"));

  s.open_shell(120, 40);
  s.run_code("tasks");
  ASSERT_TRUE(s.wait_screen("t\u25cevrin \u00b7 tasks \u00b7 proj")) << s.screen();
  ASSERT_TRUE(s.wait_screen("\u203a (^_^) make b")) << s.screen();
  EXPECT_NE(s.screen().find("NEEDS YOU  none"), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find("wrote b"), std::string::npos) << s.screen();
  s.keys("k");
  ASSERT_TRUE(s.wait_screen("kept \u201cmake b\u201d: b.txt came into the project; its worktree went")) << s.screen();
  EXPECT_EQ(read_file(s.project() / "b.txt"), "new\n");
  ASSERT_TRUE(s.wait_screen("its changes were kept")) << s.screen();
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return s.exit_status() == 0; })) << s.screen();
}

// In tmux: the list's own switches are the list's: a task chosen with Enter
// from tovrin code tasks --all opens its session, not a refusal of --all.
TEST(BackgroundTasksScreen, ATaskChosenFromTheWholeListOpens) {
  ModelStandIn model(std::vector<Json>{model_step::text("did c")}, std::vector<std::string>{"stub"});
  CodeTerminal s;
  ASSERT_NO_FATAL_FAILURE(background_task_done(s, model, "make c"));

  s.open_shell(120, 40);
  s.run_code("tasks --all");
  ASSERT_TRUE(s.wait_screen("\u203a (^_^) make c")) << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_until([&] {
    const std::string screen = s.screen();
    return screen.find("enter open") == std::string::npos &&
           (screen.find("is for tovrin code tasks") != std::string::npos || screen.find("did c") != std::string::npos);
  })) << s.screen();
  EXPECT_EQ(s.screen().find("is for tovrin code tasks"), std::string::npos) << s.screen();
  s.type("/quit");
  ASSERT_TRUE(s.wait_until([&] { return s.exit_status() == 0; })) << s.screen();
}

// In tmux: a session opened on a background task and ended by SIGTERM leaves
// with 130, and the task's record no longer says it is open in a screen.
TEST(BackgroundTasksScreen, ASignalledScreenStillClosesTheTask) {
  ModelStandIn model(std::vector<Json>{model_step::text("did d")}, std::vector<std::string>{"stub"});
  CodeTerminal s;
  ASSERT_NO_FATAL_FAILURE(background_task_done(s, model, "make d"));
  auto task = [&]() -> Json {
    RunOptions o;
    o.args = {"--json", "code", "tasks"};
    o.env = s.env();
    o.cwd = s.project();
    const Json list = json::parse_or_none(run(TOVRIN_BINARY, o).out).value_or(Json::object());
    if (!list.contains("tasks") || list["tasks"].empty()) return Json::object();
    return list["tasks"][0];
  };

  s.open_shell(120, 40);
  s.run_code("--server " + model.v1_url() + " --model stub --resume 'make d'");
  ASSERT_TRUE(s.wait_until([&] { return task().value("in_screen", false); })) << task().dump() << s.screen();
  // The record is claimed before the session's screen and its signal handling
  // are up: the signal goes once the screen shows the task's conversation.
  ASSERT_TRUE(s.wait_screen("did d")) << s.screen();
  const std::optional<pid_t> pid = s.program_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(s.wait_until([&] { return s.exit_status() == 130; })) << s.screen();
  // The record itself, as the process left it (the list would settle a stale one).
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (s.home() / "history.key").string(),
            (s.home() / "code" / "tasks" / (task()["task"].get<std::string>() + ".json")).string()};
  o.env = s.env();
  const RunResult opened = run("/usr/bin/python3", o);
  ASSERT_EQ(opened.status, 0) << opened.err;
  const Json kept = json::parse_or_none(opened.out).value_or(Json::object());
  EXPECT_EQ(kept["in_screen"], false) << kept.dump();
  EXPECT_TRUE(!kept.contains("pid") || kept["pid"].is_null()) << kept.dump();
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// In tmux: opening a task still at work shows the tasks list on it; leaving
// the list ends the command without a session. Without a terminal the same
// opening is refused in words.
TEST(BackgroundTasksScreen, OpeningATaskStillAtWorkShowsTheListOnIt) {
  ModelStandIn model(std::vector<Json>{slow_text()}, std::vector<std::string>{"stub"});
  CodeTerminal s;
  s.set_env("TOVRIN_WORKTREES", (s.t() / "worktrees").string());
  write_file(s.project() / "a.txt", "x\n");
  git_commit_all(s.project(), "first");
  auto tovrin = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = s.env();
    o.cwd = s.project();
    return run(TOVRIN_BINARY, o);
  };
  auto stop_all = [&] {
    const Json list = json::parse_or_none(tovrin({"--json", "code", "tasks"}).out).value_or(Json::object());
    if (list.contains("tasks"))
      for (const Json& t : list["tasks"]) (void)tovrin({"code", "tasks", "stop", t["task"].get<std::string>()});
  };
  auto state_of = [&](const std::string& name) -> std::string {
    const Json list = json::parse_or_none(tovrin({"--json", "code", "tasks"}).out).value_or(Json::object());
    if (list.contains("tasks"))
      for (const Json& t : list["tasks"])
        if (t.value("name", "") == name) return t.value("state", "");
    return "";
  };
  ASSERT_EQ(tovrin({"code", "--server", model.v1_url(), "--model", "stub", "--bg", "older one"}).status, 0);
  ASSERT_EQ(tovrin({"code", "--server", model.v1_url(), "--model", "stub", "--bg", "slow one"}).status, 0);
  ASSERT_TRUE(s.wait_until([&] { return state_of("slow one") == "working" && state_of("older one") == "working"; }));

  const RunResult words = tovrin({"code", "--resume", "slow one"});
  EXPECT_EQ(words.status, 1);
  EXPECT_EQ(words.err,
            "(x_x)  \u201cslow one\u201d is working in the background: tovrin code tasks shows how it goes, and it "
            "waits for you when it needs you\n");

  s.open_shell(120, 40);
  s.run_code("--server " + model.v1_url() + " --model stub --resume 'older one'");
  const bool listed = s.wait_screen("t\u25cevrin \u00b7 tasks \u00b7 proj");
  const std::string screen = s.screen();
  EXPECT_TRUE(listed) << screen;
  EXPECT_NE(screen.find("\u203a (o_o) older one"), std::string::npos) << "the list opens on the task named: " << screen;
  s.keys("q");
  const bool ended = s.wait_until([&] { return s.exit_status() == 0; });
  stop_all();
  ASSERT_TRUE(ended) << s.screen();
  EXPECT_EQ(s.screen().find("ASK   "), std::string::npos) << "no session began: " << s.screen();
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// In tmux: the full-screen list is drawn in the colours the person chose, not
// those the clock would give.
TEST(BackgroundTasksScreen, TheListTakesThePersonsColours) {
  const struct {
    const char* view;
    const char* background;  // the palette's own, as the terminal is told it
  } cases[] = {{"day", "48;2;243;246;247"}, {"night", "48;2;15;44;74"}};
  for (const auto& c : cases) {
    CodeTerminal s;
    s.set_env("TOVRIN_VIEW", c.view);
    s.set_env("COLORTERM", "truecolor");
    s.open_shell(100, 30, true);
    s.run_code("tasks");
    ASSERT_TRUE(s.wait_screen("t\u25cevrin \u00b7 tasks \u00b7 ")) << c.view << ": " << s.screen();
    ASSERT_TRUE(s.wait_screen("no background tasks yet")) << c.view << ": " << s.screen();
    s.keys("q");
    ASSERT_TRUE(s.wait_until([&] { return s.exit_status() == 0; })) << s.screen();
    EXPECT_NE(s.bytes().find(c.background), std::string::npos) << c.view;
  }
}

}  // namespace
}  // namespace tovrin::testing
