// The commit and pull-request pieces: subject lines, verdicts and tails, hook
// summaries, addresses, the draft file, and the commit and plan against real
// git repositories (a bare one as the remote).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/credits_words.hpp"
#include "cli/agent/commit/git.hpp"
#include "cli/agent/commit/plan.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/commit/words.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::commit {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::TempDir;

TEST(CommitWords, SubjectLineFromText) {
  const std::string long_words(30, 'a');
  struct Case {
    std::string text, subject;
  } cases[] = {
      {"", "Changes"},
      {"   \n\t\n", "Changes"},
      {",.;:", "Changes"},
      {"\n\n  fix it. Then more words", "Fix it. Then more words"},  // ". " before byte 12 cuts nothing
      {"  fix the parser. Then more", "Fix the parser"},
      {"Fixed the retry loop. It now waits. Longer", "Fixed the retry loop"},
      {"Short. and then a long clause, and more words here", "Short. and then a long clause"},
      {"Added a flag; kept the old one", "Added a flag"},
      {"made it work, also other things", "Made it work"},
      {"2 files changed.", "2 files changed"},
      {"élan vital.", "Élan vital"},
      {"ßtraße gebaut", "SStraße gebaut"},  // an upper-case form of two characters
      {"ﬁxed the build", "FIxed the build"},
      {std::string(72, 'x'), "Changes"},
      {long_words + " " + long_words + " " + long_words, "A" + long_words.substr(1) + " " + long_words},
  };
  for (const Case& c : cases) EXPECT_EQ(commit_message_build(c.text), c.subject) << c.text;
  const std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen";
  const std::string subject = commit_message_build(words);
  EXPECT_LE(subject.size(), 72u);
  EXPECT_TRUE(words.starts_with("o" + subject.substr(1) + " ")) << subject;
}

TEST(CommitWords, VerifyPromptAndVerdict) {
  EXPECT_NE(verify_prompt("verify").find("`verify: passed` if everything it checks passed"), std::string::npos);
  EXPECT_NE(verify_prompt("check").find("`verify: passed` when it's done, or"), std::string::npos);
  EXPECT_NE(verify_prompt("check").find("read skill:check and do"), std::string::npos);
  struct Case {
    TaskOutcome outcome;
    std::string answer;
    std::optional<std::string> verdict;
  } cases[] = {
      {TaskOutcome::done, "all good\n`Verify: PASSED`\n", std::nullopt},
      {TaskOutcome::done, "verify: failed: 2 tests\nthat's it", "it said it failed"},
      {TaskOutcome::done, "verify: failed\nthen fixed\nverify: passed", std::nullopt},
      {TaskOutcome::done, "verify: failed, though tests passed", "it said it failed"},
      {TaskOutcome::done, "verify: maybe", "it didn't say whether it passed"},
      {TaskOutcome::done, "no verdict here", "it didn't say whether it passed"},
      {TaskOutcome::stopped, "verify: passed", "it didn't finish: it was stopped"},
      {TaskOutcome::budget, "", "it didn't finish: the task's budget ran out"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_verdict(c.outcome, c.answer), c.verdict) << c.answer;
}

TEST(CommitWords, AnswerTailKeepsSixLinesAndSixHundredCharacters) {
  EXPECT_EQ(answer_tail("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"), "5\n6\n7\n8\n9\n10");
  EXPECT_EQ(answer_tail("a\r\nb"), "a\nb");
  EXPECT_EQ(answer_tail("a\nb\r"), "a\nb");  // the last line's carriage return goes too
  const std::string tail = answer_tail(std::string(100, 'x') + std::string(600, 'y'));
  EXPECT_EQ(tail, "\u2026" + std::string(600, 'y'));
}

TEST(CommitWords, HookScriptSummaries) {
  struct Case {
    std::string script, summary;
  } cases[] = {
      {"#!/bin/sh\n# lint first\nnpm run lint\n\nnpm test\r\n", "npm run lint; npm test"},
      {"#!/bin/sh\n. \"$(dirname -- \"$0\")/_/husky.sh\"\nnpx lint-staged\n", "npx lint-staged"},
      {"#!/bin/sh\n\n# nothing\n", "nothing"},
      {std::string("\x7f" "ELF\xff\xfe", 6), "a program"},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(200, 'a'), std::string(119, 'a') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(hook_script_summary(c.script), c.summary) << c.script;
}

TEST(CommitWords, ModelNamesCreditsAndFirstNotes) {
  EXPECT_EQ(model_short_name("org/Model-7B-GGUF:Q4_K_M"), "Model-7B");
  EXPECT_EQ(model_short_name("plain"), "plain");
  const struct {
    std::uint64_t micro;
    const char* credits;
  } amounts[] = {
      {250'000, "0.250"}, {1'500'000, "1.500"}, {1'234'567, "1.235"}, {1'234'499, "1.234"},
      {1'234'500, "1.235"}, {999'999'500, "1000.000"}, {0, "0.000"}, {499, "0.000"},
  };
  for (const auto& a : amounts) EXPECT_EQ(credits_three_places(a.micro), a.credits) << a.micro;
  std::vector<RunFileChange> changes(2);
  changes[0].path = "package.json";
  EXPECT_EQ(runs_later_first_note(changes), std::nullopt);
  changes[1].path = ".git/hooks/pre-commit";
  changes[1].never_reason = "it removes every file";
  EXPECT_EQ(runs_later_first_note(changes), ".git/hooks/pre-commit: it removes every file");
}

TEST(CommitGit, ErrorNamesTheSubcommand) {
  EXPECT_EQ(git_subcommand({"-c", "core.hooksPath=/dev/null", "commit", "-q"}), "commit");
  TempDir t;
  Result<std::string> out = git_in_folder(t.path(), {"-c", "core.hooksPath=/dev/null", "log"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("git log: fatal: not a git repository")) << out.error().text();
}

TEST(CommitGit, AGitThatDidNotRunGivesTheSystemsWords) {
  TempDir t;
  struct Case {
    const char* what;
    fs::path folder;
    std::function<bool()> stopped;
    int err;
  } cases[] = {
      {"a folder that isn't there", t.path() / "gone", {}, ENOENT},
      {"stopped at once", t.path(), [] { return true; }, ECANCELED},
  };
  for (const Case& c : cases) {
    Result<std::string> out = git_in_folder(c.folder, {"status"}, c.stopped);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().text(), "running git: " + std::string(std::strerror(c.err))) << c.what;
  }
}

// A repository with one commit on main and a way to run git in it.
struct Repo {
  TempDir t;
  fs::path folder = t.path() / "work";
  Repo() {
    testing::git_init(folder);
    git_in(folder, {"config", "user.name", "Test"});
    git_in(folder, {"config", "user.email", "test@example.com"});
    testing::write_file(folder / "a.txt", "a\n");
    testing::write_file(folder / "b.txt", "b\n");
    testing::git_commit_all(folder, "start");
  }
  std::string git(std::vector<std::string> args) const { return git_in(folder, std::move(args)).out; }
  void hook(const std::string& name, const std::string& script) const {
    const fs::path p = folder / ".git" / "hooks" / name;
    testing::write_file(p, script);
    ::chmod(p.c_str(), 0755);
  }
};

TEST(CommitPlanAndCommit, CommitsOnlyTheTasksFilesWithTheirBody) {
  Repo r;
  testing::write_file(r.folder / "a.txt", "a2\n");
  testing::write_file(r.folder / "c.txt", "new\n");
  testing::write_file(r.folder / "other.txt", "not the task's\n");
  Result<CommitPlan> plan =
      task_commit_prepare(r.folder, "Fixed the parser. And more", {"a.txt", "b.txt", "c.txt"}, 12, 1'500'000, "org/M-GGUF:Q4");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->paths, (std::vector<std::string>{"a.txt", "c.txt"}));  // b.txt has no change
  EXPECT_EQ(plan->branch, "main");
  EXPECT_EQ(plan->subject, "Fixed the parser");
  EXPECT_EQ(plan->body, "- a.txt\n- c.txt\n\nMade with tovrin code: 12 steps, 1.500 credits, M.\n\nAssisted-by: tovrin code (M)");
  EXPECT_EQ(task_commit_arguments(*plan, "S", true),
            (std::vector<std::string>{"commit", "-q", "-m", "S", "-m", plan->body, "--", "a.txt", "c.txt"}));
  r.hook("pre-commit", "#!/bin/sh\ntouch \"$(git rev-parse --git-dir)/pre-commit-ran\"\n");
  Result<std::string> id = task_commit(r.folder, *plan, "Fixed the parser", false);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_FALSE(fs::exists(r.folder / ".git" / "pre-commit-ran"));
  EXPECT_EQ(r.git({"show", "--name-only", "--format=%s", "HEAD"}), "Fixed the parser\n\na.txt\nc.txt\n");
  EXPECT_EQ(r.git({"rev-parse", "--short", "HEAD"}), *id + "\n");
  EXPECT_EQ(r.git({"status", "--porcelain"}), "?? other.txt\n");
  // Everything of the task is committed now.
  Result<CommitPlan> again = task_commit_prepare(r.folder, "", {"a.txt", "c.txt"}, 1, 0, "m");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "nothing of this task's is left to commit: its changes are committed, or undone");
}

TEST(CommitPlanAndCommit, HooksRunWhenAllowed) {
  Repo r;
  r.hook("pre-commit", "#!/bin/sh\ntouch \"$(git rev-parse --git-dir)/pre-commit-ran\"\n");
  testing::write_file(r.folder / "a.txt", "a3\n");
  Result<CommitPlan> plan = task_commit_prepare(r.folder, "x", {"a.txt"}, 1, 0, "m");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->body.find("1 step, 0.000 credits") != std::string::npos) << plan->body;
  ASSERT_TRUE(task_commit(r.folder, *plan, "With hooks", true));
  EXPECT_TRUE(fs::exists(r.folder / ".git" / "pre-commit-ran"));
}

TEST(CommitPlanAndCommit, NotARepository) {
  TempDir t;
  Result<CommitPlan> plan = task_commit_prepare(t.path(), "x", {"a"}, 1, 0, "m");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "this folder isn't a git repository: git init first, or commit by hand");
}

TEST(CommitHooks, SummaryListsExecutableHooksAndReadsThroughHusky) {
  Repo r;
  r.hook("pre-commit", "#!/bin/sh\n# two commands\nmake lint\nmake test\n");
  testing::write_file(r.folder / ".git" / "hooks" / "commit-msg", "#!/bin/sh\nexit 1\n");  // not executable
  const fs::path script = r.folder / "hook-script";
  testing::write_file(script, "#!/bin/sh\necho linked\n");
  ::chmod(script.c_str(), 0755);
  fs::create_symlink(script, r.folder / ".git" / "hooks" / "post-commit");
  EXPECT_EQ(git_hooks_summary(r.folder, {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"}),
            (std::vector<HookSummary>{{".git/hooks/pre-commit", "make lint; make test"}, {"hook-script", "echo linked"}}));
  // husky: the hooks folder is .husky/_, the scripts that run are in .husky.
  r.git({"config", "core.hooksPath", ".husky/_"});
  for (const char* name : {"pre-commit", "pre-push"}) {
    const fs::path stub = r.folder / ".husky" / "_" / name;
    testing::write_file(stub, "#!/bin/sh\n. \"$(dirname \"$0\")/h\"\n");
    ::chmod(stub.c_str(), 0755);
  }
  testing::write_file(r.folder / ".husky" / "pre-commit", ". \"$(dirname -- \"$0\")/_/husky.sh\"\nnpx lint-staged\n");
  EXPECT_EQ(git_hooks_summary(r.folder, {"pre-commit", "pre-push"}),
            (std::vector<HookSummary>{{".husky/pre-commit", "npx lint-staged"}}));
  // git names the folder as the setting was written, a trailing "/" and all.
  for (const char* set : {".husky/_/", ".husky/_//"}) {
    r.git({"config", "core.hooksPath", set});
    EXPECT_EQ(git_hooks_summary(r.folder, {"pre-commit", "pre-push"}),
              (std::vector<HookSummary>{{".husky/pre-commit", "npx lint-staged"}}))
        << set;
  }
  TempDir none;
  EXPECT_TRUE(git_hooks_summary(none.path(), {"pre-commit"}).empty());
}

TEST(PullRequestAddresses, WithoutUserAndOnGitHub) {
  struct Case {
    std::string address, bare;
    std::optional<std::string> github;
  } cases[] = {
      {"https://me:secret@github.com/o/r.git", "https://github.com/o/r.git", "https://github.com/o/r"},
      {"https://a@b@example.com/x/", "https://example.com/x/", std::nullopt},
      {"https://example.com/", "https://example.com", std::nullopt},
      {"git@github.com:o/r.git", "git@github.com:o/r.git", "https://github.com/o/r"},
      {"ssh://git@github.com/o/r/", "ssh://github.com/o/r/", "https://github.com/o/r"},
      {"me@github.com:o/r.git", "me@github.com:o/r.git", std::nullopt},
      {"https://github.com/o", "https://github.com/o", std::nullopt},
      {"https://github.com/o/r/extra", "https://github.com/o/r/extra", std::nullopt},
      {"/srv/remote.git", "/srv/remote.git", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remote_address_without_user(c.address), c.bare) << c.address;
    EXPECT_EQ(github_repo_address(c.address), c.github) << c.address;
  }
}

TEST(PullRequestDraft, WrittenPrivatelyAndReadBack) {
  TempDir t;
  const fs::path path = t.path() / "plans" / "task-pull-request.md";
  Result<std::string> written = pr_draft_write(path, "  Title  ", "Body\n\n");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, std::string(kPrDraftNote) + "\n\nTitle\n\nBody\n");
  EXPECT_EQ(kPrDraftNote.size(), 167u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> read;
  } cases[] = {
      {*written, std::pair<std::string, std::string>{"Title", "Body"}},
      {"## A heading title \nline one\nline two\n", std::pair<std::string, std::string>{"A heading title", "line one\nline two"}},
      {std::string(kPrDraftNote) + "\n\n\nbody only? no: this is the title", std::pair<std::string, std::string>{"body only? no: this is the title", ""}},
      {"<!-- The pull request -->\nT\nB", std::pair<std::string, std::string>{"<!-- The pull request -->", "T\nB"}},
      {std::string(kPrDraftNote) + "\n\n#  \nbody", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::write_file(path, c.text);
    EXPECT_EQ(pr_draft_read(path), c.read) << c.text;
  }
  // A draft already there keeps its own mode when it is written again.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(pr_draft_write(path, "Again", "Body"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(pr_draft_read(path), (std::pair<std::string, std::string>{"Again", "Body"}));
  // A file where the folder should be.
  testing::write_file(t.path() / "blocked", "x");
  EXPECT_FALSE(pr_draft_write(t.path() / "blocked" / "d.md", "T", "B"));
}

// A work repository on a branch of its own, with a bare remote.
struct Remoted : Repo {
  fs::path bare = t.path() / "remote.git";
  Remoted() {
    git_in(t.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    git({"remote", "add", "origin", bare.string()});
    git({"push", "-q", "-u", "origin", "main"});
    git({"switch", "-q", "-c", "fx"});
  }
  void commit(const std::string& file, const std::string& subject) const {
    testing::write_file(folder / file, subject + "\n");
    testing::git_commit_all(folder, subject);
  }
};

PrFacts facts(std::string first, std::uint32_t steps = 0) {
  return PrFacts{std::move(first), "", "org/Big-GGUF:Q8", 352'000, steps};
}

TEST(PullRequestPlan, FromBranchRemoteAndCommits) {
  Remoted r;
  r.commit("c.txt", "Add c");
  r.commit("d.txt", "Add d");
  testing::write_file(r.folder / "a.txt", "changed\n");
  auto planned = pr_plan(r.folder, facts("make the parser faster\nplease", 3), {"a.txt", "c.txt"}, "/usr/bin/gh");
  ASSERT_TRUE(std::holds_alternative<PrPlan>(planned)) << std::get<std::string>(planned);
  const PrPlan& p = std::get<PrPlan>(planned);
  EXPECT_EQ(p.branch, "fx");
  EXPECT_EQ(p.head, "fx");
  EXPECT_EQ(p.base, "main");
  ASSERT_EQ(p.commits.size(), 2u);
  EXPECT_EQ(p.commits[0].subject, "Add d");
  EXPECT_EQ(p.title, "Make the parser faster");
  EXPECT_EQ(p.body, "The task: make the parser faster\n\n- " + p.commits[0].hash + " Add d\n- " + p.commits[1].hash +
                        " Add c\n\nMade with tovrin code: 3 steps, 0.352 credits, Big.");
  EXPECT_EQ(p.uncommitted, std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(p.remote);
  EXPECT_EQ(p.remote->name, "origin");
  EXPECT_EQ(p.remote->github, std::nullopt);
  EXPECT_EQ(p.ahead, 2u);
  EXPECT_FALSE(p.has_upstream);
  EXPECT_EQ(p.gh, "/usr/bin/gh");
  EXPECT_EQ(pr_push_arguments(p, false),
            (std::vector<std::string>{"-c", "core.hooksPath=/dev/null", "push", "--no-verify", "-u", "origin", "fx"}));
  EXPECT_EQ(pr_open_hint(p), "open one for fx into main on your code host");
}

TEST(PullRequestPlan, UpstreamGivesTheHeadAndOneCommitTheTitle) {
  Remoted r;
  r.git({"push", "-q", "-u", "origin", "fx:feature-x"});
  r.commit("c.txt", "Add c");
  auto planned = pr_plan(r.folder, facts("the task's words"), {}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PrPlan>(planned)) << std::get<std::string>(planned);
  const PrPlan& p = std::get<PrPlan>(planned);
  EXPECT_EQ(p.head, "feature-x");
  EXPECT_TRUE(p.has_upstream);
  EXPECT_EQ(p.ahead, 1u);
  EXPECT_EQ(p.title, "Add c");
  EXPECT_EQ(p.body, "The task: the task's words\n\n- " + p.commits[0].hash + " Add c");  // no steps: no "Made with"
  EXPECT_EQ(pr_push_arguments(p, true), (std::vector<std::string>{"push", "origin", "HEAD:feature-x"}));
}

TEST(PullRequestPlan, TheMessagesWhenThereIsNothingToPush) {
  TempDir none;
  auto not_repo = pr_plan(none.path(), facts(""), {}, std::nullopt);
  EXPECT_EQ(std::get<std::string>(not_repo),
            "this folder isn't a git repository, so there's nothing to push: git init, commit, and add a remote first");
  Remoted r;
  auto empty = pr_plan(r.folder, facts(""), {}, std::nullopt);
  EXPECT_EQ(std::get<std::string>(empty), "there's nothing for a pull request: fx has no commits that main doesn't have; /commit first");
  r.git({"switch", "-q", "main"});
  auto on_base = pr_plan(r.folder, facts(""), {}, std::nullopt);
  EXPECT_EQ(std::get<std::string>(on_base),
            "you're on main, the branch a pull request goes into: git switch -c NAME to put the work on a branch of its "
            "own, then /pr");
  r.git({"switch", "-q", "--detach"});
  auto detached = pr_plan(r.folder, facts(""), {}, std::nullopt);
  EXPECT_EQ(std::get<std::string>(detached),
            "you're not on a branch, so there's nothing to push from: git switch -c NAME first, then /pr");
}

TEST(PullRequestPlan, WithoutABaseNoForeignCommits) {
  // Two remotes, neither chosen, and no main or master anywhere: the base is
  // "main" without asking, and the range is HEAD alone.
  Repo r;
  r.git({"branch", "-m", "main", "trunk"});
  r.git({"switch", "-q", "-c", "fx"});
  r.git({"remote", "add", "a", "/nowhere/a"});
  r.git({"remote", "add", "b", "/nowhere/b"});
  testing::write_file(r.folder / "c.txt", "c\n");
  testing::git_commit_all(r.folder, "Add c");
  auto planned = pr_plan(r.folder, facts(""), {}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PrPlan>(planned)) << std::get<std::string>(planned);
  const PrPlan& p = std::get<PrPlan>(planned);
  EXPECT_EQ(p.base, "main");
  EXPECT_FALSE(p.remote);
  ASSERT_EQ(p.commits.size(), 1u);  // trunk's "start" isn't the branch's
  EXPECT_EQ(p.title, "Add c");
  EXPECT_EQ(pr_not_opened_text(p),
            "this repository has no remote to push to: git remote add origin ADDRESS, then git push -u origin fx, and "
            "open the pull request on your code host");

  // Pushed to a remote that has no base either: the commits already on the
  // branch's upstream are still the pull request's own.
  const fs::path bare = r.t.path() / "a.git";
  git_in(r.t.path(), {"init", "-q", "--bare", bare.string()});
  r.git({"remote", "set-url", "a", bare.string()});
  r.git({"push", "-q", "-u", "a", "fx"});
  testing::write_file(r.folder / "d.txt", "d\n");
  testing::git_commit_all(r.folder, "Add d");
  auto pushed = pr_plan(r.folder, facts(""), {}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PrPlan>(pushed)) << std::get<std::string>(pushed);
  const PrPlan& q = std::get<PrPlan>(pushed);
  ASSERT_TRUE(q.remote);
  EXPECT_EQ(q.remote->name, "a");
  EXPECT_EQ(q.base, "main");
  ASSERT_EQ(q.commits.size(), 2u);
  EXPECT_EQ(q.commits[0].subject, "Add d");
  EXPECT_EQ(q.commits[1].subject, "Add c");
  EXPECT_EQ(q.ahead, 1u);
}

TEST(PullRequestOutput, TailOfThreeLines) {
  EXPECT_EQ(output_tail("one\n\ntwo\r\n  \nthree\nfour\n"), "two three four");
  EXPECT_EQ(output_tail(""), "");
}

}  // namespace
}  // namespace tovrin::agent::commit
