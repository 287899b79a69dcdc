#include "cli/agent/runner/package_plan.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent::runner {
namespace {

std::string steps(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += "[" + s + "]";
  return out;
}

struct PlanCase {
  const char* command;
  const char* outside;        // "=" : the unchanged plan
  const char* sandbox_after;
};

YarnVersionAsk no_yarn() {
  return [](const std::filesystem::path&) -> std::optional<std::string> { return std::nullopt; };
}

TEST(PackagePlan, InstallsSplitIntoDownloadAndOfflineSteps) {
  testing::TempDir dir;
  dir.write("web/package.json", R"({"scripts":{"prepare":"husky"}})");
  dir.write("package.json", R"({"scripts":{"prepare":"x"}})");
  const PlanCase cases[] = {
      {"npm install -g typescript", "=", ""},
      {"npm i --global=true x", "=", ""},
      {"npm install --location=global x", "=", ""},
      {"yarn global add x", "=", ""},
      {"npm test", "=", ""},
      {"npm", "=", ""},
      {"npm install --ignore-scripts", "[npm install --ignore-scripts]", ""},
      {"npm install lodash", "[npm install lodash --ignore-scripts]", "[npm rebuild]"},
      {"npm install --save-dev", "[npm install --save-dev --ignore-scripts]", "[npm rebuild][npm run prepare]"},
      {"npm install 'left pad'", "[npm install 'left pad' --ignore-scripts]", "[npm rebuild]"},
      {"cd 'my app' && pnpm add zod", "[cd 'my app' && pnpm add zod --ignore-scripts]", "[cd 'my app' && pnpm rebuild]"},
      {"cd web && npm install", "[cd web && npm install --ignore-scripts]",
       "[cd web && npm rebuild][cd web && npm run prepare]"},
      {"cd a b && npm i", "=", ""},
      {"cd web; npm i", "=", ""},
      {"NODE_ENV=production npm install", "=", ""},
      {"npm install > log.txt", "=", ""},
      {"cargo build --release -- --nocapture", "[cargo fetch]", "[cargo build --release --offline -- --nocapture]"},
      {"cargo test --manifest-path sub/Cargo.toml --locked", "[cargo fetch --manifest-path sub/Cargo.toml --locked]",
       "[cargo test --manifest-path sub/Cargo.toml --locked --offline]"},
      {"cargo build --frozen", "[cargo fetch --frozen]", "[cargo build --frozen]"},
      {"cargo add log", "[cargo add log]", ""},
      {"cargo +nightly build", "=", ""},
      {"cargo --version", "=", ""},
      {"go test ./...", "[go mod download]", "[GOPROXY=off go test ./...]"},
      {"go mod tidy", "[go mod tidy]", ""},
      {"go mod init x", "=", ""},
      {"go version", "=", ""},
      {"npm install \"unclosed", "=", ""},
      {"pip install requests", "[python3 -m pip download --only-binary=:all: --dest \"$TMPDIR/downloads/pip\" requests]",
       "[python3 -m venv .venv][.venv/bin/python -m pip install --no-index --find-links \"$TMPDIR/downloads/pip\" "
       "--only-binary=:all: requests]"},
      {"pip install 'requests~=2.31' 'black[d]'",
       "[python3 -m pip download --only-binary=:all: --dest \"$TMPDIR/downloads/pip\" requests~=2.31 'black[d]']",
       "[python3 -m venv .venv][.venv/bin/python -m pip install --no-index --find-links \"$TMPDIR/downloads/pip\" "
       "--only-binary=:all: requests~=2.31 'black[d]']"},
      {"pip install -e .", "=", ""},
      {"pip install ./pkg", "=", ""},
      {"pip install dist/x.whl", "=", ""},
      {"pip install --user x", "=", ""},
      {"pip install git+https://x/y", "=", ""},
      {"pip3 list", "=", ""},
  };
  for (const PlanCase& c : cases) {
    const PackagePlan plan = package_install_check(c.command, dir.path(), true, no_yarn());
    EXPECT_EQ(plan.command, c.command);
    if (std::string_view(c.outside) == "=") {
      EXPECT_FALSE(plan.kind) << c.command;
      EXPECT_EQ(steps(plan.outside), "[" + std::string(c.command) + "]") << c.command;
    } else {
      EXPECT_TRUE(plan.kind) << c.command;
      EXPECT_EQ(steps(plan.outside), c.outside) << c.command;
    }
    EXPECT_EQ(steps(plan.sandbox_after), c.sandbox_after) << c.command;
  }
}

TEST(PackagePlan, YarnFlavourFromFilesThenFromYarn) {
  testing::TempDir dir;
  dir.write("berry/.yarnrc.yml", "");
  dir.write("classic/package.json", R"({"packageManager":"yarn@1.22.19"})");
  dir.write("asked/package.json", "{}");
  dir.write("dangling/package.json", R"({"packageManager":"yarn@1.22.19"})");
  std::filesystem::create_symlink("gone.yml", dir.path() / "dangling/.yarnrc.yml");
  auto outside = [&](const char* command, std::optional<std::string> version) {
    YarnVersionAsk ask = [version](const std::filesystem::path&) { return version; };
    return steps(package_install_check(command, dir.path(), true, ask).outside);
  };
  EXPECT_EQ(outside("cd berry && yarn install", std::nullopt), "[cd berry && YARN_ENABLE_SCRIPTS=false yarn install]");
  EXPECT_EQ(outside("cd classic && yarn", std::nullopt), "[cd classic && yarn --ignore-scripts]");
  EXPECT_EQ(outside("cd dangling && yarn", std::nullopt), "[cd dangling && yarn --ignore-scripts]");
  EXPECT_EQ(outside("cd asked && yarn add x", "4.1.0\n"), "[cd asked && YARN_ENABLE_SCRIPTS=false yarn add x]");
  EXPECT_EQ(outside("cd asked && yarn add x", "1.22.0"), "[cd asked && yarn add x --ignore-scripts]");
  EXPECT_EQ(outside("cd asked && yarn add x", std::nullopt), "[cd asked && yarn add x --ignore-scripts]");
  const PackagePlan berry = package_install_check("cd berry && yarn", dir.path(), true, no_yarn());
  EXPECT_EQ(steps(berry.sandbox_after), "[cd berry && yarn rebuild]");
  EXPECT_TRUE(berry.scripts_off);
}

TEST(PackagePlan, PipFindsTheEnvironmentAndKeepsIndexSettingsOutside) {
  testing::TempDir dir;
  dir.write("venv/pyvenv.cfg", "");
  dir.write("requirements.txt", "flask\n");
  dir.write("bad.txt", "ok\n-e .\n");
  const PackagePlan p =
      package_install_check("pip install -U -r requirements.txt -i https://idx/simple x", dir.path(), true, no_yarn());
  EXPECT_EQ(steps(p.outside),
            "[venv/bin/python -m pip download --only-binary=:all: --dest \"$TMPDIR/downloads/pip\" -r requirements.txt "
            "-i https://idx/simple x]");
  EXPECT_EQ(steps(p.sandbox_after),
            "[venv/bin/python -m pip install --no-index --find-links \"$TMPDIR/downloads/pip\" --only-binary=:all: -U "
            "-r requirements.txt x]");
  EXPECT_FALSE(package_install_check("pip install -r bad.txt", dir.path(), true, no_yarn()).kind);
  // A file that names another file, or turns source builds on, is no plan either: the
  // other file's lines go unread, and --no-binary in a file outweighs --only-binary.
  for (const char* line : {"-r bad.txt", "-rbad.txt", "--requirement=bad.txt", "-c bad.txt", "--constraint bad.txt",
                           "  --no-binary :all:", "--no-binary=flask"}) {
    dir.write("nested.txt", std::string("flask\n") + line + "\n");
    EXPECT_FALSE(package_install_check("pip install -r nested.txt", dir.path(), true, no_yarn()).kind) << line;
  }
  EXPECT_TRUE(package_install_check("pip install -r missing.txt", dir.path(), true, no_yarn()).kind);
  // pip reads short options run together: the file after -r or -c is read there too,
  // and an -e or -t among them declines as it does alone.
  for (const char* command : {"pip install -rbad.txt", "pip install -qr bad.txt", "pip install -Uqrbad.txt",
                              "pip install -cbad.txt", "pip install -qc bad.txt", "pip install -qe .",
                              "pip install -e.", "pip install -Ut lib x"}) {
    EXPECT_FALSE(package_install_check(command, dir.path(), true, no_yarn()).kind) << command;
  }
  for (const char* command : {"pip install -qr requirements.txt", "pip install -ihttps://idx/simple x",
                              "pip install -qi https://idx/simple x"}) {
    EXPECT_TRUE(package_install_check(command, dir.path(), true, no_yarn()).kind) << command;
  }
  EXPECT_FALSE(package_install_check("pip install x", dir.path(), false, no_yarn()).kind);
}

TEST(PackagePlan, VirtualEnvironmentsAndPackageJson) {
  testing::TempDir dir;
  dir.write("venv/pyvenv.cfg", "");
  dir.write(".venv/pyvenv.cfg", "");
  dir.write("tools/pyvenv.cfg", "");
  dir.write("env/readme", "");
  // Without a name the first of .venv, venv and env holding pyvenv.cfg wins; a
  // given name is taken unchecked, and only a checked one is "named".
  EXPECT_EQ(venv_folder_find(std::nullopt, dir.path()), ".venv");
  EXPECT_EQ(venv_folder_find(std::string("other"), dir.path()), "other");
  EXPECT_EQ(venv_folder_named(std::string("tools"), dir.path()), "tools");
  EXPECT_EQ(venv_folder_named(std::string("env"), dir.path()), std::nullopt);
  EXPECT_EQ(venv_folder_named(std::nullopt, dir.path()), std::nullopt);
  testing::TempDir bare;
  EXPECT_EQ(venv_folder_find(std::nullopt, bare.path()), std::nullopt);
  EXPECT_EQ(bare_folder_name(std::string("python3.12")), "python3.12");
  EXPECT_EQ(bare_folder_name(std::string("bin/python")), std::nullopt);
  EXPECT_EQ(bare_folder_name(std::nullopt), std::nullopt);

  struct JsonCase {
    const char* bytes;
    bool parses;
    bool prepare;
  } cases[] = {
      {R"({"scripts":{"prepare":"husky"}} )" "\r\n\t", true, true},
      {R"({"scripts":{"prepare":["husky"]}})", true, false},
      {R"({"scripts":"prepare"})", true, false},
      {R"([1])", true, false},
      {R"({"scripts":{}} x)", false, false},
      {R"({"scripts":)", false, false},
  };
  for (const JsonCase& c : cases) {
    Result<nlohmann::json> value = json_value_from_bytes(c.bytes);
    EXPECT_EQ(value.has_value(), c.parses) << c.bytes;
    if (value) {
      EXPECT_EQ(package_json_has_prepare(std::move(*value)), c.prepare) << c.bytes;
    }
  }
}

TEST(PackagePlan, ShellWords) {
  EXPECT_EQ(split_shell_words("a 'b c' \"d\\\"e\" f\\ g ''"),
            (std::vector<std::string>{"a", "b c", "d\"e", "f g", ""}));
  EXPECT_EQ(split_shell_words("a\xC2\xA0" "b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(split_shell_words("a 'b"));
  EXPECT_FALSE(split_shell_words("a\\"));
  EXPECT_EQ(join_quoted_words({"pip", "install", "it's", "a^b~c", "x>=1", ""}), "pip install 'it'\\''s' a^b~c 'x>=1' ''");
  EXPECT_EQ(package_rebuild_command(PackageKind::pnpm, "left pad"), "pnpm rebuild 'left pad'");
  EXPECT_FALSE(package_rebuild_command(PackageKind::go));
}

}  // namespace
}  // namespace tovrin::agent::runner
