// Which server takes a file, where its program is found (never in the project),
// the rustup proxy without its component, and the server's sandboxed command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "cli/agent/lsp/check.hpp"
#include "cli/agent/lsp/quick.hpp"
#include "cli/agent/lsp/sandboxed.hpp"
#include "cli/agent/lsp/servers.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::lsp {
namespace {

namespace fs = std::filesystem;

const LanguageServerSpec& spec_named(const std::vector<LanguageServerSpec>& known, std::string_view name) {
  return *std::find_if(known.begin(), known.end(), [&](const LanguageServerSpec& s) { return s.name == name; });
}

fs::path program_at(const fs::path& p, bool executable = true) {
  testing::write_file(p, "#!/bin/sh\n");
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

TEST(LspServers, LanguageIdsByExactExtension) {
  const std::vector<LanguageServerSpec> known = language_servers_known();
  ASSERT_EQ(known.size(), 7u);
  EXPECT_EQ(language_id_for_path(spec_named(known, "rust-analyzer"), "src/main.rs"), "rust");
  EXPECT_EQ(language_id_for_path(spec_named(known, "rust-analyzer"), "Main.RS"), std::nullopt);
  EXPECT_EQ(language_id_for_path(spec_named(known, "typescript-language-server"), "a.tsx"), "typescriptreact");
  EXPECT_EQ(language_id_for_path(spec_named(known, "clangd"), "x.c++"), "cpp");
  EXPECT_EQ(language_id_for_path(spec_named(known, "pyright"), "Makefile"), std::nullopt);
  EXPECT_EQ(spec_named(known, "clangd").settle, std::chrono::milliseconds(0));
}

TEST(LspServers, ProgramsAreNeverTakenFromInsideTheProject) {
  testing::TempDir dir;
  const fs::path project = fs::canonical(dir.path()) / "project";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  fs::create_directories(project / "node_modules" / ".bin");
  program_at(project / "node_modules" / ".bin" / "pyright-langserver");
  fs::create_directory_symlink(project / "node_modules" / ".bin", dir.path() / "link-into-project");
  program_at(outside / "pyright-langserver");
  program_at(outside / "not-executable" / "pyright-langserver", false);
  const LanguageServerSpec pyright = spec_named(language_servers_known(), "pyright");
  const std::string in_project = (project / "node_modules" / ".bin").string();
  struct Case {
    std::string path;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {in_project + ":" + outside.string(), outside / "pyright-langserver"},
      {(dir.path() / "link-into-project").string() + ":" + outside.string(), outside / "pyright-langserver"},
      {in_project, std::nullopt},
      {"bin:" + (outside / "not-executable").string(), std::nullopt},  // relative and not executable
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_server_program(pyright, project, ProgramSearch{std::nullopt, c.path}), c.found) << c.path;
  // A home candidate comes after the PATH.
  const fs::path home = fs::canonical(dir.path()) / "home";
  program_at(home / ".cargo" / "bin" / "rust-analyzer");
  const LanguageServerSpec rust = spec_named(language_servers_known(), "rust-analyzer");
  program_at(outside / "rust-analyzer");
  EXPECT_EQ(find_server_program(rust, project, ProgramSearch{home.string(), outside.string()}), outside / "rust-analyzer");
  EXPECT_EQ(find_server_program(rust, project, ProgramSearch{home.string(), "/nowhere"}),
            home / ".cargo" / "bin" / "rust-analyzer");
  EXPECT_EQ(find_on_path("pyright-langserver", in_project + ":" + outside.string(), project), outside / "pyright-langserver");
}

TEST(LspServers, ARustupProxyWithoutItsComponentIsPassedOver) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  program_at(root / "cargo" / "bin" / "rustup");
  fs::create_symlink(root / "cargo" / "bin" / "rustup", root / "cargo" / "bin" / "rust-analyzer");
  fs::create_directories(root / "rustup" / "toolchains" / "stable" / "bin");
  const LanguageServerSpec rust = spec_named(language_servers_known(), "rust-analyzer");
  const RustupPlaces places{(root / "cargo").string(), (root / "rustup").string(), std::nullopt};
  EXPECT_TRUE(rustup_proxy_without_component(rust, root / "cargo" / "bin" / "rust-analyzer", places));
  program_at(root / "rustup" / "toolchains" / "stable" / "bin" / "rust-analyzer");
  EXPECT_FALSE(rustup_proxy_without_component(rust, root / "cargo" / "bin" / "rust-analyzer", places));
  program_at(root / "real-rust-analyzer");
  EXPECT_FALSE(rustup_proxy_without_component(rust, root / "real-rust-analyzer", places));
}

TEST(LspSandbox, TheServersEnvironmentAndItsReadOnlyProject) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "project");
  fs::create_directories(root / "tmp");
  CommandContext c;
  c.settings.project = root / "project";
  c.settings.temporary = root / "tmp";
  c.environment = {{"HOME", (root / "home").string()}, {"PATH", "/usr/bin"}, {"github_token", "t"}, {"MyApiKey", "k"},
                   {"TOVRIN_HOME", "h"}, {"OPENCODE_X", "o"}, {"CARGO_TARGET_DIR", "target"}, {"LANG", "C.UTF-8"}};
  c.kind_override = SandboxBubblewrap{"/usr/bin/bwrap", "/usr/bin/tovrin-helper"};
  const LanguageServerSpec gopls = spec_named(language_servers_known(), "gopls");
  const fs::path folder = lsp_private_folder(c, "gopls");
  EXPECT_EQ(folder, root / "tmp" / "language-servers" / "gopls");
  std::variant<LspCommand, std::string> made = lsp_sandbox_env(c, "/opt/it's/gopls", {"serve"}, gopls.env, folder);
  ASSERT_EQ(made.index(), 0u) << std::get<1>(made);
  const LspCommand& cmd = std::get<0>(made);
  for (const char* gone : {"github_token", "MyApiKey", "TOVRIN_HOME", "OPENCODE_X", "CARGO_TARGET_DIR"})
    EXPECT_FALSE(cmd.env.contains(gone)) << gone;
  EXPECT_EQ(cmd.env.at("PATH"), "/usr/bin");
  EXPECT_EQ(cmd.env.at("GOPLSCACHE"), folder.string() + "/gopls");
  EXPECT_EQ(cmd.env.at("XDG_CACHE_HOME"), folder.string() + "/cache");
  EXPECT_EQ(cmd.env.at("GOPROXY"), "off");
  EXPECT_EQ(cmd.env.at("TMPDIR"), (root / "tmp").string());
  EXPECT_EQ(cmd.program, "/usr/bin/bwrap");
  EXPECT_EQ(cmd.args.back(), "exec '/opt/it'\\''s/gopls' 'serve'");
  EXPECT_NE(std::find(cmd.args.begin(), cmd.args.end(), "--unshare-net"), cmd.args.end());
  // The project is bound again read-only after its writable bind.
  const std::string project = (root / "project").string();
  std::size_t bind = 0, read_only = 0;
  for (std::size_t i = 0; i + 2 < cmd.args.size(); ++i) {
    if (cmd.args[i] == "--bind" && cmd.args[i + 1] == project) bind = i;
    if (cmd.args[i] == "--ro-bind" && cmd.args[i + 1] == project) read_only = i;
  }
  EXPECT_GT(read_only, bind);
  // The server's own catalogue pairs are set last, so they win over the task's and the server's three.
  made = lsp_sandbox_env(c, "/x", {}, {{"XDG_CACHE_HOME", "{tmp}/mine"}, {"TERM", "xterm"}}, folder);
  ASSERT_EQ(made.index(), 0u) << std::get<1>(made);
  EXPECT_EQ(std::get<0>(made).env.at("XDG_CACHE_HOME"), folder.string() + "/mine");
  EXPECT_EQ(std::get<0>(made).env.at("TERM"), "xterm");
  // No server ever runs unconfined.
  c.settings.runs_in_sandbox = false;
  EXPECT_EQ(std::get<1>(lsp_sandbox_env(c, "/x", {}, {}, folder)),
            "tovrin code runs language servers only in the sandbox, and it's off");
  c.settings.runs_in_sandbox = true;
  c.kind_override = SandboxMissing{"bubblewrap isn't installed"};
  EXPECT_EQ(std::get<1>(lsp_sandbox_env(c, "/x", {}, {}, folder)), "there's no sandbox here: bubblewrap isn't installed");
}

// Any known server whose program is a rustup proxy without the component is
// left aside as unavailable, not only the ones that have a version probe.
TEST(LspCheck, ARustupProxyIsPassedOverForAServerWithoutAProbe) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  program_at(root / "cargo" / "bin" / "rustup");
  fs::create_symlink(root / "cargo" / "bin" / "rustup", root / "cargo" / "bin" / "plain-ls");
  fs::create_directories(root / "rustup" / "toolchains" / "stable" / "bin");
  fs::create_directories(root / "project");
  testing::write_file(root / "project" / "a.xx", "text\n");
  LanguageServerSpec plain;
  plain.name = "plain-ls";
  plain.label = "Plain";
  plain.extensions = {{"xx", "plaintext"}};
  plain.programs = {"plain-ls"};
  LanguageServerSet set;
  set.known = {plain};
  set.search = ProgramSearch{(root / "home").string(), (root / "cargo" / "bin").string()};
  set.rustup = RustupPlaces{(root / "cargo").string(), (root / "rustup").string(), std::nullopt};
  CommandContext c;
  c.settings.project = root / "project";
  c.settings.temporary = root / "tmp";
  c.kind_override = SandboxMissing{"bubblewrap isn't installed"};
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create());
  std::vector<ChangedFile> files{ChangedFile{"a.xx", std::nullopt}};
  const auto check = [](LanguageServerSet& set, CommandContext c, std::vector<ChangedFile> files) -> Task<Result<LanguageServerReport>> {
    StopSignal stop;
    co_return co_await language_server_run(set, c, std::move(files), stop);
  };
  const Result<LanguageServerReport> ran = rt->block_on(check(set, c, std::move(files)));
  ASSERT_TRUE(ran) << ran.error().text();
  const LanguageServerReport& report = *ran;
  EXPECT_TRUE(report.notes.empty()) << report.notes.front();
  EXPECT_TRUE(report.answered.empty());
  ASSERT_TRUE(set.servers.contains("plain-ls"));
  EXPECT_TRUE(std::holds_alternative<LanguageServerSet::Unavailable>(set.servers.at("plain-ls")));
}

// A version probe is answered by its exit: what it leaves running (holding the
// output it would have had) doesn't make it wait for the time limit.
TEST(LspCheck, AProbeIsAnsweredByItsExitCode) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create());
  const auto probe = [&](std::string script, std::chrono::steady_clock::duration limit) {
    LspCommand c{"/bin/sh", {"-c", std::move(script)}, {{"PATH", "/usr/bin:/bin"}}, root};
    const Result<std::optional<bool>> passed =
        rt->block_on([](LspCommand c, std::chrono::steady_clock::duration limit) -> Task<Result<std::optional<bool>>> {
          co_return co_await lsp_probe_exit_ok(c, limit, StopSignal{});
        }(std::move(c), limit));
    return passed && passed->value_or(false);
  };
  const fs::path pid_file = root / "left.pid";
  EXPECT_TRUE(probe("sleep 600 & echo $! > '" + pid_file.string() + "'; echo 'version 1'; exit 0", std::chrono::seconds(300)));
  const std::string left = testing::read_file(pid_file);
  ASSERT_FALSE(left.empty());
  ::kill(std::stoi(left), SIGKILL);
  EXPECT_FALSE(probe("exit 3", std::chrono::seconds(300)));
  EXPECT_FALSE(probe("sleep 600", std::chrono::milliseconds(100)));
  LspCommand missing{(root / "no-such-program").string(), {}, {}, root};
  const Result<std::optional<bool>> ran_missing = rt->block_on([](LspCommand c) -> Task<Result<std::optional<bool>>> {
    co_return co_await lsp_probe_exit_ok(c, std::chrono::seconds(5), StopSignal{});
  }(missing));
  ASSERT_TRUE(ran_missing);
  EXPECT_EQ(*ran_missing, std::optional<bool>(false));
}

// The person's stop ends a probe that hangs, at once rather than after its time
// limit, and the probe's process goes with it; the answer is none, not a fail.
TEST(LspCheck, AStopEndsAHangingProbe) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path fifo = root / "up";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create());
  LspCommand c{"/bin/sh", {"-c", "echo $$ > '" + fifo.string() + "'; exec sleep 600"}, {{"PATH", "/usr/bin:/bin"}}, root};
  StopSignal stop;
  std::optional<bool> answer = true;
  std::string pid;
  const auto run = [&]() -> Task<Result<int>> {
    auto probing = [&]() -> Task<void> { answer = co_await lsp_probe_exit_ok(c, std::chrono::seconds(300), stop); };
    // The stop comes once the probe is running: its first line says so.
    auto stopping = [&]() -> Task<void> {
      pid = co_await run_blocking([&fifo] {
        std::ifstream in(fifo);
        std::string line;
        std::getline(in, line);
        return line;
      });
      stop.request();
    };
    std::vector<Task<void>> both;
    both.push_back(probing());
    both.push_back(stopping());
    co_await join_all(std::move(both));
    co_return 0;
  };
  ASSERT_TRUE(rt->block_on(run()));
  EXPECT_EQ(answer, std::nullopt);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the probe is still running";
  // Stopped already: nothing is started.
  const LspCommand missing{(root / "no-such-program").string(), {}, {}, root};
  const Result<std::optional<bool>> again = rt->block_on([&]() -> Task<Result<std::optional<bool>>> {
    co_return co_await lsp_probe_exit_ok(missing, std::chrono::seconds(300), stop);
  }());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

}  // namespace
}  // namespace tovrin::agent::lsp
