// The root command as a person meets it: version, help, parse errors, the final error line.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/cli/background_program.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

TEST(Root, VersionPrintsTwoLines) {
  TempDir dir;
  for (const char* flag : {"--version", "-V"}) {
    auto r = tovrin_in(dir, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "tovrin 0.1.1\nACP for editors: agent-client-protocol 0.14.0, protocol version 1\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(Root, HelpListsTheVisibleWordsAndEndsWithStartHere) {
  TempDir dir;
  auto r = tovrin_in(dir, {"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("tovrin: open AI models on your computers, your friends' and the public network\n\n"))
      << r.out;
  const std::string start_here =
      "\nStart here:\n"
      "  tovrin init --invite CODE   open your account with the code from your email, once\n"
      "  tovrin code                 a coding agent, in the folder you're in\n"
      "  tovrin ask \"\u2026\"              one question, answered on tovrin' public network\n"
      "  tovrin host                 lend this computer while you're not using it\n"
      "tovrin doctor checks this computer's setup; tovrin help words says what tovrin' words mean.\n";
  EXPECT_TRUE(r.out.ends_with(start_here)) << r.out;
  for (const char* word : {"init", "whoami", "credits", "ask", "code", "host", "ledger", "mcp", "help"})
    EXPECT_NE(r.out.find(std::string("\n  ") + word + " "), std::string::npos) << word;
  for (const char* old : {"seeds", "grow", "grove", "forest", "rings"})
    EXPECT_EQ(r.out.find(std::string("\n  ") + old + " "), std::string::npos) << old;
  EXPECT_NE(r.out.find("--plain"), std::string::npos);
  EXPECT_NE(r.out.find("-V, --version"), std::string::npos);
}

TEST(Root, ParseErrorsGoToStandardErrorWithStatusTwo) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--plain", "--plain"},
      {"--json", "ledger", "--json"},
      {"config", "help"},
      {"models", "--version"},
      {"nonsense"},
      {"ask", "\xff"},
      {"x", "__rozadu-sandbox"},
      {"__rozadu-sandboxx"},
  };
  for (const auto& args : cases) {
    auto r = tovrin_in(dir, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: tovrin"), std::string::npos) << r.err;
  }
}

TEST(Root, GlobalsParseBeforeOrAfterTheWordAndHiddenWordsParse) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json", "ledger"}, {"ledger", "--json"}, {"rings"}}) {
    auto r = tovrin_in(dir, args);
    EXPECT_EQ(r.status, 1) << args.back() << r.err;
    EXPECT_NE(r.err.find("(x_x)  this computer has no tovrin account yet"), std::string::npos) << r.err;
  }
  // --json reaches the body whichever side of the word it stands on.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--plain", "--json", "seeds"}, {"credits", "--json"}}) {
    auto r = tovrin_in(dir, args);
    EXPECT_EQ(r.status, 0) << args.back() << r.err;
    EXPECT_EQ(r.out, "{\"entries\":null,\"error\":\"your credits couldn't be read from tovrin's server\"}\n");
  }
}

TEST(Root, AFailedCommandEndsWithTheFaceLine) {
  TempDir dir;
  auto r = tovrin_in(dir, {"pause", "--for", "soon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "(x_x)  --for takes a time like 2h, 90m or 1h30m, not soon\n");
  // Off a terminal the home view is the status summary, which never fails.
  auto bare = tovrin_in(dir, {});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.out.find("Note: not set up on this computer yet: tovrin init.\n"), std::string::npos) << bare.out;
}

TEST(Root, SandboxHelperWordOnlyAsTheFirstArgument) {
  TempDir dir;
  auto r = tovrin_in(dir, {"__rozadu-sandbox", "bash", "-c", "true"});
  EXPECT_EQ(r.status, 126);
  EXPECT_EQ(r.err, "tovrin sandbox: unknown argument bash\n");
  auto ran = tovrin_in(dir, {"__rozadu-sandbox", "--write", "/tmp", "--", "/bin/sh", "-c", "echo ran; exit 4"});
  if (::geteuid() == 0) {
    EXPECT_EQ(ran.status, 126);
    EXPECT_EQ(ran.err, "tovrin sandbox: capabilities remain\n");
  } else {
    EXPECT_EQ(ran.status, 4) << ran.err;
    EXPECT_EQ(ran.out, "ran\n");
  }
  auto nothing = tovrin_in(dir, {"__rozadu-sandbox", "--write", "/tmp"});
  EXPECT_EQ(nothing.status, 126);
  EXPECT_EQ(nothing.err, "tovrin sandbox: no command\n");
  auto later = tovrin_in(dir, {"--version", "__rozadu-sandbox"});
  EXPECT_EQ(later.err.find("tovrin sandbox"), std::string::npos);
}

// A command whose reader has gone ends quietly at its first write, as other
// programs in a pipe do: no error line, killed by SIGPIPE.
TEST(Root, ACommandWhoseOutputPipeIsClosedEndsQuietly) {
  TempDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "words"}, {"config"}}) {
    const auto err_file = dir.path() / "err";
    Background program(args, hermetic_env(dir.path()), err_file, true);
    ASSERT_GT(program.pid(), 0);
    // A minute is only a safety net: the first write ends it.
    const std::optional<int> status = program.ended_within(std::chrono::minutes(1));
    EXPECT_EQ(status, 128 + SIGPIPE) << joined(args);
    EXPECT_EQ(read_file(err_file), "") << joined(args);
  }
}

TEST(Root, HomeFolderNeedsNoExistingFolder) {
  TempDir dir;
  RunOptions o;
  o.args = {"whoami"};
  o.env = hermetic_env(dir.path());
  o.env["TOVRIN_HOME"] = (dir.path() / "does" / "not" / "exist").string();
  auto r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "does"));
}

}  // namespace
}  // namespace tovrin::testing
