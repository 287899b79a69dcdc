// Per-word help of `code`, the help command and the glossary.
#include "cli/app/commands/help.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "cli/app/commands/root.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/tui/transcript/paragraphs.hpp"

namespace tovrin::app {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string connect_help() {
  return "Keep a provider's key for tovrin code, and use it from then on\n"
         "\n"
         "Usage: tovrin code connect PROVIDER\n"
         "\n"
         "The key is typed where it isn't shown, or piped in (echo \"$KEY\" | tovrin code connect openai),\n"
         "and checked first with a request that costs nothing. It's kept in the macOS Keychain, or on\n"
         "Linux in a file only you can read (~/.tovrin/keys/). A key in the provider's own variable, such\n"
         "as ANTHROPIC_API_KEY, still comes first.\n"
         "\n"
         "Providers: anthropic, openai, google, openrouter, deepseek, groq, mistral and xai.\n"
         "Inside tovrin code: /connect PROVIDER. To take a kept key away: tovrin code disconnect PROVIDER.";
}

std::string disconnect_help() {
  return "Take away the key tovrin code keeps for a provider\n"
         "\n"
         "Usage: tovrin code disconnect PROVIDER\n"
         "\n"
         "A key in the provider's own variable, such as ANTHROPIC_API_KEY, isn't touched: tovrin code\n"
         "says when one is still set, and goes on using it until you unset it.\n"
         "\n"
         "Providers: anthropic, openai, google, openrouter, deepseek, groq, mistral and xai.\n"
         "Inside tovrin code: /disconnect PROVIDER.";
}

std::string models_help() {
  return "The providers tovrin code reaches with your own key, and their models\n"
         "\n"
         "Usage: tovrin code models [PROVIDER] [--refresh] [--json]\n"
         "\n"
         "Alone: each provider, where its key comes from (never the key) and the model it starts with.\n"
         "With a provider: its models, newest first, with their windows and prices.\n"
         "--refresh fetches the catalog again from " +
         catalog_service_host() +
         " first; nothing of yours is sent.\n"
         "\n"
         "Then: tovrin code --model PROVIDER/MODEL, or /model inside tovrin code.";
}

std::string agents_help() {
  return "Your agents, without the screen: helpers you define, in Claude Code's file format\n"
         "\n"
         "Usage: tovrin code agents [list]\n"
         "       tovrin code agents show NAME\n"
         "       tovrin code agents new --name NAME --description WORDS [--may look|edit|run]\n"
         "                              [--model MODEL] [--where project|yours]\n"
         "                              [--instructions TEXT | --instructions-file FILE]\n"
         "       tovrin code agents remove NAME [--yes]\n"
         "\n"
         "A project's agents are in .agents/agents/, shared through git, and .claude/agents/; yours are\n"
         "in ~/.tovrin/agents/. --may says what one may do: look (the default), edit (look and change\n"
         "files) or run (look, change files and run commands). Inside tovrin code: /agents.";
}

std::string tasks_help() {
  return "Your background tasks, started with tovrin code --bg\n"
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
         "drop takes the task and its worktree away; one with changes you haven't kept needs --yes.";
}

std::string import_help() {
  return "Bring another tool's setup into tovrin code\n"
         "\n"
         "Usage: tovrin code import claude|codex|opencode [--yes]\n"
         "\n"
         "It brings the tool's MCP servers, hooks, skills, its own commands as skills, agents, rules files,\n"
         "and the permissions it can say in tovrin' words. It shows what it would write first, and asks;\n"
         "--yes writes what's new without asking, and never replaces a setting of yours. It never copies\n"
         "a secret: a key becomes a name to read from your environment.";
}

const Rows& words_rows() {
  static const Rows rows = {
      {"credits", "what AI on tovrin costs, earned by hosting; a service credit, never money"},
      {"the public network", "volunteers' computers that answer anyone's questions, paid in credits"},
      {"a private group", "your computers and invited friends', free; tovrin sees nothing"},
      {"your computer", "the one you're using; the drawings show it as a character"},
      {"the shared account", "where the 15% fee and gifts go; it pays for allowances"},
      {"tovrin code", "tovrin' own coding agent, working in one folder"},
      {"host", "share your computer: it serves a model while you're away"},
      {"the ledger", "the public record of every credit, its entries signed by witnesses"},
      {"entry", "one record on the ledger"},
      {"witness", "an independent signer of the ledger"},
      {"reserved", "credits set aside before a step runs; what isn't used comes back"},
      {"pending", "credits earned, not yet spendable"},
      {"budget", "the most credits one task may spend"},
      {"daily limit", "the most credits you, or a device of yours, may spend in a day"},
      {"where it runs", "this computer, your server, a private group or the public network"},
      {"your server",
       "a model server you added by its address; tovrin can't see where it runs or who reads it, so it's never this "
       "computer, even at 127.0.0.1"},
      {"checkpoint", "an undo point in tovrin code"},
      {"branch", "a git branch"},
      {"task", "one thing you asked tovrin code to do, and everything it did for it"},
      {"attempt", "one way through a task, such as one you rewound away from"},
      {"turn", "one message of yours and every step tovrin code takes for it"},
      {"helper", "a look-only agent tovrin code starts"},
      {"rules", "the rules files, AGENTS.md and TOVRIN.md, and what they say"},
      {"permission", "one saved answer, allow, ask or deny, for a tool, a command or a path"},
      {"memories", "what tovrin code keeps between tasks"},
      {"context", "what the model reads in a step"},
      {"sealed", "your history, locked on this computer"},
      {"view", "a screen: the credits view, the host view"},
      {"colours", "night, day, your terminal's own, or by the clock"},
      {"away", "you, not using a computer for 5 minutes, so it serves others"},
      {"offline", "a computer that can't be reached"},
      {"hours", "how much of each of your computers' time a friend may use, an hour and a day"},
      {"give-and-take",
       "what a friend's computers did for yours, against what yours did for theirs; it only decides which friend "
       "goes next"},
  };
  return rows;
}

const Rows& faces_rows() {
  static const Rows rows = {
      {"(o_o)", "working"},
      {"(^_^)", "done, or fine"},
      {"(-_-)", "paused or waiting, nothing wrong; a note"},
      {"(u_u)", "asleep, or offline"},
      {"(x_x)", "something went wrong"},
  };
  return rows;
}

const Rows& old_words_rows() {
  static const Rows rows = {
      {"seeds", "credits"},
      {"the Dozovo", "the public network"},
      {"a grove", "a private group"},
      {"a tovri", "your computer"},
      {"the Commons", "the shared account"},
      {"the rozadu", "tovrin code"},
      {"grow, growing", "host, hosting"},
      {"the Rings, a ring", "the ledger, signed by witnesses"},
      {"rangers, cosigners", "witnesses"},
      {"ripening", "pending"},
      {"held", "reserved"},
      {"welcome seeds", "starting credits"},
      {"the root fee", "the 15% fee to the shared account"},
      {"evergreen", "always-on"},
      {"sapling, young, mature, elder", "jobs checked, and days hosting"},
      {"probation", "new host"},
      {"the clearing", "home"},
      {"awake", "online"},
      {"a birch, a pine, an oak", "a Mac, an NVIDIA computer, another computer"},
      {"sprouts", "helpers"},
      {"trunk, roots", "RULES, CODE"},
      {"a branch, a branch left behind", "a task, an earlier attempt"},
      {"heartwood, sapwood, dormant, deadwood", "confirmed, new, unused, retired"},
      {"notes", "memories, or the project's rules"},
      {"graft", "promote"},
      {"kick", "remove"},
      {"the view: night, day", "colours"},
      {"room", "context"},
      {"aim, stretch mark, handoff", "clearing point, summary point, summary"},
      {"tier", "where it runs"},
      {"thinking: brief, long", "think: low, high"},
      {"daily cap", "daily limit"},
      {"summon", "gone"},
      {"the Gateway", "tovrin' server"},
  };
  return rows;
}

const Rows& old_spellings_rows() {
  static const Rows rows = {
      {"tovrin seeds", "tovrin credits"},
      {"tovrin forest", "tovrin public"},
      {"tovrin grove", "tovrin group"},
      {"tovrin grove kick", "tovrin group remove"},
      {"tovrin grow", "tovrin host"},
      {"tovrin rings", "tovrin ledger"},
      {"--forest", "--public"},
      {"--no-forest", "--no-public"},
      {"--grove", "--group"},
      {"--groves-only", "--groups-only"},
      {"--daily-cap", "--daily-limit"},
      {"--sprouts", "--helpers"},
      {"--thinking brief, medium, long", "--think low, medium, high"},
      {"--to commons", "--to shared"},
      {"tovrin config set view", "tovrin config set colours"},
      {"tovrin config set grove", "tovrin config set group"},
      {"/seeds", "/credits"},
      {"/forest", "/public"},
      {"/grove", "/group"},
      {"/graft", "/promote"},
      {"/thinking", "/think"},
      {"/notes", "/rules"},
  };
  return rows;
}

// Characters, not bytes: the tables' widths are counted in characters.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void append_table(std::vector<std::string>& out, const Rows& rows, const std::string& separator) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, char_count(r.first));
  auto lines = tui::glossary_rows(rows, width, separator);
  out.insert(out.end(), lines.begin(), lines.end());
}

}  // namespace

std::vector<std::string> glossary_text() {
  std::vector<std::string> out = {"The words tovrin uses, one meaning each:"};
  append_table(out, words_rows(), "  ");
  out.insert(out.end(), {"", "The faces:"});
  append_table(out, faces_rows(), "  ");
  out.insert(out.end(), {"", "Old words, and what replaced them:"});
  append_table(out, old_words_rows(), "  now  ");
  out.insert(out.end(), {"", "Old spellings still work until the next version, and say where they moved:"});
  append_table(out, old_spellings_rows(), "  now  ");
  return out;
}

std::optional<std::string> code_word_help(const std::vector<std::string>& args) {
  bool asked = false;
  for (const auto& a : args) asked = asked || a == "-h" || a == "--help";
  if (!asked || args.size() < 3 || args[1] != "code") return std::nullopt;
  const std::string& word = args[2];
  if (word == "connect") return connect_help();
  if (word == "disconnect") return disconnect_help();
  if (word == "models") return models_help();
  if (word == "agents") return agents_help();
  if (word == "tasks") return tasks_help();
  if (word == "import") return import_help();
  return std::nullopt;
}

Status help_command(const std::vector<std::string>& topic) {
  if (!topic.empty() && topic.front() == "words") {
    std::string text;
    for (const auto& line : glossary_text()) text += line + "\n";
    write_stdout(text);
    return {};
  }
  std::vector<std::string> args = {"tovrin"};
  args.insert(args.end(), topic.begin(), topic.end());
  args.push_back("--help");
  if (auto text = code_word_help(args)) {
    write_stdout(*text + "\n");
    return {};
  }
  // The parser prints the help and ends the process; it returns only when "--help"
  // was taken as a value, and then there is nothing to print.
  parse_command_line(args);
  return {};
}

}  // namespace tovrin::app
