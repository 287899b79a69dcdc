// The command runner: the one task that runs the parsed command on the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "cli/app/commands/root.hpp"
#include "cli/app/runner/dispatch.hpp"

namespace tovrin::app {

/// The process's arguments, the program's name first. Set once by main().
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

/// A parsed command with what every handler is handed.
struct PreparedRun {
  Cli cli;
  RunContext context;
};

/// The part of a run that needs no runtime: the help of code's words (printed here:
/// nothing is left to run), parsing (help, version and parse errors end the process
/// inside the parser), the notes on old words, the home folder and the colours.
/// Any thread; starts none.
Result<std::optional<PreparedRun>> prepare_command();

/// Runs a command that only prints (help and the glossary without the release
/// check) on the calling thread; nothing when the command needs the runtime.
std::optional<Status> run_without_runtime(const PreparedRun& run);

/// Keeps a run that `prepare_command` gave before the runtime was built (the command
/// chooses the runtime's threads), for `run_command` to take. Main thread, once.
void keep_prepared_run(PreparedRun run);

/// The command runner, on the runtime: the run kept by `keep_prepared_run`, else
/// `prepare_command` on the process's arguments, then the command itself.
Task<Status> run_command();

/// The error text for a first word of `code` that is no command word, with the
/// nearest known word (within two edits) suggested. Pure.
std::string code_word_suggestion(std::string_view word);
/// The Levenshtein distance between two texts, counted in Unicode scalar values
/// (a character of two bytes is one edit). Pure.
size_t edit_distance(std::string_view first, std::string_view second);

/// The release-check switch: off with --json; else on only when standard output
/// and standard error are terminals and the command is not update, uninstall or mcp.
bool release_check_wanted(const Cli& cli);

/// Ends the process at once with `status`, after flushing standard output and
/// standard error so nothing already printed is lost. Any thread.
[[noreturn]] void exit_process_now(int status);

/// "1 {singular}" for a count of 1, else "{count} {plural}". Pure.
using ::tovrin::count_words;

/// The text as a TOML basic string: in double quotes, with backslash escapes
/// for the quote, the backslash and control characters. Pure.
std::string toml_string_text(std::string_view text);

/// SIGPIPE stays ignored for serve, code, host and grow; otherwise (also with no
/// command) it goes back to its default action. Call once, right after parsing.
void restore_sigpipe(std::optional<Word> command);

}  // namespace tovrin::app
