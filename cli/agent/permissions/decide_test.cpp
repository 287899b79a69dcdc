// Deciding calls against saved rules: deny before ask before allow, commands
// segment by segment, paths by glob with letter case, sites and MCP tools.
#include "cli/agent/permissions/decide.hpp"

#include <gtest/gtest.h>

#include "cli/agent/permissions/glob.hpp"

namespace tovrin::agent::permissions {
namespace {

PermissionSet set_of(std::vector<std::string> allow, std::vector<std::string> ask, std::vector<std::string> deny) {
  return PermissionSet{rules_from_lines(allow), rules_from_lines(ask), rules_from_lines(deny)};
}

PermissionQuery command(std::string line) { return PermissionQuery{RuleKind::command, std::move(line), {}, {}, {}, {}}; }
PermissionQuery paths(RuleKind kind, std::vector<std::string> project, std::vector<std::string> added = {}) {
  return PermissionQuery{kind, {}, {}, {}, std::move(added), std::move(project)};
}

std::string said(const std::optional<PermissionVerdict>& v) {
  return v ? std::string(decision_word(v->decision)) + " " + v->rule_text : "none";
}

TEST(PermissionDecide, Commands) {
  struct Case {
    PermissionSet set;
    std::string line;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {set_of({"git *"}, {}, {"git push"}), "git push --force", "deny git push"},
      {set_of({"git *"}, {}, {"git push"}), "git status", "allow git *"},
      {set_of({"git *"}, {}, {"git push"}), "git", "allow git *"},
      {set_of({"cargo test"}, {}, {}), "cargo test && cargo clippy", "none"},
      {set_of({"cargo test"}, {"cargo clippy"}, {}), "cargo test && cargo clippy", "ask cargo clippy"},
      {set_of({}, {}, {"rm"}), "/usr/bin/rm -r x", "deny rm"},
      {set_of({}, {}, {"rm"}), "make && rm -rf build", "deny rm"},
      // An escaped quote opens nothing: the command after it is still seen.
      {set_of({"echo"}, {}, {"rm"}), "echo \\'; rm -rf build", "deny rm"},
      {set_of({"echo"}, {}, {"rm"}), "echo \\\" && rm -rf build", "deny rm"},
      {set_of({"echo"}, {}, {"rm"}), "echo \\; rm", "allow echo"},
      {set_of({"rm"}, {}, {}), "/usr/bin/rm -r x", "none"},
      {set_of({"cargo test"}, {}, {}), "cargo testing", "none"},
      {set_of({"cargo test"}, {}, {}), "cargo  test", "none"},
      {set_of({"cargo test *"}, {}, {}), "cargo test --release", "allow cargo test *"},
      {set_of({"git *"}, {}, {"rm"}), ";;", "none"},
      // Allow rules speak for a compound line when each simple command is allowed on
      // its own; the verdict names the rule of the first.
      {set_of({"cargo test *", "cargo build *"}, {}, {}), "cargo build && cargo test", "allow cargo build *"},
      {set_of({"cargo build *", "cargo test *"}, {}, {}), "cargo test; rm -rf x", "none"},
      {set_of({"echo *", "rm *"}, {}, {}), "echo hi; rm -rf x", "allow echo *"},
      {set_of({"ls *", "cat *"}, {}, {}), "ls | cat || echo no", "none"},
      {set_of({"ls *", "cat *", "echo *"}, {}, {}), "ls | cat || echo no", "allow ls *"},
      {set_of({"sleep *"}, {}, {}), "sleep 5 &", "allow sleep *"},
      {set_of({"make *"}, {}, {}), "make\nmake install", "allow make *"},
      // Never a substitution, a back quote, a redirection or a leading assignment.
      {set_of({"echo *"}, {}, {}), "echo $(rm -rf ~)", "none"},
      {set_of({"echo *"}, {}, {}), "echo \"$(id)\"", "none"},
      {set_of({"echo *"}, {}, {}), "echo `id`", "none"},
      {set_of({"echo *"}, {}, {}), "echo x > ~/.bashrc", "none"},
      {set_of({"make *", "cat *"}, {}, {}), "make < in; cat", "none"},
      {set_of({"make *"}, {}, {}), "PATH=. make", "none"},
      {set_of({"make *", "ls *"}, {}, {}), "ls && LD_PRELOAD=x.so make", "none"},
      {set_of({"echo *"}, {}, {}), "echo a=b", "allow echo *"},
      {set_of({}, {}, {}), "ls", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(said(permissions_decide(c.set, command(c.line))), c.verdict) << c.line;
}

TEST(PermissionDecide, PathsAndLetterCase) {
  struct Case {
    PermissionSet set;
    PermissionQuery query;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {set_of({}, {}, {"edit .env"}), paths(RuleKind::edit, {"config/.env"}), "deny edit .env"},
      {set_of({}, {}, {"edit .env"}), paths(RuleKind::edit, {"CONFIG/.ENV"}), "deny edit .env"},
      {set_of({"edit .env"}, {}, {}), paths(RuleKind::edit, {"config/.env"}), "allow edit .env"},
      {set_of({"edit .env"}, {}, {}), paths(RuleKind::edit, {"CONFIG/.ENV"}), "none"},
      {set_of({"edit /src/**"}, {}, {}), paths(RuleKind::edit, {"src/a.rs", "tests/b.rs"}), "none"},
      {set_of({"edit /src/**"}, {}, {}), paths(RuleKind::edit, {"src/a.rs"}), "allow edit /src/**"},
      {set_of({}, {}, {"edit .env"}), paths(RuleKind::read, {".env"}), "none"},
      {set_of({}, {}, {"read target/"}), paths(RuleKind::read, {"target/debug/x"}), "deny read target/"},
      {set_of({}, {}, {"read target/"}), paths(RuleKind::read, {"build/target/y"}), "deny read target/"},
      {set_of({}, {}, {"read target/"}), paths(RuleKind::read, {"target"}), "none"},
      {set_of({}, {}, {"read certs/*.key"}), paths(RuleKind::read, {}, {"certs/a.key"}), "deny read certs/*.key"},
      {set_of({"read certs/*.key"}, {}, {}), paths(RuleKind::read, {"/elsewhere/certs/a.key"}, {"certs/a.key"}), "none"},
      {set_of({}, {"read src/{a,b}.rs"}, {}), paths(RuleKind::read, {"./src/b.rs"}), "ask read src/{a,b}.rs"},
      {set_of({}, {}, {"edit src/*.rs"}), paths(RuleKind::edit, {"src/deep/a.rs"}), "none"},
      {set_of({}, {}, {"edit src/**/*.rs"}), paths(RuleKind::edit, {"src/deep/er/a.rs"}), "deny edit src/**/*.rs"},
  };
  for (const Case& c : cases) {
    const std::string first = c.query.project_paths.empty() ? c.query.added_folder_paths.front() : c.query.project_paths.front();
    EXPECT_EQ(said(permissions_decide(c.set, c.query)), c.verdict) << first;
  }
}

TEST(PermissionDecide, SitesAndTools) {
  const PermissionSet set = set_of({"fetch *.example.com", "mcp__github", "reach packages"}, {"mcp__db__drop"}, {"fetch bad.example.com"});
  auto site = [](RuleKind kind, std::string s) { return PermissionQuery{kind, {}, {}, std::move(s), {}, {}}; };
  auto tool = [](std::string t) { return PermissionQuery{RuleKind::mcp, {}, std::move(t), {}, {}, {}}; };
  EXPECT_EQ(said(permissions_decide(set, site(RuleKind::fetch, "a.b.example.com"))), "allow fetch *.example.com");
  EXPECT_EQ(said(permissions_decide(set, site(RuleKind::fetch, "example.com"))), "none");
  EXPECT_EQ(said(permissions_decide(set, site(RuleKind::fetch, "xexample.com"))), "none");
  EXPECT_EQ(said(permissions_decide(set, site(RuleKind::fetch, "bad.example.com"))), "deny fetch bad.example.com");
  EXPECT_EQ(said(permissions_decide(set, site(RuleKind::reach, "pypi.org"))), "allow reach packages");
  EXPECT_EQ(said(permissions_decide(set, site(RuleKind::reach, "a.example.com"))), "none");
  auto github = permissions_decide(set, tool("mcp__github__create_issue"));
  EXPECT_EQ(said(github), "allow mcp__github");
  EXPECT_TRUE(github && github->whole_server);
  EXPECT_EQ(said(permissions_decide(set, tool("mcp__githubx__a"))), "none");
  EXPECT_EQ(said(permissions_decide(set, tool("mcp__db__drop"))), "ask mcp__db__drop");
}

TEST(PermissionDecide, SegmentsOfACommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_command_segments("cd app && npm test"), (V{"cd app", "npm test"}));
  EXPECT_EQ(split_command_segments("a;b\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_command_segments("a || b | c & d"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_command_segments("echo 'x; y' ; ls"), (V{"echo 'x; y'", "ls"}));
  EXPECT_EQ(split_command_segments("echo \"it's | x\""), (V{"echo \"it's | x\""}));
  EXPECT_EQ(split_command_segments("echo 'open; rest"), (V{"echo 'open; rest"}));
  EXPECT_EQ(split_command_segments("make 2>&1 | tee log"), (V{"make 2>", "1", "tee log"}));
  EXPECT_EQ(split_command_segments("sleep 5 &"), (V{"sleep 5"}));
  EXPECT_EQ(split_command_segments(" ; & ;; "), V{});
  // A backslash keeps the next character from the shell, as bash reads it.
  EXPECT_EQ(split_command_segments("echo \\'; rm -rf build"), (V{"echo \\'", "rm -rf build"}));
  EXPECT_EQ(split_command_segments("echo \\\"; rm x"), (V{"echo \\\"", "rm x"}));
  EXPECT_EQ(split_command_segments("echo \"a\\\"; rm x\" ; ls"), (V{"echo \"a\\\"; rm x\"", "ls"}));
  EXPECT_EQ(split_command_segments("echo \\; rm x"), (V{"echo \\; rm x"}));
  EXPECT_EQ(split_command_segments("echo 'a\\'; rm x"), (V{"echo 'a\\'", "rm x"}));
  EXPECT_EQ(split_command_segments("make \\\n  all"), (V{"make \\\n  all"}));
  EXPECT_EQ(split_command_segments("ls \\"), (V{"ls \\"}));
}

TEST(PermissionDecide, Globs) {
  struct Case {
    std::string pattern, path;
    bool fold, matches;
  };
  const std::vector<Case> cases = {
      {"*.rs", "a.rs", false, true},       {"*.rs", "src/a.rs", false, false}, {"**/*.rs", "src/x/a.rs", false, true},
      {"**/*.rs", "a.rs", false, true},    {"src/**", "src/a/b", false, true}, {"a?c", "a/c", false, false},
      {"{x,y}/*.md", "y/r.md", false, true}, {"[!a]b", "/b", false, false},  {"[ab]c", "bc", false, true},
      {"\\*.md", "*.md", false, true},     {"\\*.md", "a.md", false, false},  {"A.RS", "a.rs", true, true},
      {"A.RS", "a.rs", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_glob_matches(c.pattern, c.path, c.fold), c.matches) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace tovrin::agent::permissions
