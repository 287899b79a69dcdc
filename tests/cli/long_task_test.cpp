// Long tasks of tovrin code --run as a person meets them: a goal that blocks or
// passes, a model going round in circles, a Stop hook that sends it back to
// work, an answer schema, and a conversation summarised to go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/code_project.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

using namespace code_project;

TEST(LongTask, AGoalThatFailsTheSameWayThreeTimesBlocks) {
  CodeProject p;
  ModelStandIn model(std::vector<Json>{model_step::text("one"), model_step::text("two"), model_step::text("three")});
  RunResult r = p.code(model, {"--json", "--goal", "test -f done.txt", "--run", "x"});
  EXPECT_EQ(r.status, 6) << r.err;
  const std::vector<Json> events = events_of(r.out);
  std::string last_goal;
  for (const std::string& line : lines_of(r.out))
    if (starts_with(line, R"({"type":"goal",)")) last_goal = line;
  // Counted again without a run: the event carries no exit code, the note still names how it failed.
  EXPECT_EQ(last_goal, R"({"type":"goal","command":"test -f done.txt","state":"blocked","ran":false,"same":3})");
  bool told = false;
  for (const std::string& note : notes_of(events))
    told = told || starts_with(note, "blocked: `test -f done.txt` failed the same way 3 times in a row (exit 1)");
  EXPECT_TRUE(told) << r.out;
  EXPECT_EQ(model.chat_bodies().size(), 3u);
}

TEST(LongTask, AGoalThatPassesIsMetAndCleared) {
  CodeProject p;
  ModelStandIn model(std::vector<Json>{model_step::text("done")});
  RunResult r = p.code(model, {"--json", "--goal", "true", "--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  EXPECT_NE(std::find(notes.begin(), notes.end(), "the goal is met: `true` passes, exit 0; no goal is set now"),
            notes.end())
      << r.out;
}

// With --watch too: a run whose goal is refused opens no page, and the task it
// had opened leaves no scratch folder behind.
TEST(LongTask, ABlankGoalIsRefusedBeforeAnyRequest) {
  for (const std::vector<std::string>& more : {std::vector<std::string>{}, std::vector<std::string>{"--watch"}}) {
    CodeProject p;
    p.env["TOVRIN_NO_BROWSER"] = "";
    const fs::path scratch = p.dir.path() / "tmp";
    fs::create_directories(scratch);
    p.env["TMPDIR"] = scratch.string();
    ModelStandIn model(std::vector<Json>{model_step::text("never")});
    std::vector<std::string> args = more;
    args.insert(args.end(), {"--goal", "   ", "--run", "fix it"});
    RunResult r = p.code(model, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(x_x)  /goal COMMAND: a command that passes, exit 0, once the work is done, such as /goal "
                         "cargo test\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("watching in your browser"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the page in your browser"), std::string::npos) << r.err;
    EXPECT_TRUE(model.chat_bodies().empty());
    for (const fs::directory_entry& e : fs::directory_iterator(scratch))
      EXPECT_FALSE(e.path().filename().string().starts_with("tovrin-rozadu-")) << e.path();
  }
}

TEST(LongTask, TheSameReadOverAndOverIsToldOnceThenStopped) {
  CodeProject p;
  p.file(p.folder() / "a.txt", "x\n");
  ModelStandIn model(std::vector<Json>{model_step::tool_call("c1", "read", R"({"path":"a.txt"})")});
  RunResult r = p.code(model, {"--json", "--max-steps", "20", "--run", "x"});
  EXPECT_EQ(r.status, 4) << r.err;
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  std::vector<std::string> circles;
  for (const std::string& note : notes)
    if (note.find("round in circles") != std::string::npos) circles.push_back(note);
  ASSERT_EQ(circles.size(), 2u) << r.out;
  EXPECT_EQ(circles[0], "tovrin code is going round in circles: the same read call 5 times in a row; it was told to "
                        "try another way");
  EXPECT_EQ(circles[1], "still going round in circles after being told once: the same read call 5 times in a row; "
                        "stopped there");
  ASSERT_EQ(model.chat_bodies().size(), 6u);
  const Json last = request(model, 5)["messages"].back();
  EXPECT_EQ(last.value("role", ""), "tool");
  EXPECT_TRUE(starts_with(last.value("content", ""), "not run: You've made this same call 5 times in a row"))
      << last.dump();
}

TEST(LongTask, AStopHookSendsTheAgentBackThreeTimesAtMost) {
  CodeProject p;
  p.file(p.tovrin_home() / "hooks.json",
         R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo 'run the tests' >&2; exit 2"}]}]}})");
  ModelStandIn model(std::vector<Json>{model_step::text("finished")});
  RunResult r = p.code(model, {"--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> told;
  for (const std::string& line : lines_of(r.err))
    if (line.find("Stop hook") != std::string::npos || starts_with(line, "  done")) told.push_back(line);
  const std::string back = "  a Stop hook of yours sent tovrin code back to work: run the tests";
  EXPECT_EQ(told, (std::vector<std::string>{back, back, back,
                                            "  a Stop hook asked for more 3 times for this message; it ends here anyway",
                                            "  done · 4 steps · free · no files changed"}))
      << r.err;
}

TEST(LongTask, TheAnswerIsAskedForOnceMoreUntilItMatchesTheSchema) {
  CodeProject p;
  p.file(p.folder() / "s.json", R"({"type":"object","required":["id"],"properties":{"n":{"type":"integer"}}})");
  ModelStandIn model(std::vector<Json>{model_step::text("```json\n{\"n\":\"x\"}\n```"), model_step::text("{\"id\":1,\"n\":2}")});
  RunResult r = p.code(model, {"--output-schema", "s.json", "--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"n\":2}\n");
  const Json asked = request(model, 1)["messages"].back();
  EXPECT_EQ(asked.value("content", ""),
            "Your final answer must be only JSON that matches the JSON Schema given with the task, and it doesn't: "
            "the answer has no `id`, which it should; `n` should be an integer, and is a string. Answer again with "
            "only the JSON.");
  // The schema went to the model with the task.
  const std::string first = request(model, 0).dump();
  EXPECT_NE(first.find("your final answer must be only JSON that matches this JSON Schema"), std::string::npos);
}

TEST(LongTask, ASchemaWithLookAroundIsRefusedBeforeAnyRequest) {
  CodeProject p;
  p.file(p.folder() / "s.json", R"J({"properties":{"id":{"type":"string","pattern":"(?=x)"}}})J");
  ModelStandIn model(std::vector<Json>{model_step::text("never")});
  RunResult r = p.code(model, {"--output-schema", "s.json", "--run", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(x_x)  --output-schema: s.json: the schema at /properties/id's pattern (?=x) uses what "
                       "tovrin' regular expressions can't read (look-around or a back-reference, perhaps), so it "
                       "couldn't be checked\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(model.chat_bodies().empty());
}

// A project whose 60 KB file, once read, takes the conversation past the summary
// point of a small served window; a second, small read follows it.
struct LongRead {
  CodeProject p;
  ModelStandIn model{std::vector<Json>{model_step::tool_call("c1", "read", R"({"path":"big.txt"})"),
                                       model_step::tool_call("c2", "read", R"({"path":"a.txt"})"),
                                       model_step::text("Goal: read the files."), model_step::text("done")}};
  LongRead() {
    std::string big;
    for (int i = 0; i < 250; ++i) big += fmt_line(i);
    p.file(p.folder() / "big.txt", big);
    p.file(p.folder() / "a.txt", "small\n");
  }
  static std::string fmt_line(int i) {
    std::string line = "line " + std::to_string(1000 + i) + " ";
    for (int k = 0; k < 23; ++k) line += "abcdefghij";
    return line + "\n";
  }
  RunResult go() const { return p.code(model, {"--json", "--window", "11000", "--run", "x"}); }
};

TEST(LongTask, AConversationPastTheSummaryPointIsSummarisedAndGoesOn) {
  LongRead t;
  RunResult r = t.go();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(t.model.chat_bodies().size(), 4u) << r.out;
  const Json summary = request(t.model, 2);
  EXPECT_FALSE(summary.contains("tools") && !summary["tools"].empty());
  EXPECT_EQ(summary.value("max_tokens", 0), 3000);
  EXPECT_EQ(summary["messages"][0].value("content", ""),
            "You write handoff summaries of a coding agent's work, for the agent to carry on from. You never continue "
            "the work and never call tools: you answer with the summary alone.");
  // The next request carries the summary as a message of the person's.
  const bool carried = t.model.chat_bodies()[3].find("(A summary of the task so far, which you wrote to save room:)") !=
                       std::string::npos;
  EXPECT_TRUE(carried);
}

TEST(LongTask, APreCompactHookCanSayNotNow) {
  LongRead t;
  t.p.file(t.p.tovrin_home() / "hooks.json",
           R"({"hooks":{"PreCompact":[{"hooks":[{"type":"command","command":"echo not now >&2; exit 2"}]}]}})");
  RunResult r = t.go();
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  EXPECT_NE(std::find(notes.begin(), notes.end(), "a PreCompact hook of yours said not to summarise now: not now"),
            notes.end())
      << r.out;
  for (const std::string& body : t.model.chat_bodies())
    EXPECT_EQ(body.find("You write handoff summaries"), std::string::npos);
}


// The project's key among the saved permissions: the first 8 bytes of the
// SHA-256 of its canonical path, in hex.
std::string folder_key_of(const fs::path& folder) {
  RunOptions o;
  o.args = {"-c", "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:16])",
            fs::canonical(folder).string()};
  return run("/usr/bin/python3", o).out.substr(0, 16);
}

// A Python project whose one test wants a.txt to say "good"; the model writes
// a.txt as each step of the script says, then stops.
struct TestedProject {
  CodeProject p;
  static constexpr const char* kTests = "python3 -m unittest -q";
  TestedProject() {
    p.file(p.folder() / "test_a.py",
           "import unittest\n"
           "class A(unittest.TestCase):\n"
           "    def test_a(self):\n"
           "        self.assertEqual(open('a.txt').read(), 'good\\n')\n");
  }
  static Json write(const std::string& id, const std::string& text) {
    return model_step::tool_call(id, "write", Json{{"path", "a.txt"}, {"content", text + "\n"}}.dump());
  }
  RunResult go(const ModelStandIn& model, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--json"};
    if (std::find(more.begin(), more.end(), "--mode") == more.end()) more.insert(more.begin(), {"--mode", "go"});
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--run", "make the test pass"});
    return p.code(model, args);
  }
};

std::vector<Json> typed(const std::vector<Json>& events, std::string_view type) {
  std::vector<Json> out;
  for (const Json& e : events)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

std::vector<std::string> notes_with(const std::vector<Json>& events, std::string_view word) {
  std::vector<std::string> out;
  for (const std::string& note : notes_of(events))
    if (note.find(word) != std::string::npos) out.push_back(note);
  return out;
}

TEST(TestsAfterEdits, AFailureGoesBackToTheModelAndAPassEndsTheTask) {
  TestedProject t;
  ModelStandIn model(std::vector<Json>{TestedProject::write("c1", "bad"), model_step::text("done"),
                                       TestedProject::write("c2", "good"), model_step::text("done now")});
  RunResult r = t.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<Json> events = events_of(r.out);
  ASSERT_EQ(model.chat_bodies().size(), 4u) << r.out;
  const Json handed = request(model, 2)["messages"].back();
  EXPECT_EQ(handed.value("role", ""), "user");
  const std::string text = handed.value("content", "");
  EXPECT_TRUE(starts_with(text, "The tests fail (`python3 -m unittest -q`): ")) << text;
  EXPECT_TRUE(text.ends_with("\nFix the cause, then stop.")) << text;
  EXPECT_NE(text.find("AssertionError"), std::string::npos) << text;
  EXPECT_EQ(notes_with(events, "tests"), std::vector<std::string>{"the tests fail; round 1 of 2 to fix them"});
  // Both runs were shown as runs of the project's tests; the second passed.
  const std::vector<Json> testing = typed(events, "testing"), ran = typed(events, "ran");
  ASSERT_EQ(testing.size(), 2u) << r.out;
  EXPECT_EQ(testing[0].value("command", ""), TestedProject::kTests);
  ASSERT_EQ(ran.size(), 2u) << r.out;
  EXPECT_TRUE(ran[0].value("tests", false));
  EXPECT_EQ(ran[0]["code"], 1);
  EXPECT_EQ(ran[1]["code"], 0);
  EXPECT_EQ(typed(events, "task_done").back().value("outcome", ""), "done");
}

TEST(TestsAfterEdits, TwoRoundsOfFixesAtMostThenTheTurnEnds) {
  TestedProject t;
  ModelStandIn model(std::vector<Json>{TestedProject::write("c1", "bad 1"), model_step::text("done"),
                                       TestedProject::write("c2", "bad 2"), model_step::text("done"),
                                       TestedProject::write("c3", "bad 3"), model_step::text("done")});
  RunResult r = t.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<Json> events = events_of(r.out);
  EXPECT_EQ(notes_with(events, "tests"),
            (std::vector<std::string>{"the tests fail; round 1 of 2 to fix them",
                                      "the tests fail; round 2 of 2 to fix them",
                                      "the tests still fail after 2 rounds of fixes"}))
      << r.out;
  ASSERT_EQ(model.chat_bodies().size(), 6u) << r.out;
  const std::string last = model.chat_bodies()[5];
  std::size_t handed = 0;
  for (std::size_t at = last.find("The tests fail ("); at != std::string::npos; at = last.find("The tests fail (", at + 1))
    ++handed;
  EXPECT_EQ(handed, 2u) << last;
  EXPECT_EQ(typed(events, "ran").size(), 3u);
}

TEST(TestsAfterEdits, WhoMayRunTheTests) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string deny;           // a saved deny rule
    std::optional<std::string> note;  // none: the tests ran
    std::string ask = {};       // a saved ask rule
  };
  const std::string needs_yes = "the tests (`python3 -m unittest -q`) weren't run: that needs your yes";
  const std::vector<Case> cases = {
      {"ask mode, edits allowed", {"--mode", "ask", "--allow", "edit a.txt"}, "", needs_yes},
      {"ask mode, tests allowed too",
       {"--mode", "ask", "--allow", "edit a.txt", "--allow", "python3 -m unittest *"},
       "",
       std::nullopt},
      {"go mode, a saved deny",
       {},
       "python3 -m unittest",
       "the tests (`python3 -m unittest -q`) weren't run: a permission of yours refuses them"},
      {"ask mode, tests allowed, but a saved ask",
       {"--mode", "ask", "--allow", "edit a.txt", "--allow", "python3 -m unittest *"},
       "",
       needs_yes,
       "python3 -m unittest"},
  };
  for (const Case& c : cases) {
    TestedProject t;
    auto saved = [](const std::string& rule) { return rule.empty() ? Json::array() : Json::array({rule}); };
    if (!c.deny.empty() || !c.ask.empty())
      t.p.file(t.p.tovrin_home() / "code" / "permissions" / (folder_key_of(t.p.folder()) + ".json"),
               Json{{"folder", fs::canonical(t.p.folder()).string()},
                    {"allow", Json::array()},
                    {"ask", saved(c.ask)},
                    {"deny", saved(c.deny)}}
                   .dump());
    ModelStandIn model(std::vector<Json>{TestedProject::write("c1", "good"), model_step::text("done")});
    RunResult r = t.go(model, c.args);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    const std::vector<Json> events = events_of(r.out);
    EXPECT_EQ(fs::exists(t.p.folder() / "a.txt"), true) << c.name << r.out;
    if (c.note) {
      EXPECT_EQ(notes_with(events, "the tests ("), std::vector<std::string>{*c.note}) << c.name << r.out;
      EXPECT_TRUE(typed(events, "testing").empty()) << c.name;
    } else {
      ASSERT_EQ(typed(events, "ran").size(), 1u) << c.name << r.out;
      EXPECT_EQ(typed(events, "ran")[0]["code"], 0) << c.name;
    }
  }
}

TEST(TestsAfterEdits, TheModelsOwnPassingRunOfTheTestsIsEnough) {
  TestedProject t;
  ModelStandIn model(std::vector<Json>{TestedProject::write("c1", "good"),
                                       model_step::tool_call("c2", "run", Json{{"command", "python3 -m unittest -q"}}.dump()),
                                       model_step::text("done")});
  RunResult r = t.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<Json> events = events_of(r.out);
  EXPECT_TRUE(typed(events, "testing").empty()) << r.out;
  const std::vector<Json> ran = typed(events, "ran");
  ASSERT_EQ(ran.size(), 1u) << r.out;
  EXPECT_TRUE(ran[0].value("tests", false));
}

TEST(TestsAfterEdits, NoEditsOrAGoalMeanNoTests) {
  TestedProject t;
  t.p.file(t.p.folder() / "a.txt", "good\n");
  ModelStandIn quiet(std::vector<Json>{model_step::text("nothing to change")});
  RunResult r = t.go(quiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(typed(events_of(r.out), "ran").empty()) << r.out;
  // With a goal its command is the check, not the project's tests.
  ModelStandIn goal(std::vector<Json>{TestedProject::write("c1", "good"), model_step::text("done")});
  RunResult g = t.go(goal, {"--goal", "true"});
  EXPECT_EQ(g.status, 0) << g.err;
  const std::vector<Json> ran = typed(events_of(g.out), "ran");
  ASSERT_EQ(ran.size(), 1u) << g.out;
  EXPECT_EQ(ran[0].value("command", ""), "true");
}


TEST(LongTask, TheFilesChangedLatelyAreReadAgainAfterASummaryWhenAsked) {
  for (const bool reread : {true, false}) {
    LongRead t;
    if (reread) {
      RunOptions o;
      o.args = {"config", "set", "summary.reread", "on"};
      o.env = t.p.env;
      o.cwd = t.p.folder();
      RunResult set = run(TOVRIN_BINARY, o);
      ASSERT_EQ(set.status, 0) << set.err;
    }
    ModelStandIn model{std::vector<Json>{
        model_step::tool_call("c0", "write", Json{{"path", "notes.txt"}, {"content", "first\n"}}.dump()),
        model_step::tool_call("c1", "write", Json{{"path", "b.txt"}, {"content", "kept line\n"}}.dump()),
        model_step::tool_call("c2", "write", Json{{"path", "notes.txt"}, {"content", "second\n"}}.dump()),
        model_step::tool_call("c3", "read", R"({"path":"big.txt"})"),
        model_step::tool_call("c4", "read", R"({"path":"a.txt"})"), model_step::text("Goal: read the files."),
        model_step::text("done")}};
    RunResult r = t.p.code(model, {"--json", "--mode", "go", "--window", "11000", "--run", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(model.chat_bodies().size(), 7u) << r.out;
    const Json after = request(model, 6);
    std::string reread_text;
    for (const Json& m : after["messages"])
      if (starts_with(m.value("content", ""), "(The files you changed most recently")) reread_text = m.value("content", "");
    const std::vector<std::string> notes = notes_with(events_of(r.out), "read again after the summary");
    if (!reread) {
      EXPECT_EQ(reread_text, "") << reread_text;
      EXPECT_TRUE(notes.empty()) << r.out;
      continue;
    }
    // Newest change first, each file once.
    EXPECT_EQ(notes, std::vector<std::string>{"read again after the summary: notes.txt, b.txt"}) << r.out;
    EXPECT_TRUE(starts_with(reread_text,
                            "(The files you changed most recently, as they are now, read again after the summary:)\n"))
        << reread_text;
    EXPECT_NE(reread_text.find("second"), std::string::npos) << reread_text;
    EXPECT_NE(reread_text.find("kept line"), std::string::npos) << reread_text;
    EXPECT_EQ(reread_text.find("first"), std::string::npos) << reread_text;
  }
}


TEST(LongTask, AGoalYourSavedPermissionsRefuseOrAskForIsNotSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"make", "(x_x)  make check can't be a goal: a permission of yours refuses it (/permissions)\n"},
      {"", "(x_x)  make check can't be a goal: a permission of yours asks before it runs, and a goal runs it again "
           "and again (/permissions)\n"},
  };
  for (const auto& [deny, words] : cases) {
    CodeProject p;
    const Json lists = deny.empty() ? Json{{"allow", Json::array()}, {"ask", {"make check"}}, {"deny", Json::array()}}
                                    : Json{{"allow", Json::array()}, {"ask", Json::array()}, {"deny", {deny}}};
    Json file = lists;
    file["folder"] = fs::canonical(p.folder()).string();
    p.file(p.tovrin_home() / "code" / "permissions" / (folder_key_of(p.folder()) + ".json"), file.dump());
    ModelStandIn model(std::vector<Json>{model_step::text("never")});
    RunResult r = p.code(model, {"--mode", "go", "--goal", "make check", "--run", "x"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    EXPECT_TRUE(model.chat_bodies().empty());
  }
}

}  // namespace
}  // namespace tovrin::testing
