// Card texts: what a call works on, the "always" pattern of a command and why
// a card asks.
#include "cli/agent/runner/card_texts.hpp"
#include "base/json.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

TEST(CardTexts, AlwaysPatterns) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"cargo test --all", "cargo test *"}, {"/usr/bin/make -j4", "make *"}, {"ls", "ls *"},
      {"npm test && rm -rf dist", std::nullopt}, {"git status", std::nullopt}, {"curl", std::nullopt},
      {"curl -s https://example.com", "curl *"}, {"echo $(id)", std::nullopt}, {"echo `id`", std::nullopt},
      {"sudo ls", std::nullopt}, {"  ", std::nullopt}, {"python3 x.py", std::nullopt},
  };
  for (const auto& [command, pattern] : cases) EXPECT_EQ(command_allow_pattern(command), pattern) << command;
}

TEST(CardTexts, WhatACallWorksOn) {
  EXPECT_EQ(call_target_text("read", Json{{"paths", {"a.rs", 3, "b.rs"}}}), "a.rs, b.rs");
  // A "path" beside "paths" is read too, so the card names it first.
  EXPECT_EQ(call_target_text("read", Json{{"path", "secret/k"}, {"paths", {"1-20"}}}), "secret/k, 1-20");
  EXPECT_EQ(call_target_text("read", Json{{"path", "a.rs"}}), "a.rs");
  EXPECT_EQ(call_target_text("search", Json::object()), "what matches “”");
  EXPECT_EQ(call_target_text("plan", Json{{"steps", Json::array()}}), "{\"steps\":[]}");
  EXPECT_EQ(call_target_text("mcp", Json{{"server", "tracker"}, {"tool", "create_issue"}}), "tracker · create_issue");
  EXPECT_EQ(call_target_text("run", Json{{"command", std::string(300, 'x')}}), std::string(200, 'x'));
  EXPECT_EQ(call_target_text("run", Json{{"command", std::string(250, 'e') + "é"}}).size(), 200u);
  const std::string patch = "*** Begin Patch\n*** Update File: a.rs\n*** Move to: b.rs\n@@\n-x\n+y\n*** Add File: c.rs\n+z\n*** End Patch\n";
  EXPECT_EQ(call_target_text("apply_patch", Json{{"input", patch}}), "a.rs, b.rs, c.rs");
  EXPECT_EQ(call_target_text("apply_patch", Json{{"input", "no envelope"}}), "");
}

TEST(CardTexts, WhyACardAsks) {
  using Kind = GateDecision::Kind;
  struct Case {
    std::string tool;
    Json args;
    Kind kind;
    bool sandbox;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"run", {{"command", "cargo test"}}, Kind::Ask, true, std::nullopt},
      {"run", {{"command", "cargo test && cargo build"}}, Kind::Ask, true, "your “always” couldn't answer this card"},
      {"run", {{"command", "cargo test"}}, Kind::Ask, false, "without a sandbox every command asks you"},
      {"edit", {{"path", "a"}}, Kind::Ask, true, std::nullopt},
      {"ask", {{"question", "q"}}, Kind::Ask, true, "tovrin code's own question is yours to answer"},
      {"run", {{"command", "rm x"}}, Kind::Refuse, true, "it's refused, whoever says yes"},
      {"read", {{"path", ".env"}}, Kind::AskSecret, true,
       "it reaches for a secret-looking file or a place outside the project, which asks you every time"},
      {"run", {{"command", "git push"}}, Kind::AskAlways, true, "it asks you every time, whoever else says yes"},
      {"run", {{"command", "ls"}}, Kind::Run, true, std::nullopt},
      {"run", {{"command", "cargo test && cargo build"}}, Kind::Ask, false, "without a sandbox every command asks you"},
      {"write", {{"path", "new.txt"}, {"content", "x"}}, Kind::Ask, false, std::nullopt},
      {"apply_patch", {{"input", "*** Begin Patch\n*** Add File: n.rs\n+z\n*** End Patch\n"}}, Kind::Ask, true,
       std::nullopt},
      // Other tools get a command card, with nothing "always" could save.
      {"search", {{"text", "x"}}, Kind::Ask, true, "your “always” couldn't answer this card"},
      {"search", {{"text", "x"}}, Kind::Ask, false, "without a sandbox every command asks you"},
      // An MCP tool's card isn't a command's, with a sandbox or without.
      {"mcp", {{"server", "tracker"}, {"tool", "create_issue"}}, Kind::Ask, false, "your “always” couldn't answer this card"},
      {"mcp", {{"server", "tracker"}, {"tool", "create_issue"}}, Kind::Ask, true, "your “always” couldn't answer this card"},
  };
  testing::TempDir dir;
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  for (const Case& c : cases)
    EXPECT_EQ(ask_reason_text(c.tool, c.args, "why", GateDecision{c.kind, "s", ""}, files, c.sandbox), c.reason)
        << c.tool << " " << c.args.dump() << " sandbox " << c.sandbox;
}

// The fetch card offers its site's "always" when it may, so only then could a
// yes other than the person's stand for it; every other prepared card asks every time.
TEST(CardTexts, AFetchCardAsksEveryTimeOnlyWithoutItsAlways) {
  using Kind = GateDecision::Kind;
  struct Case {
    GateDecision decision;
    bool every_time;
    std::optional<std::string> reason;
  };
  const auto fetch = [](bool always) {
    return GateDecision{Kind::AskWithCard, "s", "", CallCard(card::Fetch{"https://a.example/", "a.example", "why", always, {}})};
  };
  const std::vector<Case> cases = {
      {fetch(true), false, std::nullopt},
      {fetch(false), false, "your “always” couldn't answer this card"},
      {GateDecision{Kind::AskWithCard, "s", "", std::nullopt}, true, "what /undo can't bring back asks you every time"},
      {GateDecision{Kind::AskSecret, "s", "r"}, true,
       "it reaches for a secret-looking file or a place outside the project, which asks you every time"},
      {GateDecision{Kind::AskAlways, "s", "r"}, true, "it asks you every time, whoever else says yes"},
  };
  testing::TempDir dir;
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  for (const Case& c : cases) {
    EXPECT_EQ(card_asks_every_time(c.decision), c.every_time) << static_cast<int>(c.decision.kind);
    EXPECT_EQ(ask_reason_text("fetch", Json{{"url", "https://a.example/"}}, "why", c.decision, files, true), c.reason)
        << static_cast<int>(c.decision.kind);
  }
}

TEST(CardTexts, ReasonsAndFailures) {
  EXPECT_EQ(card_reason_text("  ask \u2063helper 2 \n"), "ask helper 2");
  EXPECT_TRUE(is_failure_outcome_text("exit code 2"));
  EXPECT_FALSE(is_failure_outcome_text("exit code"));
  EXPECT_TRUE(is_failure_outcome_text("ended by a signal 9"));
}

}  // namespace
}  // namespace tovrin::agent::runner
