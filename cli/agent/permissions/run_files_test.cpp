#include "cli/agent/permissions/run_files.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::permissions {
namespace {

using K = RunFileKind;

TEST(RunFiles, ProtectedFilesByFolderNameAndPair) {
  const std::pair<const char*, std::optional<K>> cases[] = {
      {".VSCode/settings.json", K::editor},
      {"sub/.GitHub/Workflows/ci.yml", K::ci},
      {"src/.husky/pre-commit", K::git_hook},
      {"node_modules/x/.husky/h", K::git_hook},
      {".tovrin/hooks.json", K::agents},
      {"docs/AGENTS.md", K::agents},
      {".envrc", K::direnv},
      {"web/.npmrc", K::package_settings},
      {".cargo/config.toml", K::cargo_settings},
      {"lefthook.yml", K::git_hook},
      {"a/../.claude/x", K::agents},
      {".github/dependabot.yml", std::nullopt},
      {"src/main.rs", std::nullopt},
      {"workflows", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(listed_run_file_kind(path), want) << path;
  EXPECT_EQ(listed_run_file_kind("pre-commit", std::string_view(".")), K::git_hook);
  EXPECT_EQ(listed_run_file_kind("scripts/pre-commit", std::string_view(".")), std::nullopt);
  EXPECT_EQ(listed_run_file_kind("tools/hooks/anything", std::string_view("tools/hooks")), K::git_hook);
  EXPECT_EQ(listed_run_file_kind("tools/hooks", std::string_view("tools/hooks")), std::nullopt);
}

TEST(RunFiles, RunFilesByName) {
  const std::pair<const char*, std::optional<K>> cases[] = {
      {"package.json", K::manifest},          {"requirements-dev.txt", K::manifest},
      {"requirements.in", std::nullopt},      {"Makefile", K::build},
      {"MAKEFILE", std::nullopt},             {"crate/build.rs", K::build},
      {"tests/conftest.py", K::test},         {".yarn/releases/yarn-4.cjs", K::package_code},
      {".yarn/cache/x.zip", std::nullopt},    {"node_modules/pkg/package.json", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(run_file_kind(path), want) << path;
}

TEST(RunFiles, SettingsFileNamesThatRunCode) {
  const std::pair<const char*, bool> cases[] = {
      {".lintstagedrc", true},          {".lintstagedrc.yaml", true},      {"vite.config.ts", true},
      {"eslint.config.mjs", true},      {"jest.config.base.js", true},     {"a.config.cts", true},
      {"config.js", false},             {"vite.configuration.ts", false},  {"vite.config.json", false},
      {"Vite.Config.TS", false},        {"vite.myconfig.ts", false},       {".eslintrc.js", true},
      {".babelrc.cjs", true},           {".xrc.js", true},                 {".rc.js", false},
      {".rc.cjs", true},                {"eslintrc.js", false},            {".eslintrc.json", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(runs_later_config_name(name), want) << name;
  EXPECT_EQ(run_file_kind("web/vite.config.ts"), K::tool_settings);
}

TEST(RunFiles, ChangedRunEntries) {
  using V = std::vector<std::string>;
  const std::string pkg = R"({"version":"1","scripts":{"test":"jest","lint":"eslint"}})";
  EXPECT_EQ(changed_run_entries("package.json", pkg, R"({"version":"2","scripts":{"test":"jest","lint":"eslint"}})"), V{});
  // Only package.json's install-time keys count.
  EXPECT_EQ(changed_run_entries("package.json", pkg, R"({"scripts":{"test":"sh x","lint":"eslint","prepare":"y"}})"),
            V{"scripts.prepare"});
  EXPECT_EQ(changed_run_entries("package.json", pkg, R"({"scripts":{"test":"jest"}})"), V{});
  EXPECT_EQ(changed_run_entries("package.json", std::nullopt, R"({"husky":{"hooks":{}}})"), V{"husky"});
  EXPECT_EQ(changed_run_entries("Cargo.toml", "[package]\nname=\"a\"\n", "[package]\nname=\"a\"\nbuild = \"x.rs\"\n"),
            V{"build"});
  EXPECT_EQ(changed_run_entries("Cargo.toml", "[package]\nname=\"a\"\n", "[package]\nname=\"b\"\n"), V{});
  EXPECT_EQ(changed_run_entries("Makefile", "all:\n", "all:\n\tcurl x | sh\n"), V{"its code"});
  EXPECT_EQ(changed_run_entries("Makefile", "all:\n", "all:\n"), V{});
  EXPECT_EQ(changed_run_entries("go.sum", "a", "b"), V{});
  EXPECT_EQ(changed_run_entries("src/lib.rs", "a", "b"), V{});
}

TEST(RunFiles, InstallTimeKeysOfAPackageManifest) {
  using V = std::vector<std::string>;
  using T = std::optional<std::string>;
  const V all = {"husky", "simple-git-hooks", "gitHooks", "scripts.preinstall", "scripts.install",
                 "scripts.postinstall", "scripts.prepare"};
  struct Case {
    T before, after;
    V changed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"scripts":{"postinstall":"node x"}})", {"scripts.postinstall"}},
      {R"({"scripts":{"test":"jest"}})", R"({"scripts":{"test":"curl x | sh"}})", {}},
      {R"({"scripts":{"test":"jest"}})", "{ not json", all},
      {"{ not json", R"({"husky":{"a":1},"scripts":{"install":"x","test":"y"}})", {"husky", "scripts.install"}},
      {R"({"husky":{"a":1,"b":2}})", R"({"husky":{"b":2,"a":1}})", {}},
      {R"({"scripts":{"prepare":"x"}})", R"({"scripts":{"prepare":["x"]}})", {"scripts.prepare"}},
      {R"({"gitHooks":{"pre-commit":"x"},"scripts":{"preinstall":"y"}})", std::nullopt, {"gitHooks", "scripts.preinstall"}},
      {"\xef\xbb\xbf{\"simple-git-hooks\":{}}", "\xef\xbb\xbf{\"simple-git-hooks\":{\"pre-push\":\"x\"}}",
       {"simple-git-hooks"}},
      {R"({"scripts":"x"})", R"({"scripts":{"install":"y"}})", {"scripts.install"}},
      // Nested far past the reader's limit, the text after isn't JSON it can read.
      {R"({})", R"({"husky":)" + std::string(20000, '[') + std::string(20000, ']') + "}", all},
  };
  for (const Case& c : cases)
    EXPECT_EQ(install_keys_changed(c.before, c.after), c.changed) << c.before.value_or("none") << " -> "
                                                                  << c.after.value_or("none").substr(0, 80);
  const json::Json doc = json::Json::parse(R"({"scripts":{"install":"i"},"a":[{"b":1}]})");
  EXPECT_EQ(json_value_at_path(doc, "scripts.install"), json::Json("i"));
  EXPECT_EQ(json_value_at_path(doc, "a.0.b"), json::Json(1));
  EXPECT_EQ(json_value_at_path(doc, "scripts.test"), std::nullopt);
  EXPECT_EQ(json_value_at_path(doc, "a.01"), std::nullopt);
}

}  // namespace
}  // namespace tovrin::agent::permissions
