#include "cli/app/runner/runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <fmt/format.h>

#include "cli/app/settings/home.hpp"
#include "cli/app/runner/dispatch.hpp"
#include "cli/app/commands/help.hpp"
#include "cli/app/commands/old_words.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app {
namespace {

std::vector<std::string> g_process_args;
// Set on the main thread before the runtime exists, taken by `run_command` on it.
std::optional<PreparedRun> g_prepared_run;


}  // namespace

void set_process_args(std::vector<std::string> args) { g_process_args = std::move(args); }
const std::vector<std::string>& process_args() { return g_process_args; }

void restore_sigpipe(std::optional<Word> command) {
  if (command && (*command == Word::Serve || *command == Word::Code || *command == Word::Host ||
                  *command == Word::Grow))
    return;
  ::signal(SIGPIPE, SIG_DFL);
}


std::string toml_string_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", unsigned(c));
        else out += ch;
    }
  }
  return out + "\"";
}

void exit_process_now(int status) {
  // Whatever the command printed must reach its reader before the process goes.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

bool release_check_wanted(const Cli& cli) {
  if (cli.json) return false;
  if (!::isatty(1) || !::isatty(2)) return false;
  if (!cli.command) return true;
  const Word w = cli.command->word;
  return w != Word::Update && w != Word::Uninstall && w != Word::Mcp;
}

Result<std::optional<PreparedRun>> prepare_command() {
  if (auto text = code_word_help(process_args())) {
    std::string out = *text + "\n";
    write_stdout(out);
    return std::nullopt;
  }
  Cli cli = parse_command_line(process_args());
  restore_sigpipe(cli.command ? std::optional(cli.command->word) : std::nullopt);
  if (cli.command) {
    std::vector<std::string> notes;
    cli.command = old_words_note(std::move(*cli.command), notes);
    std::string text;
    for (const auto& note : notes) text += "(-_-)  " + note + "\n";
    if (!text.empty()) write_stderr(text);
  }
  auto home = tovrin_home();
  if (!home) return std::unexpected(std::move(home).error());
  view_colours_choice(*home);
  RunContext context{*home, cli.json, cli.plain || cli.json, release_check_wanted(cli)};
  return PreparedRun{std::move(cli), std::move(context)};
}

std::optional<Status> run_without_runtime(const PreparedRun& run) {
  // Help and the glossary only print; the release check after them needs the runtime.
  if (!run.cli.command || run.cli.command->word != Word::Help || run.context.release_check_wanted) return std::nullopt;
  return help_command(std::get<Help>(run.cli.command->record).topic);
}

void keep_prepared_run(PreparedRun run) { g_prepared_run = std::move(run); }

Task<Status> run_command() {
  std::optional<PreparedRun> run = std::exchange(g_prepared_run, std::nullopt);
  if (!run) {
    auto prepared = prepare_command();
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    if (!*prepared) co_return Status{};
    run = std::move(**prepared);
  }
  Status result = co_await dispatch(run->cli, run->context);
  co_return result;
}

}  // namespace tovrin::app
