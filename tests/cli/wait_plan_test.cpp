// Plan mode and calls that need the person's yes, as `tovrin code --run` shows
// them: a done plan-mode turn proposes its plan in a file of the person's, plan
// mode changes nothing, and without a screen a call that needs a yes ends the
// task instead of waiting.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "testing/code_project.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

constexpr std::string_view kComment =
    "<!-- The plan tovrin code follows once you say yes. Change it as you like, save, and close your editor. -->";

unsigned wait_plan_mode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(PlanMode, ADoneTurnProposesItsPlanInAFileOfItsOwn) {
  CodeProject p;
  ModelStandIn model(std::vector<Json>{
      model_step::text("Here is the plan:\n\n1. **Read** a.txt\n   - mind the header\n2. Change its first line\n\n")});
  RunResult r = p.code(model, {"--json", "--mode", "plan", "--run", "make a plan"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Json> plans = events_of_type(events_of(r.out), "plan");
  ASSERT_EQ(plans.size(), 1u) << r.out;
  EXPECT_EQ(plans[0]["following"], false);
  EXPECT_EQ(plans[0]["steps"], Json::parse(R"([{"step":"Read a.txt","state":"next"},
                                               {"step":"Change its first line","state":"next"}])"));
  const fs::path file = plans[0].value("file", "");
  EXPECT_EQ(file.parent_path(), p.tovrin_home() / "code" / "plans");
  EXPECT_EQ(read_file(file), std::string(kComment) +
                                 "\n\nHere is the plan:\n\n1. **Read** a.txt\n   - mind the header\n2. Change its "
                                 "first line\n");
  EXPECT_EQ(wait_plan_mode_of(file), 0600u);
  EXPECT_EQ(wait_plan_mode_of(file.parent_path()), 0700u);
}

TEST(PlanMode, ChangesNothingAndLeavesTheGoalWaiting) {
  CodeProject p;
  p.file(p.folder() / "a.txt", "old\n");
  ModelStandIn model(std::vector<Json>{
      model_step::tool_call("c1", "write", R"({"path":"a.txt","content":"new\n"})"),
      model_step::text("I couldn't change it; nothing to propose.")});
  RunResult r = p.code(model, {"--json", "--mode", "plan", "--goal", "test -f done.txt", "--run", "change a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(p.folder() / "a.txt"), "old\n");
  ASSERT_EQ(model.chat_bodies().size(), 2u);
  EXPECT_EQ(request(model, 1)["messages"].back().value("role", ""), "tool");  // the write was answered, not run
  const std::vector<Json> events = events_of(r.out);
  EXPECT_TRUE(events_of_type(events, "plan").empty());  // one list line at most: no plan
  const std::vector<std::string> notes = notes_of(events);
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "the goal waits: plan mode changes no files, so `test -f done.txt` is checked once tovrin code "
                      "may change them"),
            notes.end())
      << r.out;
  EXPECT_FALSE(fs::exists(p.tovrin_home() / "code" / "plans"));
}

TEST(NoScreen, ACallThatNeedsAYesEndsTheTaskAndTheRestIsNotRun) {
  CodeProject p;
  p.file(p.folder() / "a.txt", "old\n");
  Json both = model_step::tool_call("c1", "write", R"({"path":"a.txt","content":"new\n"})");
  both["tool_calls"].push_back(Json{{"id", "c2"}, {"name", "read"}, {"arguments", R"({"path":"a.txt"})"}});
  ModelStandIn model(std::vector<Json>{both});
  RunResult r = p.code(model, {"--json", "--run", "change a.txt"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(read_file(p.folder() / "a.txt"), "old\n");
  std::vector<std::string> summaries;
  for (const Json& e : events_of_type(events_of(r.out), "tool_result")) summaries.push_back(e.value("summary", ""));
  EXPECT_EQ(summaries, (std::vector<std::string>{"not run: needs a yes"})) << r.out;
  EXPECT_EQ(model.chat_bodies().size(), 1u);
}

}  // namespace
}  // namespace tovrin::testing
