// The command runner as a person meets it: whoami without an account (also
// wrapped for a narrow terminal), the code front's unknown words, and the
// commands that share whoami's body.
#include <gtest/gtest.h>

#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

const std::string kNoAccount = "this computer has no tovrin account yet: tovrin init sets one up";

TEST(Runner, WhoamiWithoutAnAccount) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"whoami"}, {"ledger", "balance"}, {"models"}}) {
    auto r = tovrin_in(dir, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "(x_x)  " + kNoAccount + "\n") << args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / ".tovrin"));
}

TEST(Runner, WhoamiOnANarrowTerminalWrapsUnderTheText) {
  TempDir dir;
  EXPECT_EQ(on_terminal(TOVRIN_BINARY, {"whoami"}, hermetic_env(dir.path()), 40, false),
            "(x_x)  this computer has no tovrin\r\n"
            "       account yet: tovrin init sets\r\n"
            "       one up\r\n");
}

TEST(Runner, AccountRulesFailClosed) {
  TempDir dir;
  const std::string groups_only =
      "{\"gateway\":\"http://127.0.0.1:9\",\"account\":\"a\",\"log_keys\":{\"origin\":\"o\",\"log_key\":\"k\","
      "\"rangers\":[],\"threshold\":0},\"groves_only\":true}";
  dir.write("home/.tovrin/config.json", groups_only);
  auto r = tovrin_in(dir, {"whoami"});
  EXPECT_EQ(r.err,
            "(x_x)  this computer is set up for private groups only, with no account on tovrin's server: tovrin init "
            "--country IN --adult opens one (your groups stay as they are)\n");
  // A damaged file is never read as "no rule".
  dir.write("home/.tovrin/config.json", groups_only.substr(0, groups_only.size() - 5));
  auto damaged = tovrin_in(dir, {"whoami"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("invalid JSON"), std::string::npos) << damaged.err;
}

TEST(Runner, QuestionFrontsJudgeTheRelayWord) {
  TempDir dir;
  auto bad = tovrin_in(dir, {"chat", "--grove-relays", "sideways"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "(x_x)  relays must be tovrin, n0 or off, not \"sideways\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / ".tovrin")) << "a refused word writes nothing";
  // A word it takes gets as far as the question's place: no account here.
  auto fine = tovrin_in(dir, {"ask", "--grove-relays", "n0", "q"});
  EXPECT_EQ(fine.status, 1);
  EXPECT_EQ(fine.err, "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n");
}

TEST(Runner, CodeUnknownWords) {
  TempDir dir;
  const std::string rest =
      " To start a task, put it in quotes: tovrin code \"fix the failing test\", or without a screen, tovrin code "
      "--run \"fix the failing test\". Its commands are connect, disconnect, models, agents, tasks and import, and "
      "it starts opencode, goose, codex or claude instead\n";
  struct Case {
    std::vector<std::string> args;
    std::string start;
  };
  const std::vector<Case> cases = {
      {{"code", "tsks"}, "tovrin code doesn't know \"tsks\". Did you mean tovrin code tasks?"},
      {{"code", "modl"}, "tovrin code doesn't know \"modl\". Did you mean tovrin code models?"},
      {{"code", "codx"}, "tovrin code doesn't know \"codx\". Did you mean tovrin code codex?"},
      // Two characters of two bytes each are two edits, not four.
      {{"code", "m\xc3\xb6" "d\xc3\xa8ls"},
       "tovrin code doesn't know \"m\xc3\xb6" "d\xc3\xa8ls\". Did you mean tovrin code models?"},
      {{"code", "zzzzzzzz"}, "tovrin code doesn't know \"zzzzzzzz\"."},
      {{"code", "fix the test", "--run", "t"}, "tovrin code doesn't know \"fix the test\"."},
      {{"code", "fix the test", "now"}, "tovrin code doesn't know \"fix the test\"."},
  };
  for (const auto& c : cases) {
    auto r = tovrin_in(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, "(x_x)  " + c.start + rest) << c.args[1];
  }
  auto schema = tovrin_in(dir, {"code", "--run", "t", "--output-schema", "/nonexistent/s.json"});
  EXPECT_EQ(schema.err,
            "(x_x)  --output-schema: there's no file /nonexistent/s.json: give the path of a JSON Schema file\n");
  // A first message with blanks starts the session, which here finds no model.
  auto message = tovrin_in(dir, {"code", "fix the test"});
  EXPECT_TRUE(message.err.ends_with("(x_x)  tovrin code has no model to work with yet: once you have one of those, run "
                                    "tovrin code again\n"))
      << message.err;
}

TEST(Runner, CodeTaskFromStandardInputAndTheAnswerSchema) {
  TempDir dir;
  auto with_stdin = [&](std::vector<std::string> args, std::string input) {
    RunOptions o;
    o.args = std::move(args);
    o.env = hermetic_env(dir.path());
    o.stdin_text = std::move(input);
    return run(TOVRIN_BINARY, o);
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const std::string big_schema = dir.write("big.json", "{\"x\":\"" + std::string(40000, 'a') + "\"}").string();
  const std::string list_schema = dir.write("list.json", "[1]").string();
  const std::string good_schema = dir.write("good.json", "{\"type\":\"object\"}").string();
  const std::vector<Case> cases = {
      {{"code", "--run", "-"}, "", "standard input had no task: echo \"add a retry to the uploader\" | tovrin code --run -"},
      {{"code", "--run", "-"}, "  \n ", "standard input had no task: echo \"add a retry to the uploader\" | tovrin code --run -"},
      {{"code", "--run", "-"}, "\xff", "standard input isn't text (UTF-8), so it can't be a task"},
      {{"code", "--run", "-"}, std::string(1048577, 'a'),
       "the task on standard input is over 1 MB: put what it needs in a file, and name the file in a shorter task "
       "with @FILE"},
      {{"code", "--bg", "-"}, "", "standard input had no task: echo \"add a retry to the uploader\" | tovrin code --run -"},
      {{"code", "--run", "t", "--output-schema", big_schema}, "",
       "--output-schema: " + big_schema + " is 39 KB, and a schema goes to the model with the task: 32 KB at most"},
      {{"code", "--run", "t", "--output-schema", list_schema}, "",
       "--output-schema: " + list_schema + " isn't a JSON Schema: a schema is an object (or true or false)"},
      {{"code", "--run", "-", "--output-schema", good_schema}, " fix it \n",
       "tovrin code has no model to work with yet: once you have one of those, run tovrin code again"},
      {{"code", "tasks", "--bg", "-"}, "never read", "--bg is for tovrin code itself, not tasks: tovrin code --bg TASK"},
  };
  for (const auto& c : cases) {
    auto r = with_stdin(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.error;
    // A task that passes the front goes on to its start, whose guidance may come first.
    const std::string last = "(x_x)  " + c.error + "\n";
    EXPECT_TRUE(r.err.size() >= last.size() && r.err.substr(r.err.size() - last.size()) == last) << r.err;
  }
}

}  // namespace
}  // namespace tovrin::testing
