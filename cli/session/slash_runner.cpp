// The slash-command runner: the command word (old words mapped), the rule
// that some commands wait for the turn to end, and what each command does.
// Every command of the menu does its work here or in the worker.
#include "cli/session/slash_runner.hpp"
#include "cli/session/plugin_lists.hpp"

#include "cli/session/attempts_screen.hpp"
#include "cli/session/prompt_commands.hpp"
#include "cli/session/feedback.hpp"
#include "cli/session/own_lines.hpp"
#include "cli/session/helper_lists.hpp"
#include "cli/session/shown_events.hpp"
#include "cli/session/slash_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/moved_words.hpp"
#include "base/text.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/input.hpp"
#include "cli/session/live_words.hpp"
#include "cli/session/place_lines.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/session/task_commands.hpp"
#include "cli/session/typing.hpp"
#include "cli/session/view_pane.hpp"
#include "cli/session/worker/memory_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/session/worker/status_report.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::string_view kInitMessage =
    "Look through this project and draft an AGENTS.md at its root, for coding agents like you: what the project is, "
    "how to build it, how to run its tests, how it's laid out, and its conventions, in under 60 lines. Read the build "
    "files, the README and a few sources first; say only what you checked. If AGENTS.md exists, improve it instead.";

// The command word and the argument words: the line split at any white
// space (a no-break or an ideographic space too), as the line was trimmed.
std::vector<std::string_view> runner_words(std::string_view line) { return split_white_space(line); }

// /watch: the page in the browser, started by the screen that has one.
void runner_watch(SessionState& state) {
  if (!state.watch_page) {
    session_notice(state, "/watch needs tovrin code's own screen; tovrin code --watch starts it");
    return;
  }
  Result<std::string> address = state.watch_page();
  if (!address) {
    session_notice(state, fmt::format("/watch couldn't start: {}", outside_line(address.error().text())), true);
    return;
  }
  state.watch_open = true;
  session_push_item(state, DimNoteItem{fmt::format("watching in your browser, on this computer only: {}", *address)});
}

bool runner_turn_runs(const SessionState& state) { return state.turn_state == TurnStage::Running; }

// The commands of the folder's own files and its servers, answered by the worker.
// Exactly "yes" is the yes; any other words show what there is.
SessionCommand runner_folder_files(std::string_view word, const std::vector<std::string_view>& args) {
  const bool yes = args.size() == 1 && args[0] == "yes";
  SessionCommand c = SessionCommand::of(word == "/trust"   ? CommandTag::TrustAnswer
                                        : word == "/hooks" ? CommandTag::Hooks
                                                           : CommandTag::McpServers);
  c.byte = word == "/trust" ? (yes ? 1 : 2) : (yes ? 1 : 0);
  return c;
}

// The skills commands, for the worker: /skills (the list), /skills check,
// /skills restore NAME, /skills new [NAME] (the offer to draft one, answered
// with y or n), and /skills keep or drop for the draft that waits (its keys
// are k and d).
std::optional<SessionCommand> skills_command(SessionState& state, std::string_view line) {
  std::vector<std::string_view> args = runner_words(line);
  if (!args.empty()) args.erase(args.begin());
  // Alone, the listing: it runs while a turn runs too.
  if (args.empty()) return SessionCommand::of(CommandTag::ListSkills);
  SessionCommand c = SessionCommand::of(CommandTag::Skills);
  if (state.turn_state == TurnStage::Running) {
    after_this_turn(state, "/skills");
    return std::nullopt;
  }
  if (args.size() == 1 && args[0] == "check") return c.byte = kSkillsCheckForm, c;
  if (args.size() == 1 && (args[0] == "keep" || args[0] == "drop")) {
    // The worker knows every draft that waits, a generated-files one among them.
    state.skill_draft.reset();
    return c.byte = args[0] == "keep" ? kSkillsKeepForm : kSkillsDropForm, c;
  }
  if (args.size() == 2 && args[0] == "restore") return c.byte = kSkillsRestoreForm, c.text = std::string(args[1]), c;
  if (args[0] == "new") {
    c.byte = kSkillsNewForm;
    for (std::size_t i = 1; i < args.size(); ++i) c.text += (i > 1 ? " " : "") + std::string(args[i]);
    return c;
  }
  session_notice(state, std::string(kSkillsUsage));
  return std::nullopt;
}

// What /remember keeps: the words trimmed, without the double quotes at
// either end that a person may type around them.
std::string remember_words(std::string_view rest) {
  std::string_view words = trim_white_space(rest);
  while (words.starts_with('"')) words.remove_prefix(1);
  while (words.ends_with('"')) words.remove_suffix(1);
  return std::string(trim_white_space(words));
}

// The memory commands, for the worker: /memory [keep|forget N], /remember
// WORDS, /learn and /promote N; a form the worker can't take is answered here.
// /memory with another word and /promote alone never reach this: they are
// looked for among the skills and plugins.
std::optional<SessionCommand> runner_memory(SessionState& state, std::string_view word, std::string_view rest,
                                            const std::vector<std::string_view>& args, std::uint64_t now) {
  SessionCommand c = SessionCommand::of(CommandTag::Memory);
  if (word == "/memory") {
    if (args.empty()) return c;
    const std::optional<std::uint64_t> n = args.size() > 1 ? slash_number(args[1]) : std::nullopt;
    if (!n) {
      session_notice(state, fmt::format("/memory {} N, with the memory's number", args[0]));
      return std::nullopt;
    }
    c.byte = static_cast<std::uint8_t>(args[0] == "keep" ? MemoryForm::keep : MemoryForm::forget);
    c.number = n;
    return c;
  }
  if (word == "/remember") {
    const std::string words = remember_words(rest);
    if (words.empty()) {
      session_notice(state, "/remember says what to keep, as /remember use pnpm");
      return std::nullopt;
    }
    c.byte = static_cast<std::uint8_t>(MemoryForm::remember);
    c.text = words;
    return c;
  }
  if (runner_turn_runs(state)) {
    after_this_turn(state, word);
    return std::nullopt;
  }
  if (word == "/learn") {
    task_work_starts(state, "learning from this task", now);
    c.byte = static_cast<std::uint8_t>(MemoryForm::learn);
    return c;
  }
  const std::optional<std::uint64_t> n = slash_number(args[0]);
  if (!n) {
    session_notice(state, "/promote N, with the memory's number from /memory");
    return std::nullopt;
  }
  task_work_starts(state, fmt::format("promoting memory {}", *n), now);
  c.byte = static_cast<std::uint8_t>(MemoryForm::promote);
  c.number = n;
  return c;
}

// `/mcp signin NAME` and `/mcp signout NAME`, carried out by the worker.
std::optional<SessionCommand> mcp_sign_command(SessionState& state, std::string_view which,
                                              std::optional<std::string_view> name, std::uint64_t now) {
  if (!name) session_notice(state, fmt::format("/mcp {} NAME, with a server's name from /mcp", which));
  else if (runner_turn_runs(state)) session_notice(state, fmt::format("/mcp {} once tovrin code is done: esc stops it", which));
  else {
    SessionCommand c = SessionCommand::with_text(CommandTag::Mcp, std::string(*name));
    c.byte = which == "signin" ? 2 : 3;
    // The sign-in is the session's work until the browser comes back (or Esc).
    if (which == "signin")
      task_work_starts(state, fmt::format("waiting for you to sign in to {}, in your browser", outside_line(*name)), now);
    return c;
  }
  return std::nullopt;
}

}  // namespace

// "/helper JOB": a helper of the person's own, the session's work while it runs.
std::optional<SessionCommand> helper_slash_command(SessionState& state, std::string_view line, std::uint64_t now) {
  const std::string words = slash_argument_text(line);
  if (words.empty()) {
    session_notice(state, "/helper JOB gives a helper a job of looking; /helper KIND JOB one of your kinds, which "
                          "/helpers lists");
    return std::nullopt;
  }
  if (runner_turn_runs(state)) {
    session_notice(state, "/helper waits for tovrin code to finish: esc stops it");
    return std::nullopt;
  }
  session_push_item(state, YourMessageItem{std::string(trim_white_space(line)), false});
  task_work_starts(state, "a helper of yours at work", now);
  return SessionCommand::with_text(CommandTag::Helper, words);
}

std::optional<SessionCommand> view_command_run(SessionState& state, std::string_view line) {
  const std::vector<std::string_view> words = runner_words(trim_white_space(line));
  if (words.size() < 2) {
    session_push_item(state, views_list_entry(state.extensions));
    return std::nullopt;
  }
  const std::string name(words[1]);
  std::variant<ExtensionView, std::string> found = view_find(state.extensions, name);
  if (std::string* why = std::get_if<std::string>(&found)) {
    session_notice(state, *why);
    return std::nullopt;
  }
  if (!state.full_screen) {
    // In plain lines the view is asked once, waited for and printed.
    ViewPlace place;
    place.project = state.project_folder;
    if (state.home_folder) place.home = std::filesystem::path(*state.home_folder);
    place.context = plugin_view_context(state);
    std::variant<InfoSheet, std::string> shown =
        plugin_view_lines(std::get<ExtensionView>(found), place, state.extensions);
    if (std::string* late = std::get_if<std::string>(&shown)) session_notice(state, *late);
    else session_push_item(state, std::get<InfoSheet>(std::move(shown)));
    return std::nullopt;
  }
  return SessionCommand::with_text(CommandTag::OpenView, name);
}

namespace {

// A plugin's command, run by the worker as the person, outside the sandbox:
// the line is the person's message on the screen, and the run is the work.
std::optional<SessionCommand> runner_plugin_command(SessionState& state, std::string_view typed, std::string_view line,
                                                    std::string_view plugin, std::uint64_t now) {
  if (runner_turn_runs(state)) {
    session_notice(state, fmt::format("{} waits for tovrin code to finish: esc stops it", outside_line(typed)));
    return std::nullopt;
  }
  session_push_item(state, YourMessageItem{std::string(line), false});
  task_work_starts(state, fmt::format("running {}, the plugin {}'s, as you", outside_line(typed), outside_line(plugin)),
                   now);
  return SessionCommand::with_text(CommandTag::RunPluginCommand, std::string(line));
}

// A word no built-in command has: a skill's or a plugin command's as the
// session knows them runs; another is looked for by the worker, which reads
// the skills and plugins again and sends the line back when it finds it. A
// line it sent back that still finds nothing is answered here.
std::optional<SessionCommand> extension_command_start(SessionState& state, const std::string& typed, std::string_view line,
                                               std::uint64_t now) {
  std::string_view name = typed;
  while (name.starts_with('/')) name.remove_prefix(1);
  const ExtensionFound found = extension_lookup(state.extensions, typed);
  const bool running = runner_turn_runs(state);
  // A line the worker sent back runs as a typed one does: the worker sent the
  // extension set it found it in first, and answers a set-aside skill itself.
  if (found.command) return runner_plugin_command(state, typed, line, found.command->plugin, now);
  if (found.skill) {
    if (running) {
      session_notice(state, fmt::format("{} waits for tovrin code to finish: esc stops it", outside_line(typed)));
      return std::nullopt;
    }
    SessionCommand c = message_send_text(state, std::string(line), now);
    c.tag = CommandTag::RunSkill;
    c.detail = found.skill->name;  // the skill the typed name found, by its whole name
    return c;
  }
  // A word with a colon or a slash of its own names no skill or command to look for.
  if (state.running_deferred || name.empty() || name.find_first_of(":/") != std::string_view::npos) {
    session_notice(state, no_command_words(typed));
  } else if (running) {
    session_notice(state, no_such_command_words(typed));
  } else {
    session_notice(state, fmt::format("looking for {} among your skills and plugins", outside_line(typed)));
    return SessionCommand::with_text(CommandTag::FindCommand, std::string(line));
  }
  return std::nullopt;
}

// `/mcp__SERVER__PROMPT words`: the worker fetches the prompt and sends its
// text as the person's message.
std::optional<SessionCommand> runner_mcp_prompt(SessionState& state, std::string_view word, std::string_view rest) {
  const auto parsed = mcp_prompt_command_parse(word);
  if (!parsed) {
    session_notice(state, "/mcp__SERVER__PROMPT runs a server's prompt, as /mcp__github__review 123");
    return std::nullopt;
  }
  if (runner_turn_runs(state)) {
    session_notice(state, fmt::format("{} once tovrin code is done: esc stops it", outside_line(word)));
    return std::nullopt;
  }
  session_notice(state, fmt::format("getting {} from the MCP server {}", outside_line(word), outside_line(parsed->first)));
  // Server, prompt and words in one text, a line feed after each of the first
  // two: neither a server's name nor a command word can hold one.
  SessionCommand c = SessionCommand::with_text(
      CommandTag::Mcp, fmt::format("{}\n{}\n{}", parsed->first, parsed->second, trim_white_space(rest)));
  c.byte = 4;  // a prompt
  return c;
}

}  // namespace

std::optional<std::uint8_t> mode_from_word(std::string_view word) {
  const std::optional<agent::TaskMode> mode = agent::parse_task_mode(word);
  if (!mode) return std::nullopt;
  return static_cast<std::uint8_t>(*mode);
}

std::optional<std::uint64_t> slash_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

void after_this_turn(SessionState& state, std::string_view command_words) {
  session_notice(state, fmt::format("{} after this turn: esc stops it", command_words));
}

std::optional<SessionCommand> slash_command_run(SessionState& state, std::string_view line, std::uint64_t now) {
  line = trim_white_space(line);
  std::vector<std::string_view> args = runner_words(line);
  if (args.empty()) return std::nullopt;
  const std::string typed(args.front());
  args.erase(args.begin());
  std::string word = typed;
  if (const std::optional<std::string_view> new_word = slash_command_old_name(word)) {
    session_push_item(state, DimNoteItem{moved_word_note(word, *new_word)});
    word = *new_word;
  }
  if (word == "/branch") word = "/try";
  std::string first_arg = args.empty() ? std::string() : std::string(args.front());
  if (typed == "/thinking" && !args.empty()) {
    if (first_arg == "long") first_arg = "high";
    else if (first_arg == "brief") first_arg = "low";
  }
  const bool running = runner_turn_runs(state);
  const auto waits = [&](std::string_view words) {
    if (!running) return false;
    after_this_turn(state, words);
    return true;
  };

  if (word == "/plan") return session_set_mode(state, 0);
  if (word == "/go") return session_set_mode(state, 2);
  if (word == "/ask") return session_set_mode(state, 1);
  if (word == "/mode" && !args.empty()) {
    if (const std::optional<std::uint8_t> mode = mode_from_word(first_arg)) return session_set_mode(state, *mode);
    session_notice(state, "the modes are plan, ask and go");
    return std::nullopt;
  }
  if (word == "/stop") {
    if (running) return SessionCommand::of(CommandTag::Stop);
    session_notice(state, "nothing to stop");
    return std::nullopt;
  }
  if (word == "/quit" || word == "/exit") return SessionCommand::of(CommandTag::Quit);
  if (word == "/help" || word == "/keys") {
    // keys.json is read again, so a change shows at once.
    const bool modified_enter = state.key_bindings.reports_modified_enter;
    state.key_bindings = key_bindings_load(state.keys_file ? std::optional<std::filesystem::path>(*state.keys_file)
                                                           : std::nullopt);
    state.key_bindings.reports_modified_enter = modified_enter;
    keys_help_push(state);
    return std::nullopt;
  }
  if (word == "/name") {
    if (args.empty()) {
      if (state.task_name && !state.task_name->empty())
        session_notice(state, fmt::format("this task is \u201c{}\u201d; /name NEW renames it", outside_line(*state.task_name)));
      else session_notice(state, "a task is named from your first message; /name NEW names it now");
      return std::nullopt;
    }
    // The name is made by the rules the worker's /name follows, and the worker
    // gets the words themselves: a name made twice could lose a closing quote
    // where it was cut, so the screen would show another name than the record.
    const std::string words(trim_white_space(line.substr(typed.size())));
    std::optional<std::string> made = agent::text_one_line(words);
    if (!made) {
      session_notice(state, std::string(agent::kNameNeedsWords));
      return std::nullopt;
    }
    std::string name = std::move(*made);
    state.task_name = name;
    session_notice(state, fmt::format("this task is \u201c{}\u201d now", outside_line(name)));
    return SessionCommand::with_text(CommandTag::Rename, words);
  }
  if (word == "/helpers" && (first_arg == "on" || first_arg == "off")) {
    SessionCommand c = SessionCommand::of(CommandTag::OfferHelpers);
    c.byte = first_arg == "on" ? 1 : 0;
    return c;
  }
  if (word == "/helpers" && first_arg == "stop") return SessionCommand::of(CommandTag::StopHelpers);
  if (word == "/second-look") {
    if (args.size() > 1 || (args.size() == 1 && first_arg != "on" && first_arg != "off")) {
      session_notice(state, "/second-look says what it is and costs; /second-look on or off");
      return std::nullopt;
    }
    SessionCommand c = SessionCommand::of(CommandTag::SecondLook);
    c.byte = args.empty() ? 2 : first_arg == "on" ? 1 : 0;
    return c;
  }
  if (word == "/agents") {
    SessionCommand c = SessionCommand::of(CommandTag::OpenAgents);
    c.byte = !args.empty() && first_arg == "new" ? 1 : 0;
    return c;
  }
  if (word == "/helper") return helper_slash_command(state, line, now);
  if (word == "/helpers") return helpers_command_note(state), std::nullopt;
  if (word == "/export") {
    // The worker answers an export asked for during a turn in its own words.
    return SessionCommand::with_text(CommandTag::Export, std::string(trim_white_space(line.substr(typed.size()))));
  }
  if (word == "/copy") return copy_command(state, args.empty() ? std::nullopt : std::optional<std::string_view>(first_arg));
  if (word == "/init") {
    if (waits("/init")) return std::nullopt;
    // The worker surveys the project: its overview shows, and the model reads it with the message.
    SessionCommand c = SessionCommand::with_text(CommandTag::Memory, std::string(kInitMessage));
    c.byte = static_cast<std::uint8_t>(MemoryForm::init);
    return c;
  }
  // Which task the session works on, and taking back the last turn's changes.
  if (auto task = task_command_run(state, word, line.substr(typed.size()), args)) return *task;
  if (auto flow = task_flow_command_run(state, word, line.substr(typed.size()), args, now)) return *flow;
  if (word == "/rewind") {
    if (waits("/rewind")) return std::nullopt;
    const std::optional<std::uint64_t> n = args.empty() ? std::nullopt : slash_number(first_arg);
    if (!args.empty() && (!n || *n == 0)) {
      session_notice(state, "/rewind N, with the message's number from /rewind");
      return std::nullopt;
    }
    if (!n) return SessionCommand::of(CommandTag::Rewind);
    if (args.size() == 2 && args[1] == "anyway") {
      // Straight back, the files put back over what changed since.
      SessionCommand c = SessionCommand::of(CommandTag::Rewind);
      c.number = *n;
      c.byte = 1;
      return c;
    }
    going_back_start(state, *n, now);
    return std::nullopt;
  }
  // "/branch" is /try, and says so by the name typed.
  if (word == "/try" || word == "/attempts" || word == "/fork")
    return attempt_command_run(state, typed == "/branch" ? typed : word, args);
  // Places, credits, permissions and the session's own pages.
  // Where the task runs changes only between turns.
  if ((word == "/model" || word == "/group" || word == "/public") && waits(typed)) return std::nullopt;
  if (word == "/model") return model_line_command(state, line.substr(typed.size()));
  if (word == "/group") return group_line_command(state, line.substr(typed.size()));
  if (word == "/public") return public_line_command(state, line.substr(typed.size()));
  if (word == "/connect") return connect_line_command(state, line.substr(typed.size()));
  if (word == "/disconnect") return disconnect_line_command(state, line.substr(typed.size()));
  if (word == "/credits") return session_notice(state, credits_line_text(state)), std::nullopt;
  if (word == "/budget") return budget_line_command(state, line.substr(typed.size()));
  if (word == "/config") return session_push_item(state, config_origins_text(state)), std::nullopt;
  if (word == "/privacy") return session_push_item(state, privacy_text(state)), std::nullopt;
  if (word == "/sandbox") return session_push_item(state, sandbox_facts(state)), std::nullopt;
  if (word == "/words")
    return session_push_item(state, WordsListItem{state.pages.glossary}), std::nullopt;
  if (word == "/colours") return colours_command(state, line.substr(typed.size()));
  if (word == "/think") {
    if (!args.empty() && (first_arg == "low" || first_arg == "medium" || first_arg == "high")) {
      state.thinking_level = first_arg;
      session_notice(state, fmt::format("thinking {} from the next step", first_arg));
      return SessionCommand::with_text(CommandTag::SetThinking, first_arg);
    }
    session_notice(state, "thinking is low, medium or high");
    return std::nullopt;
  }
  if (word == "/permissions") return permissions_slash(state, line);
  if (word == "/add-dir") return add_dir_slash(state, line);
  // What the next step reads, and a tool's result dropped from it or put back.
  const bool drop_words = args.size() == 2 && args[0] == "drop";
  if (word == "/prompt") return prompt_command_parse(state, line.substr(typed.size()));
  if (word == "/context") {
    if (args.empty()) {
      // The report is the screen's own, shown at once while a turn runs too;
      // the worker adds the numbered parts of the next step (or says that
      // they wait for the turn).
      ContextReport report = context_report(state);
      InfoSheet item;
      item.label = "CONTEXT";
      item.text = std::move(report.title);
      item.lines = std::move(report.lines);
      session_push_item(state, std::move(item));
      return SessionCommand::of(CommandTag::Context);
    }
    const std::optional<std::uint64_t> n = drop_words ? slash_number(args[1]) : std::nullopt;
    if (!n) {
      session_notice(state, "/context lists what the next step reads; /context drop N takes part N out or puts it back");
      return std::nullopt;
    }
    SessionCommand c = SessionCommand::of(CommandTag::Context);
    c.byte = 1;
    c.number = n;
    return c;
  }
  if (word == "/status") return SessionCommand::of(CommandTag::Status);
  if (word == "/report") return report_command(state);
  if (word == "/doctor") {
    session_notice(state, "checking this computer, as tovrin doctor does");
    return SessionCommand::of(CommandTag::Doctor);
  }
  if (word == "/watch") {
    runner_watch(state);
    return std::nullopt;
  }
  if (word == "/diff") return SessionCommand::of(CommandTag::Diff);
  if (word == "/keep") {
    if (waits("/keep")) return std::nullopt;
    // As for /undo: only the first word counts, and only as written.
    SessionCommand c = SessionCommand::of(CommandTag::KeepBackground);
    c.byte = !args.empty() && first_arg == "anyway" ? 1 : 0;
    return c;
  }
  // In plain lines the loop asks the worker for the tree in words.
  if (word == "/tree") return SessionCommand::of(CommandTag::OpenTree);
  if (word == "/notes") {
    if (waits("/notes")) return std::nullopt;
    session_push_item(state, DimNoteItem{moved_word_note("/notes", "/rules")});
    return SessionCommand::of(CommandTag::EditAgentsFile);
  }
  if (word == "/mcp" && !args.empty() && (first_arg == "signin" || first_arg == "signout")) {
    return mcp_sign_command(state, first_arg, args.size() > 1 ? std::optional<std::string_view>(args[1]) : std::nullopt,
                           now);
  }
  if (word == "/trust" || word == "/hooks" || word == "/mcp") return runner_folder_files(word, args);
  if ((word == "/memory" && !args.empty() && first_arg != "keep" && first_arg != "forget") ||
      (word == "/promote" && args.empty()))
    return extension_command_start(state, word, line, now);
  if (word == "/memory" || word == "/remember" || word == "/learn" || word == "/promote")
    return runner_memory(state, word, line.substr(typed.size()), args, now);
  // The feedback report and the background commands.
  if (word == "/feedback") return feedback_command_run(state, line.substr(typed.size())), std::nullopt;
  if (word == "/jobs") return jobs_command_run(state, args, now);
  if (word.starts_with("/mcp__")) return runner_mcp_prompt(state, word, line.substr(typed.size()));
  if (word == "/skills") return skills_command(state, line);
  if (word == "/plugins") return SessionCommand::of(CommandTag::Plugins);
  if (word == "/view") return view_command_run(state, line);
  // PLUGIN:COMMAND is a plugin's command (unless it is a plugin's skill the
  // session knows): the worker reads the plugins again, checks the plugin's
  // pins and runs it as the person, outside the sandbox. Any number of leading
  // "/" count as one, so //PLUGIN:COMMAND goes the same way.
  std::string_view bare = word;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  if (const std::size_t colon = bare.find(':');
      colon != std::string_view::npos && colon > 0 && colon + 1 < bare.size() &&
      bare.find('/') == std::string_view::npos && !extension_lookup(state.extensions, word).skill)
    return runner_plugin_command(state, typed, line, bare.substr(0, colon), now);
  return extension_command_start(state, typed, line, now);
}

}  // namespace tovrin::tui::rozadu
