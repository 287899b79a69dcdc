// Site keys and wildcard sites, rule paths, package.json files, the search
// tool's permission test and another agent's entries brought by an import.
#include "cli/agent/permissions/matching.hpp"

#include <gtest/gtest.h>

#include "cli/agent/permissions/decide.hpp"

namespace tovrin::agent::permissions {
namespace {

using V = std::vector<std::string>;

TEST(PermissionMatching, SiteKeys) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {"WWW.Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"[::1]", "::1"},
      {"wwwx.example.com", "wwwx.example.com"},
      {"www.www.example.com", "www.example.com"},
      {"www.", "www"},
      {"www", "www"},
      {std::nullopt, ""},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(site_permission_key(host), key) << host.value_or("(none)");
}

TEST(PermissionMatching, WildcardSites) {
  struct Case {
    std::string_view rule, host;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.example.com", "a.example.com", true},  {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},   {"*.example.com", "xexample.com", false},
      {"*.example.com", ".example.com", false},  {"*.EXAMPLE.com.", "a.example.com", true},
      {"example.com", "example.com", true},      {"example.com", "a.example.com", false},
      {"*", "example.com", false},               {"*.", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(site_rule_matches(c.rule, c.host), c.matches) << c.rule << " " << c.host;
}

TEST(PermissionMatching, RulePathSegments) {
  const std::vector<std::pair<std::string_view, V>> cases = {
      {"a//b/./c", {"a", "b", "c"}},     {"../x", {"x"}},         {"/etc/hosts", {"etc", "hosts"}},
      {"a\\b\\c", {"a", "b", "c"}},       {"a/b/../../..", {}},    {"a/b/", {"a", "b"}},
      {"./a/./b", {"a", "b"}},            {"", {}},
      {"a/\xff.txt", {"a", "\xEF\xBF\xBD.txt"}},
  };
  for (const auto& [path, segments] : cases) EXPECT_EQ(normalize_rule_path(path), segments) << path;
}

TEST(PermissionMatching, PackageJsonFiles) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"package.json", true},        {"web/Package.JSON", true},    {"web/package.json/", true},
      {"web/package.json/..", false}, {"package.json5", false},     {"", false},
      {"web\\package.json", true},   {"package.jso", false},
  };
  for (const auto& [path, yes] : cases) EXPECT_EQ(is_package_json(path), yes) << path;
}

TEST(PermissionMatching, SearchKeepsFilesThePermissionsKeep) {
  const SearchPermissionContext context{"/p", {"secrets/**", "*.PEM", "/top.txt"}, {"/other", "/x"}};
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"/p/secrets/a.txt", true},        // project-relative
      {"/p/deep/key.pem", true},         // case ignored, at any depth
      {"/p/top.txt", true},              // anchored at the project's root
      {"/p/sub/top.txt", false},
      {"/p/readme.md", false},
      {"/other/secrets/b", true},        // relative to the added folder
      {"/other/top.txt", true},
      {"/elsewhere/secrets/b", false},   // whole path: "/elsewhere/secrets/b"
      {"/pp/secrets/a", false},          // not under /p, and no other folder holds it
  };
  for (const auto& [file, kept] : cases) EXPECT_EQ(path_matches_any_pattern(context, file), kept) << file;

}

PermissionRule matching_rule(std::string_view text) { return std::get<PermissionRule>(parse_permission_rule(text)); }

TEST(PermissionMatching, ImportedMcpRulesAndTheirNotes) {
  auto note_for = [](std::string server) {
    return "in tovrin it covers only the tools " + server +
           " marks read-only and closed-world; any other asks until you allow it alone";
  };
  struct Case {
    PermissionDecision decision;
    std::string_view rule;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {PermissionDecision::allow, "mcp__github", note_for("github")},
      {PermissionDecision::allow, "mcp__github__*", note_for("github")},
      {PermissionDecision::allow, "mcp__github__create_issue", std::nullopt},
      {PermissionDecision::ask, "mcp__github", std::nullopt},
      {PermissionDecision::deny, "mcp__github__*", std::nullopt},
  };
  for (const Case& c : cases) {
    ImportPlan plan;
    plan.has_project = true;
    add_imported_rule(plan, c.decision, matching_rule(c.rule), "settings.json");
    ASSERT_EQ(plan.permissions.size(), 1u) << c.rule;
    EXPECT_EQ(plan.permissions[0],
              (ImportPermissionEntry{std::string(decision_word(c.decision)), std::string(c.rule), "settings.json", c.note}));
  }
  // Extra trailing "__*" groups go from the server's name too.
  ImportPlan plan{{}, {}, {}, true};
  add_imported_rule(plan, PermissionDecision::allow, PermissionRule{RuleKind::mcp, "mcp__db__*__*"}, "f");
  EXPECT_EQ(plan.permissions.at(0).note, note_for("db"));
}

TEST(PermissionMatching, ImportWithoutAProjectBringsNothing) {
  ImportPlan plan;
  add_imported_rule(plan, PermissionDecision::deny, matching_rule("edit .env"), "~/.claude/settings.json");
  EXPECT_TRUE(plan.permissions.empty());
  EXPECT_EQ(plan.not_brought, (V{"~/.claude/settings.json: deny edit .env: tovrin code keeps permissions for each "
                                 "project, so run the import in one"}));
}

TEST(PermissionMatching, BashPermissionEntries) {
  const std::string every =
      "it names every command; tovrin code keeps how a command starts, as cargo test *, and go ahead runs what the "
      "sandbox allows";
  struct Case {
    std::string_view decision, pattern;
    V permissions, not_brought, covered;
  };
  const std::vector<Case> cases = {
      {"Allow", "npm test", {}, {"opencode.json: bash npm test: Allow isn't allow, ask or deny"}, {}},
      {"ask", " * ", {}, {}, {"opencode.json: every command asks: ask first asks before each command already"}},
      {"ask", "*", {}, {}, {"opencode.json: every command asks: ask first asks before each command already"}},
      {"allow", "*", {}, {"opencode.json: allow *: " + every}, {}},
      {"deny", "git * --force", {},
       {"opencode.json: deny git * --force: a * before its end isn't read: tovrin code matches how a command starts"},
       {}},
      {"allow", "npm test", {"allow npm test"}, {}, {}},
      {"allow", "git log:*", {"allow git log *"}, {}, {}},
      {"deny", "rm *", {"deny rm *"}, {}, {}},
  };
  for (const Case& c : cases) {
    ImportPlan plan{{}, {}, {}, true};
    import_bash_permission(plan, c.decision, c.pattern, "opencode.json");
    V brought;
    for (const ImportPermissionEntry& e : plan.permissions) {
      brought.push_back(e.decision + " " + e.rule);
      EXPECT_EQ(e.from, "opencode.json");
      EXPECT_EQ(e.note, std::nullopt);
    }
    EXPECT_EQ(brought, c.permissions) << c.decision << " " << c.pattern;
    EXPECT_EQ(plan.not_brought, c.not_brought) << c.decision << " " << c.pattern;
    EXPECT_EQ(plan.already_covered, c.covered) << c.decision << " " << c.pattern;
  }
}

}  // namespace
}  // namespace tovrin::agent::permissions
