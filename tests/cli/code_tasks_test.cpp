// Which task tovrin code works on, as a person meets it: earlier tasks of the
// folder found by number or name and picked up, one that can't be picked up
// where it last ran, /undo and /redo of a turn's change, and /new beside the
// kept task. In tmux at 200×50 in a git project, the model stand-in as the
// person's server; keys typed one by one, Enter 0.3 s later.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

class TasksScreen : public CodeTerminal {
 public:
  // A task of this folder made and kept by `tovrin code --run` before the session.
  RunResult earlier_task(const std::vector<std::string>& place, const std::string& message) {
    RunOptions o;
    o.args = {"code"};
    o.args.insert(o.args.end(), place.begin(), place.end());
    o.args.insert(o.args.end(), {"--plain", "--run", message});
    o.env = env();
    o.cwd = project();
    return run(TOVRIN_BINARY, o);
  }
  void start(const std::string& args) {
    open_shell(200, 50);
    run_code(args);
  }
  std::size_t record_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(home() / "code" / "sessions", ec), end; !ec && it != end; it.increment(ec))
      n += it->path().extension() == ".jsonl";
    return n;
  }
  // The report /feedback WORDS writes, once it says so; empty when there is not exactly one.
  std::string feedback_report(const std::string& words) {
    enter("/feedback " + words);
    if (!wait_screen("nothing was sent")) return "";
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(home() / "feedback", ec), end; !ec && it != end; it.increment(ec))
      files.push_back(it->path());
    return files.size() == 1 ? read_file(files.front()) : "";
  }
  void quit() {
    enter("/quit");
    EXPECT_EQ(exit_status(), 0);
  }
};

TEST(CodeTasks, EarlierTasksAreFoundByNumberOrNameAndPickedUp) {
  ModelStandIn model({model_step::text("ok")}, {"stub-model"});
  TasksScreen s;
  const std::vector<std::string> here = {"--server", model.v1_url(), "--model", "stub-model"};
  for (const char* message : {"Fix login", "login page fix", "fix"}) {
    const RunResult r = s.earlier_task(here, message);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  write_file(s.project() / "main.go", "package main\n");
  s.start("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  // A new task suggests a first message from the folder's files.
  EXPECT_TRUE(s.wait_screen("try \u201chow does main.go work?\u201d")) << s.screen();

  s.enter("/resume fix");
  ASSERT_TRUE(s.wait_screen("picked up \u201cfix\u201d: 1 step so far, on stub-model")) << s.screen();
  ASSERT_TRUE(s.wait_screen("ok")) << s.screen();  // its last exchange
  // A task picked up is past its first message.
  EXPECT_EQ(s.screen().find("how does main.go work?"), std::string::npos) << s.screen();
  // What reads the task's record reads the one picked up, not the session's first.
  const std::string report = s.feedback_report("after picking up");
  EXPECT_NE(report.find("the last steps, oldest first:\nstep 1: an answer\nyour last message ended: done\n"),
            std::string::npos)
      << report;

  s.enter("/resume log in");
  ASSERT_TRUE(s.wait_screen("\u201clog in\u201d fits 2 tasks in this folder")) << s.screen();
  // The list is the menu too, on "/resume ".
  ASSERT_TRUE(s.wait_screen("\u203a /resume")) << s.screen();
  const std::string listed = s.screen();
  EXPECT_NE(listed.find("fix login"), std::string::npos) << listed;
  EXPECT_NE(listed.find("login page fix"), std::string::npos) << listed;
  s.keys("Escape");  // the list's "/resume " goes again
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("\u203a /resume") == std::string::npos; })) << s.screen();

  s.enter("/resume 99");
  ASSERT_TRUE(s.wait_screen("there's no earlier task 99")) << s.screen();
  s.enter("/resume zzz");
  ASSERT_TRUE(s.wait_screen("no earlier task here is named \u201czzz\u201d: /resume lists them")) << s.screen();
  EXPECT_EQ(s.record_files(), 4u);  // the three and the session's own: picking up makes no new record
  EXPECT_TRUE(model.chat_bodies().size() == 3u) << "nothing went to the model in the session";
  s.quit();
}

TEST(CodeTasks, ATaskWhoseServerStoppedIsNotPickedUpAndNothingChanges) {
  ModelStandIn lab({model_step::text("from lab")}, {"stub-model"});
  auto lab2 = std::make_unique<ModelStandIn>(std::vector<Json>{model_step::text("from lab2")},
                                             std::vector<std::string>{"coder-large"});
  TasksScreen s;
  const Json servers = {{"servers", Json::array({{{"name", "lab"}, {"address", lab.v1_url()}},
                                                 {{"name", "lab2"}, {"address", lab2->v1_url()}}})}};
  write_file(s.home() / "code" / "servers.json", servers.dump(2));
  write_file(s.home() / "code" / "place.json", Json{{"place", "your server lab2"}, {"model", "coder-large"}}.dump(2));
  const RunResult r = s.earlier_task({}, "tidy the parser");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lab2->chat_bodies().size(), 1u);
  write_file(s.home() / "code" / "place.json", Json{{"place", "your server lab"}, {"model", "stub-model"}}.dump(2));
  lab2.reset();  // lab2 stops

  s.start("");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.enter("/resume 1");
  ASSERT_TRUE(s.wait_screen("couldn't pick it up on coder-large on your server \u00b7 lab2, where it last ran: ", 
                            std::chrono::milliseconds(30'000)))
      << s.screen();
  // The session's task and place are as they were: the next message goes to lab.
  s.enter("hello");
  ASSERT_TRUE(s.wait_until([&] { return lab.chat_bodies().size() == 1; })) << s.screen();
  const std::string body = lab.chat_bodies().front();
  EXPECT_NE(body.find("\"model\":\"stub-model\""), std::string::npos) << body;
  EXPECT_EQ(body.find("tidy the parser"), std::string::npos) << body;
  ASSERT_TRUE(s.wait_screen("from lab")) << s.screen();
  s.quit();
}

TEST(CodeTasks, UndoRedoAndANewTaskBesideTheKeptOne) {
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"a.txt"})"),
                      model_step::tool_call("c2", "edit", R"({"path":"a.txt","old":"x","new":"y"})"),
                      model_step::text("ok")},
                     {"stub-model"});
  TasksScreen s;
  const fs::path bin = s.t() / "bin";
  fs::create_directories(bin);
  fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  s.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  write_file(s.project() / "a.txt", "x\n");
  s.start("--mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.enter("change a.txt");
  ASSERT_TRUE(s.wait_until([&] { return read_file(s.project() / "a.txt") == "y\n"; })) << s.screen();
  ASSERT_TRUE(s.wait_screen("ok")) << s.screen();

  s.enter("/undo");
  ASSERT_TRUE(s.wait_screen("a.txt put back as it was")) << s.screen();
  EXPECT_EQ(read_file(s.project() / "a.txt"), "x\n");
  s.enter("/redo");
  ASSERT_TRUE(s.wait_screen("a.txt brought back")) << s.screen();
  EXPECT_EQ(read_file(s.project() / "a.txt"), "y\n");

  ASSERT_EQ(s.record_files(), 1u);
  s.enter("/new");
  ASSERT_TRUE(s.wait_screen("a new task in this folder; the last one's record is kept")) << s.screen();
  EXPECT_EQ(s.record_files(), 2u);
  // The report is of the new task, which has done nothing yet, not of the one before.
  const std::string report = s.feedback_report("after new");
  EXPECT_NE(report.find("\nthe last steps: none yet\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("your last message ended"), std::string::npos) << report;
  // The new task starts with no conversation.
  s.enter("hello again");
  ASSERT_TRUE(s.wait_until([&] { return model.chat_bodies().size() == 4; })) << s.screen();
  const std::string body = model.chat_bodies().back();
  EXPECT_NE(body.find("hello again"), std::string::npos) << body;
  EXPECT_EQ(body.find("change a.txt"), std::string::npos) << body;
  s.quit();
}

}  // namespace
}  // namespace tovrin::testing
