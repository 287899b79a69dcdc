// /review's checks chosen against the person's trust, the diff and message
// texts, and the review job over a real store with scripted helpers.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/review/review.hpp"
#include "cli/agent/trust/gather.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

void rv_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(ReviewShare, TheSmallerOfHalfByChecksAndAQuarter) {
  struct Case {
    std::uint64_t left;
    std::size_t checks;
    std::uint64_t share;
  };
  const Case cases[] = {{100, 1, 25}, {100, 5, 10}, {100, 0, 25}, {3, 1, 0}, {0, 3, 0}, {1'000'001, 3, 166'666}};
  for (const Case& c : cases) EXPECT_EQ(review_share(c.left, c.checks), c.share) << c.left << " " << c.checks;
}

TEST(ReviewTexts, TheDiffHasABlockPerFile) {
  ChangeSection s;
  ReviewFile changed;
  changed.path = "src/a.rs";
  changed.hunks.push_back(ReviewHunk{"fn main()", {{3, 3, "keep", ' '}, {4, std::nullopt, "old", '-'}, {std::nullopt, 4, "new", '+'}}});
  ReviewFile added;
  added.path = "b.txt";
  added.status = 'A';
  added.hunks.push_back(ReviewHunk{"", {{std::nullopt, 1, "hello", '+'}}});
  ReviewFile gone;
  gone.path = "c.txt";
  gone.status = 'D';
  gone.hunks.push_back(ReviewHunk{"", {{1, std::nullopt, "bye", '-'}}});
  ReviewFile picture;
  picture.path = "p.png";
  picture.binary = true;
  s.files = {changed, added, gone, picture};
  EXPECT_EQ(review_diff_text(s),
            "--- a/src/a.rs\n+++ b/src/a.rs\n@@ -3,2 +3,2 @@ fn main()\n keep\n-old\n+new\n"
            "--- /dev/null\n+++ b/b.txt\n@@ -0,0 +1,1 @@\n+hello\n"
            "--- a/c.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-bye\n"
            "--- a/p.png\n+++ b/p.png\n(not text: it differs)\n");
}

TEST(ReviewTexts, TheMessageSaysEachChecksOutcome) {
  ReviewReport found{"changes", "tovrin code's own", "done", {{"src/main.rs:42", "the loop never ends"}}, "x", 0, 1, 1, false};
  ReviewReport none{"sql", "this project's", "done", {}, "No findings. I read a.rs.", 0, 2, 1, true};
  ReviewReport words{"docs", "this project's", "done", {}, "The readme is out of date.", 0, 3, 2, false};
  ReviewReport silent{"perf", "this project's", "budget", {}, "", 0, 4, 3, false};
  EXPECT_EQ(review_findings_message({found}),
            "(The person ran /review: 1 check looked at this task's changes, a helper each. What they found follows; "
            "the person decides what's done about it.)\n\nchanges (tovrin code's own):\n- src/main.rs:42: the loop never ends");
  const std::string all = review_findings_message({found, none, words, silent});
  EXPECT_NE(all.find("/review: 4 checks looked"), std::string::npos);
  EXPECT_NE(all.find("\n\nsql (this project's): no findings"), std::string::npos);
  EXPECT_NE(all.find("\n\ndocs (this project's):\nThe readme is out of date."), std::string::npos);
  EXPECT_NE(all.find("\n\nperf (this project's): its helper didn't report (budget)"), std::string::npos);
  const json::Json checks = review_record_checks({found, silent});
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0]["findings"][0]["place"], "src/main.rs:42");
  EXPECT_EQ(checks[1]["ended"], "budget");
  EXPECT_EQ(checks[1]["helper"], 4);
  EXPECT_EQ(checks[1]["steps"], 3);
}

TEST(ReviewTexts, ReportsPairChecksWithEndsUpToTheShorter) {
  std::vector<ReviewCheck> checks{review_builtin_check(false), review_builtin_check(true)};
  sprout::SproutJobResult end;
  end.report = "  **src/main.rs:42**: the loop never ends  \n";
  end.number = 7;
  end.step = 2;
  end.spent = 90;
  std::vector<ReviewReport> reports = review_check_results(checks, {end});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "changes");
  EXPECT_EQ(reports[0].whose, "tovrin code's own");
  EXPECT_EQ(reports[0].findings, (std::vector<CheckFinding>{{"src/main.rs:42", "the loop never ends"}}));
  EXPECT_EQ(reports[0].report, "**src/main.rs:42**: the loop never ends");
  EXPECT_EQ(reports[0].helper, 7u);
  EXPECT_EQ(reports[0].cost, 90u);
  EXPECT_FALSE(reports[0].none);
}

// A git project with the task's checkpoints, and helpers answered by a script.
class ReviewJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(project_ / ".git");
    TaskOptions options;
    options.records_folder = home_.path() / "sessions";
    options.home_folder = home_.path() / "tovrin";
    options.budget_micro_credits = 1'000'000;
    state_ = std::make_unique<TurnState>("t1", fs::canonical(project_), "stub", options,
                                         [this](Event e) { events_.push_back(std::move(e)); });
    state_->record_file.emplace(record_file_create(home_.path() / "sessions", "t1").value());
    state_->window = 131'072;
    state_->answer_tokens = 1'000;
    state_->step_prices = {0, 0};
    state_->scratch_folder = home_.path() / "scratch";
    state_->tool_runner = std::make_shared<test::ScriptedRunner>();
    state_->retry_sleep = [](Wait) -> Task<void> { co_return; };
    checkpoint_store_attach(*state_, home_.path());
    ASSERT_TRUE(state_->checkpoints.checkpoint_store);
  }

  template <class T>
  T run(Task<T> task) {
    auto whole = [](Task<T> t) -> Task<Result<std::optional<T>>> { co_return std::optional<T>(co_await std::move(t)); };
    Result<std::optional<T>> out = runtime_->block_on(whole(std::move(task)));
    EXPECT_TRUE(out && *out);
    return std::move(**out);
  }
  void run_void(Task<void> task) {
    auto whole = [](Task<void> t) -> Task<Status> {
      co_await std::move(t);
      co_return Status{};
    };
    EXPECT_TRUE(runtime_->block_on(whole(std::move(task))));
  }

  void turn(const std::vector<std::pair<std::string, std::string>>& files) {
    run_void(turn_checkpoint_make(*state_));
    for (const auto& [path, text] : files) {
      run_void(checkpoint_before_change(*state_));
      rv_put(project_ / path, text);
    }
    run_void(turn_checkpoint_after(*state_));
  }

  // The person's yes to everything the folder holds now.
  void trust_all() {
    FolderTrust trust = load_folder_trust(state_->folder, state_->options.home_folder);
    ASSERT_FALSE(trust_accept_waiting(trust));
    state_->project_trust = true;
  }

  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(state_->record_file->path()).value();
    for (json::Json& line : lines)
      if (const std::string* record = json::string_at(line, "record"); record && *record == kind)
        out.push_back(std::move(line));
    return out;
  }

  std::unique_ptr<Runtime> runtime_ = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  TempDir home_;
  TempDir work_;
  fs::path project_ = work_.path() / "p";
  std::vector<Event> events_;
  std::unique_ptr<TurnState> state_;
};

TEST_F(ReviewJobTest, ChecksComeFromTrustedFilesTheNearerWinning) {
  const std::string body = "---\nname: sql\ndescription: raw queries\n---\nFind raw SQL.\n";
  rv_put(project_ / ".agents/checks/sql.md", "---\nname: sql\n---\nThe root's.\n");
  rv_put(project_ / ".agents/checks/style.md", "Look at the names.\n");
  rv_put(project_ / "sub/.agents/checks/sql.md", body);
  state_->folder = fs::canonical(project_ / "sub");

  // Nothing is read before the person's yes: every file is counted.
  ReviewChecks untrusted = review_checks_choose(*state_, false);
  EXPECT_EQ(untrusted.skipped, 3u);
  ASSERT_EQ(untrusted.checks.size(), 1u);
  EXPECT_EQ(untrusted.checks[0].name, "changes");

  trust_all();
  rv_put(project_ / "sub/.agents/checks/late.md", "Added after the yes.\n");
  rv_put(project_ / "sub/.agents/checks/broken.md", "---\nname: bad\n---\n");
  ReviewChecks chosen = review_checks_choose(*state_, false);
  EXPECT_EQ(chosen.skipped, 2u);  // the two files the yes didn't see
  ASSERT_EQ(chosen.checks.size(), 2u);
  EXPECT_EQ(chosen.checks[0].name, "style");
  EXPECT_EQ(chosen.checks[1].name, "sql");
  EXPECT_EQ(chosen.checks[1].body, "Find raw SQL.");
  EXPECT_EQ(chosen.checks[1].description, "raw queries");

  ReviewChecks security = review_checks_choose(*state_, true);
  ASSERT_EQ(security.checks.size(), 1u);
  EXPECT_EQ(security.checks[0].name, "security");
  EXPECT_FALSE(security.checks[0].file);
}

TEST_F(ReviewJobTest, AProblemFileIsToldAndTheOthersRun) {
  rv_put(project_ / ".agents/checks/empty.md", "---\nname: empty\n---\n");
  rv_put(project_ / ".agents/checks/ok.md", "Look.\n");
  trust_all();
  ReviewChecks chosen = review_checks_choose(*state_, false);
  EXPECT_EQ(chosen.problems, (std::vector<std::string>{"the check empty.md says nothing to look for"}));
  ASSERT_EQ(chosen.checks.size(), 1u);
  EXPECT_EQ(chosen.checks[0].name, "ok");
}

TEST_F(ReviewJobTest, ThePlanSaysWhyThereIsNothingToReview) {
  using Answer = std::variant<ReviewPlan, std::string>;
  Answer first = run(review_prepare(*state_, false));
  EXPECT_EQ(std::get<std::string>(first), "nothing to review yet: this task hasn't changed any files");

  rv_put(project_ / "a.txt", "0\n");
  turn({{"a.txt", "1\n"}});
  turn({{"a.txt", "0\n"}});
  Answer back = run(review_prepare(*state_, false));
  EXPECT_EQ(std::get<std::string>(back), "nothing to review: the files this task changed are as they were before it");

  turn({{"a.txt", "2\n"}, {"b.txt", "x\ny\n"}});
  state_->spent_micro_credits = state_->options.budget_micro_credits - 3;
  Answer poor = run(review_prepare(*state_, false));
  EXPECT_EQ(std::get<std::string>(poor), "the budget has nothing left for the review's helpers: /budget N raises it");

  state_->spent_micro_credits = state_->options.budget_micro_credits - 100;
  Answer plan = run(review_prepare(*state_, true));
  ASSERT_TRUE(std::holds_alternative<ReviewPlan>(plan));
  const ReviewPlan& p = std::get<ReviewPlan>(plan);
  EXPECT_EQ(p.paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(p.added, 3u);
  EXPECT_EQ(p.removed, 1u);
  EXPECT_EQ(p.left, 100u);
  EXPECT_EQ(p.share, 25u);
  EXPECT_EQ(p.total, 25u);
  EXPECT_TRUE(p.security);
}

TEST_F(ReviewJobTest, EachCheckGetsAHelperAndTheModelGetsTheFindings) {
  for (const char* name : {"one", "two", "three", "four"})
    rv_put(project_ / ".agents/checks" / (std::string(name) + ".md"), std::string("Look for ") + name + ".\n");
  trust_all();
  rv_put(project_ / "src/main.rs", "fn main() {}\n");
  turn({{"src/main.rs", "fn main() { loop {} }\n"}});
  state_->sprout_counter = 2;
  // Every helper reports the same finding: which helper takes which reply doesn't matter.
  std::vector<tovrin::testing::ScriptedReply> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(tovrin::testing::scripted_text("**src/main.rs:1**: the loop never ends"));
  auto client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
  const std::size_t messages_before = state_->messages.size();

  auto reports = run(review_job(*state_, client, StopSignal{}, false));
  ASSERT_TRUE(std::holds_alternative<std::vector<ReviewReport>>(reports));
  const auto& got = std::get<std::vector<ReviewReport>>(reports);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "four");  // sorted by path
  EXPECT_EQ(got[3].name, "two");
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].helper, 3 + i);
    EXPECT_EQ(got[i].ended, "done");
    ASSERT_EQ(got[i].findings.size(), 1u);
    EXPECT_EQ(got[i].findings[0].location, "src/main.rs:1");
  }
  EXPECT_EQ(state_->sprout_counter, 6u);
  // Each helper's job holds its check and the whole task's diff.
  const std::vector<StepRequest> asked = client->requests();
  ASSERT_EQ(asked.size(), 4u);
  const std::string first = asked[0].messages.json_array().dump();
  EXPECT_NE(first.find("What the task changed (src/main.rs), as a diff of the whole task"), std::string::npos);
  EXPECT_NE(first.find("+fn main() { loop {} }"), std::string::npos);

  const std::vector<json::Json> lines = records("review");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["security"], false);
  EXPECT_EQ(lines[0]["checks"].size(), 4u);
  ASSERT_EQ(state_->messages.size(), messages_before + 1);
  const json::Json& message = state_->messages.back();
  EXPECT_EQ(message["role"], "user");
  EXPECT_EQ(message["tovrin_part"], "review");
  EXPECT_NE(message["content"].get<std::string>().find("- src/main.rs:1: the loop never ends"),
            std::string::npos);
}

TEST_F(ReviewJobTest, AReviewStoppedBeforeItsFirstGroupRecordsNoReports) {
  rv_put(project_ / "a.txt", "0\n");
  turn({{"a.txt", "1\n"}});
  auto client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::vector<tovrin::testing::ScriptedReply>{});
  StopSignal stop;
  stop.request();
  const std::size_t messages_before = state_->messages.size();
  auto reports = run(review_job(*state_, client, stop, false));
  ASSERT_TRUE(std::holds_alternative<std::vector<ReviewReport>>(reports));
  EXPECT_TRUE(std::get<std::vector<ReviewReport>>(reports).empty());
  EXPECT_EQ(client->calls(), 0u);
  const std::vector<json::Json> lines = records("review");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["checks"].empty());
  EXPECT_EQ(state_->messages.size(), messages_before);
}

}  // namespace
}  // namespace tovrin::agent
