// Going back, earlier attempts, forks and the checks before two attempts,
// against a real checkpoint store and a task's record file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

void attempts_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string attempts_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttemptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(project_);
    TaskOptions options;
    options.records_folder = home_.path() / "sessions";
    options.budget_micro_credits = 1000;
    state_ = std::make_unique<TurnState>("t1", fs::canonical(project_), "stub", options, [](Event) {});
    state_->record_file.emplace(record_file_create(home_.path() / "sessions", "t1").value());
    checkpoint_store_attach(*state_, home_.path());
    ASSERT_TRUE(state_->checkpoints.checkpoint_store);
  }

  // The person's message `text`: its mark with the files as they are now, the
  // message, then the model's reply, after which `file` holds `after`.
  void message(const std::string& text, const std::string& file, const std::string& after) {
    std::optional<std::string> files = state_->checkpoints.checkpoint_store
                                           ? std::optional<std::string>(snap())
                                           : std::nullopt;
    state_->marks.push_back(MessageMark{text, files, state_->messages.size(), state_->yours.size()});
    json::Json m{{"role", "user"}, {"content", text}};
    state_->messages.push_back(m);
    state_->yours.push_back(m);
    state_->messages.push_back(json::Json{{"role", "assistant"}, {"content", "done: " + text}});
    attempts_put(project_ / file, after);
  }

  std::string snap() { return checkpoint_snapshot_tree(*state_->checkpoints.checkpoint_store).value(); }

  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(state_->record_file->path()).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }

  TempDir home_;
  TempDir work_;
  fs::path project_ = work_.path() / "p";
  std::unique_ptr<TurnState> state_;
};

TEST_F(AttemptsTest, GoingBackPutsFilesAndConversationBackAndKeepsWhatWasReached) {
  attempts_put(project_ / "a.txt", "zero\n");
  message("first", "a.txt", "one\n");
  message("second", "a.txt", "two\n");
  auto answer = attempts_rewind(*state_, 2, true, false, 0);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(std::holds_alternative<Rewound>(*answer));
  EXPECT_EQ(std::get<Rewound>(*answer).text, "second");
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "one\n");
  EXPECT_EQ(state_->messages.size(), 2u);
  EXPECT_EQ(state_->marks.size(), 1u);
  EXPECT_EQ(state_->yours.size(), 1u);
  EXPECT_EQ(state_->kept.attempt, 2u);
  ASSERT_TRUE(state_->kept.attempts.contains(1));
  EXPECT_EQ(state_->kept.attempts[1].messages.size(), 4u);
  auto rewinds = records("rewind");
  ASSERT_EQ(rewinds.size(), 1u);
  EXPECT_EQ(rewinds[0]["to"], 2);
  EXPECT_EQ(rewinds[0]["left"], 1);
  EXPECT_FALSE(rewinds[0].contains("files_kept"));

  // Back to the attempt left: its files and its conversation as it left them.
  auto back = attempts_go_back(*state_, 1);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "two\n");
  EXPECT_EQ(state_->messages.size(), 4u);
  EXPECT_EQ(state_->kept.attempt, 1u);
  // And back again: the numbers alternate and do not grow.
  ASSERT_TRUE(attempts_go_back(*state_, 2));
  EXPECT_EQ(state_->kept.attempt, 2u);
  EXPECT_EQ(state_->kept.next_attempt, 3u);
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "one\n");
  // A rewind after going back takes the next unused number.
  ASSERT_TRUE(attempts_rewind_command(*state_, 1, true));
  EXPECT_EQ(state_->kept.attempt, 3u);
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "zero\n");
  EXPECT_TRUE(state_->messages.empty());
}

// Going back to before the first message leaves no message of the person's:
// the next first message takes the map and the memories card again, and an
// attempt brought back with its messages has had them already.
TEST_F(AttemptsTest, BackBeforeTheFirstMessageTheMapAndTheCardGoAgain) {
  message("first", "a.txt", "one\n");
  state_->map_given = true;
  state_->card_marked = true;
  ASSERT_TRUE(attempts_rewind_command(*state_, 1, true));
  EXPECT_TRUE(state_->yours.empty());
  EXPECT_FALSE(state_->map_given);
  EXPECT_FALSE(state_->card_marked);
  ASSERT_TRUE(attempts_go_back(*state_, 1));
  EXPECT_EQ(state_->yours.size(), 1u);
  EXPECT_TRUE(state_->map_given);
  EXPECT_TRUE(state_->card_marked);
}

TEST_F(AttemptsTest, KeepingTheFilesLeavesThemButStillKeepsTheirSnapshot) {
  attempts_put(project_ / "a.txt", "zero\n");
  message("first", "a.txt", "one\n");
  auto kept_files = attempts_rewind(*state_, 1, false, false, 0);
  ASSERT_TRUE(kept_files);
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "one\n");
  EXPECT_EQ(records("rewind").back()["files_kept"], true);
  EXPECT_EQ(state_->kept.attempts[1].files.empty(), false);
}

TEST_F(AttemptsTest, RefusalsChangeNothing) {
  message("first", "a.txt", "one\n");
  struct Case {
    std::function<Status()> act;
    std::string words;
  };
  const std::vector<Case> cases = {
      {[&]() -> Status {
         auto r = attempts_rewind(*state_, 3, true, false, 0);
         return r ? Status{} : fail(r.error());
       },
       "there's no message 3 to go back to"},
      {[&]() -> Status {
         auto r = attempts_go_back(*state_, 1);
         return r ? Status{} : fail(r.error());
       },
       "the task is on attempt 1 already"},
      {[&]() -> Status {
         auto r = attempts_go_back(*state_, 7);
         return r ? Status{} : fail(r.error());
       },
       "there's no earlier attempt 7: /attempts lists them"},
      {[&]() -> Status {
         auto r = attempts_again(*state_, true, 0);
         return r ? Status{} : fail(r.error());
       },
       "nothing to try again yet: send a message first"},
      {[&]() -> Status {
         auto r = attempts_fork_task(*state_, true, 2);
         return r ? Status{} : fail(r.error());
       },
       "there's no message 2 to fork from"},
  };
  for (const Case& c : cases) {
    Status s = c.act();
    ASSERT_FALSE(s) << c.words;
    EXPECT_EQ(s.error().text(), c.words);
    EXPECT_EQ(state_->messages.size(), 2u);
    EXPECT_EQ(state_->kept.attempt, 1u);
  }
  EXPECT_TRUE(records("rewind").empty());
}

TEST_F(AttemptsTest, TryAgainGoesBackBeforeTheLastMessageAndMarksItAgain) {
  attempts_put(project_ / "a.txt", "zero\n");
  message("first", "a.txt", "one\n");
  message("second", "a.txt", "two\n");
  auto text = attempts_again(*state_, false, 0);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "second");
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "one\n");
  EXPECT_EQ(records("rewind").back()["again"], 1);
  auto list = attempts_list(*state_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].number, 1u);
  EXPECT_FALSE(list[0].current);
  EXPECT_EQ(list[0].messages, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(list[1].number, 2u);
  EXPECT_TRUE(list[1].current);
}

TEST_F(AttemptsTest, AForkIsANewRecordThatOpensWhereTheTaskStood) {
  message("add a retry\n\nand tests too", "a.txt", "one\n");
  message("second", "a.txt", "two\n");
  state_->steps = 7;
  auto whole = attempts_fork_task(*state_, false, 0);
  ASSERT_TRUE(whole) << whole.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(whole->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left under the name it was written by.
  for (const auto& entry : fs::directory_iterator(home_.path() / "sessions"))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  auto lines = read_file_lines(*whole).value();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["record"], "task");
  EXPECT_EQ(lines[0]["forked_from"], "t1");
  EXPECT_EQ(lines[0]["name"], "add a retry (fork)");
  EXPECT_EQ(lines[1]["record"], "run_files");
  EXPECT_EQ(lines[2]["record"], "forked");
  EXPECT_EQ(lines[2]["name"], "add a retry");  // the task it came from, by its title
  EXPECT_TRUE(lines[2]["before"].is_null());
  EXPECT_EQ(lines[2]["steps"], 7);
  auto opened = turn_reopen(*whole, state_->options, [](Event) {});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->messages.size(), 4u);
  EXPECT_EQ(opened->marks.size(), 2u);

  // From message 1: nothing of the person's before it, and "before" 0.
  auto first = attempts_fork_task(*state_, true, 1);
  ASSERT_TRUE(first);
  auto forked = read_file_lines(*first).value()[2];
  EXPECT_EQ(forked["before"], 0);
  EXPECT_TRUE(forked["messages"].empty());
  EXPECT_TRUE(forked["marks"].empty());
  EXPECT_EQ(forked["steps"], 7);
  // The task itself is unchanged.
  EXPECT_EQ(state_->messages.size(), 4u);
}

TEST_F(AttemptsTest, ForkNames) {
  EXPECT_EQ(attempts_fork_name(*state_), "a tovrin code task (fork)");
  state_->task_name = "uploader";
  EXPECT_EQ(attempts_fork_name(*state_), "uploader (fork)");
}

TEST_F(AttemptsTest, TwoAttemptsNeedCheckpointsAMessageAndABudget) {
  EXPECT_EQ(attempts_try_check(*state_).value_or(""), "nothing to try yet: send a message first");
  state_->marks.push_back(MessageMark{"first", std::nullopt, 0, 0});
  EXPECT_EQ(attempts_try_check(*state_).value_or(""),
            "two attempts at once need the task's checkpoints, and this one keeps none");
  state_->checkpoints.checkpoint_store.reset();
  state_->marks.back().files = "abc";
  EXPECT_EQ(attempts_try_check(*state_).value_or(""),
            "two attempts at once need the task's checkpoints, and this one keeps none");
  state_->two_attempts = std::make_shared<TwoAttempts>();
  EXPECT_EQ(attempts_try_check(*state_).value_or(""),
            "two attempts wait for your choice already: /try keep 1, /try keep 2 or /try keep none");
  auto fork = attempts_fork_task(*state_, false, 0);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().text(),
            "two attempts wait for your choice first: /try keep 1, /try keep 2 or /try keep none");
}

TEST_F(AttemptsTest, WithoutCheckpointsOnlyTheConversationMoves) {
  state_->checkpoints.checkpoint_store.reset();
  message("first", "a.txt", "one\n");
  auto answer = attempts_rewind_command(*state_, 1, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "one\n");
  EXPECT_TRUE(records("rewind").back()["files"].is_null());
  auto back = attempts_go_back(*state_, 1);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->has_value());
  EXPECT_EQ(state_->messages.size(), 2u);
}

// Two attempts at the last message in two real worktrees of a git project;
// each attempt's own task is made by hand where the session would open one.
class TwoAttemptsTest : public AttemptsTest {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("TOVRIN_WORKTREES", (home_.path() / "worktrees").c_str(), 1);
    testing::git_init(project_);
    attempts_put(project_ / "a.txt", "zero\n");
    attempts_put(project_ / "b.txt", "bee\n");
    testing::git_commit_all(project_, "first");
    AttemptsTest::SetUp();
    state_->scratch_folder = home_.path() / "scratch";
    state_->steps = 10;
    message("add a retry", "a.txt", "mine\n");
  }
  void TearDown() override { ::unsetenv("TOVRIN_WORKTREES"); }

  AttemptOpener opener() {
    return [](const fs::path& folder, TaskOptions options) -> Result<TurnState> {
      return TurnState("opened", folder, "stub", std::move(options), [](Event) {});
    };
  }

  // Attempt `k` runs: `file` gets `text` in its worktree, it writes its record
  // lines, ends at `steps` having spent `spent`, and is recorded.
  void attempt_runs(std::uint32_t k, const std::string& file, const std::optional<std::string>& text,
                    std::uint32_t steps, std::uint64_t spent, std::vector<std::pair<std::string, json::Json>> lines) {
    auto made = attempts_make_turn(*state_, k, opener());
    ASSERT_TRUE(made) << made.error().text();
    TurnState a = std::move(*made);
    EXPECT_EQ(a.task_id, fmt::format("t1.attempt{}", k));
    EXPECT_EQ(a.options.budget_micro_credits, state_->two_attempts->budget_each);
    EXPECT_EQ(a.messages.size(), state_->messages.size());
    if (text) attempts_put(state_->two_attempts->worktrees[k - 1].folder / file, *text);
    for (auto& [kind, fields] : lines) ASSERT_TRUE(record_line_append(*a.record_file, kind, fields));
    a.messages.push_back(json::Json{{"role", "user"}, {"content", "add a retry"}});
    a.messages.push_back(json::Json{{"role", "assistant"}, {"content", fmt::format("  attempt {} did it\n", k)}});
    a.steps = steps;
    a.spent_micro_credits = spent;
    auto recorded = attempts_record_result(*state_, k, std::move(a), TaskOutcome::done, 2.6);
    ASSERT_TRUE(recorded) << recorded.error().text();
  }
};

TEST_F(TwoAttemptsTest, BothRunInWorktreesAreComparedAndKeepingOneBringsItsWork) {
  auto started = attempts_start_two(*state_);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, "add a retry");
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "zero\n");  // back to before the message
  ASSERT_TRUE(state_->two_attempts);
  const TwoAttempts two = *state_->two_attempts;
  EXPECT_EQ(two.budget_each, 500u);
  ASSERT_EQ(two.worktrees.size(), 2u);
  EXPECT_EQ(two.worktrees[0].name, "attempt-t1-1");
  for (const Worktree& w : two.worktrees) EXPECT_EQ(attempts_read(w.folder / "a.txt"), "zero\n");
  EXPECT_EQ(attempts_try_check(*state_).value_or(""),
            "two attempts wait for your choice already: /try keep 1, /try keep 2 or /try keep none");

  attempt_runs(1, "a.txt", "one\ntwo\n", 13, 40,
               {{"mark", json::Json{{"files", "x"}}},
                {"step", json::Json{{"step", 11}}},
                {"helper", json::Json{{"helper", 1}, {"step", 12}}},
                {"tests", json::Json{{"code", 1}, {"command", "make test"}}},
                {"task_done", json::Json{{"outcome", "done"}}}});
  attempt_runs(2, "b.txt", std::nullopt, 12, 30,
               {{"step", json::Json{{"step", 11}}}, {"tests", json::Json{{"code", 0}}}});

  state_->options.place = "this computer";
  auto compared = attempts_compare(*state_);
  ASSERT_TRUE(compared) << compared.error().text();
  EXPECT_EQ(compared->message, "add a retry");
  EXPECT_FALSE(compared->place_flag);
  ASSERT_TRUE(state_->two_attempts->shown);
  EXPECT_EQ(state_->two_attempts->shown->message, "add a retry");
  const std::vector<AttemptView>* views = &compared->views;
  ASSERT_EQ(views->size(), 2u);
  const AttemptView& one = (*views)[0];
  EXPECT_EQ(one.attempt, 1u);
  EXPECT_EQ(one.outcome, "done");
  EXPECT_EQ(one.answer, "attempt 1 did it");
  EXPECT_EQ(one.tests, AttemptView::Tests::failed);
  EXPECT_EQ(one.test_command.value_or(""), "make test");
  EXPECT_EQ(one.added, 2u);
  EXPECT_EQ(one.removed, 1u);
  EXPECT_EQ(one.files, std::vector<std::string>{"a.txt"});
  EXPECT_NE(one.patch.find("+two"), std::string::npos);
  EXPECT_EQ(one.credits, 40u);
  EXPECT_EQ(one.time, 3u);
  EXPECT_EQ(one.steps, 3u);
  const AttemptView& other = (*views)[1];
  EXPECT_EQ(other.tests, AttemptView::Tests::passed);
  EXPECT_EQ(other.added + other.removed, 0u);
  EXPECT_TRUE(other.files.empty());
  EXPECT_TRUE(other.patch.empty());

  auto kept = attempts_keep(*state_, 1, false);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(std::holds_alternative<KeepResult>(*kept));
  const KeepResult& r = std::get<KeepResult>(*kept);
  EXPECT_EQ(r.written, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "one\ntwo\n");
  EXPECT_FALSE(state_->two_attempts);
  for (const Worktree& w : two.worktrees) EXPECT_FALSE(fs::exists(w.folder));
  EXPECT_FALSE(fs::exists(two.folder));
  EXPECT_EQ(state_->spent_micro_credits, 70u);
  // Attempt 2 went in first and keeps steps 11 and 12; attempt 1's follow on.
  EXPECT_EQ(state_->steps, 15u);
  EXPECT_EQ(state_->messages.back().value("content", ""), "  attempt 1 did it\n");
  EXPECT_EQ(state_->marks.size(), 1u);
  EXPECT_EQ(state_->marks.back().files.value_or(""), two.before);
  ASSERT_EQ(r.set_aside.size(), 1u);
  EXPECT_TRUE(state_->kept.attempts.contains(r.set_aside[0]));
  EXPECT_EQ(r.attempt, state_->kept.attempt);
  ASSERT_EQ(state_->checkpoints.undo_stack.size(), 1u);
  EXPECT_EQ(state_->checkpoints.undo_stack[0].before, two.before);

  std::vector<std::uint64_t> steps;
  for (const json::Json& line : records("step")) steps.push_back(line["step"].get<std::uint64_t>());
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{11, 13}));
  EXPECT_EQ(records("helper").back()["step"].get<std::uint64_t>(), 14u);
  EXPECT_EQ(records("mark").back()["files"], two.before);
  EXPECT_EQ(records("checkpoint").size(), 1u);  // attempt 2 changed nothing
  const json::Json rewind = records("rewind").back();
  EXPECT_EQ(rewind["again"], 2);
  EXPECT_EQ(rewind["left"], r.set_aside[0]);
  for (const char* never : {"task", "run_files"}) EXPECT_TRUE(records(never).empty()) << never;
}

// The plan says whether the attempts cost credits where the task runs: only a
// place the person reaches directly is free; no place counts as an empty key.
TEST_F(TwoAttemptsTest, ThePlanSaysWhetherThePlaceCostsCredits) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},         {"this computer", false}, {"provider openai", false},
      {"your server lab", false},   {"Dozovo", true},         {"grove friends", true},
  };
  for (const auto& [place, flag] : cases) {
    state_->options.place = place;
    auto plan = attempts_try_preview(*state_);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->message, "add a retry");
    EXPECT_EQ(plan->place_flag, flag) << place.value_or("(none)");
  }
}

TEST_F(TwoAttemptsTest, KeepingStopsAtThePersonsChangesUnlessAnyway) {
  ASSERT_TRUE(attempts_start_two(*state_));
  attempt_runs(2, "a.txt", "theirs\n", 11, 5, {});
  auto refused = attempts_keep(*state_, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "attempt 1 didn't run, so it can't be kept");
  attempts_put(project_ / "a.txt", "edited meanwhile\n");
  auto changed = attempts_keep(*state_, 2, false);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(std::holds_alternative<FilesChanged>(*changed));
  EXPECT_EQ(std::get<FilesChanged>(*changed).paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "edited meanwhile\n");
  ASSERT_TRUE(state_->two_attempts);
  auto forced = attempts_keep(*state_, 2, true);
  ASSERT_TRUE(forced);
  ASSERT_TRUE(std::holds_alternative<KeepResult>(*forced));
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "theirs\n");
  // The only attempt that ran is the one kept: its conversation is the task's.
  const KeepResult& r = std::get<KeepResult>(*forced);
  EXPECT_TRUE(r.set_aside.empty());
  EXPECT_EQ(state_->marks.size(), 1u);
  EXPECT_EQ(state_->messages.back().value("content", ""), "  attempt 2 did it\n");
  auto again = attempts_keep(*state_, 2, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no two attempts wait for your choice");
}

TEST_F(TwoAttemptsTest, KeepingNoneSetsBothAsideBeforeTheMessage) {
  ASSERT_TRUE(attempts_start_two(*state_));
  const std::string before = state_->two_attempts->before;
  attempt_runs(1, "a.txt", "one\n", 11, 3, {});
  attempt_runs(2, "b.txt", "two\n", 12, 4, {});
  auto left = attempts_keep_for_task(*state_);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->first, "add a retry");
  EXPECT_TRUE(left->second.none);
  EXPECT_EQ(left->second.set_aside.size(), 2u);
  EXPECT_TRUE(left->second.written.empty());
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "zero\n");
  EXPECT_EQ(attempts_read(project_ / "b.txt"), "bee\n");
  EXPECT_TRUE(state_->marks.empty());
  EXPECT_EQ(state_->messages.size(), 0u);
  EXPECT_EQ(state_->spent_micro_credits, 7u);
  std::vector<json::Json> rewinds = records("rewind");
  ASSERT_GE(rewinds.size(), 2u);
  for (std::size_t i = rewinds.size() - 2; i < rewinds.size(); ++i) {
    EXPECT_EQ(rewinds[i]["again"], 2);
    EXPECT_NE(rewinds[i]["files"], before);
  }
  for (std::uint32_t n : left->second.set_aside) EXPECT_TRUE(state_->kept.attempts.contains(n));
  EXPECT_FALSE(attempts_keep_for_task(*state_));
}

// An attempt whose result can't be recorded leaves its slot empty, and what its
// turn spent is still the task's once the attempts are set aside.
TEST_F(TwoAttemptsTest, AnAttemptThatCantBeRecordedStillCountsWhatItSpent) {
  ASSERT_TRUE(attempts_start_two(*state_));
  state_->spent_micro_credits = 10;
  attempt_runs(1, "a.txt", "one\n", 11, 3, {});
  auto made = attempts_make_turn(*state_, 2, opener());
  ASSERT_TRUE(made) << made.error().text();
  made->spent_micro_credits = 4;
  made->record_file.reset();
  auto recorded = attempts_record_result(*state_, 2, std::move(*made), TaskOutcome::error, 1.0);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().text(), "the attempt kept no record");
  EXPECT_FALSE(state_->two_attempts->results[1]);
  ASSERT_TRUE(attempts_keep_for_task(*state_));
  EXPECT_EQ(state_->spent_micro_credits, 17u) << "both attempts' spending is the task's";
}

// With the records sealed (the usual case, with the history key) the kept
// attempt's lines still reach the task's record, and its helpers and the
// task's count: each file is read with the sealing it was written with.
TEST_F(TwoAttemptsTest, SealedRecordsAreMergedAndTheirHelpersCounted) {
  auto sealing = std::make_shared<const LineSealing>(LineSealing{
      [](std::string_view text) { return "~" + std::string(text); },
      [](std::string_view line) -> std::optional<std::string> {
        return std::string(line.starts_with('~') ? line.substr(1) : line);
      },
      {}});
  state_->options.record_sealing = sealing;
  state_->record_file.emplace(record_file_create(home_.path() / "sessions", "t1-sealed", sealing).value());
  ASSERT_TRUE(record_line_append(*state_->record_file, "helper", json::Json{{"helper", 2}}));
  ASSERT_TRUE(attempts_start_two(*state_));
  attempt_runs(2, "b.txt", "two\n", 11, 4,
               {{"step", json::Json{{"step", 11}}}, {"helper", json::Json{{"helper", 3}, {"step", 11}}}});
  auto kept = attempts_keep(*state_, 2, false);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(std::holds_alternative<KeepResult>(*kept));

  const std::vector<json::Json> lines = read_file_lines(state_->record_file->path(), sealing.get()).value();
  std::vector<std::uint64_t> steps, helpers;
  for (const json::Json& line : lines) {
    if (line.value("record", "") == "step") steps.push_back(line["step"].get<std::uint64_t>());
    if (line.value("record", "") == "helper") helpers.push_back(line["helper"].get<std::uint64_t>());
  }
  EXPECT_EQ(steps, std::vector<std::uint64_t>{11});
  EXPECT_EQ(helpers, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_GE(state_->sprout_counter, 3u);
  // Still sealed: no line of the task's record was written plain.
  EXPECT_TRUE(read_file_lines(state_->record_file->path()).value().empty());
}

// The task's end settles two attempts that still wait (both set aside, the
// project as before the message) and takes its scratch folder with it; a task
// whose scratch folder was never made ends the same way, without a fault.
TEST_F(TwoAttemptsTest, TheTasksEndSetsWaitingAttemptsAsideAndRemovesItsScratch) {
  ASSERT_TRUE(attempts_start_two(*state_));
  attempt_runs(1, "a.txt", "one\n", 11, 3, {});
  attempt_runs(2, "b.txt", "two\n", 12, 4, {});
  fs::create_directories(state_->scratch_folder / "kept");
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  auto end = [](TurnState* s) -> Task<Result<int>> {
    co_await task_cleanup(*s);
    co_return 0;
  };
  ASSERT_TRUE(runtime->block_on(end(state_.get())));
  EXPECT_FALSE(state_->two_attempts);
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "zero\n");
  EXPECT_EQ(attempts_read(project_ / "b.txt"), "bee\n");
  EXPECT_GE(records("rewind").size(), 2u);
  EXPECT_FALSE(fs::exists(state_->scratch_folder));

  TurnState never_made("t2", project_, "stub", TaskOptions{}, [](Event) {});
  ASSERT_TRUE(runtime->block_on(end(&never_made)));
}

// A task that read a secret-looking file hands that on to both attempts: their
// commands and fetches ask before they reach outside, as the task's would.
TEST_F(TwoAttemptsTest, EachAttemptKnowsTheSecretTheTaskRead) {
  state_->secret_read = ".env";
  ASSERT_TRUE(attempts_start_two(*state_));
  for (std::uint32_t k = 1; k <= 2; ++k) {
    auto made = attempts_make_turn(*state_, k, opener());
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->secret_read, ".env");
    ASSERT_TRUE(made->internet && made->internet->rules);
    std::shared_lock lock(made->internet->rules->lock);
    EXPECT_EQ(made->internet->rules->rules.read_note, "this task has read .env") << k;
  }
  EXPECT_TRUE(attempts_keep(*state_, 0, true));
}

// An attempt's record opens as the task's did, where the attempt works; keeping
// the attempt brings none of those opening lines into the task's record again,
// while what the attempt itself wrote later is kept.
TEST_F(TwoAttemptsTest, AnAttemptsRecordOpensWithTheTasksStart) {
  state_->secret_read = ".env";
  state_->task_name = "retries";
  const fs::path extra = work_.path() / "extra";
  fs::create_directories(extra);
  ASSERT_TRUE(attempts_start_two(*state_));
  const AttemptOpener with_folder = [&](const fs::path& folder, TaskOptions options) -> Result<TurnState> {
    TurnState t("opened", folder, "stub", std::move(options), [](Event) {});
    t.added_folders.push_back(extra);
    return t;
  };
  auto made = attempts_make_turn(*state_, 1, with_folder);
  ASSERT_TRUE(made) << made.error().text();
  TurnState a = std::move(*made);
  const std::vector<json::Json> opening = read_file_lines(a.record_file->path()).value();
  ASSERT_EQ(opening.size(), 4u);
  std::vector<std::string> kinds;
  for (const json::Json& line : opening) kinds.push_back(line.value("record", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"task", "run_files", "secret_read", "add_dir"}));
  EXPECT_EQ(opening[0].value("folder", ""), state_->two_attempts->worktrees[0].folder.string());
  EXPECT_EQ(opening[0].value("name", ""), "retries");
  EXPECT_EQ(opening[0]["budget_micro_credits"], state_->two_attempts->budget_each);
  EXPECT_EQ(opening[2].value("file", ""), ".env");
  EXPECT_EQ(opening[3].value("folder", ""), extra.string());

  ASSERT_TRUE(record_line_append(*a.record_file, "mark", json::Json{{"files", "x"}}));
  ASSERT_TRUE(record_line_append(*a.record_file, "add_dir", json::Json{{"folder", "/later"}}));
  a.messages.push_back(json::Json{{"role", "assistant"}, {"content", "attempt 1 did it"}});
  ASSERT_TRUE(attempts_record_result(*state_, 1, std::move(a), TaskOutcome::done, 1.0));
  ASSERT_TRUE(attempts_compare(*state_));
  ASSERT_TRUE(attempts_keep(*state_, 1, false));
  EXPECT_TRUE(records("task").empty());
  EXPECT_TRUE(records("secret_read").empty());
  const std::vector<json::Json> added = records("add_dir");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].value("folder", ""), "/later");
}

TEST_F(TwoAttemptsTest, AWorktreeLeftBehindIsMadeAgainAndAFailedStartPutsTheTaskBack) {
  ASSERT_TRUE(worktree_create(home_.path() / "worktrees", fs::canonical(project_), "attempt-t1-1", true,
                              WorktreeKind::task));
  auto started = attempts_start_two(*state_);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(attempts_keep(*state_, 0, true).has_value(), true);

  // The second worktree can't be made: a file stands where its folder goes.
  message("again", "a.txt", "mine again\n");
  const fs::path dir = worktree_project_dir(home_.path() / "worktrees", fs::canonical(project_)).value();
  fs::create_directories(dir);
  attempts_put(dir / "attempt-t1-2", "in the way");
  const std::uint32_t attempt = state_->kept.attempt;
  auto failed = attempts_start_two(*state_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(state_->two_attempts);
  EXPECT_EQ(state_->kept.attempt, attempt);
  EXPECT_EQ(state_->marks.back().text, "again");
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "mine again\n");
  EXPECT_FALSE(fs::exists(dir / "attempt-t1-1"));
}

TEST_F(TwoAttemptsTest, StalePruningRemovesAttemptsWhoseMakerIsGoneButNotALockedOne) {
  const fs::path root = home_.path() / "worktrees";
  // A process that has ended: its id names nobody now.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::vector<Worktree> made;
  for (const char* name : {"attempt-t9-1", "attempt-t9-2", "attempt-t9-3"}) {
    auto w = worktree_create(root, fs::canonical(project_), name, true, WorktreeKind::attempt);
    ASSERT_TRUE(w) << w.error().text();
    made.push_back(*w);
  }
  // The first two were left by a process that is gone, the third by this one.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto gitdir = worktree_linked_gitdir(made[i].folder);
    ASSERT_TRUE(gitdir);
    auto note = worktree_note_read(*gitdir);
    ASSERT_TRUE(note);
    note->owner = static_cast<long long>(gone);
    attempts_put(*gitdir / "tovrin", worktree_note_text(*note));
  }
  testing::git_in(project_, {"worktree", "lock", made[1].folder.string()});
  auto listed = worktree_list(project_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(((*listed)[0].held), false);
  EXPECT_EQ(((*listed)[1].held), true);

  EXPECT_EQ(worktrees_prune_stale(root, project_), 1u);
  EXPECT_FALSE(fs::exists(made[0].folder));
  EXPECT_TRUE(fs::exists(made[1].folder)) << "a locked worktree stays";
  EXPECT_TRUE(fs::exists(made[2].folder)) << "its maker still runs";
}

TEST(AttemptRecords, StepsAndHelpersMoveOnAndSideCostsAddUp) {
  struct Case {
    const char* line;
    std::uint64_t step_shift, helper_shift;
    const char* want;
  };
  const Case cases[] = {
      {R"({"record":"step","step":11})", 3, 0, R"({"record":"step","step":14})"},
      {R"({"record":"step","step":10})", 3, 0, R"({"record":"step","step":10})"},
      {R"({"record":"reply","m":[{"tovrin_step":12}],"step":-1})", 2, 0,
       R"({"record":"reply","m":[{"tovrin_step":14}],"step":-1})"},
      {R"({"record":"helper_reply","helper":2,"step":12})", 3, 4, R"({"record":"helper_reply","helper":6,"step":12})"},
      {R"({"record":"helper","helper":1,"step":12})", 0, 1, R"({"record":"helper","helper":2,"step":12})"},
  };
  for (const Case& c : cases) {
    json::Json line = json::Json::parse(c.line);
    record_shift_numbers(line, 10, c.step_shift, c.helper_shift);
    EXPECT_EQ(line, json::Json::parse(c.want)) << c.line;
  }
  const std::vector<json::Json> lines = {
      json::Json::parse(R"({"record":"helper","helper":3})"), json::Json::parse(R"({"record":"helper","helper":-1})"),
      json::Json::parse(R"({"record":"step","helper":9})"),
      json::Json::parse(R"({"record":"summary","cost":{"micro_credits":5}})"),
      json::Json::parse(R"({"record":"learn","cost":{"micro_credits":2}})"),
      json::Json::parse(R"({"record":"step","cost":{"micro_credits":100}})"),
      json::Json::parse(R"({"record":"reply","cost":{"micro_credits":-4}})")};
  EXPECT_EQ(records_highest_helper(lines), 3u);
  EXPECT_EQ(attempts_sum_side_costs(lines), 7u);
  // The sum holds at the largest value rather than wrapping round.
  const std::vector<json::Json> huge = {
      json::Json::parse(R"({"record":"reply","cost":{"micro_credits":18446744073709551615}})"),
      json::Json::parse(R"({"record":"helper_reply","cost":{"micro_credits":2}})")};
  EXPECT_EQ(attempts_sum_side_costs(huge), UINT64_MAX);
}

// Summarising up to a step: the messages through the newest one of that step
// give way to a summary, what came after stays; a step no message holds is
// told and costs nothing.
class CompactToStep : public test::LoopTest {};

TEST_F(CompactToStep, TheConversationUpToTheStepIsSummarisedAndTheRestStays) {
  state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "looked"}, {"tovrin_step", 1}});
  state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "changed"}, {"tovrin_step", 2}});
  state->messages.push_back(json::Json{{"role", "tool"}, {"content", "ok"}, {"tool_call_id", "c"}, {"tovrin_step", 2}});
  state->messages.push_back(json::Json{{"role", "user"}, {"content", "and then?"}});
  state->messages.push_back(json::Json{{"role", "assistant"}, {"content", "later"}, {"tovrin_step", 3}});
  state->steps = 3;
  client = std::make_shared<tovrin::testing::ScriptedModelClient>(
      std::vector<tovrin::testing::ScriptedReply>{tovrin::testing::scripted_text("the summary")});
  auto run_to = [this](std::uint32_t step) {
    auto job = [](TurnState* s, std::shared_ptr<ModelClient> c, std::uint32_t n) -> Task<Result<std::string>> {
      auto done = co_await compact_to_step(*s, std::move(c), StopSignal{}, n);
      co_return done ? std::string() : done.error();
    };
    return runtime->block_on(job(state.get(), client, step)).value();
  };
  // The words for a step no message holds are given back, for the worker to tell.
  EXPECT_EQ(run_to(9), "step 9 isn't in the conversation as it stands: it was summarised already, or it's in "
                       "an earlier attempt");
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_TRUE(notes().empty());

  run_to(2);
  EXPECT_EQ(client->calls(), 1u);
  std::vector<std::string> contents;
  for (const json::Json& m : state->messages) contents.push_back(m.value("content", ""));
  ASSERT_GE(contents.size(), 3u);
  EXPECT_EQ(contents[contents.size() - 2], "and then?");
  EXPECT_EQ(contents.back(), "later");
  EXPECT_EQ(std::count(contents.begin(), contents.end(), "changed"), 0) << "step 2's own words went into the summary";
  EXPECT_NE(std::find_if(contents.begin(), contents.end(),
                         [](const std::string& c) { return c.find("the summary") != std::string::npos; }),
            contents.end());
  const std::vector<json::Json> summaries = records("summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["upto"], 2);
  EXPECT_EQ(summaries[0]["focus"], "") << "the person asked for it, with no words of theirs";
}

}  // namespace
}  // namespace tovrin::agent
