// Look-alikes brought in by a manifest's change: the registry name each
// dependency refers to, and a check only where that name is new or different.
#include <gtest/gtest.h>

#include "cli/agent/runner/manifest_lookalikes.hpp"

namespace tovrin::agent::runner {
namespace {

using permissions::dependency_changes;

TEST(ManifestLookalikes, RegistryNamesFollowAliasesAndRenamesAndSkipOtherSources) {
  struct Case {
    PackageEcosystem registry;
    std::string key, version;
    std::optional<std::string> name;
  };
  const CargoRegistryNames cargo = cargo_registry_names(
      "[dependencies]\nmyserde = { package = \"serde\", version = \"1\" }\nlocal = { path = \"../l\" }\n"
      "other = { version = \"1\", registry = \"corp\" }\n[target.'cfg(unix)'.dependencies]\nlibc = \"0.2\"\n");
  const std::vector<Case> cases = {
      {PackageEcosystem::npm, "x", " npm:lodahs@^4 ", "lodahs"},
      {PackageEcosystem::npm, "x", "file:../x", std::nullopt},
      {PackageEcosystem::npm, "x", "github:a/b", std::nullopt},
      {PackageEcosystem::npm, "x", "a/b", std::nullopt},
      {PackageEcosystem::npm, "lodahs", "^4.17.21", "lodahs"},
      {PackageEcosystem::pypi, "Python", ">=3.8", std::nullopt},
      {PackageEcosystem::pypi, "pkg", "from ../pkg", std::nullopt},
      {PackageEcosystem::pypi, "pkg", "@ https://x.example/p.whl", std::nullopt},
      {PackageEcosystem::pypi, "reqeusts", "any version", "reqeusts"},
      {PackageEcosystem::crates, "myserde", "1", "serde"},
      {PackageEcosystem::crates, "local", "from ../l", std::nullopt},
      {PackageEcosystem::crates, "other", "1", std::nullopt},
      {PackageEcosystem::crates, "libc", "0.2", "libc"},
      {PackageEcosystem::crates, "unlisted", "1", "unlisted"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dependency_registry_name(c.registry, c.key, c.version, cargo), c.name) << c.key << " " << c.version;
  EXPECT_TRUE(cargo_registry_names("[dependencies").empty());
}

TEST(ManifestLookalikes, OnlyANameThatIsNewOrDifferentIsChecked) {
  auto names = [](const std::string& file, const std::string& was, const std::string& now) {
    const auto changes = dependency_changes(file, was, now);
    const auto found = manifest_change_lookalikes(file, was, now, changes);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < changes.size(); ++i)
      out.push_back(changes[i].name + (found[i] ? "~" + found[i]->popular : ""));
    return out;
  };
  EXPECT_EQ(names("package.json", "", R"({"dependencies":{"lodahs":"^4.17.21","lodash":"^4"}})"),
            (std::vector<std::string>{"lodahs~lodash", "lodash"}));
  // A version raised keeps the same name: not checked again.
  EXPECT_EQ(names("package.json", R"({"dependencies":{"lodahs":"^4"}})", R"({"dependencies":{"lodahs":"^5"}})"),
            (std::vector<std::string>{"lodahs"}));
  EXPECT_EQ(names("requirements.txt", "", "reqeusts==2\n"), (std::vector<std::string>{"reqeusts~requests"}));
  EXPECT_EQ(names("go.mod", "", "require github.com/a/b v1\n"), (std::vector<std::string>{"github.com/a/b"}));
  EXPECT_EQ(manifest_registry("Cargo.toml"), PackageEcosystem::crates);
  EXPECT_EQ(manifest_registry("Gemfile"), std::nullopt);
}

}  // namespace
}  // namespace tovrin::agent::runner
