// Committing a task's files, opening its pull request and asking on the side,
// as a person does in the full screen: /commit shows then makes the commit of
// the task's files only, with the project's hooks; /pr drafts the pull
// request, pushes to a bare remote on y and calls a recording gh; /aside
// answers beside the task without touching its conversation. tmux at 120×40,
// the model stand-in as the server "lab".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/git_repo.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace std::chrono_literals;

class CommitSession : public CodeTerminal {
 public:
  explicit CommitSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
    git_in(project(), {"config", "user.name", "Person"});
    git_in(project(), {"config", "user.email", "person@example.com"});
    write_file(project() / "README.md", "hello\n");
    git_commit_all(project(), "start");
  }
  const ModelStandIn& model() const { return model_; }
  void start(const std::string& args = "--mode go") {
    open_shell(120, 40);
    run_code(args);
    ASSERT_TRUE(wait_screen("type a task")) << screen();
  }
  std::string screen() { return CodeTerminal::screen(300); }
  bool wait_screen(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return CodeTerminal::wait_screen(text, limit, 300);
  }
  bool wait_requests(std::size_t n) {
    return wait_until([&] { return model_.chat_bodies().size() >= n; }, 20s);
  }
  Json request(std::size_t n) const { return Json::parse(model_.chat_bodies().at(n)); }
  std::string git(std::vector<std::string> args) const { return git_in(project(), std::move(args)).out; }
  void quit() {
    type("/quit");
    EXPECT_EQ(exit_status(), 0);
  }

 private:
  ModelStandIn model_;
};

// The text without any white space: a long notice wraps where the screen's width says.
std::string flat(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

Json write_step(const std::string& id, const std::string& path, const std::string& content) {
  return model_step::tool_call(id, "write", Json{{"path", path}, {"content", content}}.dump());
}

TEST(CodeCommit, CommitsTheTasksFilesOnlyWithTheHooksAndTheAnswersSubject) {
  CommitSession s({write_step("c1", "notes.txt", "the notes\n"),
                   model_step::text("Added the notes file, and checked it.\n\nNothing else changed.")});
  const fs::path hook = s.project() / ".git" / "hooks" / "pre-commit";
  write_file(hook, "#!/bin/sh\n# a marker\ntouch \"$T/pre-commit-ran\"\n");
  fs::permissions(hook, fs::perms::owner_all);
  s.start();
  s.type("write the notes");
  ASSERT_TRUE(s.wait_screen("Nothing else changed")) << s.screen();
  // A file the person made while the task ran is not the task's.
  write_file(s.project() / "mine.txt", "my own\n");
  s.type("/commit");
  ASSERT_TRUE(s.wait_screen("/commit yes makes it")) << s.screen();
  const std::string shown = flat(s.screen());
  EXPECT_NE(shown.find(flat("commit 1 file on main as \u201cAdded the notes file\u201d: /commit yes makes it")),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(flat("; git runs pre-commit as you: touch \"$T/pre-commit-ran\"")), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(s.t() / "pre-commit-ran"));
  s.type("/commit yes");
  ASSERT_TRUE(s.wait_screen("committed 1 file on main as ")) << s.screen();
  ASSERT_TRUE(s.wait_screen("; git ran pre-commit as you")) << s.screen();
  EXPECT_TRUE(fs::exists(s.t() / "pre-commit-ran"));
  EXPECT_EQ(s.git({"log", "-1", "--format=%s"}), "Added the notes file\n");
  EXPECT_EQ(s.git({"show", "--name-only", "--format=", "HEAD"}), "notes.txt\n");
  const std::string body = s.git({"log", "-1", "--format=%b"});
  EXPECT_NE(body.find("- notes.txt\n\nMade with tovrin code: 2 steps, "), std::string::npos) << body;
  EXPECT_NE(body.find("Assisted-by: tovrin code (stub-model)"), std::string::npos) << body;
  EXPECT_EQ(s.git({"status", "--porcelain"}), "?? mine.txt\n");
  // Nothing of the task's is left.
  s.type("/commit");
  ASSERT_TRUE(s.wait_screen("nothing of this task's is left to commit")) << s.screen();
  s.quit();
}

TEST(CodeCommit, AChangedBuildFileAsksOnACardAndCommitsWithoutTheHooks) {
  CommitSession s({write_step("c1", "Makefile", "all:\n\techo built\n"), write_step("c2", "notes.txt", "n\n"),
                   model_step::text("Added a Makefile and notes.")});
  const fs::path hook = s.project() / ".git" / "hooks" / "pre-commit";
  write_file(hook, "#!/bin/sh\ntouch \"$T/pre-commit-ran\"\n");
  fs::permissions(hook, fs::perms::owner_all);
  s.start();
  s.type("add a makefile");
  // A file that decides what runs asks every time, in every mode.
  ASSERT_TRUE(s.wait_screen("Create Makefile?")) << s.screen();
  // A card takes no answer in its first second after typing, as a person reads it first.
  std::this_thread::sleep_for(1200ms);
  s.type_only("y");
  ASSERT_TRUE(s.wait_screen("Added a Makefile and notes.")) << s.screen();
  s.type("/commit");
  ASSERT_TRUE(s.wait_screen("so it asks you first")) << s.screen();
  EXPECT_NE(flat(s.screen()).find(flat("files that decide what runs changed in this task (Makefile)")), std::string::npos)
      << s.screen();
  s.type("/commit yes");
  ASSERT_TRUE(s.wait_screen("without the hooks")) << s.screen();
  std::this_thread::sleep_for(1200ms);
  s.type_only("n");
  ASSERT_TRUE(s.wait_screen(", without your hooks")) << s.screen();
  EXPECT_FALSE(fs::exists(s.t() / "pre-commit-ran"));
  EXPECT_EQ(s.git({"show", "--name-only", "--format=%s", "HEAD"}), "Added a Makefile and notes\n\nMakefile\nnotes.txt\n");
  s.quit();
}

TEST(CodeCommit, ThePullRequestGoesThroughGhWithTheDraft) {
  CommitSession s({write_step("c1", "notes.txt", "the notes\n"), model_step::text("Added the notes file.")});
  const fs::path bare = s.t() / "remote.git";
  git_in(s.t(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  s.git({"remote", "add", "origin", bare.string()});
  s.git({"push", "-q", "-u", "origin", "main"});
  s.git({"switch", "-q", "-c", "notes"});
  // gh's stand-in: it records its arguments, one a line, and answers with an address.
  write_file(s.t() / "bin" / "gh",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$T/gh-args\"\necho 'Creating pull request for notes'\n"
             "echo 'https://code.example/o/r/pull/7'\n");
  fs::permissions(s.t() / "bin" / "gh", fs::perms::owner_all);
  // The person's editor gives the pull request a title of their own.
  const fs::path ed = s.script("ed", "sed -i 's/^Added the notes file$/The edited title/' \"$1\"\necho x >>\"$T/edited\"");
  s.set_env("VISUAL", "");
  s.set_env("EDITOR", ed.string());
  s.start();
  s.type("write the notes");
  ASSERT_TRUE(s.wait_screen("Added the notes file.")) << s.screen();
  s.type("/pr");
  ASSERT_TRUE(s.wait_screen("there's nothing for a pull request: notes has no commits that main doesn't have")) << s.screen();
  s.type("/commit yes");
  ASSERT_TRUE(s.wait_screen("committed 1 file on notes as ")) << s.screen();
  s.type("/pr");
  ASSERT_TRUE(s.wait_screen("y pushes and opens it")) << s.screen();
  // The card says what the push does: the branch, where to, its commits, and gh after it.
  EXPECT_NE(flat(s.screen()).find(flat("pushes notes to origin (")), std::string::npos) << s.screen();
  EXPECT_NE(flat(s.screen()).find(flat("1 commit, not pushed yet")), std::string::npos) << s.screen();
  EXPECT_NE(flat(s.screen()).find(flat("then opens a pull request into main with gh, as you, outside the sandbox")),
            std::string::npos)
      << s.screen();
  EXPECT_NE(flat(s.screen()).find(flat("PR    Added the notes file")), std::string::npos) << s.screen();
  // e opens the draft (its keys count a moment after the card comes); once
  // the editor closes, the draft is shown again as the person left it.
  ASSERT_TRUE(s.wait_until([&] {
    s.keys("e");
    return s.wait_until([&] { return fs::exists(s.t() / "edited"); }, 3s);
  }));
  ASSERT_TRUE(s.wait_until([&] { return flat(s.screen()).find(flat("PR    The edited title")) != std::string::npos; }))
      << s.screen();
  ASSERT_TRUE(s.wait_until([&] {
    s.keys("y");
    return s.wait_until([&] {
      const std::string shown = s.screen();
      return shown.find("pushing, as you") != std::string::npos || shown.find("opened https://") != std::string::npos;
    }, 3s);
  })) << s.screen();
  ASSERT_TRUE(s.wait_screen("opened https://code.example/o/r/pull/7")) << s.screen();
  EXPECT_NE(s.screen().find("pushed notes"), std::string::npos) << s.screen();
  EXPECT_EQ(git_in(s.t(), {"--git-dir", bare.string(), "log", "-1", "--format=%s", "notes"}).out, "Added the notes file\n");
  const std::string args = read_file(s.t() / "gh-args");
  EXPECT_TRUE(args.starts_with("pr\ncreate\n--base\nmain\n--head\nnotes\n--title\nThe edited title\n--body\n"
                               "The task: write the notes\n\n- "))
      << args;
  s.quit();
}

TEST(CodeCommit, AnAsideIsAnsweredBesideTheTask) {
  Json slow = model_step::text("hello there");
  slow["delay_ms"] = 3000;
  CommitSession s({slow, model_step::text("It matches one or more digits."), model_step::text("next answer")});
  s.start();
  s.type("say hi");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  s.type("/aside what does this regex do");
  ASSERT_TRUE(s.wait_screen("/aside after this turn: esc stops it")) << s.screen();
  ASSERT_TRUE(s.wait_screen("hello there")) << s.screen();
  s.type("/aside what does this regex do");
  ASSERT_TRUE(s.wait_screen("It matches one or more digits.")) << s.screen();
  ASSERT_TRUE(s.wait_requests(2));
  const Json aside = s.request(1);
  EXPECT_TRUE(!aside.contains("tools") || aside["tools"].empty()) << aside.dump();
  EXPECT_EQ(aside.value("max_tokens", 0), 2048) << aside.dump();
  const std::string asked = aside["messages"].back()["content"].get<std::string>();
  EXPECT_TRUE(asked.starts_with("(A question on the side from the person, apart from the task.")) << asked;
  EXPECT_TRUE(asked.ends_with("\n\nwhat does this regex do")) << asked;
  ASSERT_TRUE(s.wait_screen("/aside keep takes it in")) << s.screen();
  EXPECT_NE(s.screen().find("what does this regex do"), std::string::npos) << s.screen();
  s.type("carry on");
  ASSERT_TRUE(s.wait_requests(3)) << s.screen();
  const std::string next = s.request(2)["messages"].dump();
  EXPECT_EQ(next.find("what does this regex do"), std::string::npos) << next;
  EXPECT_EQ(next.find("one or more digits"), std::string::npos) << next;
  EXPECT_NE(next.find("carry on"), std::string::npos) << next;
  ASSERT_TRUE(s.wait_screen("next answer")) << s.screen();
  s.type("/aside keep");
  ASSERT_TRUE(s.wait_screen("kept: aside 1 goes with your next message")) << s.screen();
  s.quit();
}

}  // namespace
}  // namespace tovrin::testing
