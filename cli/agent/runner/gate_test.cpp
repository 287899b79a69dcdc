#include "cli/agent/runner/gate.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent::runner {
namespace {

using json = nlohmann::json;
using Kind = GateDecision::Kind;

TEST(Gate, DecisionsByModeAndSandbox) {
  testing::TempDir dir;
  dir.write(".env", "K=1\n");
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  struct Case {
    TaskMode mode;
    bool sandbox;
    std::string tool;
    json args;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TaskMode::go, true, "run", {{"command", "rm -f a"}}, Kind::Run, ""},
      {TaskMode::ask, true, "run", {{"command", "ls"}}, Kind::Run, ""},
      {TaskMode::ask, true, "run", {{"command", "rm -f a"}}, Kind::Ask, "run rm -f a; to clean"},
      {TaskMode::plan, true, "run", {{"command", "rm -f a"}}, Kind::Refuse, "plan mode runs only commands that read"},
      {TaskMode::plan, false, "run", {{"command", "ls"}}, Kind::Ask, "run ls; to clean"},
      {TaskMode::go, true, "run", {{"command", "sudo ls"}}, Kind::Refuse, "sudo and su are never run"},
      {TaskMode::go, true, "run", {{"stop", "bg1"}}, Kind::Run, ""},
      {TaskMode::go, true, "run", {{"command", "cat .env"}}, Kind::AskSecret, ".env"},
      {TaskMode::go, true, "edit", {{"path", "a"}}, Kind::Run, ""},
      {TaskMode::go, false, "edit", {{"path", "a"}}, Kind::Ask, "edit a"},
      {TaskMode::ask, true, "write", {{"path", "a"}}, Kind::Ask, "write a"},
      {TaskMode::ask, true, "apply_patch", {{"input", "x"}}, Kind::Ask, "apply_patch "},
      {TaskMode::plan, true, "write", {{"path", "a"}}, Kind::Refuse, "plan mode changes no files"},
      {TaskMode::ask, true, "read", {{"path", ".env"}}, Kind::AskSecret, ".env"},
      {TaskMode::ask, true, "read", {{"paths", {"a", ".env"}}}, Kind::AskSecret, ".env"},
      {TaskMode::ask, true, "search", {{"text", "x"}}, Kind::Run, ""},
      {TaskMode::go, true, "teleport", json::object(), Kind::Refuse, "there's no tool teleport"},
  };
  for (const Case& c : cases) {
    GateInput in{c.mode, c.sandbox, false, &files, std::nullopt};
    GateDecision d = tool_gate_check(in, c.tool, c.args, "to clean");
    EXPECT_EQ(d.kind, c.kind) << c.tool << " " << c.args.dump();
    EXPECT_EQ(d.text, c.text) << c.tool << " " << c.args.dump();
  }
  GateInput every_edit{TaskMode::ask, true, true, &files, std::nullopt};
  EXPECT_EQ(tool_gate_check(every_edit, "edit", json{{"path", "a"}}, "").kind, Kind::Run);
}

}  // namespace
}  // namespace tovrin::agent::runner
