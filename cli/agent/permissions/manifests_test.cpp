// The dependencies each kind of manifest names, and what a change of one did.
#include <gtest/gtest.h>

#include "cli/agent/permissions/manifests.hpp"

namespace tovrin::agent::permissions {
namespace {

TEST(Manifests, EachKindReadsItsDependencies) {
  struct Case {
    std::string name, text;
    std::optional<DependencyMap> deps;
  };
  const std::vector<Case> cases = {
      {"go.mod", "module x\nrequire golang.org/x/net v0.1.0 // indirect\nreplace (\n a => b v1\n)\n",
       DependencyMap{{"golang.org/x/net", "v0.1.0"}}},
      {"go.mod", "require (\n  github.com/a/b v1.2.3\n)\n", DependencyMap{{"github.com/a/b", "v1.2.3"}}},
      // Any white space parts a module from its version: a no-break space, an em space.
      {"go.mod", "require example.com/a\u00a0v1.0.0\nrequire (\n\texample.com/b\u2003v2.0.0\n)\n",
       DependencyMap{{"example.com/a", "v1.0.0"}, {"example.com/b", "v2.0.0"}}},
      {"Gemfile", "gem 'rails', '~> 7.1', require: false\n", DependencyMap{{"rails", "~> 7.1"}}},
      {"setup.cfg", "[options]\ninstall_requires = requests>=2\n    flask[async] >= 2.0\npython_requires = >=3.8\n",
       DependencyMap{{"requests", ">=2"}, {"flask", ">= 2.0"}}},
      // The line that ends the block is not read, even when it names install_requires again.
      {"setup.cfg", "install_requires =\n    rich\ninstall_requires = numpy\n    flask\n", DependencyMap{{"rich", "any version"}}},
      {"requirements-dev.txt", "numpy\nrich==13 # pretty\n-r other.txt\n# note\n",
       DependencyMap{{"numpy", "any version"}, {"rich", "==13"}}},
      {"Cargo.toml",
       "[dependencies]\nserde = \"1\"\ncore = { path = \"../core\" }\n[dev-dependencies]\nserde = \"2\"\n"
       "ws = { workspace = true }\n",
       DependencyMap{{"core", "from ../core"}, {"serde", "1"}, {"ws", "the workspace's"}}},
      {"pyproject.toml",
       "[project]\ndependencies = [\"httpx>=0.27\"]\n[project.optional-dependencies]\ndev = [\"pytest\"]\n"
       "[tool.poetry.dependencies]\nhttpx = \"^1\"\n",
       DependencyMap{{"httpx", ">=0.27"}, {"pytest", "any version"}}},
      {"package.json", R"({"dependencies":{"a":"^1"},"devDependencies":{"b":2}})", DependencyMap{{"a", "^1"}, {"b", ""}}},
      // Names are kept trimmed, an empty one never, and the first version of a name stands.
      {"package.json", R"({"dependencies":{" a ":"^1","":"2","  ":"3"},"devDependencies":{"a":"^9"}})",
       DependencyMap{{"a", "^1"}}},
      {"Gemfile", "gem '', '1'\ngem ' rails ', '7'\n", DependencyMap{{"rails", "7"}}},
      {"package.json", "not json", std::nullopt},
      {"Cargo.toml", "[dependencies\n", std::nullopt},
      {"package-lock.json", "{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest_dependencies(c.name, c.text), c.deps) << c.name << ": " << c.text;
}

TEST(Manifests, ChangesComeInNameOrderBeforeWhatWasTakenOut) {
  EXPECT_EQ(dependency_changes("package.json", R"({"dependencies":{"a":"1","b":"1","z":"1"}})",
                               R"({"dependencies":{"a":"2","b":"1","c":"1"}})"),
            (std::vector<DependencyChange>{{"a", "1", "2"}, {"c", std::nullopt, "1"}, {"z", "1", std::nullopt}}));
  // A new manifest adds what it names; a gone one takes it out.
  EXPECT_EQ(dependency_changes("package.json", "", R"({"dependencies":{"lodahs":"^4.17.21"}})"),
            (std::vector<DependencyChange>{{"lodahs", std::nullopt, "^4.17.21"}}));
  EXPECT_EQ(dependency_changes("requirements.txt", "rich\n", ""),
            (std::vector<DependencyChange>{{"rich", "any version", std::nullopt}}));
  EXPECT_TRUE(dependency_changes("package.json", "not json", R"({"dependencies":{"a":"1"}})").empty());
}

}  // namespace
}  // namespace tovrin::agent::permissions
