// Helpers that write, as a person meets them: a kind whose file gives it Edit
// works in the project through the task's own gate, a command it may not run
// is refused in words, the agent reads what it changed, its records say it
// writes, and /undo puts its change back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

constexpr std::string_view kWritingSystem = "You are a helper tovrin code started";
constexpr std::string_view kFixer = "---\nname: fixer\ndescription: fixes small things\ntools: Edit, Read\n---\nFix it.\n";

std::string system_of(const Json& request) {
  const Json& messages = request.at("messages");
  return messages.empty() ? std::string() : messages[0].value("content", "");
}

std::vector<Json> requests_where(const ModelStandIn& model, const std::function<bool(const std::string&)>& keep) {
  std::vector<Json> out;
  for (const std::string& body : model.chat_bodies()) {
    Json r = Json::parse(body);
    if (keep(system_of(r))) out.push_back(std::move(r));
  }
  return out;
}

std::string tool_message(const Json& request, const std::string& id) {
  for (const Json& m : request.at("messages"))
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
  return std::string();
}

std::vector<Json> records_of(const fs::path& home, const std::map<std::string, std::string>& env) {
  std::vector<Json> out;
  for (const auto& entry : fs::directory_iterator(home / "code" / "sessions")) {
    if (entry.path().extension() != ".jsonl") continue;
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (home / "history.key").string(), entry.path().string()};
    o.env = env;
    std::istringstream lines(run("/usr/bin/python3", o).out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

Json call(const std::string& id, const std::string& name, const Json& arguments) {
  return Json{{"id", id}, {"name", name}, {"arguments", arguments.dump()}};
}

// One helper step: the read of src/a.py, a command it may not run and the edit.
Json fixer_step() {
  return Json{{"tool_calls", Json::array({call("h1", "read", {{"path", "src/a.py"}}), call("h2", "run", {{"command", "rm x"}}),
                                          call("h3", "edit", {{"path", "src/a.py"}, {"old", "x = 1"}, {"new", "x = 2"}})})}};
}

void fake_sandbox(std::map<std::string, std::string>& env, const fs::path& bin) {
  fs::create_directories(bin);
  fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  env["PATH"] = bin.string() + ":" + env["PATH"];
}

TEST(CodeWritingHelpers, AKindWithEditChangesTheProjectAndTheAgentReadsWhatItChanged) {
  CodeProject p;
  fake_sandbox(p.env, p.dir.path() / "bin");
  write_file(p.home() / "agents" / "fixer.md", std::string(kFixer));
  p.file("src/a.py", "x = 1\n");
  p.file("x", "keep me\n");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"set x to 2 in src/a.py","kind":"fixer"})"),
                      model_step::text("done")},
                     HelperSteps{{fixer_step(), model_step::text("set x to 2 at src/a.py:1")}}, {"scripted"});
  RunResult r = p.go(model, "go", "--json", {"--helpers", "on", "--budget", "10"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(read_file(p.folder() / "src/a.py"), "x = 2\n");
  EXPECT_EQ(read_file(p.folder() / "x"), "keep me\n");

  const std::vector<Json> helper = requests_where(model, [](const std::string& s) { return s.starts_with(kWritingSystem); });
  ASSERT_EQ(helper.size(), 2u);
  std::vector<std::string> tools;
  for (const Json& t : helper[0].value("tools", Json::array())) tools.push_back(t["function"].value("name", ""));
  EXPECT_EQ(tools, (std::vector<std::string>{"read", "search", "edit", "write", "run"}));
  EXPECT_NE(system_of(helper[0]).find("you may read, search and change files; your commands may only read"),
            std::string::npos)
      << system_of(helper[0]);
  EXPECT_EQ(tool_message(helper[1], "h2"),
            "not run: this helper may run only commands that read, and rm x may change things; its file gives it no "
            "Bash. Say in your report if it's needed.");

  const std::vector<Json> agent =
      requests_where(model, [](const std::string& s) { return !s.starts_with(kWritingSystem) && !s.starts_with("You write"); });
  ASSERT_EQ(agent.size(), 2u);
  EXPECT_EQ(tool_message(agent[1], "call_1"),
            "Sprout 1 reported, after 2 steps:\nIt changed src/a.py; read what you need of them before changing them "
            "yourself.\nset x to 2 at src/a.py:1");

  const std::vector<Json> records = records_of(p.home(), p.env);
  std::optional<Json> started, done;
  std::uint64_t spent_before = 0;
  for (const Json& rec : records) {
    const std::string kind = rec.value("record", "");
    if (kind == "helper") started = rec;
    if (kind == "helper_done") done = rec;
    if (kind == "step_done" && !started) spent_before = rec.value("spent", spent_before);
  }
  ASSERT_TRUE(started && done) << r.out;
  EXPECT_EQ(started->value("steps", 0), 30);
  EXPECT_EQ(started->value("writes", false), true);
  EXPECT_EQ(started->value("kind", ""), "fixer");
  EXPECT_EQ(started->value("call", ""), "call_1");
  EXPECT_EQ(started->value("share", std::uint64_t{0}), (10'000'000 - spent_before) / 2) << *started;
  EXPECT_EQ(done->value("changed", Json()), Json::array({"src/a.py"}));
  EXPECT_EQ(done->value("outcome", ""), "done");
  // The calls that went through the task's gate are recorded as the helper's, at its own step.
  std::vector<std::string> calls;
  for (const Json& rec : records) {
    const std::string kind = rec.value("record", "");
    const std::string id = rec.value("id", "");
    if (!id.starts_with("h")) continue;
    if (kind == "helper_tool_call" || kind == "helper_tool_result" || kind == "tool_call" || kind == "tool_result")
      calls.push_back(kind + " " + id + " helper " + std::to_string(rec.value("helper", 0)) + " step " +
                      std::to_string(rec.value("step", 0)));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"helper_tool_call h1 helper 1 step 1", "helper_tool_result h1 helper 1 step 1",
                                             "helper_tool_result h2 helper 1 step 1", "helper_tool_call h3 helper 1 step 1",
                                             "helper_tool_result h3 helper 1 step 1"}));
  const std::vector<Json> events = events_of(r.out);
  const std::vector<Json> started_events = events_of_type(events, "helper_started");
  ASSERT_EQ(started_events.size(), 1u);
  EXPECT_EQ(started_events[0].value("writes", false), true) << started_events[0];
}

// A helper's call that needs the person's yes, in a run with nobody to give it:
// the question is recorded as the helper's, and the helper's job ends there.
TEST(CodeWritingHelpers, AHelpersCallThatNeedsAYesIsAskedAsTheHelpers) {
  CodeProject p;
  fake_sandbox(p.env, p.dir.path() / "bin");
  write_file(p.home() / "agents" / "fixer.md", std::string(kFixer));
  p.file("src/a.py", "x = 1\n");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"set x to 2 in src/a.py","kind":"fixer"})"),
                      model_step::text("done")},
                     HelperSteps{{Json{{"tool_calls", Json::array({call("h1", "read", {{"path", "src/a.py"}}),
                                                                   call("h2", "edit", {{"path", "src/a.py"},
                                                                                       {"old", "x = 1"},
                                                                                       {"new", "x = 2"}})})}}}},
                     {"scripted"});
  RunResult r = p.go(model, "ask", "--json", {"--helpers", "on"});
  EXPECT_EQ(read_file(p.folder() / "src/a.py"), "x = 1\n") << r.err << r.out;
  std::optional<Json> question, done;
  for (const Json& rec : records_of(p.home(), p.env)) {
    if (rec.value("record", "") == "question") question = rec;
    if (rec.value("record", "") == "helper_done") done = rec;
  }
  ASSERT_TRUE(question) << r.out;
  EXPECT_EQ(question->value("helper", 0), 1) << *question;
  EXPECT_EQ(question->value("kind", ""), "fixer") << *question;
  EXPECT_EQ(question->value("tool", ""), "edit") << *question;
  ASSERT_TRUE(done) << r.out;
  EXPECT_EQ(done->value("outcome", ""), "stopped") << *done;
}

// The helper's records count its own steps from 1, whatever step of the
// agent's started it.
TEST(CodeWritingHelpers, AHelpersRecordsCountItsOwnSteps) {
  CodeProject p;
  write_file(p.home() / "agents" / "fixer.md", std::string(kFixer));
  p.file("src/a.py", "x = 1\n");
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"src/a.py"})"),
                      model_step::tool_call("call_2", "sprout", R"({"job":"look at src/a.py","kind":"fixer"})"),
                      model_step::text("done")},
                     HelperSteps{{model_step::text("nothing to change at src/a.py:1")}}, {"scripted"});
  RunResult r = p.go(model, "go", "--json", {"--helpers", "on"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::vector<std::string> steps;
  for (const Json& rec : records_of(p.home(), p.env)) {
    const std::string kind = rec.value("record", "");
    if (kind == "helper" || kind == "helper_system" || kind == "helper_step" || kind == "helper_reply")
      steps.push_back(kind + " " + std::to_string(rec.value("step", 0)));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"helper 2", "helper_system 1", "helper_step 1", "helper_reply 1"}));
}

// The thinking the person set for the task is the helper's too.
TEST(CodeWritingHelpers, AHelperAsksForTheThinkingTheTaskWasGiven) {
  CodeProject p;
  write_file(p.home() / "agents" / "fixer.md", std::string(kFixer));
  p.file("src/a.py", "x = 1\n");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"look at src/a.py","kind":"fixer"})"),
                      model_step::text("done")},
                     HelperSteps{{model_step::text("nothing to change at src/a.py:1")}}, {"scripted"});
  RunResult r = p.go(model, "go", "--json", {"--helpers", "on", "--think", "low"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<Json> helper = requests_where(model, [](const std::string& s) { return s.starts_with(kWritingSystem); });
  ASSERT_EQ(helper.size(), 1u);
  EXPECT_EQ(helper[0].value("reasoning_effort", ""), "low") << helper[0].dump();
}

TEST(CodeWritingHelpers, AKindWithoutEditIsToldItHasNoSuchTool) {
  CodeProject p;
  write_file(p.home() / "agents" / "reader.md",
             "---\nname: reader\ndescription: reads\ntools: Read, Bash\n---\nRead it.\n");
  p.file("src/a.py", "x = 1\n");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"look at src/a.py","kind":"reader"})"),
                      model_step::text("done")},
                     HelperSteps{{Json{{"tool_calls", Json::array({call("h1", "apply_patch", {{"input", "x"}})})}},
                                  model_step::text("nothing changed")}},
                     {"scripted"});
  RunResult r = p.go(model, "go", "--json", {"--helpers", "on"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<Json> helper = requests_where(model, [](const std::string& s) { return s.starts_with(kWritingSystem); });
  ASSERT_EQ(helper.size(), 2u);
  EXPECT_EQ(tool_message(helper[1], "h1"),
            "there's no tool apply_patch for this helper: it may read, search and run commands. It can't start helpers.");
  EXPECT_EQ(read_file(p.folder() / "src/a.py"), "x = 1\n");
}

TEST(CodeWritingHelpers, InPlanModeAKindWithEditOnlyLooks) {
  CodeProject p;
  write_file(p.home() / "agents" / "fixer.md", std::string(kFixer));
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"fix it","kind":"fixer"})"), model_step::text("done")},
                     HelperSteps{{model_step::text("looked")}}, {"scripted"});
  RunResult r = p.go(model, "plan", "--json", {"--helpers", "on"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(requests_where(model, [](const std::string& s) { return s.starts_with(kWritingSystem); }).empty());
  const std::vector<Json> started = events_of_type(events_of(r.out), "helper_started");
  ASSERT_EQ(started.size(), 1u) << r.out;
  EXPECT_FALSE(started[0].contains("writes")) << started[0];
}

// In a run as in a session, a kind naming a model runs on it where the run's
// place has it; a name the place doesn't have is said, and the task's model runs it.
TEST(CodeWritingHelpers, ARunsKindNamingAModelRunsOnItWhereThePlaceHasIt) {
  struct Case {
    std::string model, note, sent;
  };
  const Case cases[] = {
      {"big-model", "the helper kind fixer runs on its own model, big-model", "big-model"},
      {"huge-model", "the helper kind fixer names the model huge-model: ", "scripted"},
  };
  for (const Case& c : cases) {
    CodeProject p;
    write_file(p.home() / "agents" / "fixer.md", "---\nname: fixer\ndescription: fixes small things\ntools: Edit, Read\n"
                                                 "model: " + c.model + "\n---\nFix it.\n");
    ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"look","kind":"fixer"})"),
                        model_step::text("done")},
                       HelperSteps{{model_step::text("nothing to fix")}}, {"scripted", "big-model"});
    RunResult r = p.go(model, "go", "--json", {"--helpers", "on"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find(c.note), std::string::npos) << c.model << "\n" << r.out;
    const std::vector<Json> helper = requests_where(model, [](const std::string& s) { return s.starts_with(kWritingSystem); });
    ASSERT_FALSE(helper.empty()) << c.model << r.out;
    EXPECT_EQ(helper[0].value("model", ""), c.sent) << c.model;
  }
}

TEST(CodeSecondLook, AfterATurnThatEditedAHelperLooksAndItsFlagsGoBackToTheAgentOnce) {
  struct Case {
    std::string report;
    std::string note;
    std::size_t agent_requests;
  };
  const std::vector<Case> cases = {
      {"src/a.py:1 sets x to 2, but tests/test_a.py:3 still expects 1",
       "the second look flagged what might be missed: tovrin code checks it once", 4},
      {"**Nothing to flag.**", "the second look found nothing to flag", 3},
  };
  for (const Case& c : cases) {
    CodeProject p;
    fake_sandbox(p.env, p.dir.path() / "bin");
    p.file("src/a.py", "x = 1\n");
    ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"src/a.py"})"),
                        model_step::tool_call("c2", "edit", R"({"path":"src/a.py","old":"x = 1","new":"x = 2"})"),
                        model_step::text("set x to 2"), model_step::text("checked the test too")},
                       HelperSteps{{model_step::text(c.report)}}, {"scripted"});
    RunResult r = p.go(model, "go", "--json", {"--second-look"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(read_file(p.folder() / "src/a.py"), "x = 2\n");
    const std::vector<Json> look = requests_where(model, [](const std::string& s) { return s.starts_with("You are a sprout:"); });
    ASSERT_EQ(look.size(), 1u) << c.report;
    EXPECT_NE(system_of(look[0]).find("You are a second look. The person turned you on to read tovrin code's last steps"),
              std::string::npos)
        << system_of(look[0]);
    const Json& job = look[0]["messages"][1];
    EXPECT_TRUE(job.value("content", "").starts_with(
        "Second look: read tovrin code's last steps on this task and flag what it might have missed.\n\nWhat the person "
        "asked, and what tovrin code did, between the lines:\n\n---\n[The person]: go\n\n"))
        << job;
    bool noted = false;
    for (const Json& e : events_of_type(events_of(r.out), "note")) noted = noted || e.value("message", "") == c.note;
    EXPECT_TRUE(noted) << c.note << r.out;
    const std::vector<Json> agent = requests_where(model, [](const std::string& s) { return !s.starts_with("You are a sprout:"); });
    ASSERT_EQ(agent.size(), c.agent_requests) << c.report;
    if (c.agent_requests == 4) {
      const Json& last = agent[3]["messages"].back();
      EXPECT_EQ(last.value("content", ""),
                "(A second look, a helper the person turned on, read your last steps and flags what you might have "
                "missed. It only looked, and may be wrong: check each point, fix what's real, and say in a line which "
                "don't apply.)\n" + c.report);
    }
  }
}

class WritingScreen : public CodeTerminal {
 public:
  void quit() {
    enter("/quit");
    EXPECT_EQ(exit_status(), 0);
  }
};

TEST(CodeWritingHelpers, UndoPutsBackWhatAWritingHelperChanged) {
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"set x to 2 in src/a.py","kind":"fixer"})"),
                      model_step::text("the helper did it")},
                     HelperSteps{{fixer_step(), model_step::text("set x to 2 at src/a.py:1")}}, {"stub-model"});
  WritingScreen s;
  s.use_sandbox_stand_in();
  write_file(s.home() / "agents" / "fixer.md", std::string(kFixer));
  write_file(s.project() / "src" / "a.py", "x = 1\n");
  s.open_shell(200, 50);
  s.run_code("--mode go --helpers on --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.enter("fix src/a.py");
  ASSERT_TRUE(s.wait_until([&] { return read_file(s.project() / "src" / "a.py") == "x = 2\n"; })) << s.screen();
  ASSERT_TRUE(s.wait_screen("the helper did it")) << s.screen();
  s.enter("/undo");
  ASSERT_TRUE(s.wait_screen("put back as it was")) << s.screen();
  EXPECT_EQ(read_file(s.project() / "src" / "a.py"), "x = 1\n");
  s.quit();
}

TEST(CodeWritingHelpers, SlashHelperRunsThePersonsKindAndTheAgentReadsItsResultNext) {
  ModelStandIn model({model_step::text("noted")},
                     HelperSteps{{model_step::text("the last commit adds a.txt; nothing looks wrong")}}, {"stub-model"});
  WritingScreen s;
  s.use_sandbox_stand_in();
  RunOptions make;
  make.args = {"code", "agents", "new", "--name", "reviewer", "--description", "checks  diffs...", "--may", "edit",
               "--where", "yours"};
  make.env = s.env();
  make.cwd = s.project();
  RunResult made = run(TOVRIN_BINARY, make);
  ASSERT_EQ(made.status, 0) << made.err;
  s.open_shell(200, 50);
  s.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.enter("/helper reviewer   look at the last commit");
  ASSERT_TRUE(s.wait_screen("helper 1, reviewer, works in the project now (looks and changes files)")) << s.screen();
  ASSERT_TRUE(s.wait_until([&] { return model.chat_bodies().size() == 1; })) << s.screen();
  const Json helper = Json::parse(model.chat_bodies()[0]);
  EXPECT_TRUE(system_of(helper).starts_with(kWritingSystem)) << system_of(helper);
  EXPECT_NE(system_of(helper).find("Your kind of helper: reviewer, from reviewer.md."), std::string::npos);
  s.enter("thanks");
  ASSERT_TRUE(s.wait_screen("noted")) << s.screen();
  ASSERT_EQ(model.chat_bodies().size(), 2u);
  const std::string body = model.chat_bodies()[1];
  EXPECT_NE(body.find("(The person started a helper of their own, of the kind reviewer, with the job: look at the last "
                      "commit)\\nSprout 1 reported, after 1 step:\\nthe last commit adds a.txt; nothing looks wrong"),
            std::string::npos)
      << body;
  s.quit();
}

}  // namespace
}  // namespace tovrin::testing
