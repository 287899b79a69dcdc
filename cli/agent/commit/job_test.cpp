// The commit job without a screen: the task's files committed with the
// subject from its last answer and the hooks run, the record written and the
// change count raised; the verify skill chosen and skipped when nothing
// changed since it passed; and the refusal when files that decide what runs
// changed and no card can be shown.
#include "cli/agent/commit/job.hpp"

#include <gtest/gtest.h>

#include "cli/agent/permissions/run_scan.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/git_repo.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent::test {
namespace {

using commit::CommitResult;
using tovrin::testing::git_in;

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

}  // namespace
}  // namespace tovrin::agent::test
