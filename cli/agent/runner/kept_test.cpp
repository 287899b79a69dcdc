// The person's answers the task keeps: "always" rules saved once and recorded
// each time, the look-ups of commands, and the first secret-looking read.
#include "cli/agent/runner/kept.hpp"

#include <gtest/gtest.h>

#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/sandbox/site_reach.hpp"
#include "testing/agent/hooks_test_support.hpp"

namespace tovrin::agent::runner {
namespace {

Task<int> keep_rule(TurnState& state, TaskTools& tools, std::string rule) {
  co_await turn_add_permission_rule(state, tools, std::move(rule));
  co_return 0;
}

class Kept : public hooks::test::HooksTest {
 protected:
  TaskTools tools;
  void keep(std::string rule) {
    on_runtime<int>([this, rule]() { return keep_rule(*state, tools, rule); });
  }
  void with_file(std::vector<std::string> deny) {
    tools.saved = permissions::PermissionsFile{home() / "code" / "permissions" / "k.json", project().string(), {}, {}, std::move(deny)};
    tools.rules = tools.saved->rules();
  }
};

TEST_F(Kept, AlwaysTwiceIsKeptAndSavedOnceAndRecordedTwice) {
  with_file({"cargo test *"});
  keep("cargo test *");
  keep("cargo test *");
  EXPECT_EQ(tools.task_allow, std::vector<std::string>{"cargo test *"});
  EXPECT_EQ(state->options.allow_rules, std::vector<std::string>{"cargo test *"}) << "the task's options keep it once";
  auto file = permissions::permissions_file_read(tools.saved->path);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->allow, std::vector<std::string>{"cargo test *"});
  EXPECT_TRUE((*file)->deny.empty());  // the last answer wins
  EXPECT_EQ(records("rule").size(), 2u);
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(command_allowed_by_rules(tools.rules, "cargo test --all"));
}

TEST_F(Kept, ARuleThatDoesNotReadHoldsForTheTaskWithANote) {
  with_file({});
  keep("Bash()");
  EXPECT_EQ(tools.task_allow, std::vector<std::string>{"Bash()"});
  EXPECT_EQ(notes(), std::vector<std::string>{"info: \"Bash()\" is allowed in this task, but wasn't saved: a command "
                                              "permission names how the command starts, as cargo test *"});
  EXPECT_EQ(records("rule").size(), 1u);
}

TEST_F(Kept, WithoutASavedFileTheRuleIsKeptQuietly) {
  keep("make *");
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(records("rule").size(), 1u);
  EXPECT_TRUE(command_allowed_by_rules(tools.rules, "make all"));
}

TEST_F(Kept, CommandLookUps) {
  tools.rules = permissions::PermissionSet{permissions::rules_from_lines({"ls *"}), permissions::rules_from_lines({"git push"}),
                                           permissions::rules_from_lines({"rm"})};
  struct Case {
    std::string command;
    bool allowed;
    std::optional<permissions::PermissionDecision> decision;
  };
  const std::vector<Case> cases = {{"ls -l", true, std::nullopt},
                                   {"git push", false, permissions::PermissionDecision::ask},
                                   {"ls; rm x", false, permissions::PermissionDecision::deny},
                                   {"make", false, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(command_allowed_by_rules(tools.rules, c.command), c.allowed) << c.command;
    EXPECT_EQ(command_rule_decision(tools.rules, c.command), c.decision) << c.command;
  }
}

TEST_F(Kept, OnlyTheFirstSecretReadIsKept) {
  turn_record_secret_read(*state, ".env");
  turn_record_secret_read(*state, "id_rsa");
  EXPECT_EQ(state->secret_read, ".env");
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "info: this task has read .env: until it ends, everything that can reach outside asks first"});
  ASSERT_EQ(records("secret_read").size(), 1u);
  EXPECT_EQ(records("secret_read")[0]["file"], ".env");
  // The site rules every command's proxy decides by hear of it at once, so a
  // command already running is cut off too, by the first file's name.
  SharedSiteRules& rules = *state->internet->rules;
  rules.rules.allowed = {"example.com"};
  const std::optional<SiteRefusalReason> refused = internet_proxy_decide(rules, "example.com", 443);
  ASSERT_TRUE(refused);
  EXPECT_EQ(site_refusal_words(*refused, "example.com", 443),
            "this task has read .env, so commands reach no site until the task ends");
}

}  // namespace
}  // namespace tovrin::agent::runner
