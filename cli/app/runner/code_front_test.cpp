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

  // What a word's own path doesn't read is refused beside it, never dropped
  // while the path runs.
  struct Case {
    const char* word;
    std::optional<std::string> from;
    std::optional<std::string> which;
    void (*set)(Code&);
    std::string error;
  };
  std::vector<Case> cases = {
      {"agents", "list", std::nullopt, [](Code& c) { c.yes = true; },
       "--yes is for tovrin code import, agents remove NAME and tasks drop NAME, not agents list: tovrin code import "
       "claude --yes"},
      {"agents", "show", "x", [](Code& c) { c.yes = true; },
       "--yes is for tovrin code import, agents remove NAME and tasks drop NAME, not agents show: tovrin code import "
       "claude --yes"},
      {"models", std::nullopt, std::nullopt, [](Code& c) { c.yes = true; },
       "--yes is for tovrin code import, agents remove NAME and tasks drop NAME, not models: tovrin code import claude "
       "--yes"},
      {"tasks", std::nullopt, std::nullopt, [](Code& c) { c.yes = true; },
       "--yes is for tovrin code import, agents remove NAME and tasks drop NAME, not tasks: tovrin code import claude "
       "--yes"},
      {"agents", std::nullopt, std::nullopt, [](Code& c) { c.refresh = true; },
       "--refresh is for tovrin code models: tovrin code models --refresh"},
      {"import", "claude", std::nullopt, [](Code& c) { c.refresh = true; },
       "--refresh is for tovrin code models: tovrin code models --refresh"},
      {"agents", std::nullopt, std::nullopt, [](Code& c) { c.all = true; },
       "--all is for tovrin code tasks, not agents list: tovrin code tasks --all"},
      {"tasks", "stop", "x", [](Code& c) { c.all = true; },
       "--all is for tovrin code tasks, not tasks stop: tovrin code tasks --all"},
      {"tasks", "drop", "x", [](Code& c) { c.anyway = true; },
       "--anyway is for tovrin code tasks keep, not tasks drop: tovrin code tasks keep NAME --anyway"},
      {"agents", "list", "extra", [](Code&) {},
       "a third word is for tovrin code agents show or remove and tasks stop, keep or drop, not agents list: tovrin "
       "code agents show NAME"},
      {"connect", "openai", "extra", [](Code&) {},
       "a third word is for tovrin code agents show or remove and tasks stop, keep or drop, not connect: tovrin code "
       "agents show NAME"},
      {"agents", std::nullopt, std::nullopt, [](Code& c) { c.args = {"foo"}; },
       "what follows -- goes to opencode, goose, codex or claude: tovrin code opencode -- foo"},
      {"tasks", std::nullopt, std::nullopt, [](Code& c) { c.args = {"a", "b"}; },
       "what follows -- goes to opencode, goose, codex or claude: tovrin code opencode -- a b"},
      {"models", std::nullopt, std::nullopt, [](Code& c) { c.experimental = true; },
       "--experimental is for tovrin code claude, not models: tovrin code claude --experimental"},
      {"models", std::nullopt, std::nullopt, [](Code& c) { c.model = "m"; },
       "--model is for tovrin code itself, not models: tovrin code --model MODEL"},
      {"agents", "show", "x", [](Code& c) { c.model = "m"; },
       "--model is for tovrin code itself and tovrin code agents new, not agents show: tovrin code --model MODEL"},
      {"connect", "openai", std::nullopt, [](Code& c) { c.mode = "go"; },
       "--mode is for tovrin code itself, not connect: tovrin code --mode plan"},
      {"disconnect", "openai", std::nullopt, [](Code& c) { c.limits.budget = 9; },
       "--budget is for tovrin code itself, not disconnect: tovrin code --budget CREDITS"},
      {"import", "codex", std::nullopt, [](Code& c) { c.choice.grove = "work"; },
       "--group is for tovrin code itself, not import: tovrin code --group NAME"},
      {"agents", "new", std::nullopt, [](Code& c) { c.think = "high"; },
       "--think is for tovrin code itself, not agents new: tovrin code --think high"},
      {"agents", "remove", "x", [](Code& c) { c.add_dir = {"d"}; },
       "--add-dir is for tovrin code itself, not agents remove: tovrin code --add-dir DIR"},
      {"models", std::nullopt, std::nullopt, [](Code& c) { c.watch = true; },
       "--watch is for tovrin code itself, not models: tovrin code --watch"},
      {"tasks", "keep", "x", [](Code& c) { c.server = "http://s"; },
       "--server is for tovrin code itself, not tasks keep: tovrin code --server ADDRESS"},
      // The list opens its chosen task with the session's options, but by the
      // list's name, never --resume's.
      {"tasks", std::nullopt, std::nullopt, [](Code& c) { c.resume = "latest"; },
       "--resume is for tovrin code itself, not tasks: tovrin code --resume NAME"},
  };
  // The editor's path, a worktree and a background task (tasks says so later)
  // asked for beside a word with a path of its own.
  for (const char* word : {"tasks", "agents", "import"})
    cases.push_back({word, std::nullopt, std::nullopt, [](Code& c) { c.acp = true; },
                     fmt::format("--acp is for tovrin code itself, not {}: tovrin code --acp", word)});
  for (const char* word : {"tasks", "agents", "import", "models", "connect", "disconnect"})
    cases.push_back({word, std::nullopt, std::nullopt, [](Code& c) { c.worktree = ""; },
                     fmt::format("--worktree is for tovrin code itself, not {}: tovrin code --worktree", word)});
  for (const char* word : {"agents", "import", "models", "connect", "disconnect"})
    cases.push_back({word, std::nullopt, std::nullopt, [](Code& c) { c.bg = "-"; },
                     fmt::format("--bg is for tovrin code itself, not {}: tovrin code --bg TASK", word)});
  // --experimental starts Claude Code alone: tovrin code itself and the other
  // agents would take it and do nothing with it.
  const std::string experimental = "--experimental is for tovrin code claude: tovrin code claude --experimental";
  cases.push_back({nullptr, std::nullopt, std::nullopt, [](Code& c) { c.experimental = true; }, experimental});
  cases.push_back({"rozadu", std::nullopt, std::nullopt, [](Code& c) { c.experimental = true; }, experimental});
  cases.push_back({"fix the bug", std::nullopt, std::nullopt, [](Code& c) { c.experimental = true; }, experimental});
  cases.push_back({nullptr, std::nullopt, std::nullopt, [](Code& c) { c.experimental = true; c.run = "-"; },
                   experimental});
  for (const char* word : {"goose", "codex", "opencode"})
    cases.push_back({word, std::nullopt, std::nullopt, [](Code& c) { c.experimental = true; },
                     fmt::format("--experimental is for tovrin code claude, not {}: tovrin code claude --experimental",
                                 word)});
  for (const Case& row : cases) {
    FakeIo io;
    Code w;
    if (row.word) w.tool = row.word;
    w.from = row.from;
    w.which = row.which;
    row.set(w);
    auto refused = code_front_check(w, io.io());
    ASSERT_FALSE(refused) << row.error;
    EXPECT_EQ(refused.error().text(), row.error);
    EXPECT_TRUE(io.read.empty()) << row.error;
  }
  // What the words' paths do read still passes.
  const std::vector<Case> taken = {
      {"agents", "new", std::nullopt, [](Code& c) { c.model = "m"; }, ""},
      {"tasks", std::nullopt, std::nullopt, [](Code& c) { c.model = "m"; c.all = true; }, ""},
      {"claude", std::nullopt, std::nullopt, [](Code& c) { c.experimental = true; }, ""},
  };
  for (const Case& row : taken) {
    FakeIo io;
    Code w;
    w.tool = row.word;
    w.from = row.from;
    row.set(w);
    auto front = code_front_check(w, io.io());
    ASSERT_TRUE(front) << row.word << ": " << front.error().text();
    EXPECT_EQ(front->word, row.word);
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
