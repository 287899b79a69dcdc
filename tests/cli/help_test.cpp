// Help as a person meets it: each command's --help, the help command, the
// per-word help of code and the glossary.
#include <gtest/gtest.h>

#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

TEST(CommandHelp, EveryCommandAnswersHelpWithItsAboutText) {
  struct Case {
    std::vector<std::string> args;
    std::string about;
  };
  const std::vector<Case> cases = {
      {{"init"}, "Set this computer up: a key and a new account on tovrin' server"},
      {{"whoami"}, "Show your account and balances"},
      {{"doctor"}, "Check this computer's tovrin setup"},
      {{"update"}, "Install tovrin' newest release"},
      {{"uninstall"}, "Take tovrin' programs off this computer"},
      {{"web"}, "Sign in on "},
      {{"credits"}, "Your credits: spendable, pending, reserved"},
      {{"credits", "give"}, "Give earned credits to the shared account"},
      {{"credits", "statement"}, "Every entry of a month (2026-09) or a year (2026)"},
      {{"seeds"}, "The old spelling of `credits`"},
      {{"models"}, "List the models the public network serves now"},
      {{"ask"}, "Ask one question: the answer as it's written"},
      {{"chat"}, "A conversation, each answer with its cost and receipt"},
      {{"history"}, "Your conversations and tovrin code's tasks"},
      {{"tree"}, "The project's tree, full screen"},
      {{"forget"}, "Delete your history"},
      {{"serve"}, "Run the local OpenAI-compatible proxy for coding agents on 127.0.0.1"},
      {{"code"}, "A coding agent for this folder, on the model you choose"},
      {{"host"}, "Share this computer: serve a model to the public network"},
      {{"grow"}, "The old spelling of `host`"},
      {{"pause"}, "Pause hosting for a while, or until `tovrin resume`"},
      {{"resume"}, "Lift your pause: hosting goes on while you're away"},
      {{"account"}, "Your account: where its key lives, devices, recovery, leaving"},
      {{"account", "authorize"}, "Let another computer spend for this account"},
      {{"account", "delete"}, "Leave: tovrin' server forgets your country"},
      {{"config"}, "Your settings: the model questions go to"},
      {{"config", "set"}, "Set one setting; tovrin config alone lists them"},
      {{"config", "unset"}, "Clear one setting, back to tovrin' default"},
      {{"group"}, "Private groups: your own or invited computers"},
      {{"group", "invite"}, "Let one more computer in: a six-digit code"},
      {{"group", "join"}, "Join a private group. With no link"},
      {{"group", "hours"}, "Friends' hours: how much of each of your computers' time"},
      {{"grove", "kick"}, "The old spelling of `remove`"},
      {{"public"}, "The public network tonight"},
      {{"forest"}, "The old spelling of `public`"},
      {{"ledger"}, "The ledger: its newest entries signed by the witnesses"},
      {{"ledger", "verify"}, "Check a ledger entry's receipt offline"},
      {{"rings"}, "The old spelling of `ledger`"},
      {{"mcp"}, "MCP servers for tovrin code: add one, list them, remove one"},
      {{"mcp", "add"}, "Add a server: `tovrin mcp add NAME -- COMMAND ARGS\u2026` runs a program"},
      {{"mcp", "serve"}, "Serve tovrin to another agent you run"},
      {{"help"}, "Help for a command, as its --help gives it"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--help");
    auto r = tovrin(args);
    EXPECT_EQ(r.status, 0) << joined(args) << r.err;
    EXPECT_EQ(r.err, "") << joined(args);
    EXPECT_TRUE(r.out.starts_with(c.about)) << joined(args) << "\n" << r.out;
    EXPECT_NE(r.out.find("\nUsage: tovrin " + joined(c.args)), std::string::npos) << r.out;
  }
}

TEST(CommandHelp, HiddenOptionsAndWordsAreLeftOut) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {{"code"},
       {"--run <TASK>", "Where the model runs, and what it may spend:", "--daily-limit", "--send-pictures",
        "--name <NAME>"},
       {"--edit-format", "--no-outline", "--sprouts", "--background-task", "--grow-skills", "--keep-drafts",
        "--daily-cap", "--grove ", "--forest", "--grove-relays", "--thinking"}},
      {{"host"},
       {"--engine-port <ENGINE_PORT>", "[env: TOVRIN_QUELLAN]", "[env: TOVRIN_ENGINE_VARIANT] [default: auto]"},
       {"--engine-arg", "--grove", "--no-forest", "--claim-device", "--claim-backend", "--claim-working-set-gb"}},
      {{"ask"},
       {"--budget <CREDITS>", "[default: 5]", "--group <NAME>", "\nHow a question is asked:\n",
        "\nSend jobs to a private group's computers instead of the public network:\n"},
       {"--thinking", "--grove ", "--forest", "--grove-relays"}},
      {{"chat"},
       {"--continue [<N>]", "\nHow a question is asked:\n",
        "\nSend jobs to a private group's computers instead of the public network:\n      --group <NAME>"},
       {"--thinking", "--grove-relays"}},
      {{"serve"}, {"--port <PORT>", "[default: 9663]", "--daily-limit"}, {"--daily-cap"}},
      {{"init"}, {"--gateway <URL>", "[default: "}, {"--groves-only"}},
      {{"group"}, {"  remove ", "  usage "}, {"  kick "}},
      {{"group", "join"}, {"--group <NAME>"}, {"--grove"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--help");
    auto r = tovrin(args);
    ASSERT_EQ(r.status, 0) << joined(args);
    for (const auto& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << joined(args) << " lacks " << s;
    for (const auto& h : c.hidden) EXPECT_EQ(r.out.find(h), std::string::npos) << joined(args) << " shows " << h;
  }
}

TEST(CommandHelp, CodeHelpSectionsComeInTheirOrderAndEndWithExamples) {
  auto r = tovrin({"code", "--help"});
  ASSERT_EQ(r.status, 0);
  size_t args = r.out.find("\nArguments:\n"), options = r.out.find("\nOptions:\n"),
         where = r.out.find("\nWhere the model runs, and what it may spend:\n"),
         screenless = r.out.find("\nWithout a screen, for scripts and editors:\n"),
         after = r.out.find("\nAfter a command word (see Commands below):\n"),
         commands = r.out.find("\nCommands, typed after tovrin code:\n");
  EXPECT_LT(args, options);
  EXPECT_LT(options, where);
  EXPECT_LT(where, screenless);
  EXPECT_LT(screenless, after);
  EXPECT_LT(after, commands);
  EXPECT_NE(commands, std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n  tovrin code --run \"fix the failing test\" --json\n" + std::string(50, ' ') +
                              "no screen: one JSON event a line, then an exit code\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n  tovrin code \"fix the failing test\"              start with this as your first message\n"),
            std::string::npos);
}

TEST(CodeWordHelp, TasksTextIsPrintedBeforeTheParser) {
  const std::string tasks =
      "Your background tasks, started with tovrin code --bg\n"
      "\n"
      "Usage: tovrin code tasks [--all]\n"
      "       tovrin code tasks stop NAME\n"
      "       tovrin code tasks keep NAME [--anyway]\n"
      "       tovrin code tasks drop NAME [--yes]\n"
      "\n"
      "Alone, in a terminal: a list in four groups, needs you, working, done and went wrong; Enter\n"
      "opens one, s stops it and k keeps its changes. --all lists every project's, not only this one's.\n"
      "NAME is a task's name, a part of it only one task has, or its id.\n"
      "keep brings its changes into the project; --anyway lays them over files you changed since.\n"
      "drop takes the task and its worktree away; one with changes you haven't kept needs --yes.\n";
  for (auto args : std::vector<std::vector<std::string>>{{"code", "tasks", "--help"},
                                                        {"code", "tasks", "stop", "x", "--help"},
                                                        {"code", "tasks", "--", "--help"},
                                                        {"code", "tasks", "--bogus", "-h"},
                                                        {"help", "code", "tasks"}}) {
    auto r = tovrin(args);
    EXPECT_EQ(r.status, 0) << joined(args) << r.err;
    EXPECT_EQ(r.out, tasks) << joined(args);
  }
  auto connect = tovrin({"code", "connect", "--help"});
  EXPECT_NE(connect.out.find("piped in (echo \"$KEY\" | tovrin code connect openai),\n"), std::string::npos);
  auto plain = tovrin({"--plain", "code", "tasks", "--help"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.out.starts_with("A coding agent for this folder")) << plain.out;
}

TEST(HelpCommand, WordsPrintsTheGlossaryWhole) {
  const std::string glossary = read_file(std::filesystem::path(TOVRIN_FIXTURES) / "glossary.txt");
  ASSERT_FALSE(glossary.empty());
  for (auto args : std::vector<std::vector<std::string>>{{"help", "words"}, {"help", "words", "more"}}) {
    auto r = tovrin(args);
    EXPECT_EQ(r.status, 0) << joined(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, glossary) << joined(args);
  }
}

TEST(HelpCommand, PrintsACommandsHelpAsItsOwnHelpOptionDoes) {
  for (auto topic : std::vector<std::vector<std::string>>{{}, {"group", "invite"}, {"host"}, {"code"}}) {
    auto via_help = topic;
    via_help.insert(via_help.begin(), "help");
    auto direct = topic;
    direct.push_back("--help");
    auto a = tovrin(via_help), b = tovrin(direct);
    EXPECT_EQ(a.status, 0) << joined(via_help) << a.err;
    EXPECT_EQ(a.out, b.out) << joined(via_help);
  }
  auto code_help = tovrin({"code", "help"});
  EXPECT_EQ(code_help.status, 0);
  EXPECT_EQ(code_help.out, tovrin({"code", "--help"}).out);
  auto unknown = tovrin({"help", "nope"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("error: ")) << unknown.err;
}

}  // namespace
}  // namespace tovrin::testing
