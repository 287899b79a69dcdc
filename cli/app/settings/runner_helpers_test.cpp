// The runner's small helpers: labels, the groups-only rule (closed on a damaged
// file), context lines, findings, worktree lines, marks and the one sandbox check.
#include "cli/app/settings/runner_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "cli/app/settings/device_label.hpp"
#include "cli/app/settings/home.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

using testing::TempDir;

TEST(RunnerHelpers, DeviceLabels) {
  EXPECT_EQ(device_label_from_name("Anna's MacBook Pro"), "anna-s-macbook-pro");
  EXPECT_EQ(device_label_from_name("\xc3\xa9\xc3\xa9 !!"), "device");
  EXPECT_EQ(device_label_from_name("--a--b--"), "a-b");
  const std::string long_label = device_label_from_name(std::string(40, 'x') + "-y");
  EXPECT_EQ(long_label, std::string(32, 'x'));
  EXPECT_EQ(device_label_from_name("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bcd"), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string code = code_device_label();
  ASSERT_TRUE(code.ends_with(" code"));
  const std::string label = code.substr(0, code.size() - 5);
  EXPECT_LE(label.size(), 24u);
  EXPECT_FALSE(label.ends_with("-"));
}

// The cut both session labels share: at most 24 bytes, never ending in "-".
TEST(RunnerHelpers, ShortDeviceLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"Anna's MacBook Pro", "anna-s-macbook-pro"},
      {"\xc3\xa9\xc3\xa9", "device"},
      {"abcdefghij klmnopqrstuv wxyz", "abcdefghij-klmnopqrstuv"},  // cut at 24 lands after a "-"
      {std::string(30, 'q'), std::string(24, 'q')},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(short_device_label(name), want) << name;
}

TEST(RunnerHelpers, DeviceLabelWords) {
  using Words = std::vector<std::string>;
  const std::pair<std::string, Words> cases[] = {
      {"Anna's Laptop 2", {"anna", "s", "laptop", "2"}},
      {"\xc3\x87" "elik-PC", {"elik", "pc"}},  // a letter outside ASCII separates like a blank
      {"r\xc3\xa9seau_42x", {"r", "seau", "42x"}},
      {"  A--B  ", {"a", "b"}},
      {"", {}},
      {"---", {}},
      {"\xc3\xa9\xc3\xa8", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(device_label_words(text), want) << text;
}

TEST(RunnerHelpers, GroupsOnlyRuleFailsClosed) {
  TempDir dir;
  const auto home = dir.path();
  EXPECT_TRUE(groups_only_allows(home, {}, "any"));
  const std::string base =
      R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[],"threshold":0})";
  dir.write("config.json", base + "}");
  EXPECT_TRUE(groups_only_allows(home, {}, "any"));
  dir.write("config.json", base + R"(,"groves_only":true})");
  EXPECT_FALSE(groups_only_allows(home, {}, "gpu-box"));
  EXPECT_TRUE(groups_only_allows(home, {"gpu-box"}, "gpu-box"));
  EXPECT_FALSE(groups_only_allows(home, {"gpu-box"}, "GPU-box"));
  dir.write("config.json", base);  // cut short
  EXPECT_FALSE(groups_only_allows(home, {"gpu-box"}, "gpu-box"));
}

TEST(RunnerHelpers, ContextLinesComeFirst) {
  Result<int> failed = fail(Error::from_errno(ENOENT));
  auto r = add_context_line(std::move(failed), "reading x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading x: No such file or directory");
  EXPECT_EQ(*add_context_line(Result<int>(3), "unused"), 3);
}

TEST(RunnerHelpers, WorktreeLines) {
  const TaskWorktree w{"fix-1", "/p/.wt/fix-1", std::nullopt};
  bool removed = false;
  WorktreeOps empty{[](const TaskWorktree&) { return false; }, [&](const TaskWorktree&) -> Status {
                      removed = true;
                      return {};
                    }};
  EXPECT_EQ(worktree_after_task_text(w, empty), "(-_-)  the worktree fix-1 had nothing in it, so it's gone\n");
  EXPECT_TRUE(removed);
  WorktreeOps stuck{[](const TaskWorktree&) { return false; },
                    [](const TaskWorktree&) -> Status { return fail("busy"); }};
  EXPECT_EQ(worktree_after_task_text(w, stuck),
            "(-_-)  the worktree fix-1 stays at /p/.wt/fix-1, on the branch its own: tovrin code --worktree fix-1 goes "
            "back to it; git worktree remove /p/.wt/fix-1 removes it\n");
  WorktreeOps work{[](const TaskWorktree&) { return true; }, [](const TaskWorktree&) -> Status { return {}; }};
  EXPECT_NE(worktree_after_task_text({"b", "/f", "tovrin/b"}, work).find("on the branch tovrin/b:"), std::string::npos);
  // The line goes to the terminal: a branch git took, or a folder's name, keeps none of its controls.
  EXPECT_EQ(worktree_after_task_text({"b", "/h/\x1b]0;x\x07wt/b", "fix\u009b2J\u0085more"}, work),
            "(-_-)  the worktree b stays at /h/]0;xwt/b, on the branch fix2J more: tovrin code --worktree b goes back "
            "to it; git worktree remove /h/]0;xwt/b removes it\n");
}

TEST(RunnerHelpers, FilesAndMarks) {
  TempDir dir;
  const auto p = dir.write("export.txt", "one");
  auto missing = open_for_append(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  auto f = open_for_append(p);
  ASSERT_TRUE(f);
  ASSERT_EQ(::write(f->fd(), "two", 3), 3);
  EXPECT_EQ(testing::read_file(p), "onetwo");
  EXPECT_TRUE(program_path_text().ends_with("tovrin_app_tests"));
}

TEST(RunnerHelpers, SandboxCheckRunsOnceForAllThreads) {
  std::atomic<int> runs{0};
  auto check = [&]() -> std::optional<std::string> {
    ++runs;
    return "bubblewrap didn't start: no";
  };
  KeptReason kept;
  std::optional<std::string> a, b;
  std::thread t1([&] { a = kept.get(check); });
  std::thread t2([&] { b = kept.get(check); });
  t1.join();
  t2.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "bubblewrap didn't start: no");
  EXPECT_EQ(kept.get([] { return std::optional<std::string>(); }), "bubblewrap didn't start: no");

  // The process's answer is the sandbox check's own, whoever asks first.
  const agent::SandboxKind& kind = agent::sandbox_kind();
  const auto* missing = std::get_if<agent::SandboxMissing>(&kind);
  std::optional<std::string> c, d;
  std::thread t3([&] { c = sandbox_missing_reason(); });
  std::thread t4([&] { d = sandbox_missing_reason(); });
  t3.join();
  t4.join();
  EXPECT_EQ(c, d);
  EXPECT_EQ(c, missing ? std::optional<std::string>(missing->reason) : std::nullopt);
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

TEST(RunnerHelpers, GitUserNameIsTrimmedAndBlankIsNone) {
  testing::TempDir dir;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[user]\n\tname = \"  Ann Lee  \"\n", "Ann Lee"}, {"[user]\n\tname = \"   \"\n", std::nullopt}, {"", std::nullopt}};
  for (const auto& [config, want] : cases) {
    dir.write(".gitconfig", config);
    using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;
    auto got = (*runtime)->block_on([]() -> Task<Result<Names>> { co_return co_await git_user_name(); }());
    ASSERT_TRUE(got);
    auto [home, name] = *got;
    EXPECT_EQ(home, dir.path().string());
    EXPECT_EQ(name, want) << config;
  }
  // HOME empty or unset: the user database names the home folder.
  for (const bool unset : {false, true}) {
    testing::ScopedEnv env;
    env.set("HOME", unset ? std::nullopt : std::optional<std::string>(""));
    using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;
    auto got = (*runtime)->block_on([]() -> Task<Result<Names>> { co_return co_await git_user_name(); }());
    if (!got) {
      ADD_FAILURE() << "git_user_name failed";
      continue;
    }
    EXPECT_EQ(got->first, user_database_home()) << (unset ? "unset" : "empty");
    EXPECT_TRUE(got->first.has_value());
  }
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tovrin::app
