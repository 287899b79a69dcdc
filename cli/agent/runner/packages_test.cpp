#include "cli/agent/runner/packages.hpp"
#include "cli/agent/runner/package_sites.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::runner {
namespace {

using E = PackageEcosystem;

std::string shown(const std::vector<CommandPackage>& ps) {
  std::string out;
  for (const CommandPackage& p : ps) {
    if (!out.empty()) out += " ";
    out += p.ecosystem == E::npm ? "npm:" : p.ecosystem == E::pypi ? "pypi:" : "crates:";
    out += p.name;
  }
  return out;
}

TEST(CommandPackages, ReadsEachManagerAsItReadsItself) {
  const std::pair<const char*, const char*> cases[] = {
      {"npm i -g typescript", "npm:typescript"},
      {"npm install --cache /tmp/c left-pad", "npm:left-pad"},
      {"FOO=1 /usr/local/bin/pnpm add -D vitest", "npm:vitest"},
      {"npm i react && npm i react", "npm:react"},
      {"npm init @vue", "npm:@vue/create"},
      {"yarn create @scope/app", "npm:@scope/create-app"},
      {"npm create vite@latest", "npm:create-vite"},
      {"npm init", ""},
      {"npx -p cowsay -p lolcatjs sh", "npm:cowsay npm:lolcatjs"},
      {"npx prettier --write .", "npm:prettier"},
      {"npm i alias@npm:real-pkg@2 ./local git:foo x.tgz user/repo @s/n@1", "npm:real-pkg npm:@s/n"},
      {"yarn global add serve", "npm:serve"},
      {"python3.12 -m pip install 'django>=4' ./local-pkg", "pypi:django"},
      {"python -m pip", ""},
      {"pip install requests[socks]>=2.31 ./dist/pkg.whl https://x.org/a.zip -e .", "pypi:requests"},
      {"pip3.11 install -r req.txt flask", "pypi:flask"},
      {"uv tool run ruff check", "pypi:ruff"},
      {"uvx --from black blackd", "pypi:black"},
      {"uv pip install numpy; cargo install ripgrep@14 --locked", "pypi:numpy crates:ripgrep"},
      {"cargo add rand --path ../rand", ""},
      {"cargo install --git=https://x/y tool", ""},
      {"pip install 'a;b'", ""},
      {"npm ci", ""},
      {"yarn install", ""},
      {"sudo npm i x", ""},
      {"env npm i x", ""},
      {"bun x cowsay", "npm:cowsay"},
      {"pnpm dlx create-react-app my", "npm:create-react-app"},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(shown(command_packages(command)), want) << command;
}

TEST(CommandPackages, NamesAndKeys) {
  EXPECT_EQ(npm_strip_version("@scope/name@2"), "@scope/name");
  EXPECT_EQ(npm_strip_version("rand@1"), "rand");
  EXPECT_EQ(requirement_name_prefix("Django>=4"), "Django");
  EXPECT_EQ(requirement_name_prefix(">x"), "");
  EXPECT_EQ(npm_spec_name("  left-pad@^1 "), "left-pad");
  EXPECT_EQ(npm_spec_name("github:user/repo"), std::nullopt);
  EXPECT_EQ(normalize_package_name(E::pypi, "Zope.Interface__x"), "zope-interface-x");
  EXPECT_EQ(normalize_package_name(E::crates, "Serde_Json"), "serde-json");
  EXPECT_EQ(normalize_package_name(E::npm, "React"), "react");
}

TEST(CommandPackages, ThePackageOptionTakesTheNextArgumentWhole) {
  // The argument after -p or --package names the package even when it reads like an option, and it
  // names no second package of its own.
  EXPECT_EQ(npm_runner_packages({"-p", "--package=left-pad", "x.js"}), (std::vector<std::string>{"--package=left-pad"}));
  EXPECT_EQ(npm_runner_packages({"--package", "-p", "cowsay"}), (std::vector<std::string>{"-p"}));
}

TEST(CommandPackages, PositionalWordsSkipOptionValues) {
  const std::vector<std::string_view> flags{"--cache"};
  EXPECT_EQ(positional_words({"--cache", "-x", "a", "--tag=1", "-v", "", "b"}, flags),
            (std::vector<std::string>{"a", "", "b"}));
  std::vector<std::string> list;
  EXPECT_FALSE(push_text_if_absent(list, "npm i"));
  EXPECT_TRUE(push_text_if_absent(list, "npm i"));
  EXPECT_EQ(list.size(), 1u);
}

TEST(PackageSitesNote, KeepsAnInstallInsideUnlessBoundForTheBackgroundWithoutAStop) {
  PackageSitesView open;
  open.sandbox = true;
  open.packages_allowed = true;
  const nlohmann::json plain = {{"command", "npm install"}, {"outside", true}};
  const nlohmann::json background = {{"command", "npm install"}, {"outside", true}, {"background", true}};
  const nlohmann::json background_stop = {{"command", "npm install"}, {"outside", true}, {"background", true},
                                          {"stop", "b1"}};
  EXPECT_TRUE(package_sites_keep_inside(open, plain, true));
  EXPECT_FALSE(package_sites_keep_inside(open, plain, false));
  EXPECT_FALSE(package_sites_keep_inside(open, background, true));
  // Only a call for the background that stops nothing is left alone.
  EXPECT_TRUE(package_sites_keep_inside(open, background_stop, true));
  PackageSitesView plan = open;
  plan.mode = TaskMode::plan;
  PackageSitesView secret = open;
  secret.secret_read = true;
  PackageSitesView noted = open;
  noted.read_note = true;
  PackageSitesView shut = open;
  shut.packages_allowed = false;
  PackageSitesView bare = open;
  bare.sandbox = false;
  for (const PackageSitesView* v : {&plan, &secret, &noted, &shut, &bare}) EXPECT_FALSE(package_sites_keep_inside(*v, plain, true));
}

}  // namespace
}  // namespace tovrin::agent::runner
