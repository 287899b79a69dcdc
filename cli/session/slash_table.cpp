// The slash commands of the code session: the table in the order the menu
// lists them, the matching of a typed word, and the lookup of one name.
#include "cli/session/slash_table.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/unicode_props.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::u32string slash_table_decode(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8_at(text, pos));
  return out;
}

// Lower case by the full mapping (U+0130 becomes two characters).
std::u32string slash_table_lower(const std::u32string& text) {
  std::string lowered;
  for (char32_t c : text) unicode_lower_append(lowered, c);
  return slash_table_decode(lowered);
}

bool slash_table_letter_or_digit(char32_t c) {
  switch (utf8proc_category(utf8proc_int32_t(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// The name's letters hold the typed ones in order, starting with the same one.
bool slash_table_letters_in_order(const std::u32string& name, const std::u32string& typed) {
  if (typed.empty() || name.empty() || name[0] != typed[0]) return false;
  std::size_t at = 0;
  for (char32_t c : typed) {
    const std::size_t found = name.find(c, at);
    if (found == std::u32string::npos) return false;
    at = found + 1;
  }
  return true;
}

// A word of the help line (cut at everything not a letter or digit) begins with the typed word.
bool slash_table_help_word(std::string_view help, const std::u32string& typed) {
  const std::u32string text = slash_table_decode(help);
  std::u32string word;
  auto starts = [&] { return !word.empty() && slash_table_lower(word).starts_with(typed); };
  for (char32_t c : text) {
    if (slash_table_letter_or_digit(c)) {
      word.push_back(c);
      continue;
    }
    if (starts()) return true;
    word.clear();
  }
  return starts();
}

}  // namespace

const std::vector<SlashCommand>& slash_command_table() {
  static const std::vector<SlashCommand> table = {
      {"/plan", "", "plan mode: it looks and proposes; nothing changes", {}},
      {"/ask", "", "ask first: your yes before each change and command", {}},
      {"/go", "", "go ahead: what the sandbox allows, without asking", {}},
      {"/mode", "MODE", "plan, ask or go, by name", {{"plan", "look around and propose"}, {"ask", "your yes before each change"}, {"go", "what the sandbox allows"}}},
      {"/budget", "[N]", "the task's budget in credits; alone, what's spent", {}},
      {"/think", "LEVEL", "how hard it thinks a step: low, medium or high", {{"low", "fewer words of thinking a step"}, {"medium", "the default"}, {"high", "more thinking, more credits a step"}}},
      {"/undo", "[anyway]", "put back the last turn's changes", {}},
      {"/redo", "", "bring back what /undo put back", {}},
      {"/rewind", "[N]", "go back to a message of yours, or fork from it", {}},
      {"/try", "[2]", "another attempt at your last message, the one before kept", {{"2", "two attempts at once, each in a worktree, compared"}, {"keep", "keep 1, keep 2 or keep none, after two"}}},
      {"/attempts", "[N]", "this task's attempts; N goes back to one, files and all", {}},
      {"/fork", "", "a new task with this conversation and the files as they are", {}},
      {"/goal", "[COMMAND]", "work until COMMAND passes; alone, how the goal stands", {{"clear", "no goal from now on"}}},
      {"/keep", "[anyway]", "a background task's changes, from its worktree into the project", {}},
      {"/diff", "", "the review: every change, by turn or for the whole task, file by file", {}},
      {"/review", "[security]", "look-only helpers review the changes, a check each", {{"security", "the built-in security check"}}},
      {"/aside", "QUESTION", "a side question; the task's next steps don't read it", {{"keep", "take the last answer into the task's next steps"}}},
      {"/copy", "[N]", "tovrin code's last answer, to the clipboard; with a space, an answer, code or output", {}},
      {"/report", "", "the task so far, step by step, with its entries", {}},
      {"/context", "", "how much of the model's context the task fills", {}},
      {"/compact", "[WHAT TO KEEP]", "summarise the older steps now, keeping what you name", {}},
      {"/jobs", "[stop ID]", "commands running in the background; stop one", {}},
      {"/helpers", "[stop|on|off]", "the helpers at work; stop stops them all; on or off offers them or not", {{"stop", "stop every helper at work"}, {"on", "offer helpers to the model from the next step"}, {"off", "don't offer helpers"}}},
      {"/helper", "JOB", "a helper with this job; KIND JOB for one of your agents", {}},
      {"/agents", "[new]", "your agents: what each may do, its model; make, edit or remove one", {{"new", "make an agent: five questions, then its words"}}},
      {"/new", "", "a new task in this folder", {}},
      {"/resume", "[N|NAME]", "pick up an earlier task here, by number or name", {}},
      {"/name", "[NEW]", "the task's name; with words, its new one", {}},
      {"/status", "", "the task: its model, where it runs, credits, permissions", {}},
      {"/export", "[html] [PATH]", "write the task out as Markdown in this folder; html, as one file to share", {{"html", "one HTML file to share, which loads nothing; it holds your code and prompts"}}},
      {"/rules", "[N]", "the rules files, which are read and their sizes; N opens one in your editor", {}},
      {"/init", "", "draft AGENTS.md for this project, for your yes", {}},
      {"/permissions", "[allow|ask|deny WHAT]", "allow, ask and deny, for commands, files and tools; forget N", {}},
      {"/trust", "[yes]", "this folder's own rules files, skills, hooks and MCP servers", {{"yes", "use this folder's own files from now on"}}},
      {"/skills", "", "the skills tovrin code reads when one fits", {}},
      {"/plugins", "", "your plugins and this project's: their commands, skills, hooks and servers", {}},
      {"/hooks", "[yes]", "your hooks, run as you outside the sandbox", {}},
      {"/mcp", "[yes|signin NAME|signout NAME]", "MCP servers, run as you outside the sandbox; sign in to one", {}},
      {"/add-dir", "DIR", "another folder tovrin code may read and change for this task", {}},
      {"/remember", "WORDS", "keep a memory for this project (with --memory)", {}},
      {"/memory", "[keep|forget N]", "this project's memories, and memories to keep", {}},
      {"/learn", "", "memories proposed from this task, a paid step", {}},
      {"/tree", "", "the project's tree, full screen: each task, what each step read", {}},
      {"/watch", "", "the task live in your browser: its steps, what it does now, and a preview of the web pages it makes", {}},
      {"/prompt", "[N]", "what the next step will send, part by part, and what each costs; drop, pin and add there", {}},
      {"/view", "[NAME]", "a plugin's view, full screen, in tovrin' colours; alone, the views there are", {}},
      {"/second-look", "[on|off]", "a helper that flags what each turn might have missed: off, its cost said first", {{"on", "a helper looks after each turn and flags what might be missed"}, {"off", "no second look"}}},
      {"/promote", "N", "a memory joins TOVRIN.md, shared through git", {}},
      {"/stop", "", "stop the step under way", {}},
      {"/help", "", "the keys, yours from ~/.tovrin/keys.json read again, and the commands", {}},
      {"/doctor", "", "the checks tovrin doctor makes on this computer, from here", {}},
      {"/quit", "", "leave; the task's record stays on this computer", {}},
      {"/commit", "[yes|words]", "commit this task's files: first it shows the message", {}},
      {"/pr", "[TITLE]", "a pull request, shown first, pushed with your yes", {}},
      {"/model", "[N|NAME]", "the models here, on this computer, your servers and providers; a number or a name switches; add ADDRESS adds a server", {}},
      {"/connect", "PROVIDER", "a provider's key (anthropic, openai, google…), pasted where it isn't shown", {}},
      {"/disconnect", "PROVIDER", "take away the key kept for a provider", {}},
      {"/group", "[NAME]", "your private groups; a name moves the task to one, free", {}},
      {"/public", "[yes]", "move the task to the public network: first what it sends and may cost", {{"yes", "move it, and spend credits from the next step"}}},
      {"/credits", "", "what this task has spent, of its budget and your credits", {}},
      {"/words", "", "the words tovrin uses, each with its one meaning", {}},
      {"/sandbox", "", "what this task's commands may write, read and reach, and what ran outside", {}},
      {"/config", "", "the settings that apply, where each came from, and how to change it", {}},
      {"/privacy", "", "what leaves this computer, who can read it, and what tovrin keeps", {}},
      {"/feedback", "WORDS", "a report with your words, written here to read and send yourself", {}},
      {"/colours", "[NAME]", "the colours, for the rest of this session", {{"night", "the night colours"}, {"day", "the day colours"}, {"terminal", "your terminal's own background"}, {"clock", "night or day by the clock"}}},
  };
  return table;
}

std::vector<const SlashCommand*> slash_commands_matching(const std::vector<SlashCommand>& table,
                                                         std::string_view typed) {
  const std::u32string q = slash_table_decode(unicode_lower(typed));
  std::vector<const SlashCommand*> out;
  for (const SlashCommand& row : table)
    if (slash_table_decode(std::string_view(row.name).substr(1)).starts_with(q)) out.push_back(&row);
  std::stable_partition(out.begin(), out.end(), [&](const SlashCommand* row) {
    return slash_table_decode(std::string_view(row->name).substr(1)) == q;
  });
  if (q.size() < 3) return out;
  for (const SlashCommand& row : table) {
    if (std::find(out.begin(), out.end(), &row) != out.end()) continue;
    const std::u32string name = slash_table_decode(std::string_view(row.name).substr(1));
    if (slash_table_letters_in_order(name, q) || slash_table_help_word(row.help, q)) out.push_back(&row);
  }
  return out;
}

const SlashCommand* slash_command_lookup(const std::vector<SlashCommand>& table, std::string_view name) {
  if (name == "/branch") name = "/try";
  else if (name == "/exit") name = "/quit";
  else if (name == "/keys") name = "/help";
  for (const SlashCommand& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

std::optional<std::string_view> slash_command_old_name(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kOldWords[] = {
      {"/seeds", "/credits"}, {"/forest", "/public"},  {"/grove", "/group"},
      {"/graft", "/promote"}, {"/thinking", "/think"}, {"/clear", "/new"}};
  for (const auto& [old_word, new_word] : kOldWords)
    if (word == old_word) return new_word;
  return std::nullopt;
}

bool is_builtin_command(std::string_view name) {
  const std::string word = "/" + std::string(name);
  return slash_command_lookup(slash_command_table(), word) != nullptr || slash_command_old_name(word).has_value();
}

}  // namespace tovrin::tui::rozadu
