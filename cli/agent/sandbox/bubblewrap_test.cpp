#include "cli/agent/sandbox/bubblewrap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "cli/agent/sandbox/helper_check.hpp"
#include "cli/agent/sandbox/secret_places.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;

// This test binary serves as its own sandbox helper, as the program does: when bubblewrap
// starts it with the helper's first argument it runs the command before any test starts.
const bool kHelperChecked = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  sandbox_helper_check(args);
  return true;
}();

TEST(SecretHomeFolders, LinuxAndMacLists) {
  SecretPlaces linux_places = secret_home_folders("/home/a", true);
  ASSERT_EQ(linux_places.folders.size(), 21u);
  EXPECT_EQ(linux_places.folders[0], "/home/a/.ssh");
  EXPECT_EQ(linux_places.folders[3], "/home/a/.tovrin");
  EXPECT_EQ(linux_places.folders[10], "/home/a/.local/share/keyrings");
  EXPECT_EQ(linux_places.folders.back(), "/home/a/.config/opera");
  ASSERT_EQ(linux_places.files.size(), 8u);
  EXPECT_EQ(linux_places.files[0], "/home/a/.netrc");
  SecretPlaces mac = secret_home_folders("/Users/a", false);
  ASSERT_EQ(mac.folders.size(), 24u);
  EXPECT_EQ(mac.folders[10], "/Users/a/Library/Keychains");
  EXPECT_EQ(mac.folders[3], "/Users/a/.tovrin");
  for (const fs::path& f : mac.folders) EXPECT_EQ(f.string().find(".mozilla"), std::string::npos);
  EXPECT_EQ(mac.files, secret_home_folders("/Users/a", true).files);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(BubblewrapArgs, WorkedExample) {
  SandboxLayout l;
  l.project = "/p";
  l.temporary = "/t";
  l.read_only = {"/p/.git"};
  l.hidden_folders = {"/h/.ssh"};
  l.fresh_tmpfs = {"/tmp", "/run"};
  l.helper = "/usr/bin/tovrin";
  l.proxy.emplace("/t/tovrin-proxy.sock", 3128);
  std::vector<std::string> args = bubblewrap_args(l, "make all");
  EXPECT_EQ(joined(args),
            "--new-session --die-with-parent --ro-bind / / --dev /dev --tmpfs /tmp --tmpfs /run --ro-bind "
            "/usr/bin/tovrin /tmp/.tovrin-rozadu-sandbox --bind /p /p --bind /t /t --ro-bind /p/.git /p/.git "
            "--tmpfs /h/.ssh --remount-ro /h/.ssh --unshare-user --unshare-pid --unshare-ipc --unshare-net --proc "
            "/proc --chdir /p --cap-drop ALL -- /tmp/.tovrin-rozadu-sandbox __rozadu-sandbox --write /p --write "
            "/t --write /tmp --write /dev --proxy /t/tovrin-proxy.sock 3128 -- /bin/bash -c make all");
  EXPECT_EQ(args.back(), "make all");
}

TEST(BubblewrapArgs, WritableFoldersByDepthAndMissingGitCovered) {
  SandboxLayout l;
  l.project = "/w/p";
  l.temporary = "/t";
  l.helper = "/h";
  l.added = {"/w/a/b", "/w"};
  l.missing_git = "/w/p/.git";
  l.hidden_files = {"/home/a/.netrc"};
  std::string s = joined(bubblewrap_args(l, "x"));
  EXPECT_NE(s.find("--bind /t /t --bind /w /w --bind /w/p /w/p --bind /w/a/b /w/a/b"), std::string::npos) << s;
  EXPECT_NE(s.find("--tmpfs /w/p/.git --remount-ro /w/p/.git --ro-bind /dev/null /home/a/.netrc"),
            std::string::npos);
  EXPECT_NE(s.find("-- /h __rozadu-sandbox --write /w/p --write /t --write /w/a/b --write /w --write /dev --"),
            std::string::npos)
      << s;
}

TEST(SandboxLayout, GitPlacesAndHiddenHomePlaces) {
  testing::TempDir dir;
  fs::path project = dir.path() / "proj", tmp = dir.path() / "tmp", home = dir.path() / "home";
  fs::create_directories(project / ".git-real");
  fs::create_directories(tmp);
  fs::create_directories(home / ".ssh");
  dir.write("home/.netrc", "machine x");
  dir.write("proj/.git", "gitdir: .git-real\n");
  auto l = sandbox_layout_new(project, tmp, std::nullopt, home, "/h");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->read_only, (std::vector<fs::path>{project / ".git", fs::canonical(project / ".git-real")}));
  EXPECT_EQ(l->hidden_folders, (std::vector<fs::path>{fs::canonical(home / ".ssh")}));
  EXPECT_EQ(l->hidden_files, (std::vector<fs::path>{fs::canonical(home / ".netrc")}));
  EXPECT_FALSE(l->missing_git);
  EXPECT_TRUE(layout_has_tmp(l->fresh_tmpfs));  // a project below /tmp still gets a fresh /tmp

  fs::remove(project / ".git");
  fs::create_directory_symlink(project / ".git-real", project / ".git");
  auto linked = sandbox_layout_new(project, tmp, std::nullopt, home, "/h");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "this project's .git is a link, which the sandbox can't keep read-only");

  fs::remove(project / ".git");
  auto bare = sandbox_layout_new(project, tmp, std::nullopt, std::nullopt, "/h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->missing_git, project / ".git");
  EXPECT_TRUE(bare->hidden_folders.empty());
}

// A gitdir that leads outside the project and the temporary folder, or to the
// project itself, adds no second read-only place.
TEST(SandboxLayout, AGitdirOutsideOrOnTheProjectAddsNothing) {
  testing::TempDir dir;
  fs::path project = dir.path() / "proj", tmp = dir.path() / "tmp";
  fs::create_directories(project);
  fs::create_directories(tmp / "inner");
  fs::create_directories(dir.path() / "elsewhere");
  struct Case {
    std::string line;
    std::vector<fs::path> read_only;
  };
  const std::vector<Case> cases = {
      {"gitdir: " + (dir.path() / "elsewhere").string() + "\n", {project / ".git"}},
      {"gitdir: .\n", {project / ".git"}},
      {"gitdir: ../tmp/inner\n", {project / ".git", fs::canonical(tmp / "inner")}},
      {"worktree\ngitdir: ../tmp/inner\ngitdir: ../elsewhere\n", {project / ".git", fs::canonical(tmp / "inner")}},
  };
  for (const Case& c : cases) {
    dir.write("proj/.git", c.line);
    auto l = sandbox_layout_new(project, tmp, std::nullopt, std::nullopt, "/h");
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->read_only, c.read_only) << c.line;
  }
}

// Only absolute PATH entries are searched, and a bwrap that can't be run is passed over.
TEST(FindBubblewrap, RelativeEntriesAndFilesThatCantRunArePassedOver) {
  testing::TempDir dir;
  for (const char* folder : {"rel", "noexec", "good"}) dir.write(std::string(folder) + "/bwrap", "#!/bin/sh\n");
  fs::permissions(dir.path() / "rel/bwrap", fs::perms(0755));
  fs::permissions(dir.path() / "noexec/bwrap", fs::perms(0644));
  fs::permissions(dir.path() / "good/bwrap", fs::perms(0755));
  const char* before = std::getenv("PATH");
  const std::string kept = before ? before : "";
  const std::string path = fs::relative(dir.path() / "rel", fs::current_path()).string() + ":" +
                           (dir.path() / "noexec").string() + ":" + (dir.path() / "good").string();
  ::setenv("PATH", path.c_str(), 1);
  const std::optional<fs::path> found = find_bubblewrap();
  if (before) ::setenv("PATH", kept.c_str(), 1);
  else ::unsetenv("PATH");
  EXPECT_EQ(found, fs::canonical(dir.path() / "good/bwrap"));
}

TEST(SandboxLayout, SecretFolderHoldingTheProjectIsNotHidden) {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path project = home / ".config/gh/x";
  fs::create_directories(project);
  fs::create_directories(home / ".aws");
  auto l = sandbox_layout_new(project, dir.path(), std::nullopt, home, "/h");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->hidden_folders, (std::vector<fs::path>{fs::canonical(home / ".aws")}));
}

TEST(ProbeFailureText, Cases) {
  std::pair<const char*, const char*> cases[] = {
      {"bwrap: setting up uid map: Permission denied\n",
       "bubblewrap can't make a sandbox here (setting up uid map: Permission denied): this system blocks "
       "unprivileged user namespaces, as Ubuntu 24.04 does by default through AppArmor"},
      {"", "bubblewrap can't make a sandbox here (it stopped without saying why)"},
      {"\r\n  \nbwrap: Can't find source path /x: No such file\r\nmore\n",
       "bubblewrap can't make a sandbox here (Can't find source path /x: No such file)"},
      // A path in its words may hold controls: none of them reaches the terminal, and a
      // line of controls alone says nothing.
      {"\x1b\x07\t\nbwrap: Can't find source path /p/\x1b[31mred\xc2\x9b\x7f: No such file\n",
       "bubblewrap can't make a sandbox here (Can't find source path /p/[31mred: No such file)"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(probe_failure_text(in), out);
}

TEST(SandboxProbe, MissingPiecesAreNamed) {
  auto no_bwrap = sandbox_probe(std::nullopt, fs::path("/h"));
  EXPECT_EQ(std::get<SandboxMissing>(no_bwrap).reason,
            "bubblewrap isn't installed (on Ubuntu and Debian: sudo apt install bubblewrap)");
  auto no_helper = sandbox_probe(fs::path("/usr/bin/bwrap"), std::nullopt);
  EXPECT_EQ(std::get<SandboxMissing>(no_helper).reason,
            "the sandbox's helper, tovrin-rozadu-sandbox, isn't beside this program");
}

// Its standard error is read while it runs: a bubblewrap that writes more
// than a pipe holds before it ends still ends, and its first line is the reason.
TEST(SandboxProbe, AFailingBubblewrapThatSaysMuchIsHeardOut) {
  testing::TempDir dir;
  const fs::path fake = dir.path() / "bwrap";
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\necho 'bwrap: no room here' >&2\nhead -c 300000 /dev/zero | tr '\\0' x >&2\nexit 1\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  const SandboxKind kind = sandbox_probe(fake, fs::canonical("/proc/self/exe"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<SandboxMissing>(kind));
  EXPECT_EQ(std::get<SandboxMissing>(kind).reason, "bubblewrap can't make a sandbox here (no room here)");
  EXPECT_LT(took, std::chrono::seconds(10)) << "it waited for the limit";
}

// The check folder goes into the temporary folder, which is made with its
// parents when it isn't there; the probe leaves nothing of its own behind.
TEST(SandboxProbe, MakesAMissingTemporaryFolder) {
  auto bwrap = find_bubblewrap();
  if (!bwrap) GTEST_SKIP() << "bwrap is not installed here";
  testing::TempDir dir;
  const fs::path tmp = dir.path() / "not" / "yet";
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> old = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  SandboxKind kind = sandbox_probe(*bwrap, fs::canonical("/proc/self/exe"));
  if (old) ::setenv("TMPDIR", old->c_str(), 1);
  else ::unsetenv("TMPDIR");
  if (auto* missing = std::get_if<SandboxMissing>(&kind)) {
    EXPECT_FALSE(missing->reason.starts_with("there's no folder to check it in")) << missing->reason;
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_directory(tmp, ec) && fs::is_empty(tmp, ec));
}

TEST(SandboxProbe, RealBubblewrapWithThisBinaryAsHelper) {
  auto bwrap = find_bubblewrap();
  if (!bwrap) GTEST_SKIP() << "bwrap is not installed here";
  const SandboxKind& kind = sandbox_kind();
  if (auto* missing = std::get_if<SandboxMissing>(&kind)) GTEST_SKIP() << "no sandbox here: " << missing->reason;
  const auto& bw = std::get<SandboxBubblewrap>(kind);
  EXPECT_EQ(bw.bwrap, *bwrap);
  EXPECT_EQ(bw.helper, fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace tovrin::agent
