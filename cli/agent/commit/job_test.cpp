// The commit job without a screen: the task's files committed with the
// subject from its last answer and the hooks run, the record written and the
// change count raised; the verify skill chosen and skipped when nothing
// changed since it passed; and the refusal when files that decide what runs
// changed and no card can be shown.
#include "cli/agent/commit/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cli/agent/permissions/run_scan.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/agent/runner_test_support.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent::test {
namespace {

using commit::CommitResult;
using tovrin::testing::git_in;

// A thread that asks `stop` once the fake git has said, through the pipe
// `fifo`, that it hangs. A git that never hung leaves it waiting: opening the
// pipe's other end without blocking, before the join, lets it go.
std::thread stop_when_git_hangs(const std::filesystem::path& fifo, StopSignal stop) {
  return std::thread([fifo, stop]() mutable {
    // Opening the pipe waits for the hanging git to open its end.
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char byte = 0;
    if (fd >= 0) {
      (void)!::read(fd, &byte, 1);
      ::close(fd);
    }
    stop.request();
  });
}

class CommitJobTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    git_in(dir.path(), {"init", "-q", "-b", "main"});
    git_in(dir.path(), {"config", "user.name", "Test"});
    git_in(dir.path(), {"config", "user.email", "test@example.com"});
    tovrin::testing::write_file(dir.path() / ".gitignore", "*.jsonl\n");
    tovrin::testing::git_commit_all(dir.path(), "start");
    state->run_files = permissions::run_files_snapshot_new(dir.path());
  }
  void edit(const std::string& path, const std::string& text) {
    tovrin::testing::write_file(dir.path() / path, text);
    state->changed_files.insert(path);
    state->changed_in_order.push_back(path);
    ++state->checkpoints.change_count;  // as the runner counts a call that changes files
  }
  CommitResult commit_now(std::optional<std::string> subject = std::nullopt) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::vector<tovrin::testing::ScriptedReply>{});
    auto job = [](TurnState* s, std::optional<std::string> words, std::shared_ptr<ModelClient> c,
                  StopSignal st) -> Task<Result<CommitResult>> {
      co_return co_await commit::commit_job(*s, std::move(words), std::move(c), std::move(st));
    };
    return runtime->block_on(job(state.get(), std::move(subject), client, stop)).value();
  }
  std::string git(std::vector<std::string> args) const { return git_in(dir.path(), std::move(args)).out; }
};

TEST_F(CommitJobTest, CommitsTheTasksFilesWithTheAnswersSubject) {
  edit("a.txt", "a\n");
  tovrin::testing::write_file(dir.path() / "mine.txt", "the person's\n");
  state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "Wrote a.txt for the parser.\n\nMore."}});
  EXPECT_EQ(commit::task_change_count(*state), 1u);
  const CommitResult r = commit_now();
  ASSERT_TRUE(std::holds_alternative<commit::Committed>(r)) << std::get<Error>(r).text();
  const commit::Committed& c = std::get<commit::Committed>(r);
  EXPECT_TRUE(c.hooks);
  EXPECT_EQ(c.branch, "main");
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Wrote a.txt for the parser\n");
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  const std::vector<json::Json> commits = records("commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["id"], c.id);
  EXPECT_EQ(commits[0]["files"], json::Json::array({"a.txt"}));
  EXPECT_EQ(commit::task_change_count(*state), 2u);
  EXPECT_EQ(commit::commit_result_words(r, {"pre-commit", "commit-msg"}).first,
            "committed 1 file on main as " + c.id + "; git ran pre-commit, commit-msg as you");
  EXPECT_EQ(commit::commit_result_words(r, {}).first, "committed 1 file on main as " + c.id);
  // Again: nothing of the task's is left.
  const CommitResult again = commit_now("Mine");
  ASSERT_TRUE(std::holds_alternative<Error>(again));
  EXPECT_EQ(commit::commit_result_words(again, {}),
            (std::pair<std::string, bool>{"nothing was committed: nothing of this task's is left to commit: its changes "
                                          "are committed, or undone",
                                          true}));
}

TEST_F(CommitJobTest, AChangedBuildFileNeedsTheScreenToAskOn) {
  edit("Makefile", "all:\n\techo built\n");
  edit("a.txt", "a\n");
  const CommitResult r = commit_now("Subject");
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_EQ(std::get<Error>(r).text(),
            "files that decide what runs changed in this task (Makefile): /commit shows them and asks you first, on the "
            "screen");
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "start\n");
}

TEST_F(CommitJobTest, TheVerifySkillIsChosenAndSkippedWhenNothingChanged) {
  EXPECT_EQ(commit::verify_skill_name(*state), std::nullopt);
  state->skills.push_back(Skill{"simplify", "", dir.path(), false});
  EXPECT_EQ(commit::verify_skill_name(*state), "simplify");
  state->skills.push_back(Skill{"verify", "", dir.path(), false});
  EXPECT_EQ(commit::verify_skill_for_commit(*state), "verify");
  state->verified_at_change = commit::task_change_count(*state);
  EXPECT_EQ(commit::verify_skill_for_commit(*state), std::nullopt);
  edit("b.txt", "b\n");
  EXPECT_EQ(commit::verify_skill_for_commit(*state), "verify");
}

TEST_F(CommitJobTest, ThePreviewSaysWhatWouldBeCommitted) {
  edit("a.txt", "a\n");
  edit("b.txt", "b\n");
  state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "Two files"}});
  tovrin::testing::write_file(dir.path() / ".git/hooks/commit-msg", "#!/bin/sh\ntest -s \"$1\"\n");
  std::filesystem::permissions(dir.path() / ".git/hooks/commit-msg", std::filesystem::perms::owner_all);
  state->run_files = permissions::run_files_snapshot_new(dir.path());  // the hook was there when the task began
  state->skills.push_back(Skill{"verify", "", dir.path(), false});
  EXPECT_EQ(commit::commit_preview_text(*state),
            "commit 2 files on main as \u201cTwo files\u201d: /commit yes makes it; /commit and your own words say it "
            "yourself; git runs commit-msg as you: test -s \"$1\"; first tovrin code uses this project's verify skill, "
            "within the task's budget");
}

// The commit's hook listing asks git where the hooks are; a git that never
// answers is ended by the person's stop, not left to run out its limit.
TEST_F(CommitJobTest, AStopEndsTheHookListingsGit) {
  tovrin::testing::write_file(dir.path() / ".git/hooks/pre-commit", "#!/bin/sh\nmake lint\n");
  std::filesystem::permissions(dir.path() / ".git/hooks/pre-commit", std::filesystem::perms::owner_all);
  ASSERT_EQ(commit::commit_hooks_found_at(dir.path()),
            (std::vector<std::pair<std::string, std::string>>{{"pre-commit", "make lint"}}));
  const std::filesystem::path bin = dir.path() / "bin", fifo = dir.path() / "started";
  std::filesystem::create_directories(bin);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tovrin::testing::write_file(bin / "git", "#!/bin/sh\necho >\"" + fifo.string() + "\"\nexec sleep 600\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  tovrin::testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":" + (path ? path : ""));
  std::thread stopper = stop_when_git_hangs(fifo, stop);
  const StopSignal seen = stop;
  const auto started = std::chrono::steady_clock::now();
  const auto found = commit::commit_hooks_found_at(dir.path(), [seen] { return seen.stopped(); });
  const auto took = std::chrono::steady_clock::now() - started;
  if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  stopper.join();
  EXPECT_TRUE(found.empty());
  // git's own limit is two minutes; the stop ends the listing long before it.
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tovrin::agent::test

namespace tovrin::agent::test {
namespace {

// Opening the pull request: the checks before the push, the push to a bare
// remote, and gh's absence or failure after it.
class PrOpenTest : public CommitJobTest {
 protected:
  void SetUp() override {
    CommitJobTest::SetUp();
    bare = dir.path() / "remote.git";
    git_in(dir.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    git({"remote", "add", "origin", bare.string()});
    git({"push", "-q", "-u", "origin", "main"});
    git({"switch", "-q", "-c", "fx"});
    tovrin::testing::write_file(dir.path() / "c.txt", "c\n");
    tovrin::testing::git_commit_all(dir.path(), "Add c");
  }
  std::variant<commit::PrPushed, std::string> open(commit::PrYes yes) {
    auto job = [](TurnState* s, commit::PrYes y, StopSignal st) -> Task<Result<std::variant<commit::PrPushed, std::string>>> {
      co_return co_await commit::pr_open(*s, std::move(y), std::move(st));
    };
    return runtime->block_on(job(state.get(), std::move(yes), stop)).value();
  }
  std::filesystem::path bare;
};

TEST_F(PrOpenTest, PushesThenSaysHowToOpenItWithoutGh) {
  // No draft yet: nothing is pushed.
  EXPECT_EQ(std::get<std::string>(open({})), "the pull request's draft has no title now: /pr drafts it again");
  auto drafted = commit::pr_draft_edit(*state, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<commit::PrDraft>(drafted)) << std::get<std::string>(drafted);
  EXPECT_EQ(std::get<commit::PrDraft>(drafted).plan.title, "Add c");
  // A run file changed since the offer: refused.
  tovrin::testing::write_file(dir.path() / "Makefile", "all:\n");
  EXPECT_EQ(std::get<std::string>(open({})),
            "files that decide what runs changed since /pr showed them: /pr shows them again");
  std::filesystem::remove(dir.path() / "Makefile");
  // The person's own title in the draft is the one used.
  ASSERT_TRUE(commit::pr_draft_write(commit::pr_draft_path(*state), "# My title", "Why it matters"));
  auto pushed = open({{}, false});
  ASSERT_TRUE(std::holds_alternative<commit::PrPushed>(pushed)) << std::get<std::string>(pushed);
  const commit::PrPushed& p = std::get<commit::PrPushed>(pushed);
  EXPECT_EQ(p.title, "My title");
  EXPECT_EQ(p.pushed, "fx to origin at " + bare.string());
  EXPECT_EQ(git_in(dir.path(), {"--git-dir", bare.string(), "log", "-1", "--format=%s", "fx"}).out, "Add c\n");
  // The session's start found no gh (the task's options hold none): the branch
  // is pushed and the note says how to open it by hand.
  EXPECT_FALSE(p.address);
  EXPECT_EQ(p.note, "gh, GitHub's command, isn't installed here, so the pull request isn't opened: open one for fx "
                    "into main on your code host; with gh installed and signed in (gh auth login), /pr opens it");
  const std::vector<json::Json> prs = records("pr");
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0]["head"], "fx");
  EXPECT_EQ(prs[0]["commits"], 1);
  EXPECT_EQ(prs[0]["hooks"], false);
}

// The pull request goes through the gh the session's start found, whatever
// PATH holds when /pr asks.
TEST_F(PrOpenTest, ThePlanTakesTheGhTheStartFound) {
  EXPECT_FALSE(std::get<commit::PrPlan>(commit::pr_plan_for_task(*state)).gh);
  state->options.gh_program = dir.path() / "tools" / "gh";
  EXPECT_EQ(std::get<commit::PrPlan>(commit::pr_plan_for_task(*state)).gh, (dir.path() / "tools" / "gh").string());
}

// What gh prints on success gives the address: the first line holding "://",
// else all of it, and nothing when it printed nothing.
TEST_F(PrOpenTest, TheAddressIsWhatGhPrinted) {
  struct Case {
    std::string printed;
    std::optional<std::string> address;
  } cases[] = {
      {"Creating pull request for fx into main\n\nhttps://code.example/o/r/pull/7\n", "https://code.example/o/r/pull/7"},
      {"  pull 7  \n", "pull 7"},
      {"", std::nullopt},
  };
  ASSERT_TRUE(std::holds_alternative<commit::PrDraft>(commit::pr_draft_edit(*state, std::nullopt)));
  const std::filesystem::path gh = dir.path() / "tools" / "gh";
  std::filesystem::create_directories(gh.parent_path());
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    tovrin::testing::write_file(dir.path() / "tools" / "said", c.printed);
    tovrin::testing::write_file(gh, "#!/bin/sh\ncat \"$(dirname \"$0\")/said\"\n");
    std::filesystem::permissions(gh, std::filesystem::perms::owner_all);
    state->options.gh_program = gh;
    auto pushed = open({{}, false});
    ASSERT_TRUE(std::holds_alternative<commit::PrPushed>(pushed)) << std::get<std::string>(pushed);
    const commit::PrPushed& p = std::get<commit::PrPushed>(pushed);
    EXPECT_EQ(p.address, c.address);
    EXPECT_FALSE(p.note);
    const std::vector<json::Json> prs = records("pr");
    ASSERT_EQ(prs.size(), ++n);
    EXPECT_EQ(prs.back()["address"], c.address ? json::Json(*c.address) : json::Json(nullptr));
  }
}

// The draft follows the fresh plan until the person changes it; then their
// title and body stay for the rest of the task. A save that isn't UTF-8 text
// is no change of theirs.
TEST_F(PrOpenTest, TheDraftKeepsOnlyThePersonsOwnEdits) {
  auto edit = [this](std::optional<std::string> words = std::nullopt) {
    auto drafted = commit::pr_draft_edit(*state, std::move(words));
    EXPECT_TRUE(std::holds_alternative<commit::PrDraft>(drafted)) << std::get<std::string>(drafted);
    return std::get<commit::PrDraft>(std::move(drafted)).plan;
  };
  auto fresh = [this] { return std::get<commit::PrPlan>(commit::pr_plan_for_task(*state)); };
  auto commit_file = [this](const std::string& name) {
    tovrin::testing::write_file(dir.path() / name, name + "\n");
    tovrin::testing::git_commit_all(dir.path(), "Add " + name);
  };
  const std::filesystem::path path = commit::pr_draft_path(*state);
  const commit::PrPlan first = edit();
  EXPECT_EQ(first.title, "Add c");
  EXPECT_TRUE(tovrin::testing::read_file(path).starts_with(std::string(commit::kPrDraftNote) + "\n\nAdd c\n\n"));

  tovrin::testing::write_file(path, std::string(commit::kPrDraftNote) + "\n\nAdd c\n\n\xff\xfe saved in Latin-1\n");
  edit();
  commit_file("d");
  const commit::PrPlan now = fresh();
  ASSERT_NE(now.body, first.body) << "the new commit changes the plan";
  const commit::PrPlan after = edit();
  EXPECT_EQ(after.title, now.title);
  EXPECT_EQ(after.body, now.body) << "untouched since it was written, the draft is written from the fresh plan";

  ASSERT_TRUE(commit::pr_draft_write(path, now.title, "My own words"));
  commit_file("e");
  struct Step {
    std::optional<std::string> words;
    std::string title;
  };
  for (const Step& s : {Step{std::nullopt, now.title}, Step{"   ", now.title}, Step{"  A title of mine ", "A title of mine"},
                        Step{std::nullopt, "A title of mine"}}) {
    const commit::PrPlan kept = edit(s.words);
    EXPECT_EQ(kept.title, s.title) << s.words.value_or("none");
    EXPECT_EQ(kept.body, "My own words") << s.words.value_or("none");
  }
}

// A draft that can't be written says so in the system's words after its path,
// and the task keeps the draft it wrote last.
TEST_F(PrOpenTest, ADraftThatCantBeWrittenSaysTheSystemsWords) {
  ASSERT_TRUE(std::holds_alternative<commit::PrDraft>(commit::pr_draft_edit(*state, std::nullopt)));
  const std::optional<std::string> written = state->pr_draft_written;
  const std::filesystem::path path = commit::pr_draft_path(*state);
  struct Case {
    std::string name;
    std::function<void()> block;
    std::string words;
  } cases[] = {
      {"a file where its folder goes",
       [&] {
         std::filesystem::remove_all(path.parent_path());
         tovrin::testing::write_file(path.parent_path(), "x");
       },
       "Not a directory"},
      {"a folder where the draft goes",
       [&] {
         std::filesystem::remove_all(path.parent_path());
         std::filesystem::create_directories(path);
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    auto drafted = commit::pr_draft_edit(*state, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(drafted));
    EXPECT_EQ(std::get<std::string>(drafted), "the draft couldn't be written to " + path.string() + ": " + c.words);
    EXPECT_EQ(state->pr_draft_written, written);
  }
}

TEST_F(PrOpenTest, ACommandThatCantStartOrIsStopped) {
  auto run = [this](std::string program, StopSignal st) {
    auto job = [](std::string p, std::vector<std::string> args, std::filesystem::path f,
                  StopSignal s) -> Task<Result<std::variant<commit::PrCommandOutput, std::string>>> {
      co_return co_await commit::pr_command_run(std::move(p), std::move(args), std::move(f), std::move(s));
    };
    std::vector<std::string> args = {"-c", "sleep 30"};
    return runtime->block_on(job(std::move(program), std::move(args), dir.path(), std::move(st))).value();
  };
  const auto missing = run((dir.path() / "no-such-program").string(), StopSignal{});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "no-such-program couldn't start: No such file or directory");
  StopSignal stopped;
  stopped.request();
  EXPECT_EQ(std::get<std::string>(run("/bin/sh", stopped)), "you stopped sh");
}

// A stop while the plan is made again ends its git at once, and the person
// hears they stopped it, not what git's missing answer would mean. Each git
// in turn hangs, announcing itself through a pipe, until the stop ends it.
TEST_F(PrOpenTest, AStopEndsThePlansGitAndSaysSo) {
  ASSERT_TRUE(std::holds_alternative<commit::PrDraft>(commit::pr_draft_edit(*state, std::nullopt)));
  const std::filesystem::path bin = dir.path() / "bin", fifo = dir.path() / "started";
  std::filesystem::create_directories(bin);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const char* path = std::getenv("PATH");
  struct Case {
    std::string hangs;  // the argument of the git that waits for the stop
  } cases[] = {{"--is-inside-work-tree"}, {"--porcelain"}, {"--git-path"}};
  state->changed_files.insert("c.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hangs);
    stop = StopSignal{};
    tovrin::testing::write_file(
        bin / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = \"" + c.hangs + "\" ]; then\n    echo >\"" +
                         fifo.string() + "\"\n    exec sleep 600\n  fi\ndone\nPATH='" + std::string(path ? path : "") +
                         "'\nexport PATH\nexec git \"$@\"\n");
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    tovrin::testing::ScopedEnv env;
    env.set("PATH", bin.string() + ":" + (path ? path : ""));
    std::thread stopper = stop_when_git_hangs(fifo, stop);
    const auto outcome = open({{}, false});
    // A git that never hung leaves the stopper waiting: its open ends with ours.
    if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    stopper.join();
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), "you stopped git");
  }
  EXPECT_EQ(git_in(dir.path(), {"--git-dir", bare.string(), "branch", "--list", "fx"}).out, "") << "nothing was pushed";
}

TEST_F(PrOpenTest, ACommandRunsInASessionOfItsOwn) {
  // Its own session leader, so git or gh has no terminal to ask on.
  auto job = [](std::filesystem::path f) -> Task<Result<std::variant<commit::PrCommandOutput, std::string>>> {
    std::vector<std::string> args = {"-c", "read a b c d e f rest < /proc/$$/stat; echo \"$$ $f\""};
    co_return co_await commit::pr_command_run("/bin/sh", std::move(args), std::move(f), StopSignal{});
  };
  const auto ran = runtime->block_on(job(dir.path())).value();
  ASSERT_TRUE(std::holds_alternative<commit::PrCommandOutput>(ran));
  const std::string out = std::get<commit::PrCommandOutput>(ran).out;
  const std::size_t space = out.find(' ');
  ASSERT_NE(space, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, space), out.substr(space + 1));
}

}  // namespace
}  // namespace tovrin::agent::test

namespace tovrin::agent::test {
namespace {

using tovrin::testing::scripted_text;

// The verify skill's turn before the commit, without a screen to ask on.
class VerifyTest : public CommitJobTest {
 protected:
  CommitResult commit_with(std::vector<tovrin::testing::ScriptedReply> replies) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
    auto job = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal st) -> Task<Result<CommitResult>> {
      co_return co_await commit::commit_job(*s, std::nullopt, std::move(c), std::move(st));
    };
    return runtime->block_on(job(state.get(), client, stop)).value();
  }
};

TEST_F(VerifyTest, AFailedCheckStopsTheCommitAndAPassedOneLetsItThrough) {
  state->skills.push_back(Skill{"verify", "", dir.path(), false});
  edit("a.txt", "a\n");
  state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "Wrote a.txt."}});
  const CommitResult failed = commit_with({scripted_text("Ran it.\nverify: failed: 2 tests")});
  ASSERT_TRUE(std::holds_alternative<Error>(failed));
  EXPECT_EQ(std::get<Error>(failed).text(), "the verify skill didn't pass: it said it failed");
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "start\n");
  const std::string asked = client->requests().at(0).messages.back()["content"].get<std::string>();
  EXPECT_NE(asked.find("use the project's `verify` skill"), std::string::npos) << asked;
  // It passes: the commit is made with the subject planned from the work's
  // answer. (A task's turn gathers its skills from the project again; this
  // test's skill has no folder, so it is given once more.)
  state->skills.push_back(Skill{"verify", "", dir.path(), false});
  const CommitResult passed = commit_with({scripted_text("All good.\n`Verify: PASSED`")});
  ASSERT_TRUE(std::holds_alternative<commit::Committed>(passed)) << std::get<Error>(passed).text();
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Wrote a.txt\n");
  const std::vector<json::Json> verified = records("verified");
  ASSERT_GE(verified.size(), 1u);
  EXPECT_EQ(verified[0]["pass"], false);
  EXPECT_EQ(verified[0]["how"], "it said it failed");
  // The pass was kept at the change count before the commit, which counts as
  // a change: the next commit verifies again.
  EXPECT_EQ(state->verified_at_change, commit::task_change_count(*state) - 1);
}

}  // namespace
}  // namespace tovrin::agent::test

namespace tovrin::agent::test {
namespace {

// A verification that passed stands only until the task changes files again,
// by an edit or by a command that writes them.
class VerifiedUntilAChange : public RunnerLoopTest {
 protected:
  VerifiedUntilAChange() : RunnerLoopTest(TaskMode::go) {}
};

TEST_F(VerifiedUntilAChange, ACommandThatWritesAFileAsksForTheSkillAgain) {
  state->skills.push_back(Skill{"verify", "", dir.path(), false});
  struct Case {
    std::string command;
    bool verifies_again;
  };
  const std::vector<Case> cases = {
      {"echo b > b.txt", true},
      {"cat b.txt", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    state->verified_at_change = commit::task_change_count(*state);
    const std::string id = "c" + std::to_string(++n);
    const std::string args = json::Json{{"command", c.command}}.dump();
    EXPECT_EQ(run({tovrin::testing::scripted_calls({call(id, "run", args)}), tovrin::testing::scripted_text("ok")}),
              TaskOutcome::done)
        << c.command;
    state->skills = {Skill{"verify", "", dir.path(), false}};  // the turn gathers the project's skills again
    EXPECT_EQ(commit::verify_skill_for_commit(*state).has_value(), c.verifies_again) << c.command;
  }
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "b.txt"), "b\n");
}

}  // namespace
}  // namespace tovrin::agent::test

namespace tovrin::agent::test {
namespace {

using runner::CardAnswer;
using tovrin::testing::scripted_text;

// The commit's own questions on a card, answered here as the screen would:
// each "question" line names the card's question and the subject the commit
// would carry.
class CommitCardsTest : public CommitJobTest {
 protected:
  void SetUp() override {
    CommitJobTest::SetUp();
    state->tool_runner = nullptr;
    runner::tool_runner_install(*state);
    runner::task_tools_of(state->tool_runner)->card_asker = [this](runner::CallCard card) -> Task<CardAnswer> {
      cards.push_back(std::move(card));
      co_return answer;
    };
  }
  void TearDown() override {
    auto finish = [](TurnState* s) -> Task<Result<int>> {
      co_await runner::tool_runner_finish(*s);
      co_return 0;
    };
    (void)runtime->block_on(finish(state.get()));
  }
  CommitResult commit_with(std::optional<std::string> subject, std::vector<tovrin::testing::ScriptedReply> replies) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
    auto job = [](TurnState* s, std::optional<std::string> words, std::shared_ptr<ModelClient> c,
                  StopSignal st) -> Task<Result<CommitResult>> {
      co_return co_await commit::commit_job(*s, std::move(words), std::move(c), std::move(st));
    };
    return runtime->block_on(job(state.get(), std::move(subject), client, stop)).value();
  }
  CardAnswer answer{CardAnswer::Kind::Stop, "", 0};
  std::vector<runner::CallCard> cards;
};

TEST_F(CommitCardsTest, EachQuestionLineNamesTheSubject) {
  struct Case {
    std::string name;
    std::optional<std::string> subject;  // the person's own words, or the answer's
    bool verify;                         // a verify skill that fails first
    std::string what, recorded_subject;
  };
  const std::vector<Case> cases = {
      {"a changed build file, the person's words", "Build it", false, "commit, with Makefile changed", "Build it"},
      {"a changed build file, the answer's subject", std::nullopt, false, "commit, with Makefile changed",
       "Wrote the build"},
      {"a verify skill that didn't pass", std::nullopt, true, "commit, though the verify skill didn't pass",
       "Wrote the build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->skills.clear();
    if (c.verify) state->skills.push_back(Skill{"verify", "", dir.path(), false});
    state->verified_at_change.reset();
    edit("Makefile", "all:\n\techo " + c.name + "\n");
    state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "Wrote the build."}});
    const std::size_t before = records("question").size();
    std::vector<tovrin::testing::ScriptedReply> replies;
    if (c.verify) replies.push_back(scripted_text("Ran it.\nverify: failed: 2 tests"));
    (void)commit_with(c.subject, std::move(replies));
    const std::vector<json::Json> asked = records("question");
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back()["tool"], "commit");
    EXPECT_EQ(asked.back()["what"], c.what);
    EXPECT_EQ(asked.back()["subject"], c.recorded_subject);
  }
  EXPECT_EQ(cards.size(), cases.size());
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "start\n");  // every card was answered stop
}

}  // namespace
}  // namespace tovrin::agent::test
