// Reading permission rules from every shape the person or another agent writes.
#include "cli/agent/permissions/rules.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::permissions {
namespace {

struct Read {
  std::string line;
  RuleKind kind;
  std::string text;
  std::string written;
};

TEST(PermissionRules, ReadAndWrittenBack) {
  const std::vector<Read> cases = {
      {"Bash(npm run test:*)", RuleKind::command, "npm run test *", "npm run test *"},
      {"Bash(git  push)", RuleKind::command, "git push", "git push"},
      {"cargo   test  *", RuleKind::command, "cargo test *", "cargo test *"},
      {"Read(./src/**)", RuleKind::read, "src/**", "read src/**"},
      {"Write(src/a.rs)", RuleKind::edit, "src/a.rs", "edit src/a.rs"},
      {"write src/a.rs", RuleKind::edit, "src/a.rs", "edit src/a.rs"},
      {"MultiEdit(*.lock)", RuleKind::edit, "*.lock", "edit *.lock"},
      {"Grep(docs/)", RuleKind::read, "docs/", "read docs/"},
      {"edit /etc/x", RuleKind::edit, "/etc/x", "edit /etc/x"},
      {"WebFetch(domain:WWW.Example.COM.)", RuleKind::fetch, "example.com", "fetch example.com"},
      {"fetch *.example.com", RuleKind::fetch, "*.example.com", "fetch *.example.com"},
      {"reach www.example.com", RuleKind::reach, "www.example.com", "reach www.example.com"},
      {"reach PACKAGES", RuleKind::reach, "packages", "reach packages"},
      {"mcp__github", RuleKind::mcp, "mcp__github", "mcp__github"},
      {"mcp__github__*", RuleKind::mcp, "mcp__github__*", "mcp__github__*"},
      {"run mcp__x", RuleKind::command, "mcp__x", "run mcp__x"},
      {"run edit notes.txt", RuleKind::command, "edit notes.txt", "run edit notes.txt"},
      {"echo (x)", RuleKind::command, "echo (x)", "echo (x)"},
      {"Edit foo", RuleKind::command, "Edit foo", "Edit foo"},
      {"read", RuleKind::command, "read", "read"},
  };
  for (const Read& c : cases) {
    RuleOrMessage read = parse_permission_rule(c.line);
    const auto* rule = std::get_if<PermissionRule>(&read);
    ASSERT_TRUE(rule) << c.line << ": " << std::get<std::string>(read);
    EXPECT_EQ(rule->kind, c.kind) << c.line;
    EXPECT_EQ(rule->text, c.text) << c.line;
    const std::string written = permission_rule_text(*rule);
    EXPECT_EQ(written, c.written) << c.line;
    RuleOrMessage again = parse_permission_rule(written);
    EXPECT_TRUE(std::holds_alternative<PermissionRule>(again) && std::get<PermissionRule>(again) == *rule) << written;
  }
}

TEST(PermissionRules, RefusedWithWhatWouldBeRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ", "a permission names a command, files or a tool: /permissions deny edit src/gen/** is one"},
      {"Bash()", "a command permission names how the command starts, as cargo test *"},
      {"*", "a command permission names how the command starts, as cargo test *"},
      {"run *", "a command permission names how the command starts, as cargo test *"},
      {"ls(x)",
       "tovrin code has no tool like Claude Code's ls: a permission names a command, files to edit or read, or an MCP "
       "server's tool"},
      {"WebFetch(example.com)", "WebFetch names a site as domain:docs.rs; tovrin code keeps one site at a time"},
      {"mcp____x", "mcp____x isn't an MCP tool's name: mcp__SERVER__TOOL, or mcp__SERVER for every tool of a server"},
      {"mcp__a__b c", "mcp__a__b c isn't an MCP tool's name: mcp__SERVER__TOOL, or mcp__SERVER for every tool of a server"},
      {"edit ../x", "../x is outside the project; tovrin code only reads and changes files in it"},
      {"edit a/../b", "a/../b is outside the project; tovrin code only reads and changes files in it"},
      {"edit ~/x", "~/x is outside the project; tovrin code only reads and changes files in it"},
      {"edit ./", "a path permission names files, as src/gen/** or *.lock"},
      {"edit /", "a path permission names files, as src/gen/** or *.lock"},
      {"read src/[ab", "src/[ab isn't a pattern tovrin code can read"},
      {"read src/{a,b", "src/{a,b isn't a pattern tovrin code can read"},
      // Site rules are read as the proxy reads sites, with its words.
      {"fetch packages", "packages isn't a site's name: give one as example.com, or *.example.com for every name under it"},
      {"fetch localhost", "localhost leads to this computer or its own network, which tovrin never lets anything reach"},
      {"fetch 10.0.0.1", "10.0.0.1 isn't a site's name: give one as example.com, or *.example.com for every name under it"},
      {"fetch -bad.example.com",
       "-bad.example.com isn't a site's name: give one as example.com, or *.example.com for every name under it"},
      {"reach HTTPS://Bad_Name.Example.COM/x",
       "bad_name.example.com isn't a site's name: give one as example.com, or *.example.com for every name under it"},
  };
  for (const auto& [line, message] : cases) {
    RuleOrMessage read = parse_permission_rule(line);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << line;
    EXPECT_EQ(std::get<std::string>(read), message) << line;
  }
}

}  // namespace
}  // namespace tovrin::agent::permissions
