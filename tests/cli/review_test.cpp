// The review of a task's changes as a person meets it: /diff over a session in
// tmux after a task that changed three files in two turns, a comment that goes
// back to the typing area, and a file put back that /undo brings back.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

// A session whose task made a.txt, changed b.txt in its first turn and c.txt in its second.
struct ReviewSession {
  CodeTerminal term;
  ModelStandIn model{{model_step::tool_call("c1", "write", R"({"path":"a.txt","content":"new file\n"})"),
                      model_step::tool_call("c2", "read", R"({"path":"b.txt"})"),
                      model_step::tool_call("c3", "edit", R"({"path":"b.txt","old":"b0","new":"b1"})"),
                      model_step::text("First turn done."),
                      model_step::tool_call("c4", "read", R"({"path":"c.txt"})"),
                      model_step::tool_call("c5", "edit", R"({"path":"c.txt","old":"c0","new":"c1"})"),
                      model_step::text("Second turn done.")},
                     {"stub-model"}};

  void two_turns() {
    write_file(term.project() / "b.txt", "keep\nb0\n");
    write_file(term.project() / "c.txt", "c0\n");
    term.use_sandbox_stand_in();
    term.open_shell(130, 40);
    term.run_code("--mode go --server " + model.v1_url() + " --model stub-model");
    ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
    term.type("make a and change b");
    ASSERT_TRUE(term.wait_screen("First turn done.")) << term.screen();
    term.type("now change c");
    ASSERT_TRUE(term.wait_screen("Second turn done.")) << term.screen();
    // Both turns have ended (their DONE lines stand), so /diff isn't asked while one closes.
    ASSERT_TRUE(term.wait_until([&] {
      const std::string shown = term.screen();
      std::size_t done = 0;
      for (std::size_t at = shown.find(" DONE "); at != std::string::npos; at = shown.find(" DONE ", at + 1)) ++done;
      return done >= 2;
    })) << term.screen();
  }
  bool review_closed() {
    return term.wait_until([&] { return term.screen().find(" \u00b7 the review \u00b7 ") == std::string::npos; });
  }
};

TEST(ReviewScreen, DiffShowsTheFilesWholeAndByTurnAndACommentGoesToTheTypingArea) {
  ReviewSession s;
  s.two_turns();
  CodeTerminal& term = s.term;
  term.type("/diff");
  ASSERT_TRUE(term.wait_screen(" \u00b7 the review \u00b7 ")) << term.screen();
  ASSERT_TRUE(term.wait_screen("0 of 3 files reviewed")) << term.screen();
  std::string screen = term.screen();
  EXPECT_NE(screen.find("the whole task"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1 of 3 \u00b7 unified"), std::string::npos) << screen;
  EXPECT_NE(screen.find("a.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("+1 \u22121"), std::string::npos) << screen;  // b.txt and c.txt
  EXPECT_NE(screen.find("new file"), std::string::npos) << screen;   // a.txt's line in the pane

  // A turn at a time: the first turn made a.txt and changed b.txt, the second c.txt.
  term.keys("Tab");
  ASSERT_TRUE(term.wait_screen("2 of 3 \u00b7 unified")) << term.screen();
  screen = term.screen();
  EXPECT_NE(screen.find("make a and change b"), std::string::npos) << screen;
  EXPECT_NE(screen.find("0 of 2 files reviewed"), std::string::npos) << screen;
  term.keys("Tab");
  ASSERT_TRUE(term.wait_screen("3 of 3 \u00b7 unified")) << term.screen();
  ASSERT_TRUE(term.wait_screen("0 of 1 file reviewed")) << term.screen();

  // A comment on c.txt's added line, the second of the pane.
  term.keys("j");
  term.keys("c");
  ASSERT_TRUE(term.wait_screen("your comment on c.txt, line 1")) << term.screen();
  term.type_only("is c1 right?");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("goes in your next message")) << term.screen();
  term.keys("q");
  ASSERT_TRUE(s.review_closed()) << term.screen();
  ASSERT_TRUE(term.wait_screen("c.txt, line 1 (`c1`): is c1 right?")) << term.screen();
  ASSERT_TRUE(term.wait_screen(" REVIEW 3 files \u00b7 0 reviewed \u00b7 your comment is in your message below"))
      << term.screen();
  term.keys("C-u");
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
  EXPECT_TRUE(term.cooked());
}

TEST(ReviewScreen, PuttingOneFileBackLeavesTheOthersAndUndoTakesItBack) {
  ReviewSession s;
  s.two_turns();
  CodeTerminal& term = s.term;
  const std::string a = read_file(term.project() / "a.txt"), c = read_file(term.project() / "c.txt");
  ASSERT_EQ(read_file(term.project() / "b.txt"), "keep\nb1\n");
  term.type("/diff");
  ASSERT_TRUE(term.wait_screen("0 of 3 files reviewed")) << term.screen();
  term.keys("]");  // b.txt
  ASSERT_TRUE(term.wait_screen("\u203a")) << term.screen();
  term.keys("u");
  ASSERT_TRUE(term.wait_screen("put back b.txt as it was before this task?")) << term.screen();
  term.keys("y");
  ASSERT_TRUE(term.wait_until([&] { return read_file(term.project() / "b.txt") == "keep\nb0\n"; })) << term.screen();
  ASSERT_TRUE(term.wait_screen("b.txt is back as it was before this task; /undo takes that back")) << term.screen();
  ASSERT_TRUE(term.wait_screen("0 of 2 files reviewed")) << term.screen();  // b.txt is as it was: 2 files left
  EXPECT_EQ(read_file(term.project() / "a.txt"), a);
  EXPECT_EQ(read_file(term.project() / "c.txt"), c);
  term.keys("q");
  ASSERT_TRUE(s.review_closed()) << term.screen();
  ASSERT_TRUE(term.wait_screen("b.txt put back")) << term.screen();

  term.type("/undo");
  ASSERT_TRUE(term.wait_until([&] { return read_file(term.project() / "b.txt") == "keep\nb1\n"; })) << term.screen();
  EXPECT_EQ(read_file(term.project() / "a.txt"), a);
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// While the review's plan waits for a yes, the status line names the question
// and what a yes costs; the answer takes the line away.
TEST(ReviewScreen, TheWaitingReviewNamesItsChecksInTheStatusLine) {
  ReviewSession s;
  s.two_turns();
  CodeTerminal& term = s.term;
  term.type("/review");
  ASSERT_TRUE(term.wait_screen("y runs the review, n not now")) << term.screen();
  ASSERT_TRUE(term.wait_screen("checks? \u00b7 1 check \u00b7 no credits where the task runs")) << term.screen();
  // The plan is the checks' card: its row, the checks by name, and what the helpers may do.
  EXPECT_NE(term.screen().find("CHECKS"), std::string::npos) << term.screen();
  EXPECT_NE(term.screen().find("1 check, a helper each,"), std::string::npos) << term.screen();
  EXPECT_NE(term.screen().find("helpers only look:"), std::string::npos) << term.screen();
  // A key that comes right after the offer is taken and dropped: n again until it lands.
  ASSERT_TRUE(term.wait_until([&] {
    if (term.screen().find("checks? \u00b7") == std::string::npos) return true;
    term.keys("n");
    return false;
  })) << term.screen();
  // The answer stands under the plan in its own words.
  EXPECT_TRUE(term.wait_until([&] { return term.screen().find("\n       not now") != std::string::npos; }))
      << term.screen();
  term.keys("C-u");
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// In plain lines there's no screen to open: /diff prints the whole review.
TEST(ReviewLines, DiffPrintsTheWholeReview) {
  TempDir dir;
  ModelStandIn model({model_step::tool_call("c1", "write", R"({"path":"a.txt","content":"new file\n"})"),
                      model_step::text("Made a.")},
                     {"stub-model"});
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  const fs::path project = dir.path() / "proj";
  fs::create_directories(project);
  RunOptions g;
  g.args = {"init", "-q", project.string()};
  g.env = env;
  run("/usr/bin/git", g);
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  env["PATH"] = bin.string() + ":" + env["PATH"];
  env["TOVRIN"] = TOVRIN_BINARY;
  env["T"] = dir.path().string();
  RunOptions o;
  o.args = {"-c",
            "seen() { for _ in $(seq 1200); do grep -qE \"$1\" \"$T/out\" && return 0; sleep 0.05; done; return 1; }\n"
            "( echo 'make a'; seen 'DONE'; echo /diff; seen 'REVIEW' ) | \"$TOVRIN\" code --plain --mode go "
            "--server " + model.v1_url() + " --model stub-model > \"$T/out\" 2> \"$T/err\"; "
            "status=$?; cat \"$T/out\"; cat \"$T/err\" >&2; exit $status"};
  o.env = env;
  o.cwd = project;
  RunResult r = run("/bin/bash", o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" REVIEW everything tovrin code changed in this task: 1 file, in 1 turn"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("       0 of 1 reviewed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("       a.txt  +1 \u22120  new"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("       1 + new file"), std::string::npos) << r.out;
}

// A project's session in plain lines fed by `script` (bash, with seen PATTERN
// waiting for PATTERN in the output); gives what it printed.
RunResult review_lines_session(const TempDir& dir, const ModelStandIn& model, const std::string& script) {
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  const fs::path project = dir.path() / "proj";
  fs::create_directories(project);
  RunOptions g;
  g.args = {"init", "-q", project.string()};
  g.env = env;
  run("/usr/bin/git", g);
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  env["PATH"] = bin.string() + ":" + env["PATH"];
  env["TOVRIN"] = TOVRIN_BINARY;
  env["T"] = dir.path().string();
  RunOptions o;
  o.args = {"-c",
            "seen() { for _ in $(seq 1200); do grep -qE \"$1\" \"$T/out\" && return 0; sleep 0.05; done; return 1; }\n"
            "( " + script + " ) | timeout 100 \"$TOVRIN\" code --plain --mode go --server " + model.v1_url() +
                " --model stub-model > \"$T/out\" 2> \"$T/err\"; status=$?; cat \"$T/out\"; cat \"$T/err\" >&2; exit $status"};
  o.env = env;
  o.cwd = project;
  return run("/bin/bash", o);
}

// /review: the plan, the person's yes, a helper over the task's diff, its
// finding read without the asterisks, and the findings in the next request.
TEST(ReviewLines, ReviewRunsTheCheckAndTheModelReadsTheFindings) {
  TempDir dir;
  ModelStandIn model({model_step::tool_call("c1", "write", R"({"path":"src/main.rs","content":"fn main() { loop {} }\n"})"),
                      model_step::text("Made main."), model_step::text("Fixed it.")},
                     HelperSteps{{model_step::text("**src/main.rs:42**: the loop never ends")}}, {"stub-model"});
  RunResult r = review_lines_session(
      dir, model,
      "echo 'make main'; seen 'Made main'; seen 'DONE'; echo '/review now'; seen 'usage|/review security, the'; "
      "echo /review; seen 'y runs the review'; echo y; seen 'what they found goes with your next message'; "
      "echo 'fix what it found'; seen 'Fixed it'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("/review runs your checks, or tovrin code's own; /review security, the built-in security check"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 check, a helper each,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("src/main.rs, +1 \u22120"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("where the task runs, tovrin charges no credits"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 check found 1 thing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("changes (1 finding) \u00b7 tovrin code's own"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("src/main.rs:42  the loop never ends"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("**src/main.rs"), std::string::npos) << r.out;

  // The helper was sent the check and the diff; the task's next request carries the findings.
  const std::vector<std::string> bodies = model.chat_bodies();
  bool helper_saw_diff = false, model_saw_findings = false;
  for (const std::string& body : bodies) {
    if (body.find("What the task changed (src/main.rs), as a diff of the whole task") != std::string::npos &&
        body.find("+fn main() { loop {} }") != std::string::npos)
      helper_saw_diff = true;
    if (body.find("fix what it found") != std::string::npos &&
        body.find("(The person ran /review: 1 check looked at this task's changes") != std::string::npos &&
        body.find("- src/main.rs:42: the loop never ends") != std::string::npos)
      model_saw_findings = true;
  }
  EXPECT_TRUE(helper_saw_diff);
  EXPECT_TRUE(model_saw_findings);
}

TEST(ReviewLines, ReviewBeforeAnyChangeAndNotNow) {
  TempDir dir;
  ModelStandIn model({model_step::tool_call("c1", "write", R"({"path":"a.txt","content":"a\n"})"),
                      model_step::text("Made a.")},
                     HelperSteps{{model_step::text("never asked")}}, {"stub-model"});
  RunResult r = review_lines_session(
      dir, model,
      "echo /review; seen 'nothing to review yet'; echo 'make a'; seen 'Made a'; seen 'DONE'; "
      "echo '/review security'; seen 'y runs the review'; echo n; seen 'not now'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n       not now\n"), std::string::npos) << "the answer in its own words\n" << r.out;
  EXPECT_NE(r.out.find("nothing to review yet: this task hasn't changed any files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the built-in security check"), std::string::npos) << r.out;
  for (const std::string& body : model.chat_bodies())
    EXPECT_EQ(body.find("Review what this task changed"), std::string::npos);
}

TEST(ReviewScreen, DiffBeforeAnyChangeSaysSo) {
  CodeTerminal term;
  ModelStandIn model({model_step::text("hi")}, {"stub-model"});
  term.open_shell(100, 30);
  term.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("/diff");
  ASSERT_TRUE(term.wait_screen("tovrin code hasn't changed anything in this task yet")) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
