// A task's start in a project folder as a person meets it with `code --run`:
// folders too wide to work in, the hooks files, local rules files git tracks,
// and what the first request sends the model (system prompt and tools).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/git_repo.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kInstructions =
    "You are the rozadu, a coding agent working in one project through tools while a person watches.\n"
    "\n"
    "- Answer greetings and questions that don't need the project straight away, in words, with no tools. Change or "
    "create files only when the person asks for a change to the project; anything else they ask you to write goes in "
    "your answer.\n"
    "- Find and read before you change anything. Read several files in one step when you can.\n"
    "- Change as little as does the job, in the project's own style. When you rename or move something, change every "
    "use to the new name; keep no alias.\n"
    "- Use what you've already read and found: its result is still above, so don't read or search for it again.\n"
    "- After changing code, run the tests or the build, read any errors, and fix their cause. Then check that it does "
    "what was asked: run the person's own examples, with a short script or a new test, as the tests that were there "
    "may not cover them.\n"
    "- Each step costs the person seeds: do more in each step, and stop when the task is done.\n"
    "- If you're unsure, say so. Don't invent files, functions or results.\n"
    "- When you finish, answer briefly: what changed, how you checked it, and what's left, naming files as path:line.";

struct TaskRun {
  TempDir dir;
  ModelStandIn model{{model_step::text("Done.")}, {"m1"}};
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    e["T"] = dir.path().string();
    return e;
  }();
  fs::path home() const { return dir.path() / "home"; }
  fs::path tovrin_home() const { return home() / ".tovrin"; }
  fs::path project() const { return home() / "app"; }

  RunResult run_in(const fs::path& folder, std::vector<std::string> extra = {}) const {
    fs::create_directories(home());
    RunOptions o;
    o.args = {"code", "--server", model.v1_url(), "--run", "hi"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = env;
    o.cwd = folder;
    return run(TOVRIN_BINARY, o);
  }
  RunResult run_task(std::vector<std::string> extra = {}) const {
    fs::create_directories(project());
    return run_in(project(), std::move(extra));
  }
  void write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::size_t session_files() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(tovrin_home() / "code" / "sessions", ec), end; !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }
};

bool code_task_start_ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(CodeTaskStart, FoldersTooWideAreRefusedBeforeAnythingIsKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "(x_x)  tovrin code won't work at the top of the disk; open a project folder\n"},
      {"home", "(x_x)  tovrin code won't work in your home folder itself; open a project folder\n"},
  };
  for (const auto& [where, line] : cases) {
    TaskRun t;
    RunResult r = t.run_in(where == "/" ? fs::path("/") : t.home());
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_TRUE(code_task_start_ends_with(r.err, line)) << r.err;
    EXPECT_EQ(t.session_files(), 0u) << where;
    EXPECT_TRUE(t.model.chat_bodies().empty());
  }
}

TEST(CodeTaskStart, ATrackedLocalRulesFileGetsANoteUntilItIsTakenOutOfGit) {
  TaskRun t;
  git_init(t.project());
  t.write(t.project() / "TOVRIN.local.md", "my own rules\n");
  git_commit_all(t.project(), "with local rules");
  const std::string note =
      "  TOVRIN.local.md is meant to be yours, but git tracks it, so everyone who clones the project gets it: add it "
      "to .gitignore, and git rm --cached TOVRIN.local.md takes it out of git\n";
  RunResult r = t.run_task();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(note));
  git_in(t.project(), {"rm", "-q", "--cached", "TOVRIN.local.md"});
  git_in(t.project(), {"commit", "-q", "-m", "untracked"});
  r = t.run_task();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("is meant to be yours")));
}

// A checkpoint store that can't be opened is one note, in its place among the
// start's notes: after the hooks files' warnings, before the local rules.
TEST(CodeTaskStart, NoCheckpointsIsNotedInItsPlace) {
  TaskRun t;
  git_init(t.project());
  t.write(t.project() / "TOVRIN.local.md", "my own rules\n");
  git_commit_all(t.project(), "with local rules");
  t.write(t.tovrin_home() / "hooks.json", R"({"hooks": []})");
  t.write(t.tovrin_home() / "code" / "snapshots", "a file where the store's folder goes\n");
  RunResult r = t.run_task();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t hooks = r.err.find("  ~/.tovrin/hooks.json isn't readable");
  const std::size_t none = r.err.find("\n  no checkpoints for this task, so no undo: ");
  const std::size_t local = r.err.find("  TOVRIN.local.md is meant to be yours");
  ASSERT_NE(hooks, std::string::npos) << r.err;
  ASSERT_NE(none, std::string::npos) << r.err;
  ASSERT_NE(local, std::string::npos) << r.err;
  EXPECT_LT(hooks, none) << r.err;
  EXPECT_LT(none, local) << r.err;
  EXPECT_EQ(r.err.find("no checkpoints", none + 10), std::string::npos) << r.err;
}

// The first message tells the model the project's files by folder, and a
// project too big for that its folders with their counts.
TEST(CodeTaskStart, TheFirstMessageNamesTheProjectsFilesByFolder) {
  TaskRun t;
  t.write(t.project() / "README.md", "# app\n");
  t.write(t.project() / "src" / "main.rs", "fn main() {}\n");
  RunResult r = t.run_task();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(t.model.chat_bodies().empty());
  EXPECT_THAT(t.model.chat_bodies()[0],
              HasSubstr("The project's files, so you needn't list folders to find them:\\n./: README.md\\nsrc/: main.rs"));
  for (int i = 0; i < 300; ++i) t.write(t.project() / "src" / ("module_" + std::to_string(i) + ".rs"), "\n");
  TaskRun big;
  r = big.run_in(t.project());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(big.model.chat_bodies().empty());
  EXPECT_THAT(big.model.chat_bodies()[0], HasSubstr("The project's folders (302 files in all; search or read to see "
                                                    "inside):\\nsrc/ (301 files)\\n./: README.md"));
}

TEST(CodeTaskStart, TheFirstRequestCarriesTheAgentsPromptAndTheModesTools) {
  struct Case {
    std::string mode;
    std::vector<std::string> tools;
    std::string plan_tail;
  };
  const std::vector<Case> cases = {
      {"ask", {"read", "search", "edit", "write", "run"}, ""},
      {"plan", {"read", "search", "run", "ask"}, ""},
  };
  for (const Case& c : cases) {
    TaskRun t;
    git_init(t.project());
    t.write(t.project() / "Cargo.toml", "[package]\nname = \"app\"\n");
    RunResult r = t.run_task({"--mode", c.mode});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(t.model.chat_bodies().empty());
    const Json body = Json::parse(t.model.chat_bodies().front());
    const std::string project_line =
        "The project: app, a git repository; Linux with bash, in the project's folder. Languages: Rust. Tests, most "
        "likely: `cargo test --offline --quiet`.";
    std::string expected(kInstructions);
    if (c.mode == "plan") {
      expected += "\n\nYou're in plan mode: look around with read, search and read-only commands, then propose a short "
                  "plan, its steps as a list, and ask the person to choose. If they only ask a question, answer it. "
                  "Nothing can change files in this mode.";
    } else {
      // Nobody can be asked in a run without a screen.
      expected += "\n- Nobody is watching this task, so anything you ask won't be answered. When a message only tells "
                  "you a fact the project should reflect (a new price, a changed size), change the project to match, "
                  "and say what you assumed.";
    }
    expected += "\n\n" + project_line;
    ASSERT_TRUE(body["messages"].is_array());
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], expected) << c.mode;
    // The person's words come first; the date, git facts and the file list follow.
    const std::string first = body["messages"][1]["content"];
    EXPECT_EQ(first.rfind("hi\n\n(", 0), 0u) << first;
    std::vector<std::string> names;
    for (const Json& tool : body["tools"]) {
      EXPECT_EQ(tool["type"], "function");
      names.push_back(tool["function"]["name"]);
    }
    EXPECT_EQ(names, c.tools) << c.mode;
  }
}

TEST(CodeTaskStart, AProjectsOwnSessionStartHookDoesNotRunUntrusted) {
  TaskRun t;
  t.write(t.project() / ".tovrin" / "hooks.json",
          R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "touch $T/h1"}]}]}})");
  RunResult r = t.run_task();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(t.dir.path() / "h1"));
}

TEST(CodeTaskStart, YourOwnSessionStartHookRuns) {
  TaskRun t;
  t.write(t.tovrin_home() / "hooks.json",
          R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "touch $T/h1"}]}]}})");
  RunResult r = t.run_task();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(t.dir.path() / "h1"));
}

TEST(CodeTaskStart, AHooksFileWithoutEventsIsNotedAndTheTaskRuns) {
  TaskRun t;
  t.write(t.tovrin_home() / "hooks.json", R"({"hooks": []})");
  RunResult r = t.run_task();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("  ~/.tovrin/hooks.json isn't readable: it should hold an object of events\n"));
}

}  // namespace
}  // namespace tovrin::testing
