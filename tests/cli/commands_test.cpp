// Commands as a person types them: parse errors, old words and their notes, and
// the refusals of code that the command line alone decides.
#include <gtest/gtest.h>

#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

TEST(ParseErrors, StatusTwoWithTheReasonOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // a part of the first line
  };
  const std::vector<Case> cases = {
      {{"ask"}, "required"},
      {{"ask", "--budget", "0", "q"}, "a number of credits above 0, like 5 or 0.5"},
      {{"ask", "--think", "High", "q"}, "--think is low, medium or high"},
      {{"ask", "--thinking", "deep", "q"}, "--think is low, medium or high"},
      {{"chat", "--continue", "x"}, "--continue"},
      {{"serve", "--port", "65536"}, "--port"},
      {{"code", "--max-steps", "ten"}, "--max-steps"},
      {{"code", "--acp", "--bare"}, "cannot be used with"},
      {{"code", "--keep-drafts", "--run", "t"}, "--grow-skills"},
      {{"code", "one", "two", "three", "four"}, "four"},
      {{"host", "--stop", "--log"}, "cannot be used with"},
      {{"host", "--engine-variant", "gpu"}, "gpu isn't an engine: auto, cpu, cuda, cuda-12, cuda-13 or rocm"},
      {{"host", "--gguf="}, "--gguf"},
      {{"host", "--log=yes"}, "--log"},
      {{"init", "--device-of", "A", "--country", "IN"}, "cannot be used with"},
      {{"update", "--check", "--undo"}, "cannot be used with"},
      {{"history", "3", "--receipts"}, "cannot be used with"},
      {{"history", "x"}, "x"},
      {{"config", "set", "k"}, "required"},
      {{"config", "help"}, "help"},
      {{"credits", "give", "5"}, "required"},
      {{"credits", "send"}, "send"},
      {{"ledger", "verify", "18446744073709551616"}, "ENTRY"},
      {{"group", "invite", "h", "--hours", "2.5"}, "--hours"},
      {{"group", "remove", "home"}, "required"},
      {{"mcp", "add", "--callback-port", "x", "fs"}, "--callback-port"},
      {{"account", "authorize", "k", "--days", "1.5"}, "--days"},
      {{"pause", "--for", "1h", "--for", "2h"}, "multiple times"},
  };
  for (const auto& c : cases) {
    auto r = tovrin(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << joined(c.args);
    std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(first.starts_with("error: ")) << joined(c.args) << "\n" << r.err;
    EXPECT_NE(first.find(c.reason), std::string::npos) << joined(c.args) << "\n" << r.err;
  }
  auto env = [] {
    TempDir dir;
    RunOptions o;
    o.args = {"host"};
    o.env = hermetic_env(dir.path());
    o.env["TOVRIN_ENGINE_VARIANT"] = "warp";
    return run(TOVRIN_BINARY, o);
  }();
  EXPECT_EQ(env.status, 2);
  EXPECT_NE(env.err.find("warp isn't an engine"), std::string::npos) << env.err;
  auto mcp = tovrin({"mcp"});
  EXPECT_EQ(mcp.status, 2);
  EXPECT_EQ(mcp.out, "");
  EXPECT_TRUE(mcp.err.starts_with("MCP servers for tovrin code")) << mcp.err;
}

TEST(OldWords, ANoteEachThenTheCommandInNewWords) {
  const std::string kNoAccount = "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n";
  const std::string kNoModelFile = "(x_x)  name the model file to serve: tovrin host --gguf <file>\n";
  const std::string kNoGroup =
      "(x_x)  this computer is in no private group called home: tovrin group lists the ones it's in\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> notes;
    std::string runs;  // the new word that ends with "not in this build yet", or the command's own last line
  };
  auto note = [](const std::string& new_text, const std::string& old_text) {
    return "now " + new_text + ": " + old_text + " works until the next version";
  };
  const std::vector<Case> cases = {
      {{"grow", "--grove", "a", "--group", "b"},
       {note("tovrin host", "tovrin grow"), note("--group", "--grove")},
       kNoModelFile},
      {{"host", "--no-forest"}, {note("--no-public", "--no-forest")}, kNoModelFile},
      {{"grove", "kick", "home", "laptop"}, {note("tovrin group remove", "tovrin grove kick")}, kNoGroup},
      {{"group", "kick", "home", "laptop"}, {note("tovrin group remove", "tovrin group kick")}, kNoGroup},
      {{"grove", "members", "home"}, {note("tovrin group", "tovrin grove")}, kNoGroup},
      {{"grove", "join", "--grove", "none-near", "--relays", "off"},
       {note("tovrin group", "tovrin grove"), note("--group", "--grove")},
       "(o_o)  looking for private groups open on this network…\n"
       "(x_x)  no private group is open for pairing on this network: on the owner's computer, run tovrin group "
       "invite; or join with the invite it shows\n"},
      // ask and chat run their bodies: the new words chose the place they then can't reach.
      {{"ask", "--thinking", "long", "q"}, {note("--think high", "--thinking long")}, kNoAccount},
      {{"chat", "--thinking", "brief", "--grove", "g"},
       {note("--think low", "--thinking brief"), note("--group", "--grove")},
       "(x_x)  this computer is in no private group called g: tovrin group lists the ones it's in\n"},
      {{"chat", "--public", "--forest"}, {note("--public", "--forest")}, kNoAccount},
      {{"serve", "--daily-cap", "3", "--forest"}, {note("--daily-limit", "--daily-cap"), note("--public", "--forest")},
       kNoAccount},
      {{"code", "--sprouts", "on", "--grove", "g"},
       {note("--helpers", "--sprouts"), note("--group", "--grove")},
       "(x_x)  you're in no private group named g: /group lists yours\n"},
  };
  for (const auto& c : cases) {
    auto r = tovrin(c.args);
    std::string expected;
    for (const auto& n : c.notes) expected += "(-_-)  " + n + "\n";
    expected += c.runs.starts_with("(") ? c.runs : "(x_x)  tovrin " + c.runs + " is not in this build yet\n";
    EXPECT_EQ(r.status, 1) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_EQ(r.err, expected) << joined(c.args);
  }
  // The old word of a command in this build runs it after its note.
  auto forest = tovrin({"forest"});
  EXPECT_EQ(forest.status, 0) << forest.err;
  EXPECT_EQ(forest.err, "(-_-)  " + note("tovrin public", "tovrin forest") + "\n");
  EXPECT_TRUE(forest.out.ends_with("The public network's numbers aren't in yet: tovrin' server didn't answer.\n"))
      << forest.out;
}

TEST(CodeFront, OptionsGivenWhereTheyDoNotBelong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"code", "--refresh"}, "--refresh is for tovrin code models: tovrin code models --refresh"},
      {{"code", "--run", "  "},
       "--run needs a task: tovrin code --run \"add a retry to the uploader\", or --run - to read it from standard "
       "input"},
      {{"code", "tasks", "--bg", "t"}, "--bg is for tovrin code itself, not tasks: tovrin code --bg TASK"},
      {{"code", "goose", "--bg", "t"}, "--bg is for tovrin code itself, not goose: tovrin code --bg TASK"},
      {{"code", "agents", "--bg", "t"}, "--bg is for tovrin code itself, not agents: tovrin code --bg TASK"},
      {{"code", "codex", "--worktree"}, "--worktree is for tovrin code itself, not codex: tovrin code --worktree"},
      {{"code", "claude", "--acp"}, "--acp is for tovrin code itself, not claude: tovrin code --acp"},
      // A word with a path of its own is not dropped for the editor's.
      {{"code", "tasks", "--acp"}, "--acp is for tovrin code itself, not tasks: tovrin code --acp"},
      {{"code", "agents", "--acp"}, "--acp is for tovrin code itself, not agents: tovrin code --acp"},
      {{"code", "--all"},
       "--all is for tovrin code tasks: tovrin code tasks --all, or tovrin code tasks keep NAME --anyway"},
      {{"code", "--anyway", "--all"},
       "--all is for tovrin code tasks: tovrin code tasks --all, or tovrin code tasks keep NAME --anyway"},
      {{"code", "goose", "a", "b"},
       "a third word is for tovrin code tasks: tovrin code tasks --all, or tovrin code tasks keep NAME --anyway"},
      {{"code", "goose", "--yes"}, "--yes is for tovrin code import: tovrin code import claude, codex or opencode"},
      {{"code", "goose", "extra"},
       "a word after the tool's name is for tovrin code import: tovrin code import claude, codex or opencode"},
      {{"code", "import", "codex", "--run", "t"},
       "a word after the tool's name is for tovrin code import: tovrin code import claude, codex or opencode"},
      {{"code", "--", "--help", "x"}, "what follows -- goes to opencode, goose, codex or claude: tovrin code opencode -- --help x"},
      {{"code", "codex", "--run", "t"}, "--run is for tovrin' own agent, not codex: tovrin code --run TASK"},
      // A command word with no task of its own is not dropped silently when a task is given.
      {{"code", "tasks", "--run", "t"}, "--run is for tovrin' own agent, not tasks: tovrin code --run TASK"},
      {{"code", "import", "--run", "t"}, "--run is for tovrin' own agent, not import: tovrin code --run TASK"},
      {{"code", "agents", "--run", "t", "--worktree"},
       "--worktree is for tovrin code itself, not agents: tovrin code --worktree"},
      {{"code", "connect", "--run", "t"}, "--run is for tovrin' own agent, not connect: tovrin code --run TASK"},
      {{"code", "opencode", "--this-computer"},
       "--server and --this-computer are for tovrin code itself, not opencode: tovrin code --server ADDRESS"},
      {{"code", "--name", "n"}, "--name, --description, --may, --where and --instructions are for tovrin code agents new"},
      {{"code", "agents", "--may", "edit"},
       "--name, --description, --may, --where and --instructions are for tovrin code agents new"},
      {{"code", "agents", "remove", "x", "--description", "d"},
       "--name, --description, --may, --where and --instructions are for tovrin code agents new"},
      // A word with a path of its own refuses what that path wouldn't read.
      {{"code", "agents", "list", "--yes"},
       "--yes is for tovrin code import, agents remove NAME and tasks drop NAME, not agents list: tovrin code import "
       "claude --yes"},
      {{"code", "agents", "--refresh"}, "--refresh is for tovrin code models: tovrin code models --refresh"},
      {{"code", "agents", "list", "extra"},
       "a third word is for tovrin code agents show or remove and tasks stop, keep or drop, not agents list: tovrin "
       "code agents show NAME"},
      {{"code", "agents", "--", "foo"}, "what follows -- goes to opencode, goose, codex or claude: tovrin code opencode -- foo"},
      {{"code", "models", "--model", "m"}, "--model is for tovrin code itself, not models: tovrin code --model MODEL"},
      {{"code", "import", "claude", "--mode", "go"},
       "--mode is for tovrin code itself, not import: tovrin code --mode plan"},
      // Written at their defaults, they are still written, and still refused.
      {{"code", "models", "--mode", "ask"}, "--mode is for tovrin code itself, not models: tovrin code --mode plan"},
      {{"code", "disconnect", "--max-steps", "60"},
       "--max-steps is for tovrin code itself, not disconnect: tovrin code --max-steps N"},
      {{"code", "connect", "--budget", "5"},
       "--budget is for tovrin code itself, not connect: tovrin code --budget CREDITS"},
      {{"code", "agents", "--daily-limit", "50"},
       "--daily-limit is for tovrin code itself, not agents list: tovrin code --daily-limit CREDITS"},
      {{"code", "import", "claude", "--grove-relays", "tovrin"},
       "--grove-relays is for tovrin code itself, not import: tovrin code --group NAME --grove-relays RELAYS"},
  };
  for (const auto& c : cases) {
    auto r = tovrin(c.args);
    EXPECT_EQ(r.status, 1) << joined(c.args);
    EXPECT_EQ(r.err, "(x_x)  " + c.error + "\n") << joined(c.args);
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> fine = {
      // The options pass; with no claude on the way the agent's own check answers.
      {{"code", "claude", "--experimental", "--", "--help", "x"},
       "Claude Code isn't installed: install it (npm install -g @anthropic-ai/claude-code), then tovrin code claude "
       "--experimental again"},
      {{"code", "agents", "new", "--name", "n"}, "--description says when tovrin code should hand n a job: the model reads it"}};
  for (const auto& [args, words] : fine) {
    TempDir dir;
    RunOptions o;
    o.args = args;
    o.env = hermetic_env(dir.path());
    o.env["PATH"] = "/usr/bin:/bin";
    auto r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 1) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
    EXPECT_EQ(r.err, "(x_x)  " + words + "\n") << joined(args);
  }
  // The session itself starts: here it finds no model to work with.
  const std::string no_model_here =
      "(x_x)  tovrin code has no model to work with yet: once you have one of those, run tovrin code again\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"code"}, std::vector<std::string>{"code", "fix the failing test"}}) {
    TempDir dir;
    RunOptions o;
    o.args = args;
    o.env = hermetic_env(dir.path());
    o.env["PATH"] = "/usr/bin:/bin";
    auto r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 1) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
    EXPECT_TRUE(r.err.ends_with(no_model_here)) << r.err;
  }
  // --refresh beside --run is let through: the task's start goes on to look for a model.
  auto r = tovrin({"code", "--run", "t", "--refresh"});
  EXPECT_EQ(r.status, 1);
  const std::string no_model =
      "(x_x)  tovrin code has no model to work with yet: once you have one of those, run tovrin code again\n";
  EXPECT_TRUE(r.err.size() > no_model.size() && r.err.substr(r.err.size() - no_model.size()) == no_model) << r.err;
}

TEST(CreditsGive, OnlyTheSharedAccount) {
  auto r = tovrin({"credits", "give", "5", "--to", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "(x_x)  credits can be given to the shared account only: tovrin credits give N --to shared\n");
  auto shared = tovrin({"credits", "give", "--to", "shared", "0.25"});
  EXPECT_EQ(shared.err, "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n");
}

}  // namespace
}  // namespace tovrin::testing
