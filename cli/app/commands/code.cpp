// The code command: its arguments in help order, their headings, refused and
// required combinations, the command words' after-help, and the `Code` record.
#include <fmt/format.h>

#include "cli/app/commands/commands.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::app {
namespace {

using cmdline::Arg;
using cmdline::ArgKind;
using cmdline::HeadingMode;

constexpr const char* kWhere = "Where the model runs, and what it may spend";
constexpr const char* kScreenless = "Without a screen, for scripts and editors";
constexpr const char* kAfterWord = "After a command word (see Commands below)";

Arg after_word(Arg a) {
  a.heading_mode = HeadingMode::Explicit;
  a.heading = kAfterWord;
  return a;
}

Arg screenless(Arg a) {
  a.heading_mode = HeadingMode::Explicit;
  a.heading = kScreenless;
  return a;
}

Arg no_heading(Arg a) {
  a.heading_mode = HeadingMode::None;
  return a;
}

// A line of the after-help: `left` padded so that `right` starts at `column` (1-based).
std::string at_column(const std::string& left, size_t column, const std::string& right) {
  return fmt::format("{:<{}}{}", left, column - 1, right);
}

std::string code_after_help() {
  const std::vector<std::string> lines = {
      "Commands, typed after tovrin code:",
      at_column("  connect PROVIDER", 32, "keep a provider's key, typed where it isn't shown, or piped in"),
      at_column("  disconnect PROVIDER", 32, "take a kept key away"),
      at_column("  models [PROVIDER]", 32, "the providers and where each key comes from; with one, its"),
      at_column("", 32, "models, their windows and prices (--refresh: the newest list)"),
      "  agents [list | show NAME | new | remove NAME]",
      at_column("", 32, "your agents; new takes --name, --description, --may, --where"),
      at_column("", 32, "and --instructions"),
      "  tasks [stop | keep | drop NAME]",
      at_column("", 32, "the background tasks; alone, a list to open one"),
      "  import claude | codex | opencode",
      at_column("", 32, "another tool's MCP servers, hooks, skills, rules files and"),
      at_column("", 32, "permissions, shown before anything is written"),
      "  opencode | goose | codex | claude --experimental [-- ARGS]",
      at_column("", 32, "start that agent instead, on tovrin' models, through a"),
      at_column("", 32, "private proxy on this computer"),
      "Providers: anthropic, openai, google, openrouter, deepseek, groq, mistral and xai.",
      "tovrin code COMMAND --help says more about one: tovrin code connect --help.",
      "",
      "Examples:",
      at_column("  tovrin code", 51, "start in this folder: / lists the commands, ? the keys"),
      at_column("  tovrin code \"fix the failing test\"", 51, "start with this as your first message"),
      at_column("  tovrin code connect anthropic", 51, "keep your key once, then:"),
      "  tovrin code --model anthropic/claude-sonnet-5-5",
      at_column("  tovrin code --server http://127.0.0.1:8080/v1", 51, "your own OpenAI-compatible server"),
      at_column("  tovrin code --resume", 51, "pick up the latest task in this folder"),
      "  tovrin code --run \"fix the failing test\" --json",
      at_column("", 51, "no screen: one JSON event a line, then an exit code"),
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void add_words(cmdline::Command& c) {
  c.arg({.id = "tool", .kind = ArgKind::Positional, .value_name = "COMMAND",
         .help = "connect, disconnect, models, agents, tasks or import (see Commands below); or opencode, goose, "
                 "codex, or claude with --experimental, to start that agent instead. With none, tovrin code itself"})
      .arg({.id = "from", .kind = ArgKind::Positional, .value_name = "WHAT",
            .help = "What the command takes: a provider after connect, disconnect and models (anthropic, openai, "
                    "google, openrouter, deepseek, groq, mistral or xai); list, show, new or remove after agents; "
                    "stop, keep or drop after tasks; claude, codex or opencode after import"})
      .arg({.id = "which", .kind = ArgKind::Positional, .value_name = "NAME",
            .help = "The agent's or the background task's name, after agents show or remove, and tasks stop, keep "
                    "or drop (a part of it, or its id)"});
}

void add_task_options(cmdline::Command& c) {
  c.arg({.id = "run", .kind = ArgKind::Value, .long_name = "run", .value_name = "TASK",
         .help = "Without a screen: do this task, then exit (0 done, 1 error, 2 budget, 3 needed a yes, 4 a limit, 5 "
                 "refused, 6 blocked with --goal, 130 stopped); with -, the task is read from standard input"})
      .arg({.id = "mode", .kind = ArgKind::Value, .long_name = "mode", .value_name = "MODE",
            .help = "plan, ask (asks before each edit and command that isn't read-only) or go (everything the "
                    "sandbox allows)",
            .default_value = "ask"})
      .arg({.id = "allow", .kind = ArgKind::Value, .long_name = "allow", .value_name = "RULE",
            .help = "Allowed without asking, for this task only: commands, as \"cargo test *\"; files, as \"edit "
                    "docs/**\"; sites, as \"fetch docs.rs\" or \"reach packages\"; and MCP servers' tools, as "
                    "mcp__github__get_issue (repeatable). /permissions keeps one for the project",
            .repeatable = true})
      .arg({.id = "max_steps", .kind = ArgKind::Value, .long_name = "max-steps", .value_name = "MAX_STEPS",
            .help = "Steps for one message", .default_value = "60", .check = whole_number_check(kMaxU32)})
      .arg({.id = "memory", .long_name = "memory",
            .help = "Keep memories about this project between tasks (off by default until it's measured)"})
      .arg({.id = "resume", .kind = ArgKind::OptionalValue, .long_name = "resume", .value_name = "NAME",
            .help = "Pick up an earlier task in this folder: the latest; the task with this name, or a part of it "
                    "only one task has (in quotes when it's several words); or its id",
            .missing_value = "latest"})
      .arg({.id = "think", .kind = ArgKind::Value, .long_name = "think", .value_name = "LEVEL",
            .help = "Thinking effort: low, medium or high (default: the model's profile for the mode)"})
      .arg({.id = "edit_format", .kind = ArgKind::Value, .long_name = "edit-format", .value_name = "EDIT_FORMAT",
            .help = "How tovrin code changes files: edit or patch (default: the model's profile); for the bake-off",
            .hidden = true})
      .arg({.id = "no_outline", .long_name = "no-outline",
            .help = "Leave out the outline of the project's files that goes with the first message; for measuring "
                    "what it saves",
            .hidden = true})
      .arg({.id = "helpers", .kind = ArgKind::Value, .long_name = "helpers", .value_name = "ON|OFF",
            .help = "Offer helpers, or not: on or off. A helper does one job with a context of its own and reports "
                    "back; one of your agents may change files (/agents). Default: on for a model from Anthropic, "
                    "OpenAI or Google; off for open models until measuring shows they help",
            .conflicts = {"sprouts"}})
      .arg({.id = "sprouts", .kind = ArgKind::Value, .long_name = "sprouts", .value_name = "SPROUTS",
            .help = "The old spelling of --helpers", .hidden = true})
      .arg({.id = "add_dir", .kind = ArgKind::Value, .long_name = "add-dir", .value_name = "DIR",
            .help = "Another folder tovrin code may read and change for this task, as may its commands in the "
                    "sandbox (repeatable); its rules files aren't read. Never /, your home folder, or where secrets "
                    "live",
            .repeatable = true, .non_utf8_ok = true})
      .arg({.id = "model", .kind = ArgKind::Value, .long_name = "model", .value_name = "MODEL",
            .help = "The model: PROVIDER/MODEL for a provider you have a key for (anthropic/claude-sonnet-5-5; "
                    "`tovrin code models` lists them), or the name of a model your server, this computer or your "
                    "private group serves, as /model lists it"});
}

const std::vector<std::string> kPlaceChoices = {"grove", "old_grove", "forest", "old_forest"};

void add_place_and_session_options(cmdline::Command& c) {
  std::vector<std::string> server_conflicts = kPlaceChoices;
  server_conflicts.push_back("this_computer");
  c.arg({.id = "server", .kind = ArgKind::Value, .long_name = "server", .value_name = "ADDRESS",
         .help = "Use your server: any OpenAI-compatible address, such as http://192.168.1.20:8000/v1, kept for next "
                 "time. tovrin can't see where it runs or who reads it, and charges nothing for it",
         .conflicts = server_conflicts})
      .arg({.id = "window", .kind = ArgKind::Value, .long_name = "window", .value_name = "N",
            .help = "Your server's context in tokens, for when it doesn't say (otherwise 8,192 is assumed)",
            .needs = {"server"}, .check = whole_number_check(kMaxU32)})
      .arg({.id = "key_env", .kind = ArgKind::Value, .long_name = "key-env", .value_name = "NAME",
            .help = "The environment variable that holds your server's key: only its name is kept, never the key",
            .needs = {"server"}})
      .arg({.id = "this_computer", .long_name = "this-computer",
            .help = "Run a model file you already have (Ollama's, LM Studio's or the Hugging Face cache's) on this "
                    "computer, in tovrin' own engine; --model names which, as /model lists it (gpt-oss:20b)",
            .conflicts = kPlaceChoices})
      .arg({.id = "allow_server", .kind = ArgKind::Value, .long_name = "allow-server", .value_name = "NAME",
            .help = "Allow your server by its name on a computer set up for private groups only"})
      .arg(screenless({.id = "bare", .long_name = "bare",
                       .help = "Without a screen: no rules files, hooks, MCP servers, skills or plugins for this "
                               "task, yours or this folder's, as a no on the trust screen leaves out the folder's; "
                               "your permissions still hold",
                       .needs = {"run"}}))
      .arg(screenless({.id = "output_schema", .kind = ArgKind::Value, .long_name = "output-schema",
                       .value_name = "FILE",
                       .help = "Without a screen: the final answer must be JSON that matches the JSON Schema in "
                               "FILE. One that doesn't is asked for once more, then the task ends with exit 1; one "
                               "that does is printed alone",
                       .non_utf8_ok = true, .needs = {"run"}}))
      .arg(after_word({.id = "yes", .long_name = "yes",
                       .help = "After import: write what's new without asking; a setting of yours is never "
                               "replaced this way. After tasks drop: its changes you haven't kept go too"}))
      .arg(no_heading({.id = "worktree", .kind = ArgKind::OptionalValue, .long_name = "worktree", .value_name = "NAME",
                       .help = "Work in a git worktree of this project's own, outside it, on the branch tovrin/NAME "
                               "from HEAD (your uncommitted changes aren't in it); NAME picks one up again. Without "
                               "a name, a new one",
                       .missing_value = ""}))
      .arg(screenless({.id = "goal", .kind = ArgKind::Value, .long_name = "goal", .value_name = "COMMAND",
                       .help = "Without a screen: keep working until COMMAND passes (exit 0), run in the sandbox "
                               "when tovrin code stops; the same failure three times in a row ends the task with "
                               "exit 6. On the screen, /goal",
                       .needs = {"run"}}))
      .arg(no_heading({.id = "second_look", .long_name = "second-look",
                       .help = "A second look: after each turn that used tools, a helper reads its last steps and "
                               "flags what tovrin code might have missed, which goes back to tovrin code once. It "
                               "costs a helper's steps a turn (/second-look says how much); off unless you ask"}))
      .arg(no_heading({.id = "watch", .long_name = "watch",
                       .help = "Watch the task in your browser as it works: its steps as they happen, what it's "
                               "doing this second, and a preview of the web pages it writes, reloading as they "
                               "change. A page on this computer only, for as long as tovrin code runs; on the "
                               "screen, /watch. With --run, the page can stop the run, and do nothing else",
                       .conflicts = {"bg", "acp"}}))
      .arg(no_heading({.id = "bg", .kind = ArgKind::Value, .long_name = "bg", .value_name = "TASK",
                       .help = "Do this task in the background, in a worktree of its own, and return at once. A "
                               "question waits for you; tovrin code tasks shows how it goes, and tovrin code "
                               "--resume NAME opens it. Its changes stay in its worktree until you keep them",
                       .conflicts = {"run", "resume", "worktree", "output_schema"}}));
}

void add_word_options(cmdline::Command& c) {
  c.arg(after_word({.id = "all", .long_name = "all", .help = "After tasks: every project's background tasks"}))
      .arg(after_word({.id = "anyway", .long_name = "anyway",
                       .help = "After tasks keep: lay its changes over files you changed in the project since it "
                               "began"}))
      .arg(after_word({.id = "refresh", .long_name = "refresh",
                       .help = "After models: fetch the model catalog again from " + catalog_service_host() +
                               " first (nothing of yours is sent)"}))
      .arg(after_word({.id = "agent_name", .kind = ArgKind::Value, .long_name = "name", .value_name = "NAME",
                       .help = "After agents new: its name, letters, digits, - and _"}))
      .arg(after_word({.id = "description", .kind = ArgKind::Value, .long_name = "description", .value_name = "WORDS",
                       .help = "After agents new: when tovrin code should hand it a job; the model reads it"}))
      .arg(after_word({.id = "may", .kind = ArgKind::Value, .long_name = "may", .value_name = "look|edit|run",
                       .help = "After agents new: what it may do: look; edit (look and change files); run (look, "
                               "change files and run commands). Default: look"}))
      .arg(after_word({.id = "agent_place", .kind = ArgKind::Value, .long_name = "where", .value_name = "project|yours",
                       .help = "After agents new: project (.agents/agents/, shared through git) or yours "
                               "(~/.tovrin/agents/). Default: project"}))
      .arg(after_word({.id = "instructions", .kind = ArgKind::Value, .long_name = "instructions", .value_name = "TEXT",
                       .help = "After agents new: its instructions", .conflicts = {"instructions_file"}}))
      .arg(after_word({.id = "instructions_file", .kind = ArgKind::Value, .long_name = "instructions-file",
                       .value_name = "FILE",
                       .help = "After agents new: a file of its instructions; - reads them from standard input",
                       .non_utf8_ok = true}));
}

void add_last_options(cmdline::Command& c) {
  c.arg({.id = "background_task", .kind = ArgKind::Value, .long_name = "background-task",
         .value_name = "BACKGROUND_TASK", .help = "A background task's own process, by the task's id (--bg starts it)",
         .hidden = true, .needs = {"run"}})
      .arg({.id = "send_pictures", .long_name = "send-pictures",
            .help = "Send pictures to a private group or your server without asking first. Pictures aren't "
                    "scrubbed: the computer answering sees everything they show",
            .heading_mode = HeadingMode::Explicit, .heading = kWhere})
      .arg(after_word({.id = "experimental", .long_name = "experimental",
                       .help = "With claude: start Claude Code with tovrin' models, which is experimental, since "
                               "Anthropic doesn't support other models behind it"}))
      .arg(screenless({.id = "acp", .long_name = "acp",
                       .help = "For your editor (Zed, JetBrains): tovrin code over standard input and output, by the "
                               "Agent Client Protocol. Its cards go to the editor, and the sandbox, the never list, "
                               "your permissions and the trust screen hold as ever",
                       .conflicts = {"run", "bg", "resume", "worktree", "output_schema", "goal", "bare"}}))
      .arg({.id = "grow_skills", .long_name = "grow-skills",
            .help = "Skills that learn from evidence (ADR 0077): a draft offered when two tasks' passing runs ran the "
                    "same commands, fixes offered, skills set aside. Off until measured, so not in the help",
            .hidden = true})
      .arg({.id = "keep_drafts", .long_name = "keep-drafts",
            .help = "Without a screen, keep each draft and fix as the card's yes would (ADR 0077); for measuring, so "
                    "not in the help",
            .hidden = true, .needs = {"run", "grow_skills"}});
}

}  // namespace

void code_build(cmdline::Command& c) {
  add_words(c);
  add_task_options(c);
  c.heading(kWhere);
  limits_build(c);
  grove_choice_build(c);
  c.arg({.id = "args", .kind = ArgKind::PositionalList, .value_name = "ARGS",
         .help = "Arguments passed through to the tool (after `--`)", .hyphen_values = true, .after_dashes = true,
         .heading_mode = HeadingMode::None});
  add_place_and_session_options(c);
  add_word_options(c);
  add_last_options(c);
  c.after_help = code_after_help();
}

Result<Code> code_read(const cmdline::Matches& m) {
  Code c;
  c.tool = optional_text(m, "tool");
  c.from = optional_text(m, "from");
  c.which = optional_text(m, "which");
  c.run = optional_text(m, "run");
  c.mode = TOVRIN_TRY(required_text(m, "mode"));
  c.allow = m.values("allow");
  c.max_steps = uint32_t(TOVRIN_TRY(required_whole(m, "max_steps", kMaxU32)));
  c.memory = m.flag("memory");
  c.resume = optional_text(m, "resume");
  c.think = optional_text(m, "think");
  c.edit_format = optional_text(m, "edit_format");
  c.no_outline = m.flag("no_outline");
  c.helpers = optional_text(m, "helpers");
  c.sprouts = optional_text(m, "sprouts");
  c.add_dir = m.values("add_dir");
  c.model = optional_text(m, "model");
  c.limits = TOVRIN_TRY(limits_read(m));
  c.choice = TOVRIN_TRY(grove_choice_read(m));
  c.args = m.values("args");
  c.server = optional_text(m, "server");
  if (auto w = TOVRIN_TRY(optional_whole(m, "window", kMaxU32))) c.window = uint32_t(*w);
  c.key_env = optional_text(m, "key_env");
  c.this_computer = m.flag("this_computer");
  c.allow_server = optional_text(m, "allow_server");
  c.bare = m.flag("bare");
  c.output_schema = optional_text(m, "output_schema");
  c.yes = m.flag("yes");
  c.worktree = optional_text(m, "worktree");
  c.goal = optional_text(m, "goal");
  c.second_look = m.flag("second_look");
  c.watch = m.flag("watch");
  c.bg = optional_text(m, "bg");
  c.all = m.flag("all");
  c.anyway = m.flag("anyway");
  c.refresh = m.flag("refresh");
  c.agent_name = optional_text(m, "agent_name");
  c.description = optional_text(m, "description");
  c.may = optional_text(m, "may");
  c.agent_place = optional_text(m, "agent_place");
  c.instructions = optional_text(m, "instructions");
  c.instructions_file = optional_text(m, "instructions_file");
  c.background_task = optional_text(m, "background_task");
  c.send_pictures = m.flag("send_pictures");
  c.experimental = m.flag("experimental");
  c.acp = m.flag("acp");
  c.grow_skills = m.flag("grow_skills");
  c.keep_drafts = m.flag("keep_drafts");
  for (const char* id : {"mode", "max_steps", "budget", "daily_cap", "relays"})
    if (m.has(id)) c.typed.insert(id);
  return c;
}

}  // namespace tovrin::app
