// Going back, earlier attempts, forks and the checks before two attempts,
// against a real checkpoint store and a task's record file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/agent/loop_test_support.hpp"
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
    ASSERT_TRUE(state_->checkpoints.store);
  }

  // The person's message `text`: its mark with the files as they are now, the
  // message, then the model's reply, after which `file` holds `after`.
  void message(const std::string& text, const std::string& file, const std::string& after) {
    std::optional<std::string> files = state_->checkpoints.store
                                           ? std::optional<std::string>(snap())
                                           : std::nullopt;
    state_->marks.push_back(TurnMark{text, files, state_->messages.size(), state_->yours.size()});
    json::Json m{{"role", "user"}, {"content", text}};
    state_->messages.push_back(m);
    state_->yours.push_back(m);
    state_->messages.push_back(json::Json{{"role", "assistant"}, {"content", "done: " + text}});
    attempts_put(project_ / file, after);
  }

  std::string snap() { return checkpoint_snapshot_tree(*state_->checkpoints.store).value(); }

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
  EXPECT_EQ(state_->kept.attempts_made, 3u);
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "one\n");
  // A rewind after going back takes the next unused number.
  ASSERT_TRUE(attempts_rewind_command(*state_, 1, true));
  EXPECT_EQ(state_->kept.attempt, 3u);
  EXPECT_EQ(attempts_read(project_ / "a.txt"), "zero\n");
  EXPECT_TRUE(state_->messages.empty());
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
  state_->marks.push_back(TurnMark{"first", std::nullopt, 0, 0});
  EXPECT_EQ(attempts_try_check(*state_).value_or(""),
            "two attempts at once need the task's checkpoints, and this one keeps none");
  state_->checkpoints.store.reset();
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
  state_->checkpoints.store.reset();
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

}  // namespace
}  // namespace tovrin::agent
