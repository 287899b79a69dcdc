// What the start of tovrin code must never do to the person's things: lose a
// saved server to an address that never answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

// `tovrin code {args}` in the project, with nothing added.
RunResult code_with(const CodeProject& p, std::vector<std::string> args) {
  RunOptions o;
  o.args = {"code"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = p.env;
  o.cwd = p.folder();
  return run(TOVRIN_BINARY, o);
}

TEST(CodeStartGuard, HelpersOffAsksForWhatATaskDoesAnyway) {
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  RunResult r = p.code(model, {"--helpers", "off", "--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// `--server lab` reads as the address http://lab/v1, which would take the place
// of the saved server named lab: it is kept only once it answers.
TEST(CodeStartGuard, ASavedServerIsReplacedOnlyByAnAddressThatAnswered) {
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  const fs::path servers = p.home() / "code" / "servers.json";
  const std::string saved = "{\n  \"servers\": [\n    {\n      \"name\": \"lab\",\n      \"address\": \"" + model.v1_url() +
                            "\",\n      \"window\": 4096\n    }\n  ]\n}";
  write_file(servers, saved);
  RunResult failed = code_with(p, {"--server", "lab", "--model", "stub", "--run", "hi"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(read_file(servers), saved);
  // A new address for a saved name that answers takes its place, keeping its window.
  const std::string name = "127.0.0.1:" + std::to_string(model.port());
  write_file(servers, "{\"servers\":[{\"name\":\"" + name + "\",\"address\":\"http://" + name +
                          "/old\",\"window\":4096}]}");
  RunResult moved = code_with(p, {"--server", model.v1_url(), "--model", "stub", "--run", "hi"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  const Json kept = Json::parse(read_file(servers));
  EXPECT_EQ(kept, (Json{{"servers", {{{"name", name}, {"address", model.v1_url()}, {"window", 4096}}}}})) << kept.dump();
  // One that doesn't answer leaves it as it was.
  const std::string before = read_file(servers);
  RunResult nowhere = code_with(p, {"--server", "http://" + name + "/nowhere", "--model", "stub", "--run", "hi"});
  EXPECT_EQ(nowhere.status, 1) << nowhere.err;
  EXPECT_EQ(read_file(servers), before);
}

}  // namespace
}  // namespace tovrin::testing
