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

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Project = CodeProject;
using namespace code_project;

TEST(LongTask, AGoalThatFailsTheSameWayThreeTimesBlocks) {
  Project p;
  ModelStandIn model(std::vector<json>{model_step::text("one"), model_step::text("two"), model_step::text("three")});
  RunResult r = p.code(model, {"--json", "--goal", "test -f done.txt", "--run", "x"});
  EXPECT_EQ(r.status, 6) << r.err;
  const std::vector<json> events = events_of(r.out);
  std::string last_goal;
  for (const std::string& line : lines_of(r.out))
    if (starts_with(line, R"({"type":"goal",)")) last_goal = line;
  EXPECT_EQ(last_goal, R"({"type":"goal","command":"test -f done.txt","state":"blocked","code":1,"ran":false,"same":3})");
  bool told = false;
  for (const std::string& note : notes_of(events))
    told = told || starts_with(note, "blocked: `test -f done.txt` failed the same way 3 times in a row (exit 1)");
  EXPECT_TRUE(told) << r.out;
  EXPECT_EQ(model.chat_bodies().size(), 3u);
}

TEST(LongTask, AGoalThatPassesIsMetAndCleared) {
  Project p;
  ModelStandIn model(std::vector<json>{model_step::text("done")});
  RunResult r = p.code(model, {"--json", "--goal", "true", "--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  EXPECT_NE(std::find(notes.begin(), notes.end(), "the goal is met: `true` passes, exit 0; no goal is set now"),
            notes.end())
      << r.out;
}

TEST(LongTask, ABlankGoalIsRefusedBeforeAnyRequest) {
  Project p;
  ModelStandIn model(std::vector<json>{model_step::text("never")});
  RunResult r = p.code(model, {"--goal", "   ", "--run", "fix it"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(x_x)  /goal COMMAND: a command that passes, exit 0, once the work is done, such as /goal "
                       "cargo test\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(model.chat_bodies().empty());
}

TEST(LongTask, TheSameReadOverAndOverIsToldOnceThenStopped) {
  Project p;
  p.file(p.folder() / "a.txt", "x\n");
  ModelStandIn model(std::vector<json>{model_step::tool_call("c1", "read", R"({"path":"a.txt"})")});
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
  const json last = request(model, 5)["messages"].back();
  EXPECT_EQ(last.value("role", ""), "tool");
  EXPECT_TRUE(starts_with(last.value("content", ""), "not run: You've made this same call 5 times in a row"))
      << last.dump();
}

TEST(LongTask, AStopHookSendsTheAgentBackThreeTimesAtMost) {
  Project p;
  p.file(p.tovrin_home() / "hooks.json",
         R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo 'run the tests' >&2; exit 2"}]}]}})");
  ModelStandIn model(std::vector<json>{model_step::text("finished")});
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
  Project p;
  p.file(p.folder() / "s.json", R"({"type":"object","required":["id"],"properties":{"n":{"type":"integer"}}})");
  ModelStandIn model(std::vector<json>{model_step::text("```json\n{\"n\":\"x\"}\n```"), model_step::text("{\"id\":1,\"n\":2}")});
  RunResult r = p.code(model, {"--output-schema", "s.json", "--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"n\":2}\n");
  const json asked = request(model, 1)["messages"].back();
  EXPECT_EQ(asked.value("content", ""),
            "Your final answer must be only JSON that matches the JSON Schema given with the task, and it doesn't: "
            "the answer has no `id`, which it should; `n` should be an integer, and is a string. Answer again with "
            "only the JSON.");
  // The schema went to the model with the task.
  const std::string first = request(model, 0).dump();
  EXPECT_NE(first.find("your final answer must be only JSON that matches this JSON Schema"), std::string::npos);
}

TEST(LongTask, ASchemaWithLookAroundIsRefusedBeforeAnyRequest) {
  Project p;
  p.file(p.folder() / "s.json", R"J({"properties":{"id":{"type":"string","pattern":"(?=x)"}}})J");
  ModelStandIn model(std::vector<json>{model_step::text("never")});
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
  Project p;
  ModelStandIn model{std::vector<json>{model_step::tool_call("c1", "read", R"({"path":"big.txt"})"),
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
  const json summary = request(t.model, 2);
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

}  // namespace
}  // namespace tovrin::testing
