// The agents screen and the second look's switch in a session, as a person
// meets them in the terminal: /second-look says what it is, turns it on and
// writes its record, and after a turn that edited its findings go back to the
// agent; /agents lists the agents and the files it couldn't take, e opens one
// in the editor, a new agent's instructions come drafted by the task's model,
// and one is removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

class AgentsTerminal : public CodeTerminal {
 public:
  void quit() {
    enter("/quit");
    EXPECT_EQ(exit_status(), 0);
  }
  // The task records' lines, opened with the person's key.
  std::vector<Json> records() {
    std::vector<Json> out;
    const fs::path sessions = home() / "code" / "sessions";
    if (!fs::is_directory(sessions)) return out;
    for (const auto& entry : fs::directory_iterator(sessions)) {
      if (entry.path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (home() / "history.key").string(),
                entry.path().string()};
      o.env = env();
      std::istringstream lines(run("/usr/bin/python3", o).out);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
};

std::string first_system(const std::string& body) {
  const Json r = Json::parse(body);
  const Json& messages = r.at("messages");
  return messages.empty() ? std::string() : messages[0].value("content", "");
}

TEST(CodeAgentsScreen, SecondLookIsSaidTurnedOnRecordedAndItsFindingsGoBackToTheAgent) {
  ModelStandIn model({model_step::tool_call("c0", "read", R"({"path":"src/a.py"})"),
                      model_step::tool_call("c1", "edit", R"({"path":"src/a.py","old":"x = 1","new":"x = 2"})"),
                      model_step::text("set x to 2"), model_step::text("checked the test too")},
                     HelperSteps{{model_step::text("tests/test_a.py:3 still expects 1")}}, {"stub-model"});
  AgentsTerminal s;
  s.use_sandbox_stand_in();
  write_file(s.project() / "src" / "a.py", "x = 1\n");
  s.open_shell(200, 50);
  s.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.enter("/second-look");
  ASSERT_TRUE(s.wait_screen("off: a helper that reads each turn's last steps and flags what tovrin code might have missed"))
      << s.screen();
  EXPECT_NE(s.screen().find("/second-look on turns it on for this task"), std::string::npos) << s.screen();
  s.enter("/second-look soon");
  ASSERT_TRUE(s.wait_screen("/second-look says what it is and costs; /second-look on or off")) << s.screen();
  s.enter("/second-look on");
  ASSERT_TRUE(s.wait_screen("on for this task: after each turn that used tools")) << s.screen();
  ASSERT_TRUE(s.wait_screen("/second-look off turns it off")) << s.screen();
  s.enter("change x");
  ASSERT_TRUE(s.wait_screen("the second look flagged what might be missed: tovrin code checks it once")) << s.screen();
  ASSERT_TRUE(s.wait_screen("checked the test too")) << s.screen();
  EXPECT_EQ(read_file(s.project() / "src" / "a.py"), "x = 2\n");
  bool looked = false, told = false;
  for (const std::string& body : model.chat_bodies()) {
    looked = looked || first_system(body).find("You are a second look.") != std::string::npos;
    told = told || body.find("(A second look, a helper the person turned on, read your last steps") != std::string::npos;
  }
  EXPECT_TRUE(looked);
  EXPECT_TRUE(told);
  s.quit();
  bool recorded = false;
  for (const Json& line : s.records())
    if (line.value("record", "") == "second_look") recorded = line.value("on", false);
  EXPECT_TRUE(recorded);
}

TEST(CodeAgentsScreen, TheScreenListsEditsDraftsMakesAndRemovesAgents) {
  ModelStandIn model({model_step::text("noted")}, HelperSteps{{model_step::text("looked")}},
                     DraftSteps{{model_step::text("```markdown\nYou are tester. You write the tests.\n```")}},
                     {"stub-model"});
  AgentsTerminal s;
  s.use_sandbox_stand_in();
  s.set_env("EDITOR", s.script("editor.sh", "printf 'Also read the tests.\\n' >> \"$1\"").string());
  RunOptions make;
  make.args = {"code", "agents", "new", "--name", "reviewer", "--description", "checks  diffs...", "--may", "edit",
               "--where", "yours"};
  make.env = s.env();
  make.cwd = s.project();
  ASSERT_EQ(run(TOVRIN_BINARY, make).status, 0);
  const fs::path reviewer = s.home() / "agents" / "reviewer.md";
  // A kind file that can't be taken is no agent of the list: the screen says why under it.
  write_file(s.home() / "agents" / "notes.md", "---\nname: notes\n---\nSome words.\n");
  s.open_shell(160, 40);
  s.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.enter("hello");
  ASSERT_TRUE(s.wait_screen("noted")) << s.screen();
  s.enter("/agents");
  ASSERT_TRUE(s.wait_screen("looks and changes files \u00b7 this task's model")) << s.screen();
  for (const char* shown : {"1 of your own", "YOURS", "reviewer", "checks diffs...", "BUILT IN", "second look",
                            "the helper kind notes has no description in notes.md, so nothing says what it's for"})
    EXPECT_NE(s.screen().find(shown), std::string::npos) << shown << s.screen();
  s.keys("e");
  ASSERT_TRUE(s.wait_until([&] { return read_file(reviewer).ends_with("Also read the tests.\n"); })) << s.screen();
  ASSERT_TRUE(s.wait_screen("enter read it")) << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_screen("Also read the tests.")) << s.screen();
  s.keys("Escape");
  ASSERT_TRUE(s.wait_screen("enter read it")) << s.screen();
  s.keys("n");
  ASSERT_TRUE(s.wait_screen("p this project's, shared through git")) << s.screen();
  s.keys("y");
  s.type_slowly("tester");
  s.keys("Enter");
  ASSERT_TRUE(s.wait_screen("when should tovrin code hand it a job?")) << s.screen();
  s.type_slowly("writes  the tests");
  s.keys("Enter");
  ASSERT_TRUE(s.wait_screen("1 look only")) << s.screen();
  s.keys("1");
  ASSERT_TRUE(s.wait_screen("t type another")) << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_screen("d drafted by this task's model")) << s.screen();
  s.keys("d");
  ASSERT_TRUE(s.wait_screen("tester's instructions, as this task's model drafted them")) << s.screen();
  ASSERT_TRUE(s.wait_screen("You are tester. You write the tests.")) << s.screen();
  std::string draft;
  for (const std::string& body : model.chat_bodies())
    if (first_system(body).starts_with("You write the instructions of a coding agent's helper")) draft = body;
  const Json asked = Json::parse(draft);
  EXPECT_EQ(asked["messages"][1].value("content", ""),
            "The helper's name: tester\nWhen to use it: writes the tests\nWhat it may do: It reads, searches and runs "
            "commands that only read; it changes nothing.\n\nWrite its instructions.");
  s.keys("y");
  const fs::path tester = s.home() / "agents" / "tester.md";
  ASSERT_TRUE(s.wait_until([&] { return fs::exists(tester); })) << s.screen();
  ASSERT_TRUE(s.wait_screen("made .tovrin/agents/tester.md")) << s.screen();
  EXPECT_NE(read_file(tester).find("description: writes the tests\n"), std::string::npos) << read_file(tester);
  EXPECT_TRUE(read_file(tester).ends_with("---\nYou are tester. You write the tests.\n")) << read_file(tester);
  s.keys("d");
  ASSERT_TRUE(s.wait_screen("Remove tester? Its file")) << s.screen();
  s.keys("y");
  ASSERT_TRUE(s.wait_screen("removed the agent tester")) << s.screen();
  EXPECT_FALSE(fs::exists(tester));
  EXPECT_TRUE(fs::exists(reviewer));
  s.keys("q");
  ASSERT_TRUE(s.wait_screen("type what's next")) << s.screen();
  EXPECT_NE(s.screen().find("made the agent in " + tester.string()), std::string::npos) << s.screen();
  s.quit();
  std::vector<std::string> kinds;
  for (const Json& line : s.records()) {
    const std::string kind = line.value("record", "");
    if (kind == "agent_draft" || kind == "agent_made" || kind == "agent_removed") kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent_draft", "agent_made", "agent_removed"}));
}

// A kind naming a model runs its helpers on it where the task's place has it;
// a name the place doesn't have is said, and its helpers run on the task's.
TEST(CodeAgentsScreen, AKindNamingAModelRunsOnItWhereThePlaceHasIt) {
  struct Case {
    std::string model, note, sent;
  };
  const Case cases[] = {
      {"big-model", "the helper kind mine runs on its own model, big-model", "big-model"},
      {"huge-model", "the helper kind mine names the model huge-model:", "stub-model"},
  };
  for (const Case& c : cases) {
    ModelStandIn model({model_step::text("noted")}, HelperSteps{{model_step::text("looked around")}},
                       {"stub-model", "big-model"});
    AgentsTerminal s;
    s.use_sandbox_stand_in();
    write_file(s.home() / "agents" / "mine.md",
               "---\nname: mine\ndescription: looks\ntools: Read\nmodel: " + c.model + "\n---\nLook.\n");
    s.open_shell(200, 50);
    s.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
    ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
    s.enter("/helper mine look at the readme");
    ASSERT_TRUE(s.wait_screen(c.note)) << s.screen();
    ASSERT_TRUE(s.wait_until([&] { return !model.chat_bodies().empty(); })) << s.screen();
    EXPECT_EQ(Json::parse(model.chat_bodies()[0]).value("model", ""), c.sent) << c.model;
    if (c.sent == "stub-model") {
      EXPECT_NE(s.screen().find("no place this task reaches offers a model by that name"), std::string::npos)
          << s.screen();
    }
    s.quit();
  }
}

}  // namespace
}  // namespace tovrin::testing
