// The refusals of the code command's front that the parsed record alone decides:
// options given with a command word they do not belong to.
#include <algorithm>
#include <array>
#include <vector>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/runner/code_task.hpp"
#include "cli/app/runner/runner.hpp"

namespace tovrin::app {
namespace {

constexpr std::array<std::string_view, 12> kKnownWords = {"help",       "tasks",  "models",  "agents",
                                                          "import",     "connect", "disconnect", "rozadu",
                                                          "opencode",   "goose",  "codex",   "claude"};

// The words with paths of their own.
constexpr std::array<std::string_view, 6> kOwnPathWords = {"agents", "import", "models", "connect", "disconnect", "tasks"};

template <class... Args>
std::unexpected<Error> fail_format(fmt::format_string<Args...> text, Args&&... args) {
  return fail(fmt::format(text, std::forward<Args>(args)...));
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  for (auto x : words)
    if (x == w) return true;
  return false;
}

bool has_whitespace(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size())
    if (is_white_space(decode_utf8_at(text, pos))) return true;
  return false;
}

// The word an option of tovrin code's own agent is refused with: any command
// word still left (an outside agent, or a word like tasks that has no task of
// its own), none for no word or rozadu.
std::optional<std::string_view> outside_agent_word(std::string_view word) {
  if (word.empty()) return std::nullopt;
  return word;
}

bool agents_new_option(const Code& c) {
  return c.agent_name || c.description || c.may || c.agent_place || c.instructions || c.instructions_file;
}

// What a command word's own path reads beside the word, by its second word
// ("*" any, "" none). A word with none of these rows (agents or tasks with a
// second word of their own that they don't know) is refused by its path.
enum WordTake : unsigned {
  kTakesName = 1,        // the third word
  kTakesYes = 2,         // --yes
  kTakesAll = 4,         // --all
  kTakesAnyway = 8,      // --anyway
  kTakesRefresh = 16,    // --refresh
  kTakesNewAgent = 32,   // the new agent's options, --model among them
  kTakesSession = 64,    // the session's options, for the task the list opens
};

struct WordTakes {
  std::string_view word;
  std::string_view what;
  unsigned takes;
  std::string_view words;  // as the refusals name it
};

constexpr std::array<WordTakes, 12> kWordTakes = {{
    {"connect", "*", 0, "connect"},
    {"disconnect", "*", 0, "disconnect"},
    {"models", "*", kTakesRefresh, "models"},
    {"import", "*", kTakesYes, "import"},
    {"agents", "list", 0, "agents list"},
    {"agents", "show", kTakesName, "agents show"},
    {"agents", "new", kTakesName | kTakesNewAgent, "agents new"},
    {"agents", "remove", kTakesName | kTakesYes, "agents remove"},
    {"tasks", "", kTakesAll | kTakesSession, "tasks"},
    {"tasks", "stop", kTakesName, "tasks stop"},
    {"tasks", "keep", kTakesName | kTakesAnyway, "tasks keep"},
    {"tasks", "drop", kTakesName | kTakesYes, "tasks drop"},
}};

const WordTakes* word_takes(std::string_view word, const std::optional<std::string>& from) {
  const std::string_view what = from ? std::string_view(*from) : word == "agents" ? "list" : "";
  for (const WordTakes& row : kWordTakes)
    if (row.word == word && (row.what == "*" || row.what == what)) return &row;
  return nullptr;
}

// The session's own options, as the command line names them: set means given
// (those with a default, when written on the line or not at it).
struct CodeSessionOption {
  std::string_view name;
  std::string_view example;  // where it belongs
  bool (*given)(const Code&);
};

const std::array<CodeSessionOption, 31> kCodeSessionOptions = {{
    {"--model", "tovrin code --model MODEL", [](const Code& c) { return bool(c.model); }},
    {"--mode", "tovrin code --mode plan", [](const Code& c) { return c.typed.contains("mode") || c.mode != Code{}.mode; }},
    {"--allow", "tovrin code --allow RULE", [](const Code& c) { return !c.allow.empty(); }},
    {"--max-steps", "tovrin code --max-steps N", [](const Code& c) { return c.typed.contains("max_steps") || c.max_steps != Code{}.max_steps; }},
    {"--memory", "tovrin code --memory", [](const Code& c) { return c.memory; }},
    {"--think", "tovrin code --think high", [](const Code& c) { return bool(c.think); }},
    {"--edit-format", "tovrin code --edit-format patch", [](const Code& c) { return bool(c.edit_format); }},
    {"--no-outline", "tovrin code --no-outline", [](const Code& c) { return c.no_outline; }},
    {"--helpers", "tovrin code --helpers off", [](const Code& c) { return c.helpers || c.sprouts; }},
    {"--add-dir", "tovrin code --add-dir DIR", [](const Code& c) { return !c.add_dir.empty(); }},
    {"--budget", "tovrin code --budget CREDITS", [](const Code& c) { return c.typed.contains("budget") || c.limits.budget != Limits{}.budget; }},
    {"--daily-limit", "tovrin code --daily-limit CREDITS",
     [](const Code& c) {
       return c.typed.contains("daily_cap") || c.limits.daily_cap != Limits{}.daily_cap || c.limits.old_daily_cap;
     }},
    {"--no-scrub", "tovrin code --no-scrub", [](const Code& c) { return c.limits.no_scrub; }},
    {"--group", "tovrin code --group NAME", [](const Code& c) { return c.choice.grove || c.choice.old_grove; }},
    {"--public", "tovrin code --public", [](const Code& c) { return c.choice.forest || c.choice.old_forest; }},
    {"--grove-relays", "tovrin code --group NAME --grove-relays RELAYS",
     [](const Code& c) { return c.typed.contains("relays") || c.choice.relays != GroveChoice{}.relays; }},
    {"--server", "tovrin code --server ADDRESS", [](const Code& c) { return bool(c.server); }},
    {"--window", "tovrin code --server ADDRESS --window N", [](const Code& c) { return bool(c.window); }},
    {"--key-env", "tovrin code --server ADDRESS --key-env NAME", [](const Code& c) { return bool(c.key_env); }},
    {"--this-computer", "tovrin code --this-computer", [](const Code& c) { return c.this_computer; }},
    {"--allow-server", "tovrin code --allow-server NAME", [](const Code& c) { return bool(c.allow_server); }},
    {"--bare", "tovrin code --run TASK --bare", [](const Code& c) { return c.bare; }},
    {"--output-schema", "tovrin code --run TASK --output-schema FILE", [](const Code& c) { return bool(c.output_schema); }},
    {"--goal", "tovrin code --run TASK --goal COMMAND", [](const Code& c) { return bool(c.goal); }},
    {"--second-look", "tovrin code --second-look", [](const Code& c) { return c.second_look; }},
    {"--watch", "tovrin code --watch", [](const Code& c) { return c.watch; }},
    {"--background-task", "tovrin code --bg TASK", [](const Code& c) { return bool(c.background_task); }},
    {"--send-pictures", "tovrin code --send-pictures", [](const Code& c) { return c.send_pictures; }},
    {"--grow-skills", "tovrin code --grow-skills", [](const Code& c) { return c.grow_skills; }},
    {"--keep-drafts", "tovrin code --run TASK --grow-skills --keep-drafts", [](const Code& c) { return c.keep_drafts; }},
    {"--resume", "tovrin code --resume NAME", [](const Code& c) { return bool(c.resume); }},
}};

// The options set beside a command word that its path would not read are
// refused, never dropped: before anything is read or written.
Status word_options_check(const Code& c, const WordTakes& row) {
  const unsigned t = row.takes;
  if (!(t & kTakesNewAgent) && agents_new_option(c))
    return fail("--name, --description, --may, --where and --instructions are for tovrin code agents new");
  if (!(t & kTakesRefresh) && c.refresh) return fail("--refresh is for tovrin code models: tovrin code models --refresh");
  if (!(t & kTakesYes) && c.yes)
    return fail_format("--yes is for tovrin code import, agents remove NAME and tasks drop NAME, not {}: tovrin code "
                       "import claude --yes",
                       row.words);
  if (!(t & kTakesAll) && c.all) return fail_format("--all is for tovrin code tasks, not {}: tovrin code tasks --all", row.words);
  if (!(t & kTakesAnyway) && c.anyway)
    return fail_format("--anyway is for tovrin code tasks keep, not {}: tovrin code tasks keep NAME --anyway", row.words);
  if (!(t & kTakesName) && c.which)
    return fail_format("a third word is for tovrin code agents show or remove and tasks stop, keep or drop, not {}: "
                       "tovrin code agents show NAME",
                       row.words);
  if (!c.args.empty())
    return fail_format("what follows -- goes to opencode, goose, codex or claude: tovrin code opencode -- {}",
                       fmt::join(c.args, " "));
  if (c.experimental)
    return fail_format("--experimental is for tovrin code claude, not {}: tovrin code claude --experimental", row.words);
  for (const CodeSessionOption& option : kCodeSessionOptions) {
    if (!option.given(c)) continue;
    // The list's chosen task opens with the session's options, but as the
    // task the list names, never another that --resume names.
    if ((t & kTakesSession) && option.name != "--resume") continue;
    if ((t & kTakesNewAgent) && option.name == "--model") continue;
    const bool new_agent_too = option.name == "--model" && row.word == "agents";
    return fail_format("{} is for tovrin code itself{}, not {}: {}", option.name,
                       new_agent_too ? " and tovrin code agents new" : "", row.words, option.example);
  }
  return {};
}

// Steps that follow once the word's own paths are passed by: the tasks and import
// sentences, the task and the schema read, and the options that are the agent's own.
Status later_checks(const Code& c, std::string_view word, const CodeFrontIo& io, CodeFront& front) {
  if (c.which || c.all || c.anyway)
    return fail_format("{} is for tovrin code tasks: tovrin code tasks --all, or tovrin code tasks keep NAME --anyway",
                       c.all ? "--all" : c.anyway ? "--anyway" : "a third word");
  if (c.from || c.yes)
    return fail_format("{} is for tovrin code import: tovrin code import claude, codex or opencode",
                       c.yes ? "--yes" : "a word after the tool's name");
  // Only Claude Code starts with --experimental: beside anything else it would do nothing.
  if (c.experimental && word != "claude") {
    if (word.empty()) return fail("--experimental is for tovrin code claude: tovrin code claude --experimental");
    return fail_format("--experimental is for tovrin code claude, not {}: tovrin code claude --experimental", word);
  }
  // The place switch counts only what the command line named; a default group
  // from the settings fills the group without turning it on.
  front.model_as_given = c.choice.grove || c.choice.forest || c.server || c.this_computer;
  front.group = c.choice.grove;
  if (!c.choice.grove && !c.choice.forest && io.default_group) front.group = io.default_group();
  stdin_task_hint(c.run);
  if (c.run && trim_white_space(*c.run).empty())
    return fail("--run needs a task: tovrin code --run \"add a retry to the uploader\", or --run - to read it from "
                "standard input");
  if (c.run) front.task = TOVRIN_TRY(read_run_task(c.run, io));
  if (c.output_schema) front.schema = TOVRIN_TRY(io.read_schema(*c.output_schema));
  const auto agent = outside_agent_word(word);
  if (c.bg) {
    if (agent) return fail_format("--bg is for tovrin code itself, not {}: tovrin code --bg TASK", *agent);
    stdin_task_hint(c.bg);
    front.task = TOVRIN_TRY(read_run_task(c.bg, io));
    return {};
  }
  if (c.acp) {
    if (agent) return fail_format("--acp is for tovrin code itself, not {}: tovrin code --acp", *agent);
    return {};
  }
  if (c.worktree && agent)
    return fail_format("--worktree is for tovrin code itself, not {}: tovrin code --worktree", *agent);
  if (c.run) {
    if (agent) return fail_format("--run is for tovrin' own agent, not {}: tovrin code --run TASK", *agent);
    return {};
  }
  if (!agent && !c.args.empty())
    return fail_format("what follows -- goes to opencode, goose, codex or claude: tovrin code opencode -- {}",
                       fmt::join(c.args, " "));
  if (agent && (c.server || c.this_computer))
    return fail_format("--server and --this-computer are for tovrin code itself, not {}: tovrin code --server ADDRESS",
                       *agent);
  return {};
}

std::u32string code_word_scalars(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_utf8_at(text, pos));
  return out;
}

}  // namespace

size_t edit_distance(std::string_view first, std::string_view second) {
  const std::u32string a = code_word_scalars(first), b = code_word_scalars(second);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string code_word_suggestion(std::string_view word) {
  // Alphabetical, so the first of equally near words wins a tie.
  static constexpr std::array<std::string_view, 10> kSuggested = {
      "agents", "claude", "codex", "connect", "disconnect", "goose", "import", "models", "opencode", "tasks"};
  std::string text = fmt::format("tovrin code doesn't know \"{}\".", word);
  std::string_view nearest;
  size_t best = 3;
  for (auto known : kSuggested) {
    size_t d = edit_distance(word, known);
    if (d < best) {
      best = d;
      nearest = known;
    }
  }
  if (!nearest.empty()) text += fmt::format(" Did you mean tovrin code {}?", nearest);
  text += " To start a task, put it in quotes: tovrin code \"fix the failing test\", or without a screen, tovrin "
          "code --run \"fix the failing test\". Its commands are connect, disconnect, models, agents, tasks and "
          "import, and it starts opencode, goose, codex or claude instead";
  return text;
}

Result<CodeFront> code_front_check(const Code& c, const CodeFrontIo& io) {
  CodeFront front;
  if (c.tool) {
    if (*c.tool == "rozadu") {
      // The program's own agent by its name: the same as no word.
    } else if (one_of(kKnownWords, *c.tool)) {
      front.word = *c.tool;
    } else {
      bool first_message = has_whitespace(*c.tool) && !c.from && !c.run && !c.bg && !c.acp;
      if (!first_message) return fail(code_word_suggestion(*c.tool));
      front.first_message = *c.tool;
    }
  }
  const std::string_view word = front.word;
  // These words' own paths don't serve an editor, and the editor's path would
  // drop the word: the two are refused together.
  if (c.acp && !c.run && (word == "agents" || word == "import" || word == "tasks"))
    return fail_format("--acp is for tovrin code itself, not {}: tovrin code --acp", word);
  // A worktree is for a session or a task of the agent: these words' own paths
  // would leave it unused.
  if (c.worktree && !c.run &&
      (word == "agents" || word == "import" || word == "tasks" || word == "models" || word == "connect" ||
       word == "disconnect"))
    return fail_format("--worktree is for tovrin code itself, not {}: tovrin code --worktree", word);
  // So is a background task: these words' own paths would list or import and
  // start nothing.
  if (c.bg && !c.run &&
      (word == "agents" || word == "import" || word == "models" || word == "connect" || word == "disconnect"))
    return fail_format("--bg is for tovrin code itself, not {}: tovrin code --bg TASK", word);
  // The words' own paths, each with the options it reads; tasks with --bg is
  // refused below.
  if (!c.run && !word.empty() && one_of(kOwnPathWords, word) && !(word == "tasks" && c.bg)) {
    if (const WordTakes* row = word_takes(word, c.from)) TOVRIN_TRY_STATUS(word_options_check(c, *row));
    else if (agents_new_option(c))
      return fail("--name, --description, --may, --where and --instructions are for tovrin code agents new");
    return front;
  }
  if (agents_new_option(c)) return fail("--name, --description, --may, --where and --instructions are for tovrin code agents new");
  if (c.refresh && !c.run) return fail("--refresh is for tovrin code models: tovrin code models --refresh");
  TOVRIN_TRY_STATUS(later_checks(c, word, io, front));
  return front;
}

}  // namespace tovrin::app
