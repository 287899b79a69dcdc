// `tovrin code agents` as a person runs it: a new agent's file and its words,
// the same name again refused, the list and one agent shown, a word it doesn't
// take, and removing an agent with and without a terminal to ask on.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

TEST(CodeAgents, NewMakesTheFileListShowsItAndTheSameNameIsRefused) {
  CodeProject p;
  RunResult made = p.tovrin({"code", "agents", "new", "--name", "reviewer", "--description", "checks  diffs...", "--may",
                             "edit"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out,
            "made the agent reviewer in .agents/agents: it looks and changes files, on the task's model\n"
            "tovrin code's trust screen asks about it the next time tovrin code opens here; then @NAME in a message, "
            "or the model, hands it a job\n");
  const std::string file = read_file(p.folder() / ".agents" / "agents" / "reviewer.md");
  EXPECT_EQ(file,
            "---\nname: reviewer\ndescription: checks diffs...\ntools: Read, Grep, Glob, Edit, Write\nmodel: inherit\n"
            "---\nYou are reviewer, a helper for this project. checks  diffs.\n\nWork through the job step by step. "
            "When you're done, report what you found or changed, each place as path:line, and what you couldn't do.\n");

  RunResult again = p.tovrin({"code", "agents", "new", "--name", "reviewer", "--description", "other"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("(x_x)  there's an agent reviewer already, in "), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("reviewer.md: e edits it"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(p.folder() / ".agents" / "agents" / "reviewer.md"), file);

  RunResult listed = p.tovrin({"code", "agents"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "reviewer (this project's): looks and changes files \u00b7 the task's model\n    checks diffs...\n"
            "    .agents/agents/reviewer.md\na project's agent is used once you trust the folder on tovrin code's "
            "trust screen, and each time it changes\n");
  RunResult as_json = p.tovrin({"code", "agents", "list", "--json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  const Json listing = Json::parse(as_json.out);
  ASSERT_EQ(listing["agents"].size(), 1u);
  EXPECT_EQ(listing["agents"][0]["model"], "inherit");
  EXPECT_EQ(listing["agents"][0]["edit"], true);
  EXPECT_EQ(listing["agents"][0]["run"], false);

  RunResult shown = p.tovrin({"code", "agents", "show", "reviewer"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("reviewer (this project's), in .agents/agents/reviewer.md: looks and changes files\n\n---\n"))
      << shown.out;
}

TEST(CodeAgents, InstructionsFromStandardInputAreKeptWhole) {
  CodeProject p;
  // Longer than one read of standard input: every piece reaches the file, in order.
  std::string instructions;
  for (int i = 0; i < 20000; ++i) instructions += "line " + std::to_string(i) + " of the review rules\n";
  RunOptions o;
  o.args = {"code", "agents", "new", "--name", "reviewer", "--description", "checks diffs", "--instructions-file", "-"};
  o.env = p.env;
  o.cwd = p.folder();
  o.stdin_text = instructions;
  RunResult made = run(TOVRIN_BINARY, o);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string file = read_file(p.folder() / ".agents" / "agents" / "reviewer.md");
  ASSERT_NE(file.find("---\n"), std::string::npos);
  EXPECT_TRUE(file.ends_with(instructions)) << file.substr(0, 400);
}

TEST(CodeAgents, WrongWordsAndValuesAreRefusedInWords) {
  CodeProject p;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"code", "agents", "lst"}, "tovrin code agents takes list, show NAME, new or remove NAME, not lst"},
      {{"code", "agents", "new", "--name", "x", "--description", "d", "--may", "fly"}, "--may is look, edit or run, not fly"},
      {{"code", "agents", "new", "--name", "x"}, "--description says when tovrin code should hand x a job: the model reads it"},
      {{"code", "agents", "new", "--name", "a b", "--description", "d"}, "a b can't be an agent's name: letters, digits, - and _"},
      // A name given blank is a name that can't be one, not a missing one.
      {{"code", "agents", "new", "--name", " ", "--description", "d"}, "(x_x)   can't be an agent's name: letters, digits, - and _"},
      {{"code", "agents", "new"}, "tovrin code agents new --name NAME --description WORDS, and --may look, edit or run"},
      {{"code", "agents", "new", "--name", "x", "--description", "d", "--where", "there"}, "--where is project or yours, not there"},
      // A file of instructions that opens but can't be read, or isn't there: the path and the system's words.
      {{"code", "agents", "new", "--name", "x", "--description", "d", "--instructions-file", "."},
       ". couldn't be read: Is a directory"},
      {{"code", "agents", "new", "--name", "x", "--description", "d", "--instructions-file", "no-such.md"},
       "no-such.md couldn't be read: No such file or directory"},
      {{"code", "agents", "show", "nobody"},
       "there's no agent nobody here, nor any other yet: tovrin code agents new --name NAME --description WORDS makes "
       "one, or /agents in tovrin code"},
  };
  for (const Case& c : cases) {
    RunResult r = p.tovrin(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(p.folder() / ".agents"));
}

TEST(CodeAgents, RemoveAsksOrWantsYesAndYoursGoInTheHome) {
  CodeProject p;
  RunResult made = p.tovrin({"code", "agents", "new", "--name", "mine", "--description", "looks", "--where", "yours",
                             "--may", "run", "--model", "big-model"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("it looks, changes files and runs commands, on its own model, big-model, where reachable\n"
                          "@NAME in a message, or the model, hands it a job\n"),
            std::string::npos)
      << made.out;
  const fs::path file = p.home() / "agents" / "mine.md";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(read_file(file).find("\ntools: Read, Grep, Glob, Edit, Write, Bash\nmodel: big-model\n"), std::string::npos);

  RunResult asked = p.tovrin({"code", "agents", "remove", "mine"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.err.find("tovrin code agents remove mine --yes removes it without asking"), std::string::npos) << asked.err;
  EXPECT_TRUE(fs::exists(file));
  RunResult removed = p.tovrin({"code", "agents", "remove", "mine", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(removed.out.starts_with("removed the agent mine (")) << removed.out;
  EXPECT_FALSE(fs::exists(file));
}

// A plugin's agents are listed whether or not the plugin was said yes to, by
// the plugin's name and theirs: the list says what is there; one is found by
// its own name alone while no other has it, and removing it is refused before
// anything is asked.
TEST(CodeAgents, APluginsAgentIsListedAndGoesOnlyWithItsPlugin) {
  CodeProject p;
  write_file(p.folder() / ".tovrin" / "plugins" / "hello" / "agents" / "checker.md",
             "---\nname: checker\ndescription: Looks the change over.\n---\nRead the diff and say what is wrong.\n");
  RunResult listed = p.tovrin({"code", "agents"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("hello:checker (a plugin's): looks, changes files and runs commands \u00b7 the task's model\n"
                                    "    Looks the change over.\n"))
      << listed.out;
  RunResult shown = p.tovrin({"code", "agents", "show", "checker", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(Json::parse(shown.out)["whose"], "a plugin's");
  RunResult removed = p.tovrin({"code", "agents", "remove", "checker", "--yes"});
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.err, "(x_x)  hello:checker is the plugin hello's: it goes with the plugin\n");
  EXPECT_TRUE(fs::exists(p.folder() / ".tovrin" / "plugins" / "hello" / "agents" / "checker.md"));
}

// A JSON answer keeps a description's DEL and C1 characters in its string. On
// a terminal they go as escapes, the same value for a reader and nothing for
// the terminal to act on (C2 9B is CSI); to a pipe the answer is as it was.
TEST(CodeAgents, AJsonAnswerOnATerminalWritesDelAndC1AsEscapes) {
  CodeProject p;
  p.file(".agents/agents/rev.md", "---\nname: rev\ndescription: \"bad\xc2\x9b[31mred\x7f end\"\n---\nbody\n");
  RunResult piped = p.tovrin({"code", "agents", "list", "--json"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(Json::parse(piped.out)["agents"][0]["description"], "bad\xc2\x9b[31mred\x7f end");
  RunOptions o;
  o.args = {"-qec", std::string(TOVRIN_BINARY) + " code agents list --json", "/dev/null"};
  o.env = p.env;
  o.cwd = p.folder();
  RunResult shown = run("/usr/bin/script", o);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(R"("description":"bad\u009b[31mred\u007f end")"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(shown.out.find('\x7f'), std::string::npos);
}

}  // namespace
}  // namespace tovrin::testing
