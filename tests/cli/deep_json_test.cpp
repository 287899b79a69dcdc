// JSON from outside nested far deeper than any real document: a model's call
// arguments, a server's answer, a state file. Each is refused as that input's
// own error, and nothing walks it deep enough to run out of stack.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(DeepJson, AModelsDeeplyNestedArgumentsAreItsOwnErrorAndTheTaskGoesOn) {
  CodeProject p;
  const std::string arguments = R"({"command":"echo hi","x":)" + nested(20000) + "}";
  ModelStandIn model({model_step::tool_call("call_1", "run", arguments), model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const std::vector<nlohmann::json> lines = json_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("type", ""), "task_done");
  EXPECT_EQ(lines.back().value("outcome", ""), "done");
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(starts_with(results[0], "your call's arguments aren't valid JSON, and couldn't be repaired: "))
      << results[0].substr(0, 400);
  EXPECT_NE(results[0].find("nested deeper than 512 levels"), std::string::npos) << results[0].substr(0, 400);
  EXPECT_LT(results[0].size(), 2000u);
}

TEST(DeepJson, ArgumentsNestedToTheLimitStillRun) {
  CodeProject p;
  const std::string arguments = R"({"command":"echo hi","x":)" + nested(tovrin::json::kMaxDepth - 1) + "}";
  ModelStandIn model({model_step::tool_call("call_1", "run", arguments), model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const std::vector<nlohmann::json> ran = events_of(r.out, "ran");
  ASSERT_EQ(ran.size(), 1u) << r.out.substr(0, 2000);
  EXPECT_EQ(ran[0].value("code", -1), 0);
  EXPECT_EQ(ran[0].value("tail", nlohmann::json()), nlohmann::json::array({"hi"}));
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "done");
}

}  // namespace
}  // namespace tovrin::testing
