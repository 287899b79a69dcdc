#include "cli/agent/run/env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace tovrin::agent {
namespace {

TEST(EnvNameAllowed, RefusesSecretLookingAndProgramNames) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"TOVRIN_HOME", false},      {"tovrin_home", false},     {"TOVRIN", false},
      {"OpenCode_Config", false},  {"GITHUB_TOKEN", false},    {"api_key", false},
      {"MY_PASSWORD_FILE", false}, {"MONKEY_PATH", false},     {"GPG_PASSPHRASE", false},
      {"aws_secret", false},       {"DB_PASSWD", false},       {"GOOGLE_CREDENTIALS", false},
      {"CARGO_TARGET_DIR", false}, {"cargo_build_target_dir", false},
      {"PATH", true},              {"HOME", true},             {"LANG", true},
      {"CARGO_TARGET", true},
  };
  for (const Case& c : cases) EXPECT_EQ(env_name_allowed(c.name), c.allowed) << c.name;
}

TEST(ChildEnv, FiltersThenAddsFixedSettingsAndCaches) {
  Environment from{{"PATH", "/usr/bin"}, {"OPENAI_API_KEY", "sk-1"}, {"TOVRIN_PROXY_KEY", "x"}, {"TERM", "xterm"}};
  Environment env = environment_of(child_env_list(from, {"/t", std::nullopt}));
  EXPECT_EQ(env.count("OPENAI_API_KEY"), 0u);
  EXPECT_EQ(env.count("TOVRIN_PROXY_KEY"), 0u);
  EXPECT_EQ(env["PATH"], "/usr/bin");
  EXPECT_EQ(env["TERM"], "dumb");
  EXPECT_EQ(env["TMPDIR"], "/t");
  EXPECT_EQ(env["GOCACHE"], "/t/go-build");
  EXPECT_EQ(env["PIP_CACHE_DIR"], "/t/pip");
  EXPECT_EQ(env.count("CARGO_HOME"), 0u);
}

TEST(ChildEnv, PackageCacheReplacesTemporaryCaches) {
  auto dir = std::filesystem::temp_directory_path() / "tovrin-env-test-cache";
  std::filesystem::remove_all(dir);
  Environment env = environment_of(child_env_list({}, {"/t", dir}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(env["GOCACHE"], dir.string() + "/go/build");
  EXPECT_EQ(env["npm_config_cache"], dir.string() + "/npm");
  EXPECT_EQ(env["CARGO_HOME"], dir.string() + "/cargo");
  EXPECT_EQ(env["YARN_CACHE_FOLDER"], dir.string() + "/yarn");
  std::filesystem::remove_all(dir);
}

// Each cache is the folder joined with its part, written with a trailing "/" or not.
TEST(ChildEnv, PackageCachesAreJoinedToTheFolder) {
  const std::map<std::string, std::string> want = {
      {"npm_config_cache", "/c/npm"}, {"PIP_CACHE_DIR", "/c/pip"},   {"CARGO_HOME", "/c/cargo"},
      {"GOMODCACHE", "/c/go/mod"},    {"GOCACHE", "/c/go/build"},    {"npm_config_store_dir", "/c/pnpm"},
      {"YARN_CACHE_FOLDER", "/c/yarn"},
  };
  for (const char* folder : {"/c", "/c/"}) {
    const auto pairs = package_cache_env(folder);
    EXPECT_EQ(pairs.size(), 7u) << folder;
    for (const auto& [name, value] : pairs) EXPECT_EQ(value, want.at(name)) << folder << " " << name;
  }
}

// The list itself holds each name once, with the last setting: a child's
// environment made from it never carries the caller's TERM or GOCACHE beside ours.
TEST(ChildEnv, EachNameOnceWithItsLastSetting) {
  auto dir = std::filesystem::temp_directory_path() / "tovrin-env-test-once";
  std::filesystem::remove_all(dir);
  const Environment from{{"TERM", "xterm"}, {"GOCACHE", "/mine"}, {"PAGER", "less"}, {"LANG", "C.UTF-8"}};
  struct Case {
    std::optional<std::filesystem::path> cache;
    std::string gocache;
  };
  const std::vector<Case> cases = {{std::nullopt, "/t/go-build"}, {dir, dir.string() + "/go/build"}};
  for (const Case& c : cases) {
    const auto pairs = child_env_list(from, {"/t", c.cache});
    std::map<std::string, int> seen;
    for (const auto& [name, value] : pairs) ++seen[name];
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    const auto value_of = [&](std::string_view name) {
      for (const auto& [n, v] : pairs)
        if (n == name) return v;
      return std::string();
    };
    EXPECT_EQ(value_of("TERM"), "dumb");
    EXPECT_EQ(value_of("PAGER"), "cat");
    EXPECT_EQ(value_of("GOCACHE"), c.gocache);
    EXPECT_EQ(value_of("LANG"), "C.UTF-8");
  }
  std::filesystem::remove_all(dir);
}

TEST(ProxyEnvVars, ElevenPairsInOrder) {
  auto vars = proxy_env_vars("http://tovrin:k@127.0.0.1:3128");
  ASSERT_EQ(vars.size(), 11u);
  EXPECT_EQ(vars[0].first, "HTTP_PROXY");
  EXPECT_EQ(vars[6], (std::pair<std::string, std::string>{"CARGO_HTTP_PROXY", "http://tovrin:k@127.0.0.1:3128"}));
  EXPECT_EQ(vars[7], (std::pair<std::string, std::string>{"NO_PROXY", "localhost,127.0.0.1,::1"}));
  EXPECT_EQ(vars[10], (std::pair<std::string, std::string>{"NODE_USE_ENV_PROXY", "1"}));
}

}  // namespace
}  // namespace tovrin::agent
