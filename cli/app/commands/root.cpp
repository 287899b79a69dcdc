// The root command, the top-level words and the shared value checks.
#include "cli/app/commands/root.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/commands/commands.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::app {
namespace {

struct WordRow {
  Word word;
  const char* text;
  bool hidden;
  const char* about;  // "" for rows whose about is built (web)
  void (*build)(cmdline::Command&) = nullptr;                // adds the command's arguments
  Result<Record> (*read)(const cmdline::Matches&) = nullptr;  // fills its record; none: no record
};

Result<Record> code_record(const cmdline::Matches& m) { return TOVRIN_TRY(code_read(m)); }
Result<Record> host_record(const cmdline::Matches& m) { return TOVRIN_TRY(grow_args_read(m)); }
Result<Record> mcp_record(const cmdline::Matches& m) { return Mcp{TOVRIN_TRY(mcp_command_read(m))}; }

// The help's list, in order.
constexpr std::array<WordRow, kWordCount> kWords{{
    {Word::Init, "init", false,
     "Set this computer up: a key and a new account on tovrin' server, or a key of its own for an account you already have (`--device-of`)", init_build, init_read},
    {Word::Whoami, "whoami", false, "Show your account and balances"},
    {Word::Doctor, "doctor", false,
     "Check this computer's tovrin setup: the terminal, your account, tovrin' server and the ledger, hosting, private groups. What it finds stays here"},
    {Word::Update, "update", false,
     "Install tovrin' newest release, after checking it's signed by tovrin and is the file the signed list names. The one before stays: `tovrin update --undo` goes back to it", update_build, update_read},
    {Word::Uninstall, "uninstall", false,
     "Take tovrin' programs off this computer: every release, the background service and the line the installer added to your shell's startup file. Your account key, settings and history stay", uninstall_build, uninstall_read},
    {Word::Web, "web", false, "", web_build, web_read},
    {Word::Credits, "credits", false,
     "Your credits: spendable, pending, reserved, and every entry in plain words; also give to the shared account, and statements for your records", credits_build, credits_read},
    {Word::Seeds, "seeds", true, "The old spelling of `credits`", credits_build, credits_read},
    {Word::Models, "models", false, "List the models the public network serves now, as computers there serve them"},
    {Word::Ask, "ask", false,
     "Ask one question: the answer as it's written, then what it cost and where it's recorded. Secrets and personal data are taken out first", ask_build, ask_read},
    {Word::Chat, "chat", false,
     "A conversation, each answer with its cost and receipt. In a pipe or with --plain, one question per line", chat_build, chat_read},
    {Word::History, "history", false,
     "Your conversations and tovrin code's tasks, kept on this computer and sealed with a key in your Keychain; with N, one of them in full", history_build, history_read},
    {Word::Tree, "tree", false,
     "The project's tree, full screen: every tovrin code task in this folder, with what each step did and what the model read for it; the project's rules, tovrin code's memories and the code below. In a pipe or with --plain, in words", tree_build, tree_read},
    {Word::Forget, "forget", false,
     "Delete your history: every conversation, tovrin code's tasks, checkpoints and index of your code, and the key that sealed them", forget_build, forget_read},
    {Word::Serve, "serve", false, "Run the local OpenAI-compatible proxy for coding agents on 127.0.0.1", serve_build, serve_read},
    {Word::Code, "code", false,
     "A coding agent for this folder, on the model you choose: your own provider key, a model on this computer, your own server, or the tovrin network, the only one that needs a tovrin account", code_build, code_record},
    {Word::Host, "host", false,
     "Share this computer: serve a model to the public network and earn credits, or to your private groups (`--group`). In a terminal it runs in the background and shows the host view; `--log` keeps it in the foreground with plain lines. This computer serves while you're away from it (5 minutes, plugged in), or always if it's set to always on. The first time, it finds the network's model on this computer, or says how to get it", grow_args_build, host_record},
    {Word::Grow, "grow", true, "The old spelling of `host`", grow_args_build, host_record},
    {Word::Pause, "pause", false,
     "Pause hosting for a while, or until `tovrin resume`; the model stays loaded, so it comes back quickly", pause_build, pause_read},
    {Word::Resume, "resume", false, "Lift your pause: hosting goes on while you're away"},
    {Word::Account, "account", false, "Your account: where its key lives, devices, recovery, leaving", account_command_build, account_read},
    {Word::Config, "config", false,
     "Your settings: the model questions go to, your default private group, your electricity figures, notifications, history and colours", config_build, config_read},
    {Word::Group, "group", false,
     "Private groups: your own or invited computers, serving each other directly (not through tovrin' server, no credits; tovrin sees nothing)", group_command_build, group_read},
    {Word::Grove, "grove", true, "The old spelling of `group`", group_command_build, group_read},
    {Word::Public, "public", false,
     "The public network tonight: the map, the computers online, the models and their prices, the ledger"},
    {Word::Forest, "forest", true, "The old spelling of `public`"},
    {Word::Ledger, "ledger", false,
     "The ledger: its newest entries signed by the witnesses, and who signed them; the supply; balances, and offline receipt checks", ledger_build, ledger_read},
    {Word::Rings, "rings", true, "The old spelling of `ledger`", ledger_build, ledger_read},
    {Word::Mcp, "mcp", false,
     "MCP servers for tovrin code: add one, list them, remove one; yours in ~/.tovrin/mcp.json, a project's in its .mcp.json, in Claude Code's shape. And tovrin itself as one, for other agents: tovrin mcp serve", mcp_command_build, mcp_record},
    {Word::Help, "help", false,
     "Help for a command, as its --help gives it; `tovrin help words`: the words tovrin uses, each with its one meaning, and the old ones", help_build, help_read},
}};

constexpr const char* kAbout = "tovrin: open AI models on your computers, your friends' and the public network";

std::string after_help() {
  return "Start here:\n"
         "  tovrin init --invite CODE   open your account with the code from your email, once\n"
         "  tovrin code                 a coding agent, in the folder you're in\n"
         "  tovrin ask \"\u2026\"              one question, answered on tovrin' public network\n"
         "  tovrin host                 lend this computer while you're not using it\n"
         "tovrin doctor checks this computer's setup; tovrin help words says what tovrin' words mean.";
}

cmdline::Command top_level(const WordRow& row, bool with_arguments) {
  cmdline::Command c(row.text);
  c.hidden = row.hidden;
  if (row.build && with_arguments) row.build(c);
  c.about = row.word == Word::Web
                ? "Sign in on " + website_host() +
                      " with a one-time code, for a session that can look but never spend, for 12 hours"
                : row.about;
  return c;
}

}  // namespace

std::string_view word_text(Word w) { return kWords[static_cast<size_t>(w)].text; }

std::optional<Word> word_from_text(std::string_view text) {
  for (const auto& row : kWords)
    if (text == row.text) return row.word;
  return std::nullopt;
}

cmdline::Command root_command(std::optional<std::string_view> only) {
  cmdline::Command root("tovrin");
  root.about = kAbout;
  root.version = program_version() + "\nACP for editors: agent-client-protocol 0.14.0, protocol version 1";
  root.after_help = after_help();
  root.arg({.id = "plain",
            .long_name = "plain",
            .help = "Words instead of pictures, line by line (also in a pipe, with `TERM=dumb` or `NO_COLOR`)",
            .global = true});
  root.arg({.id = "json",
            .long_name = "json",
            .help = "JSON instead of words, for scripts: one object (for chat, one per answer). A key ending in "
                    "micro_seeds counts millionths of a credit",
            .global = true});
  for (const auto& row : kWords) root.subcommand(top_level(row, !only || row.text == *only));
  return root;
}

namespace {

// The top-level word a command line names: its first word that is no option,
// before any "--" (the root takes no values and no words of its own), when it
// is one of the words; else nothing, and the whole tree is made.
std::optional<std::string_view> named_word(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") return std::nullopt;
    if (word.size() > 1 && word[0] == '-') continue;
    if (word_from_text(word)) return std::string_view(word);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<Cli> read_cli(const cmdline::Matches& root) {
  Cli cli;
  cli.plain = root.flag("plain");
  cli.json = root.flag("json");
  if (!root.subcommand.empty()) {
    auto word = word_from_text(root.subcommand);
    if (!word) return fail("the following required argument was not provided: command");
    const WordRow& row = kWords[static_cast<size_t>(*word)];
    Record record;
    if (row.read) record = TOVRIN_TRY(row.read(root.sub ? *root.sub : cmdline::Matches{}));
    cli.command = Command{*word, std::move(record)};
  }
  return cli;
}

Cli parse_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  // Only the named word's arguments are made: the whole tree is a quarter of
  // what a short command like `config` spends from its start.
  const cmdline::Command root = root_command(named_word(words));
  auto outcome = cmdline::parse(root, words);
  auto end_with = [](const cmdline::Exit& e) {
    std::FILE* stream = e.status == 0 ? stdout : stderr;
    std::fwrite(e.text.data(), 1, e.text.size(), stream);
    std::fflush(stream);
    // The runtime's threads are still running: end without static destructors.
    std::_Exit(e.status);
  };
  if (auto* e = std::get_if<cmdline::Exit>(&outcome)) end_with(*e);
  auto cli = read_cli(std::get<cmdline::Matches>(outcome));
  if (!cli) end_with(cmdline::usage_error(root_command(), {"tovrin"}, cli.error().text()));
  return std::move(*cli);
}

std::optional<ThinkLevel> think_level_word(std::string_view text) {
  if (text == "low" || text == "brief") return ThinkLevel::Low;
  if (text == "medium") return ThinkLevel::Medium;
  if (text == "long" || text == "high") return ThinkLevel::High;
  return std::nullopt;
}

std::expected<ThinkLevel, std::string> parse_think_level(std::string_view text) {
  if (text == "low") return ThinkLevel::Low;
  if (text == "medium") return ThinkLevel::Medium;
  if (text == "high") return ThinkLevel::High;
  return std::unexpected(std::string("--think is low, medium or high"));
}

std::expected<std::pair<ThinkLevel, std::string>, std::string> parse_old_think_word(std::string_view text) {
  if (auto level = think_level_word(text)) return std::pair{*level, std::string(text)};
  return std::unexpected(std::string("--think is low, medium or high"));
}

std::expected<double, std::string> parse_credits_amount(std::string_view text) {
  const std::string refusal = "a number of credits above 0, like 5 or 0.5";
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::unexpected(refusal);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
    return std::unexpected(refusal);
  return value;
}

}  // namespace tovrin::app
