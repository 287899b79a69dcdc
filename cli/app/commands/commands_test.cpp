// The readers of the command records, through the whole command tree as the
// program parses it.
#include "cli/app/commands/commands.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cmath>
#include <stdexcept>

#include "cli/app/commands/root.hpp"

namespace tovrin::app {
namespace {

// The parsed command line, or the parser's exit text.
std::variant<Cli, cmdline::Exit> parse(std::vector<std::string> args) {
  static const cmdline::Command root = root_command();
  auto outcome = cmdline::parse(root, args);
  if (auto* e = std::get_if<cmdline::Exit>(&outcome)) return *e;
  auto cli = read_cli(std::get<cmdline::Matches>(outcome));
  if (!cli) return cmdline::Exit{99, cli.error().text()};
  return *cli;
}

template <class T>
T record(std::vector<std::string> args) {
  auto r = parse(args);
  // Some records have no default value to hand back, so a failure ends the test here.
  if (auto* e = std::get_if<cmdline::Exit>(&r)) throw std::runtime_error(args[0] + ": " + e->text);
  const Cli& cli = std::get<Cli>(r);
  if (!cli.command || !std::holds_alternative<T>(cli.command->record))
    throw std::runtime_error(args[0] + ": another record");
  return std::get<T>(cli.command->record);
}

// The refusal's message when the parser refuses `args` (status 2), else "".
std::string refusal(std::vector<std::string> args) {
  auto r = parse(args);
  auto* e = std::get_if<cmdline::Exit>(&r);
  if (!e || e->status != 2) return "";
  return e->text.substr(0, e->text.find('\n'));
}

TEST(CodeRecord, AloneHoldsTheDefaults) {
  Code c = record<Code>({"code"});
  EXPECT_EQ(c.mode, "ask");
  EXPECT_EQ(c.max_steps, 60u);
  EXPECT_FALSE(c.tool || c.from || c.which || c.run || c.resume || c.worktree || c.window || c.bg);
  EXPECT_FALSE(c.memory || c.yes || c.acp || c.watch || c.this_computer || c.experimental);
  EXPECT_TRUE(c.allow.empty() && c.add_dir.empty() && c.args.empty());
  EXPECT_EQ(c.limits.budget, 5);
  EXPECT_EQ(c.limits.daily_cap, 50);
  EXPECT_EQ(c.choice.relays, "tovrin");
}

TEST(CodeRecord, OptionalValuesAndLists) {
  EXPECT_EQ(record<Code>({"code", "--resume"}).resume, "latest");
  EXPECT_EQ(record<Code>({"code", "--resume=fix"}).resume, "fix");
  EXPECT_EQ(record<Code>({"code", "--resume", "fix"}).resume, "fix");
  EXPECT_EQ(record<Code>({"code", "--worktree"}).worktree, "");
  EXPECT_EQ(record<Code>({"code", "--run", "-"}).run, "-");
  EXPECT_EQ(record<Code>({"code", "--max-steps", "0"}).max_steps, 0u);
  EXPECT_EQ(record<Code>({"code", "--server", "s", "--window", "4294967295"}).window, 4294967295u);
  Code lists = record<Code>({"code", "--allow", "cargo test *", "--add-dir", "a", "--allow=edit docs/**", "--add-dir", "b"});
  EXPECT_EQ(lists.allow, (std::vector<std::string>{"cargo test *", "edit docs/**"}));
  EXPECT_EQ(lists.add_dir, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(record<Code>({"code", "--sprouts", "on"}).sprouts, "on");
  EXPECT_EQ(record<Code>({"code", "--mode", "anything"}).mode, "anything");
}

TEST(CodeRecord, CommandWordsAndTheListAfterDashes) {
  Code connect = record<Code>({"code", "connect", "anthropic"});
  EXPECT_EQ(connect.tool, "connect");
  EXPECT_EQ(connect.from, "anthropic");
  EXPECT_FALSE(connect.which);
  Code agents = record<Code>({"code", "agents", "remove", "reviewer"});
  EXPECT_EQ(agents.which, "reviewer");
  EXPECT_EQ(record<Code>({"code", "fix the failing test"}).tool, "fix the failing test");
  Code claude = record<Code>({"code", "claude", "--experimental", "--", "--help", "x"});
  EXPECT_EQ(claude.tool, "claude");
  EXPECT_TRUE(claude.experimental);
  EXPECT_EQ(claude.args, (std::vector<std::string>{"--help", "x"}));
  Code opencode = record<Code>({"code", "opencode", "--", "-m", "fast"});
  EXPECT_EQ(opencode.args, (std::vector<std::string>{"-m", "fast"}));
  EXPECT_FALSE(opencode.from || opencode.which);
  Code yes = record<Code>({"code", "--yes"});
  EXPECT_TRUE(yes.yes);
  EXPECT_FALSE(yes.tool);
  EXPECT_EQ(record<Code>({"code", "agents", "new", "--may", "fly"}).may, "fly");
}

TEST(CodeRecord, HiddenOptionsAreAccepted) {
  Code c = record<Code>({"code", "--edit-format", "patch", "--no-outline", "--run", "t", "--background-task", "id",
                         "--grow-skills", "--keep-drafts"});
  EXPECT_EQ(c.edit_format, "patch");
  EXPECT_EQ(c.background_task, "id");
  EXPECT_TRUE(c.no_outline && c.grow_skills && c.keep_drafts);
  GrowArgs g = record<GrowArgs>({"host", "--engine-arg", "-x", "--grove", "a", "--no-forest", "--claim-device", "d",
                                 "--claim-backend", "b", "--claim-working-set-gb", "18446744073709551615"});
  EXPECT_EQ(g.claim_working_set_gb, UINT64_MAX);
  EXPECT_EQ(g.claim_backend, "b");
}

TEST(CodeRecord, RefusedCombinations) {
  const std::vector<std::vector<std::string>> refused = {
      {"code", "--max-steps", "-1"},
      {"code", "--max-steps", "4294967296"},
      {"code", "--max-steps", "ten"},
      {"code", "--server", "s", "--window", "4294967296"},
      {"code", "--helpers", "on", "--sprouts", "on"},
      {"code", "--window", "5"},
      {"code", "--key-env", "K"},
      {"code", "--bare"},
      {"code", "--run", "t", "--keep-drafts"},
      {"code", "--acp", "--bare"},
      {"code", "--bare", "--acp"},
      {"code", "--server", "s", "--group", "g"},
      {"code", "--this-computer", "--forest"},
      {"code", "--watch", "--bg", "t"},
      {"code", "--bg", "t", "--resume"},
      {"code", "--instructions", "x", "--instructions-file", "f"},
      {"code", "a", "b", "c", "d"},
      {"code", "--mode", "a", "--mode", "b"},
  };
  for (const auto& args : refused) EXPECT_NE(refusal(args), "") << fmt::format("{}", fmt::join(args, " "));
}

TEST(TalkRecords, AskChatServe) {
  Ask five = record<Ask>({"ask", "Why", "is", "the", "sky", "blue?"});
  EXPECT_EQ(five.prompt.size(), 5u);
  EXPECT_EQ(five.talk.budget, 5);
  Ask trailing = record<Ask>({"ask", "--model", "m", "hello", "--think", "high"});
  EXPECT_EQ(trailing.talk.model, "m");
  EXPECT_EQ(trailing.prompt, (std::vector<std::string>{"hello", "--think", "high"}));
  EXPECT_FALSE(trailing.talk.think);
  Ask old = record<Ask>({"ask", "--thinking", "brief", "--budget", " 2 ", "q"});
  ASSERT_TRUE(old.talk.thinking);
  EXPECT_EQ(old.talk.thinking->first, ThinkLevel::Low);
  EXPECT_EQ(old.talk.thinking->second, "brief");
  EXPECT_EQ(old.talk.budget, 2);
  EXPECT_EQ(record<Ask>({"ask", "--budget", "0.5", "q"}).talk.budget, 0.5);

  EXPECT_FALSE(record<Chat>({"chat"}).resume);
  EXPECT_EQ(record<Chat>({"chat", "--continue"}).resume, 0u);
  EXPECT_EQ(record<Chat>({"chat", "--continue", "3"}).resume, 3u);
  EXPECT_EQ(record<Chat>({"chat", "--continue=+3"}).resume, 3u);
  GroveChoice both = record<Chat>({"chat", "--public", "--forest"}).talk.choice;
  EXPECT_TRUE(both.forest && both.old_forest);
  EXPECT_EQ(record<Chat>({"chat", "--grove", "friends"}).talk.choice.old_grove, "friends");
  EXPECT_EQ(record<Chat>({"chat", "--grove-relays", "sideways"}).talk.choice.relays, "sideways");

  Serve s = record<Serve>({"serve"});
  EXPECT_EQ(s.port, 9663);
  EXPECT_EQ(s.limits.budget, 5);
  EXPECT_EQ(s.limits.daily_cap, 50);
  EXPECT_FALSE(s.limits.old_daily_cap);
  EXPECT_FALSE(s.choice.grove || s.choice.forest);
  EXPECT_EQ(s.choice.relays, "tovrin");
  EXPECT_EQ(record<Serve>({"serve", "--daily-limit=-5"}).limits.daily_cap, -5);
  EXPECT_EQ(record<Serve>({"serve", "--daily-cap", "7"}).limits.old_daily_cap, 7);
}

TEST(TalkRecords, Refusals) {
  EXPECT_NE(refusal({"ask"}), "");
  EXPECT_NE(refusal({"chat", "--continue", "x"}), "");
  EXPECT_NE(refusal({"chat", "word"}), "");
  EXPECT_NE(refusal({"serve", "--port", "65536"}), "");
  EXPECT_NE(refusal({"serve", "--daily-limit", "1", "--daily-cap", "2"}), "");
  EXPECT_NE(refusal({"ask", "--think", "high", "--thinking", "long", "q"}), "");
  EXPECT_NE(refusal({"ask", "--group", "friends", "--public", "q"}), "");
  EXPECT_NE(refusal({"ask", "--think", "Medium", "q"}).find("--think is low, medium or high"), std::string::npos);
  for (const char* budget : {"0", "inf", "-1"})
    EXPECT_NE(refusal({"ask", std::string("--budget=") + budget, "q"}).find("a number of credits above 0, like 5 or 0.5"),
              std::string::npos)
        << budget;
}

TEST(GrowArgsRecord, DefaultsNumbersAndLists) {
  unsetenv("TOVRIN_ENGINE_VARIANT");
  GrowArgs g = record<GrowArgs>({"host"});
  EXPECT_EQ(g.engine_port, 9337);
  EXPECT_EQ(g.engine_variant, EngineChoice::Auto);
  EXPECT_EQ(g.rejoin_after, 300u);
  EXPECT_EQ(g.relays, "tovrin");
  EXPECT_FALSE(g.log || g.stop || g.status || g.install || g.no_forest || g.quellan || g.ctx_size);
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-port", "65535"}).engine_port, 65535);
  EXPECT_EQ(record<GrowArgs>({"host", "--ctx-size", "4294967295"}).ctx_size, 4294967295u);
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-arg=--device", "--engine-arg=CPU"}).engine_args,
            (std::vector<std::string>{"--device", "CPU"}));
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-arg", "--device"}).engine_args, (std::vector<std::string>{"--device"}));
  GrowArgs groups = record<GrowArgs>({"host", "--group", "a", "--group", "b", "--grove", "c"});
  EXPECT_EQ(groups.groves, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(groups.old_groves, (std::vector<std::string>{"c"}));
  EXPECT_EQ(record<GrowArgs>({"host", "--group", "a,b"}).groves, (std::vector<std::string>{"a,b"}));
  EXPECT_TRUE(record<GrowArgs>({"host", "--no-forest"}).old_no_forest);
  EXPECT_TRUE(record<GrowArgs>({"grow", "--log"}).log);
  for (auto ok : std::vector<std::vector<std::string>>{
           {"host", "--install", "--log"}, {"host", "--status", "--log"}, {"host", "--uninstall", "--log"}})
    EXPECT_EQ(refusal(ok), "") << ok[1];
  for (auto bad : std::vector<std::vector<std::string>>{{"host", "--stop", "--log"},
                                                       {"host", "--log", "--stop"},
                                                       {"host", "--stop", "--status"},
                                                       {"host", "--install", "--uninstall"},
                                                       {"host", "--install", "--status"},
                                                       {"host", "--install", "--stop"},
                                                       {"host", "--engine-port", "65536"},
                                                       {"host", "--engine-port", "-1"},
                                                       {"host", "--ctx-size", "4294967296"},
                                                       {"host", "--gguf="},
                                                       {"host", "model.gguf"}})
    EXPECT_NE(refusal(bad), "") << bad[1];
}

TEST(GrowArgsRecord, EngineWordsFromTheOptionAndTheEnvironment) {
  unsetenv("TOVRIN_ENGINE_VARIANT");
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-variant", "NVIDIA"}).engine_variant, EngineChoice::Cuda);
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-variant= Cuda12 "}).engine_variant, EngineChoice::Cuda12);
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-variant", "AMD"}).engine_variant, EngineChoice::Rocm);
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-variant="}).engine_variant, EngineChoice::Auto);
  EXPECT_NE(refusal({"host", "--engine-variant", "gpu"})
                .find("gpu isn't an engine: auto, cpu, cuda, cuda-12, cuda-13 or rocm"),
            std::string::npos);
  setenv("TOVRIN_ENGINE_VARIANT", "rocm", 1);
  EXPECT_EQ(record<GrowArgs>({"host"}).engine_variant, EngineChoice::Rocm);
  EXPECT_EQ(record<GrowArgs>({"host", "--engine-variant", "cpu"}).engine_variant, EngineChoice::Cpu);
  setenv("TOVRIN_ENGINE_VARIANT", "warp", 1);
  EXPECT_NE(refusal({"host"}).find("warp isn't an engine"), std::string::npos);
  unsetenv("TOVRIN_ENGINE_VARIANT");
  setenv("TOVRIN_QUELLAN", "/opt/q", 1);
  EXPECT_EQ(record<GrowArgs>({"host"}).quellan, "/opt/q");
  EXPECT_EQ(record<GrowArgs>({"host", "--quellan", "/x"}).quellan, "/x");
  unsetenv("TOVRIN_QUELLAN");
}

TEST(EngineChoiceParse, Words) {
  EXPECT_EQ(engine_choice_parse("cuda13").value(), EngineChoice::Cuda13);
  EXPECT_EQ(engine_choice_parse("\u00a0CPU\u2003").value(), EngineChoice::Cpu);
  EXPECT_EQ(engine_choice_parse(" GPU ").error(), "gpu isn't an engine: auto, cpu, cuda, cuda-12, cuda-13 or rocm");
}

TEST(OtherRecords, SetupHistoryTreeConfigHelp) {
  Init init = record<Init>({"init"});
  EXPECT_FALSE(init.gateway.empty());
  EXPECT_FALSE(init.country || init.adult || init.groups_only);
  Init both = record<Init>({"init", "--groups-only", "--groves-only"});
  EXPECT_TRUE(both.groups_only && both.groves_only);
  EXPECT_NE(refusal({"init", "--groves-only", "--device-of", "X"}), "");
  EXPECT_NE(refusal({"init", "--device-of", "A", "--invite", "C"}), "");
  EXPECT_EQ(refusal({"init", "--country", "IN", "--adult", "--invite", "CODE"}), "");
  EXPECT_NE(refusal({"update", "--check", "--undo"}), "");
  EXPECT_EQ(record<Web>({"web", "--site="}).site, "");
  EXPECT_NE(refusal({"web", "--site"}), "");

  EXPECT_EQ(record<History>({"history", "+3"}).n, 3u);
  EXPECT_EQ(record<History>({"history", "007"}).n, 7u);
  EXPECT_TRUE(record<History>({"history", "--receipts"}).receipts);
  EXPECT_NE(refusal({"history", "3", "--receipts"}), "");
  EXPECT_NE(refusal({"history", "18446744073709551616"}), "");
  Tree tree = record<Tree>({"tree", "src", "--html", "out.html"});
  EXPECT_EQ(tree.folder, "src");
  EXPECT_EQ(tree.html, "out.html");
  EXPECT_EQ(record<Pause>({"pause", "--for", "whenever"}).for_, "whenever");

  EXPECT_FALSE(record<ConfigArgs>({"config"}).action);
  auto set = record<ConfigArgs>({"config", "set", "colours", "night"});
  ASSERT_TRUE(set.action);
  EXPECT_EQ(std::get<ConfigArgs::Set>(*set.action).value, "night");
  EXPECT_NE(refusal({"config", "set", "k"}), "");
  EXPECT_NE(refusal({"config", "unset", "a", "b"}), "");
  EXPECT_TRUE(record<Help>({"help"}).topic.empty());
  EXPECT_EQ(record<Help>({"help", "code", "run"}).topic, (std::vector<std::string>{"code", "run"}));
}

TEST(OtherRecords, CreditsAndLedger) {
  EXPECT_FALSE(record<Credits>({"credits"}).action);
  for (auto args : std::vector<std::vector<std::string>>{{"credits", "give", "5", "--to", "shared"},
                                                        {"credits", "give", "--to", "shared", "5"}}) {
    auto give = std::get<Credits::Give>(*record<Credits>(args).action);
    EXPECT_EQ(give.amount, 5);
    EXPECT_EQ(give.to, "shared");
  }
  EXPECT_NE(refusal({"credits", "give", "5"}), "");
  // A word that begins with a hyphen is read as an option, so a negative amount is an
  // unknown option; after "--" it is the amount, and the sign is the runner's to judge.
  EXPECT_EQ(refusal({"credits", "give", "-1", "--to", "shared"}), "error: unexpected argument '-1' found");
  EXPECT_EQ(std::get<Credits::Give>(*record<Credits>({"credits", "give", "--to", "shared", "--", "-1"}).action).amount,
            -1);
  EXPECT_NE(refusal({"credits", "send"}), "");
  EXPECT_FALSE(std::get<Credits::Statement>(*record<Credits>({"credits", "statement", "2026-09"}).action).out);
  EXPECT_EQ(std::get<Ledger::Verify>(*record<Ledger>({"ledger", "verify", "+42"}).action).ledger_index, 42u);
  EXPECT_NE(refusal({"ledger", "verify", "-1"}), "");
  EXPECT_NE(refusal({"ledger", "verify", "x"}), "");
  EXPECT_TRUE(std::holds_alternative<Ledger::Balance>(*record<Ledger>({"rings", "balance"}).action));
}

// The sub-command readers on their own: read_cli asks first, so only a caller that
// hands them matches without a known sub-command meets these errors.
TEST(OtherRecords, CreditsAndLedgerActionReadersRefuseAMissingOrUnknownSubCommand) {
  cmdline::Matches none;
  cmdline::Matches send;
  send.command = "send";
  EXPECT_EQ(credits_action_read(none).error().text(), "a subcommand is required but one was not provided");
  EXPECT_EQ(ledger_action_read(none).error().text(), "a subcommand is required but one was not provided");
  EXPECT_EQ(credits_action_read(send).error().text(), "the subcommand 'send' wasn't recognized");
  EXPECT_EQ(ledger_action_read(send).error().text(), "the subcommand 'send' wasn't recognized");
  cmdline::Matches balance;
  balance.command = "balance";
  EXPECT_TRUE(std::holds_alternative<Ledger::Balance>(ledger_action_read(balance).value()));
}

TEST(GroupRecord, SubCommands) {
  EXPECT_FALSE(record<Group>({"group"}).command);
  auto invite = std::get<GroupCommand::Invite>(record<Group>({"group", "invite", "home"}).command->value);
  EXPECT_EQ(invite.hours, 24u);
  EXPECT_EQ(invite.relays, "tovrin");
  EXPECT_FALSE(invite.no_wait || invite.spoken || invite.friend_);
  EXPECT_EQ(std::get<GroupCommand::Invite>(record<Group>({"group", "invite", "h", "--hours", "+5"}).command->value).hours,
            5u);
  for (const char* hours : {"-5", "2.5", ""}) EXPECT_NE(refusal({"group", "invite", "h", std::string("--hours=") + hours}), "");
  EXPECT_NE(refusal({"group", "invite", "h", "--spoken", "--no-wait"}), "");
  auto join = std::get<GroupCommand::Join>(record<Group>({"group", "join", "47", "river", "lantern"}).command->value);
  EXPECT_EQ(join.token, (std::vector<std::string>{"47", "river", "lantern"}));
  // Options are read anywhere on the line, and after "--" every word is the link's.
  auto dashed = std::get<GroupCommand::Join>(
      record<Group>({"group", "join", "47", "--label", "den", "river", "--", "--code", "-x"}).command->value);
  EXPECT_EQ(dashed.token, (std::vector<std::string>{"47", "river", "--code", "-x"}));
  EXPECT_EQ(dashed.label, "den");
  EXPECT_FALSE(dashed.code);
  EXPECT_NE(refusal({"group", "join", "--group", "a", "--grove", "b"}), "");
  auto kick = std::get<GroupCommand::Kick>(record<Group>({"group", "kick", "home", "laptop"}).command->value);
  EXPECT_EQ(kick.who, "laptop");
  EXPECT_NE(refusal({"group", "remove", "home"}), "");
  EXPECT_NE(refusal({"group", "remove", "a", "b", "c"}), "");
  EXPECT_EQ(std::get<GroupCommand::Hours>(record<Group>({"group", "hours", "home", "ana", "--hour", "30m"}).command->value)
                .friend_,
            "ana");
  // The parser leaves the times untied to a friend's name (the command refuses them without one).
  const auto day_only = std::get<GroupCommand::Hours>(record<Group>({"group", "hours", "home", "--day", "6h"}).command->value);
  EXPECT_FALSE(day_only.friend_);
  EXPECT_EQ(day_only.day, "6h");
  EXPECT_FALSE(std::get<GroupCommand::Usage>(record<Group>({"group", "usage"}).command->value).name);
  EXPECT_NE(refusal({"group", "members"}), "");
  EXPECT_TRUE(std::holds_alternative<GroupCommand::Create>(record<Group>({"grove", "create", "home"}).command->value));
}

TEST(GroupRecord, RelaysIsExplainedOnlyWhereItsWordsAreGiven) {
  // join and leave show --relays with its default and no words; invite says what it takes.
  struct Case {
    const char* sub;
    bool explained;
  };
  for (const Case& c : {Case{"join", false}, Case{"leave", false}, Case{"invite", true}}) {
    const std::string help = std::get<cmdline::Exit>(parse({"group", c.sub, "--help"})).text;
    EXPECT_NE(help.find("--relays <RELAYS>"), std::string::npos) << c.sub;
    EXPECT_EQ(help.find("Relays for reaching") != std::string::npos, c.explained) << c.sub << "\n" << help;
    // The words end at "off": nothing follows them but the default.
    if (c.explained) {
      EXPECT_NE(help.find("Relays for reaching the other computer through NAT: \"tovrin\" (tovrin' and n0's), "
                          "\"n0\" (public) or \"off\" [default: tovrin]"),
                std::string::npos)
          << help;
    }
  }
}

TEST(McpRecord, TheTrailingArgument) {
  auto add = [](std::vector<std::string> args) {
    return std::get<McpCommand::Add>(record<Mcp>(std::move(args)).command.value);
  };
  auto fs = add({"mcp", "add", "fs", "--", "npx", "-y", "server-fs"});
  EXPECT_EQ(fs.name, "fs");
  EXPECT_EQ(fs.rest, (std::vector<std::string>{"npx", "-y", "server-fs"}));
  EXPECT_EQ(fs.transport, "stdio");
  EXPECT_EQ(fs.scope, "user");
  EXPECT_FALSE(fs.yes || fs.client_id || fs.callback_port);
  auto http = add({"mcp", "add", "--transport", "http", "docs", "URL"});
  EXPECT_EQ(http.transport, "http");
  EXPECT_EQ(http.rest, (std::vector<std::string>{"URL"}));
  EXPECT_EQ(add({"mcp", "add", "fs", "-t", "http", "URL"}).transport, "http");
  auto cmd = add({"mcp", "add", "fs", "cmd", "-t", "x"});
  EXPECT_EQ(cmd.rest, (std::vector<std::string>{"cmd", "-t", "x"}));
  EXPECT_EQ(cmd.transport, "stdio");
  EXPECT_TRUE(add({"mcp", "add", "fs"}).rest.empty());
  EXPECT_EQ(add({"mcp", "add", "-e", "A=1", "-e", "B", "fs"}).env, (std::vector<std::string>{"A=1", "B"}));
  EXPECT_EQ(add({"mcp", "add", "--callback-port", "65535", "fs"}).callback_port, 65535);
  EXPECT_NE(refusal({"mcp", "add", "--callback-port", "65536", "fs"}), "");
  EXPECT_NE(refusal({"mcp", "remove"}), "");
  EXPECT_FALSE(std::get<McpCommand::Remove>(record<Mcp>({"mcp", "remove", "fs"}).command.value).scope);
  EXPECT_TRUE(std::holds_alternative<McpCommand::List>(record<Mcp>({"mcp", "list"}).command.value));
  auto bare = std::get<cmdline::Exit>(parse({"mcp"}));
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.text.starts_with("MCP servers for tovrin code")) << bare.text;
  // Help comes only when nothing at all follows the word: a global option after it is the error.
  for (std::vector<std::string> line : {std::vector<std::string>{"mcp", "--json"}, {"--json", "mcp", "--plain"}})
    EXPECT_EQ(refusal(line), "error: 'tovrin mcp' requires a subcommand but one was not provided") << line.back();
  EXPECT_TRUE(std::get<cmdline::Exit>(parse({"--json", "mcp"})).text.starts_with("MCP servers for tovrin code"));
}

TEST(AccountRecord, SubCommands) {
  EXPECT_FALSE(record<Account>({"account"}).command);
  auto a = std::get<AccountCommand::Authorize>(record<Account>({"account", "authorize", "abc"}).command->value);
  EXPECT_EQ(a.key, "abc");
  EXPECT_EQ(a.label, "device");
  EXPECT_EQ(a.daily, 20);
  EXPECT_EQ(a.days, 30u);
  auto daily = [](const char* v) {
    return std::get<AccountCommand::Authorize>(
               record<Account>({"account", "authorize", "k", std::string("--daily=") + v}).command->value)
        .daily;
  };
  EXPECT_EQ(daily("2.5"), 2.5);
  EXPECT_EQ(daily("1e2"), 100);
  EXPECT_EQ(daily("-3"), -3);
  EXPECT_TRUE(std::isinf(daily("inf")));
  EXPECT_TRUE(std::isnan(daily("NaN")));
  for (const char* days : {"-1", "1.5", "week"})
    EXPECT_NE(refusal({"account", "authorize", "k", std::string("--days=") + days}), "") << days;
  EXPECT_NE(refusal({"account", "revoke"}), "");
  EXPECT_TRUE(std::get<AccountCommand::Recover>(record<Account>({"account", "recover", "f", "--key-file"}).command->value)
                  .key_file);
  EXPECT_FALSE(std::get<AccountCommand::Delete>(record<Account>({"account", "delete"}).command->value).confirm);
}

}  // namespace
}  // namespace tovrin::app
