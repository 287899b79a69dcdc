// The code front's order: what it reads, when, and the place switch.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "cli/app/runner/code_task.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

struct FakeIo {
  std::vector<std::string> read;  // what was read, in order
  CodeFrontIo io() {
    return CodeFrontIo{[this](std::string_view v) -> Result<std::string> {
                         read.push_back("task " + std::string(v));
                         return std::string(v == "-" ? "from stdin" : v);
                       },
                       [this](const std::filesystem::path& p) -> Result<std::string> {
                         read.push_back("schema " + p.string());
                         return std::string("{}");
                       },
                       [this]() -> std::optional<std::string> {
                         read.push_back("settings");
                         return "home";
                       }};
  }
};

TEST(CodeFront, DefaultGroupFillsTheGroupButNotThePlaceSwitch) {
  FakeIo fake;
  Code c;
  c.run = "-";
  c.output_schema = "s.json";
  auto front = code_front_check(c, fake.io());
  ASSERT_TRUE(front) << front.error().text();
  EXPECT_EQ(front->group, "home");
  EXPECT_FALSE(front->model_as_given);
  EXPECT_EQ(front->task, "from stdin");
  EXPECT_EQ(fake.read, (std::vector<std::string>{"settings", "task -", "schema s.json"}));

  FakeIo named;
  Code g;
  g.choice.grove = "work";
  auto f = code_front_check(g, named.io());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->group, "work");
  EXPECT_TRUE(f->model_as_given);
  EXPECT_TRUE(named.read.empty());

  FakeIo here;
  Code t;
  t.this_computer = true;
  t.choice.forest = true;
  EXPECT_TRUE(code_front_check(t, here.io())->model_as_given);
  EXPECT_FALSE(code_front_check(t, here.io())->group);
}

TEST(CodeFront, RefusalsComeBeforeAnythingIsRead) {
  FakeIo fake;
  Code c;
  c.tool = "tasks";
  c.bg = "-";
  auto r = code_front_check(c, fake.io());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "--bg is for tovrin code itself, not tasks: tovrin code --bg TASK");
  EXPECT_EQ(fake.read, (std::vector<std::string>{"settings"}));

  // A word with a path of its own is never dropped for the editor's.
  for (const char* word : {"tasks", "agents", "import"}) {
    FakeIo editor;
    Code a;
    a.tool = word;
    a.acp = true;
    auto refused = code_front_check(a, editor.io());
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error().text(), fmt::format("--acp is for tovrin code itself, not {}: tovrin code --acp", word));
    EXPECT_TRUE(editor.read.empty()) << word;
  }
  for (const char* word : {"tasks", "agents", "import", "models", "connect", "disconnect"}) {
    FakeIo io;
    Code w;
    w.tool = word;
    w.worktree = "";
    auto refused = code_front_check(w, io.io());
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error().text(),
              fmt::format("--worktree is for tovrin code itself, not {}: tovrin code --worktree", word));
  }
  // A background task asked for beside a word with a path of its own is
  // refused, never dropped while the word's path runs (tasks says so later).
  for (const char* word : {"agents", "import", "models", "connect", "disconnect"}) {
    FakeIo io;
    Code b;
    b.tool = word;
    b.bg = "-";
    auto refused = code_front_check(b, io.io());
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error().text(), fmt::format("--bg is for tovrin code itself, not {}: tovrin code --bg TASK", word));
    EXPECT_TRUE(io.read.empty()) << word;
  }

  FakeIo first;
  Code m;
  m.tool = "fix the bug";
  auto message = code_front_check(m, first.io());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->first_message, "fix the bug");
  EXPECT_EQ(message->word, "");
}

// "there's no file" only where no file is found (nothing at the path, or a link
// to nothing); a path that can't be looked at otherwise is told by the load, in
// the system's words.
TEST(CodeFront, OutputSchemaSaysNoFileOnlyWhenNothingIsThere) {
  testing::TempDir dir;
  std::filesystem::create_directory_symlink("loop", dir.path() / "loop");
  std::filesystem::create_symlink("gone.json", dir.path() / "dangling.json");
  dir.write("file", "{}");
  struct Case {
    std::filesystem::path path;
    bool no_file;  // told as a path with nothing at it
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing.json", true},
      {dir.path() / "dangling.json", true},
      {dir.path() / "file" / "s.json", true},
      {dir.path() / "loop" / "s.json", false},
      {dir.path() / std::string(300, 'x'), false},
  };
  for (const Case& c : cases) {
    Result<std::string> read = output_schema_read(c.path);
    ASSERT_FALSE(read) << c.path;
    const std::string text = read.error().text();
    EXPECT_TRUE(text.starts_with("--output-schema: ")) << text;
    EXPECT_EQ(text.find("there's no file") != std::string::npos, c.no_file) << text;
  }
}

}  // namespace
}  // namespace tovrin::app
