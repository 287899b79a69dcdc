// Going back, forks and the refusals of two attempts, as a person meets them
// in a full-screen session in tmux: Esc Esc lists the person's messages, the
// one chosen brings the files and the conversation back to it; /fork starts a
// new task from its own record; /try 2 in a task that keeps no checkpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
// A question's keys count from a moment after it shows, so that a key typed
// just before cannot answer it.
constexpr std::chrono::milliseconds kAfterQuestion{400};

// A session whose two turns each rewrote a.txt.
struct AttemptsSession {
  CodeTerminal term;
  ModelStandIn model{{model_step::tool_call("c1", "write", R"({"path":"a.txt","content":"one\n"})"),
                      model_step::text("First turn done."),
                      model_step::tool_call("c2", "read", R"({"path":"a.txt"})"),
                      model_step::tool_call("c3", "edit", R"({"path":"a.txt","old":"one","new":"two"})"),
                      model_step::text("Second turn done."),
                      model_step::text("Sent again.")},
                     {"stub-model"}};

  void start() {
    write_file(term.project() / "b.txt", "stays\n");
    term.use_sandbox_stand_in();
    term.open_shell(130, 40);
    term.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
    ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  }
  void two_turns() {
    start();
    term.type("make a one");
    ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
    term.type("now make it two");
    ASSERT_TRUE(term.wait_screen("Second turn done.")) << term.screen();
    ASSERT_TRUE(term.wait_until([&] {
      const std::string shown = term.screen();
      std::size_t done = 0;
      for (std::size_t at = shown.find(" DONE "); at != std::string::npos; at = shown.find(" DONE ", at + 1)) ++done;
      return done >= 2;
    })) << term.screen();
    ASSERT_EQ(read_file(term.project() / "a.txt"), "two\n");
  }
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    const fs::path folder = term.home() / "code" / "sessions";
    if (!fs::is_directory(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".jsonl") out.push_back(entry.path());
    return out;
  }
};

TEST(GoingBack, EscEscListsYourMessagesAndTheOneChosenBringsFilesAndConversationBack) {
  AttemptsSession s;
  s.two_turns();
  CodeTerminal& term = s.term;
  term.keys("Escape");
  term.keys("Escape");
  ASSERT_TRUE(term.wait_screen("your messages: 1 \u201cmake a one\u201d \u00b7 2 \u201cnow make it two\u201d"))
      << term.screen();
  // The list of messages opens under the typing area (the message shows a
  // third time, after its own turn and the notice), the newest chosen; Enter
  // runs it.
  ASSERT_TRUE(term.wait_until([&] {
    const std::string shown = term.screen();
    std::size_t seen = 0;
    for (std::size_t at = shown.find("now make it two"); at != std::string::npos;
         at = shown.find("now make it two", at + 1))
      ++seen;
    return seen >= 3;
  })) << term.screen();
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("Go back to before your message 2: put the files back as they were then?"))
      << term.screen();
  ASSERT_TRUE(term.wait_screen("put the files back as they were")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("y");
  ASSERT_TRUE(term.wait_screen("Then keep this task, or fork a new one from there?")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("k");
  ASSERT_TRUE(term.wait_until([&] { return read_file(term.project() / "a.txt") == "one\n"; })) << term.screen();
  ASSERT_TRUE(term.wait_screen("to your message 2, \u201cnow make it two\u201d: the files are as they were then"))
      << term.screen();
  // The message stands in the typing area, to edit and send again; the model
  // then reads the conversation up to it and not what followed.
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("Sent again.")) << term.screen();
  const std::vector<std::string> bodies = s.model.chat_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("First turn done."), std::string::npos);
  EXPECT_EQ(bodies.back().find("Second turn done."), std::string::npos) << bodies.back();
  ASSERT_TRUE(term.wait_screen("done \u00b7 type what's next")) << term.screen();
  term.type("/attempts");
  ASSERT_TRUE(term.wait_screen("this task's, each with your messages in it")) << term.screen();
  ASSERT_TRUE(term.wait_screen("its files kept")) << term.screen();
  term.type("/attempts 1");
  ASSERT_TRUE(term.wait_until([&] { return read_file(term.project() / "a.txt") == "two\n"; })) << term.screen();
  ASSERT_TRUE(term.wait_screen("to attempt 1, its files and conversation as it left them")) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

TEST(GoingBack, NeverMindMovesNothingAndTryRunsTheLastMessageAgain) {
  AttemptsSession s;
  s.two_turns();
  CodeTerminal& term = s.term;
  term.type("/rewind 1");
  ASSERT_TRUE(term.wait_screen("Go back to before your message 1")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("Escape");
  ASSERT_TRUE(term.wait_screen("never mind: nothing moved")) << term.screen();
  term.type("/rewind 9");
  ASSERT_TRUE(term.wait_screen("Go back to before your message 9")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("n");
  ASSERT_TRUE(term.wait_screen("Then keep this task")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("k");
  ASSERT_TRUE(term.wait_screen("there's no message 9 to go back to")) << term.screen();
  EXPECT_EQ(read_file(term.project() / "a.txt"), "two\n");
  // /try: the last message again, from its files as they were before it.
  term.type("/try");
  ASSERT_TRUE(term.wait_screen("attempt 2: the files go back to before your message, and it runs again")) << term.screen();
  ASSERT_TRUE(term.wait_screen("Sent again.")) << term.screen();
  EXPECT_EQ(read_file(term.project() / "a.txt"), "one\n");
  const std::vector<std::string> bodies = s.model.chat_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back().find("Second turn done."), std::string::npos) << bodies.back();
  ASSERT_TRUE(term.wait_screen("done \u00b7 type what's next")) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// "/rewind N anyway" goes straight back, asking nothing, with the files put
// back over what the person changed since.
TEST(GoingBack, RewindAnywayPutsTheFilesBackWithoutAsking) {
  AttemptsSession s;
  s.two_turns();
  CodeTerminal& term = s.term;
  write_file(term.project() / "a.txt", "mine\n");
  term.type("/rewind 2 anyway");
  ASSERT_TRUE(term.wait_until([&] { return read_file(term.project() / "a.txt") == "one\n"; })) << term.screen();
  ASSERT_TRUE(term.wait_screen("to your message 2, \u201cnow make it two\u201d: the files are as they were then, and "
                               "the earlier attempt"))
      << term.screen();
  EXPECT_EQ(term.screen().find("Go back to before your message 2"), std::string::npos) << term.screen();
  // The message stands in the typing area, to send again.
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("Sent again.")) << term.screen();
  ASSERT_TRUE(term.wait_screen("done \u00b7 type what's next")) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

TEST(Fork, ANewTaskWithTheConversationSoFarFromItsOwnRecord) {
  AttemptsSession s;
  // The task left for the fork ends with its SessionEnd hooks, for a reason that is no /resume.
  const fs::path ends = s.term.project().parent_path() / "ends.jsonl";
  write_file(s.term.home() / "hooks.json",
             R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "cat >> \")" + ends.string() +
                 R"(\"; echo >> \")" + ends.string() + R"(\""}]}]}})");
  s.two_turns();
  CodeTerminal& term = s.term;
  const std::size_t before = s.records().size();
  term.type("/fork now");
  ASSERT_TRUE(term.wait_screen("/fork takes no words: it forks the task as it is")) << term.screen();
  term.type("/fork");
  ASSERT_TRUE(term.wait_screen("FORK")) << term.screen();
  ASSERT_TRUE(term.wait_screen("(fork)")) << term.screen();
  ASSERT_TRUE(term.wait_until([&] { return s.records().size() == before + 1; })) << term.screen();
  ASSERT_TRUE(term.wait_until([&] { return fs::exists(ends) && read_file(ends).find('\n') != std::string::npos; }))
      << term.screen();
  EXPECT_NE(read_file(ends).find(R"("reason":"other")"), std::string::npos) << read_file(ends);
  // The fork's record is the person's only, and nothing part-written is left
  // beside the records.
  for (const fs::path& p : s.records())
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  for (const auto& entry : fs::directory_iterator(term.home() / "code" / "sessions"))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  // The new task goes on from the conversation so far: its next request holds both turns.
  term.type("and then three");
  ASSERT_TRUE(term.wait_screen("Sent again.")) << term.screen();
  const std::vector<std::string> bodies = s.model.chat_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("First turn done."), std::string::npos) << bodies.back();
  EXPECT_NE(bodies.back().find("Second turn done."), std::string::npos) << bodies.back();
  ASSERT_TRUE(term.wait_screen("done \u00b7 type what's next")) << term.screen();
  EXPECT_EQ(s.records().size(), before + 1);
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

TEST(TwoAttempts, ATaskWithoutCheckpointsIsRefused) {
  AttemptsSession s;
  // The checkpoint store can't be made where a file stands in its place.
  write_file(s.term.home() / "code" / "snapshots", "not a folder\n");
  s.start();
  CodeTerminal& term = s.term;
  term.type("/try 2");
  ASSERT_TRUE(term.wait_screen("nothing to try yet: send a message first")) << term.screen();
  term.type("make a one");
  ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
  ASSERT_TRUE(term.wait_screen(" DONE ")) << term.screen();
  term.type("/try 2");
  ASSERT_TRUE(term.wait_screen("two attempts at once need the task's checkpoints, and this one keeps none"))
      << term.screen();
  term.type("/try 3");
  ASSERT_TRUE(term.wait_screen("/try runs your last message again; /try 2 runs two attempts at it at once"))
      << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

TEST(TwoAttempts, BothRunInWorktreesOfTheirOwnAndKeepingOneBringsItsChanges) {
  CodeTerminal term;
  ModelStandIn model{{model_step::tool_call("c1", "write", R"({"path":"r.txt","content":"one\n"})"),
                      model_step::text("First turn done."),
                      model_step::tool_call("c2", "write", R"({"path":"retry.txt","content":"retry one\n"})"),
                      model_step::text("Attempt one done."),
                      model_step::tool_call("c3", "write", R"({"path":"retry.txt","content":"retry two\n"})"),
                      model_step::text("Attempt two done.")},
                     {"stub-model"}};
  write_file(term.project() / "a.txt", "zero\n");
  term.git({"-C", term.project().string(), "add", "-A"});
  term.git({"-C", term.project().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
  const fs::path worktrees = term.t() / "worktrees";
  term.set_env("TOVRIN_WORKTREES", worktrees.string());
  term.use_sandbox_stand_in();
  term.open_shell(130, 40);
  term.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("add a retry");
  ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
  ASSERT_TRUE(term.wait_screen(" DONE ")) << term.screen();
  ASSERT_EQ(read_file(term.project() / "r.txt"), "one\n");
  term.type("/try 2");
  ASSERT_TRUE(term.wait_screen("each in a worktree of its own?")) << term.screen();
  ASSERT_TRUE(term.wait_screen("one after the other")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("y");
  // The comparison: each attempt with its own changes and its own cost.
  ASSERT_TRUE(term.wait_screen("side by side")) << term.screen();
  ASSERT_TRUE(term.wait_screen("\u201cAttempt two done.\u201d")) << term.screen();
  const std::string shown = term.screen();
  EXPECT_NE(shown.find("attempt 1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("attempt 2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\u201cAttempt one done.\u201d"), std::string::npos) << shown;
  EXPECT_NE(shown.find("+1 \u22120 in 1 file"), std::string::npos) << shown;
  // Neither touched the project: it stands as it was before the message.
  EXPECT_FALSE(fs::exists(term.project() / "r.txt"));
  EXPECT_FALSE(fs::exists(term.project() / "retry.txt"));
  std::vector<fs::path> trees;
  for (const auto& entry : fs::recursive_directory_iterator(worktrees))
    if (entry.path().filename().string().starts_with("attempt-")) trees.push_back(entry.path());
  ASSERT_EQ(trees.size(), 2u);
  std::sort(trees.begin(), trees.end());
  EXPECT_EQ(read_file(trees[0] / "retry.txt"), "retry one\n");
  EXPECT_EQ(read_file(trees[1] / "retry.txt"), "retry two\n");
  // Each attempt starts from the conversation before the message: the second
  // never sees the first one's turn.
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_GE(bodies.size(), 6u);
  EXPECT_EQ(bodies[4].find("Attempt one done."), std::string::npos) << bodies[4];
  // v shows both side by side, full screen; q goes back without choosing.
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("v");
  ASSERT_TRUE(term.wait_screen("enter keep it \u00b7 n neither \u00b7 q back")) << term.screen();
  ASSERT_TRUE(term.wait_screen("retry two")) << term.screen();
  term.keys("q");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("q back") == std::string::npos; })) << term.screen();
  term.type("/try keep 1");
  ASSERT_TRUE(term.wait_until([&] { return read_file(term.project() / "retry.txt") == "retry one\n"; })) << term.screen();
  ASSERT_TRUE(term.wait_screen("KEPT")) << term.screen();
  for (const fs::path& tree : trees) EXPECT_FALSE(fs::exists(tree)) << tree;
  term.type("/try keep 2");
  ASSERT_TRUE(term.wait_screen("no two attempts wait for your choice")) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// Attempts that need the person's yes ask on a card, each under the words of
// which attempt asks; each yes lets its attempt go on.
TEST(TwoAttempts, EachAttemptAsksOnACardUnderItsNumber) {
  CodeTerminal term;
  ModelStandIn model{{model_step::tool_call("c1", "write", R"({"path":"r.txt","content":"one\n"})"),
                      model_step::text("First turn done."),
                      model_step::tool_call("c2", "write", R"({"path":"retry.txt","content":"retry one\n"})"),
                      model_step::text("Attempt one done."),
                      model_step::tool_call("c3", "write", R"({"path":"retry.txt","content":"retry two\n"})"),
                      model_step::text("Attempt two done.")},
                     {"stub-model"}};
  term.commit_for_attempts();
  term.use_sandbox_stand_in();
  term.open_shell(130, 40);
  term.run_code("--plain --mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("one message a line")) << term.screen();
  term.type("add a retry");
  ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
  term.type("/ask");
  term.type("/try 2");
  ASSERT_TRUE(term.wait_screen("each in a worktree of its own?", std::chrono::seconds(20), 300)) << term.screen(300);
  std::this_thread::sleep_for(kAfterQuestion);
  term.type("y");
  for (const char* n : {"1", "2"}) {
    const std::string asks = std::string("attempt ") + n + " asks:";
    ASSERT_TRUE(term.wait_until([&] {
      const std::string shown = term.screen(300);
      const std::size_t at = shown.find(asks);
      return at != std::string::npos && shown.find("n no, and say why", at) != std::string::npos;
    })) << term.screen(300);
    term.type("y");
  }
  ASSERT_TRUE(term.wait_screen("side by side", std::chrono::seconds(20), 300)) << term.screen(300);
  term.type("v");
  ASSERT_TRUE(term.wait_screen("attempt 2: ", std::chrono::seconds(20), 300)) << term.screen(300);
  const std::string shown = term.screen(300);
  EXPECT_NE(shown.find("retry one"), std::string::npos) << shown;
  EXPECT_NE(shown.find("retry two"), std::string::npos) << shown;
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// A message typed while the two attempts run waits for them, and the key that
// takes a queued message back does so then too, as while a turn works.
TEST(TwoAttempts, AMessageQueuedWhileTheyRunCanBeTakenBack) {
  CodeTerminal term;
  ModelStandIn model{{model_step::tool_call("c1", "write", R"({"path":"r.txt","content":"one\n"})"),
                      model_step::text("First turn done."),
                      model_step::slow(model_step::text("Attempt one done."), 600'000),
                      model_step::text("Attempt two done.")},
                     {"stub-model"}};
  term.commit_for_attempts();
  term.use_sandbox_stand_in();
  term.open_shell(130, 40);
  term.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("add a retry");
  ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
  ASSERT_TRUE(term.wait_screen(" DONE ")) << term.screen();
  term.type("/try 2");
  ASSERT_TRUE(term.wait_screen("each in a worktree of its own?")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("y");
  // Attempt 1 has asked the model, which holds its answer.
  ASSERT_TRUE(term.wait_until([&] { return model.chat_bodies().size() >= 3; })) << term.screen();
  term.type("then tidy up");
  ASSERT_TRUE(term.wait_screen("queued  then tidy up")) << term.screen();
  term.keys("Up");
  ASSERT_TRUE(term.wait_until([&] {
    const std::string shown = term.screen();
    return shown.find("queued  then tidy up") == std::string::npos && shown.find("then tidy up") != std::string::npos;
  })) << term.screen();
  EXPECT_EQ(term.screen().find("that waits for the two attempts"), std::string::npos) << term.screen();
  term.keys("C-c");  // empties the typing area
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("then tidy up") == std::string::npos; })) << term.screen();
  term.keys("Escape");
  ASSERT_TRUE(term.wait_screen("side by side")) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// Words added to an attempt's card with its answer are not lost: they go as
// the next message once the attempts have ended.
TEST(TwoAttempts, WordsAddedToAnAttemptsCardGoNextOnceTheyEnd) {
  CodeTerminal term;
  ModelStandIn model{{model_step::tool_call("c1", "write", R"({"path":"r.txt","content":"one\n"})"),
                      model_step::text("First turn done."),
                      model_step::tool_call("c2", "write", R"({"path":"retry.txt","content":"retry one\n"})"),
                      model_step::text("Attempt one done."),
                      model_step::tool_call("c3", "write", R"({"path":"retry.txt","content":"retry two\n"})"),
                      model_step::text("Attempt two done."),
                      model_step::text("Noted.")},
                     {"stub-model"}};
  term.commit_for_attempts();
  term.use_sandbox_stand_in();
  term.open_shell(130, 40);
  term.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("add a retry");
  ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
  ASSERT_TRUE(term.wait_screen(" DONE ")) << term.screen();
  term.type("/ask");
  term.type("/try 2");
  ASSERT_TRUE(term.wait_screen("each in a worktree of its own?")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("y");
  ASSERT_TRUE(term.wait_screen("attempt 1 asks:")) << term.screen();
  ASSERT_TRUE(term.wait_screen("no, and say why")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("Tab");
  term.type_slowly("keep it short");
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("Enter");
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("y");
  ASSERT_TRUE(term.wait_screen("attempt 2 asks:")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.keys("y");
  ASSERT_TRUE(term.wait_screen("side by side")) << term.screen();
  ASSERT_TRUE(term.wait_screen("Noted.")) << term.screen();
  EXPECT_EQ(term.screen().find("that waits for the two attempts"), std::string::npos) << term.screen();
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 7u);
  EXPECT_NE(bodies.back().find("the person added: keep it short"), std::string::npos) << bodies.back();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// In plain lines: v lists the two attempts and their changes once both have
// ended, and /try keep 1 keeps the first.
TEST(TwoAttempts, InPlainLinesVListsBothWithTheirChanges) {
  CodeTerminal term;
  ModelStandIn model{{model_step::tool_call("c1", "write", R"({"path":"r.txt","content":"one\n"})"),
                      model_step::text("First turn done."),
                      model_step::tool_call("c2", "write", R"({"path":"retry.txt","content":"retry one\n"})"),
                      model_step::text("Attempt one done."),
                      model_step::tool_call("c3", "write", R"({"path":"retry.txt","content":"retry two\n"})"),
                      model_step::text("Attempt two done.")},
                     {"stub-model"}};
  term.commit_for_attempts();
  term.use_sandbox_stand_in();
  term.open_shell(130, 40);
  term.run_code("--plain --mode go --server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("one message a line")) << term.screen();
  term.type("add a retry");
  ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
  term.type("/try 2");
  ASSERT_TRUE(term.wait_screen("each in a worktree of its own?")) << term.screen();
  std::this_thread::sleep_for(kAfterQuestion);
  term.type("y");
  ASSERT_TRUE(term.wait_screen("side by side")) << term.screen();
  term.type("v");
  ASSERT_TRUE(term.wait_screen("attempt 2: ")) << term.screen();
  const std::string shown = term.screen();
  const std::size_t first = shown.find("attempt 1: ");
  ASSERT_NE(first, std::string::npos) << shown;
  EXPECT_NE(shown.find("\u00b7 tests ", first), std::string::npos) << shown;
  EXPECT_NE(shown.find("retry one", first), std::string::npos) << shown;
  EXPECT_NE(shown.find("retry two", shown.find("attempt 2: ")), std::string::npos) << shown;
  term.type("/try keep 1");
  ASSERT_TRUE(term.wait_until([&] { return read_file(term.project() / "retry.txt") == "retry one\n"; })) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
