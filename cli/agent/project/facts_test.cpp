// The project's facts by its kind, from small folders laid out per case.
#include "cli/agent/project/facts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ProjectFacts, KindsAndTestCommandByTheFilesAtTheTop) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> kinds;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {{{"Cargo.toml", ""}, {"package.json", R"({"scripts":{"test":"jest"}})"}},
       {"Rust", "JavaScript"},
       "cargo test --offline --quiet"},
      {{{"go.mod", "module x"}}, {"Go"}, "go test ./..."},
      {{{"package.json", R"({"scripts":{"test":"node test.js"}})"}}, {"JavaScript"}, "node test.js"},
      {{{"package.json", R"({"scripts":{"test":"vitest"}})"}, {"tsconfig.json", "{}"}},
       {"TypeScript"},
       "npm test --silent"},
      {{{"package.json", R"({"scripts":{"test":3}})"}}, {"JavaScript"}, std::nullopt},
      {{{"package.json", "not json"}}, {"JavaScript"}, std::nullopt},
      {{{"mod.py", ""}}, {"Python"}, std::nullopt},
      {{{"mod.py", ""}, {"test_mod.py", ""}}, {"Python"}, "python3 -m unittest -q"},
      {{{"mod.py", ""}, {"mod_test.py", ""}}, {"Python"}, "python3 -m unittest -q"},
      {{{"mod.py", ""}, {"test.py", ""}}, {"Python"}, std::nullopt},
      {{{"pyproject.toml", "# we use pytest\n"}}, {"Python"}, "python3 -m pytest -q"},
      {{{"pyproject.toml", "# caf\xe9 pytest\n"}}, {"Python"}, std::nullopt},
      {{{"requirements.txt", ""}, {"conftest.py", ""}}, {"Python"}, "python3 -m pytest -q"},
      {{{"setup.py", ""}, {"tests/test_a.py", ""}}, {"Python"}, "python3 -m unittest -q"},
      {{{"setup.py", ""}, {"tests/deep/test_a.py", ""}}, {"Python"}, std::nullopt},
      {{{"README.md", ""}}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path() / "my-app";
    fs::create_directories(folder);
    std::string names;
    for (const auto& [name, text] : c.files) {
      dir.write("my-app/" + name, text);
      names += name + " ";
    }
    const ProjectFacts facts = project_facts_read(folder);
    EXPECT_EQ(facts.kinds, c.kinds) << names;
    EXPECT_EQ(facts.test_command, c.command) << names;
    EXPECT_EQ(facts.name, "my-app");
    EXPECT_FALSE(facts.has_git);
  }
}

TEST(ProjectFacts, GitAndTheNameOfTheTopOfTheDisk) {
  TempDir dir;
  dir.write("p/.git", "gitdir: x\n");
  EXPECT_TRUE(project_facts_read(dir.path() / "p").has_git);
  EXPECT_EQ(project_facts_read("/").name, "project");
  EXPECT_EQ(project_facts_read(dir.path().string() + "/p/").name, "p") << "a slash at the end";
  EXPECT_FALSE(has_python_test_files(dir.path() / "missing"));
}

}  // namespace
}  // namespace tovrin::agent
