#include "cli/app/runner.hpp"

#include <signal.h>

#include <fmt/format.h>

#include "cli/app/home.hpp"

namespace tovrin::app {
namespace {

std::vector<std::string> g_process_args;

// Each command's body joins here with its own issue; until then the command says so.
Status not_in_this_build(const Cli& cli) {
  if (!cli.command) return fail("tovrin without a command (the home view) is not in this build yet");
  return fail(fmt::format("tovrin {} is not in this build yet", word_text(cli.command->word)));
}

}  // namespace

void set_process_args(std::vector<std::string> args) { g_process_args = std::move(args); }
const std::vector<std::string>& process_args() { return g_process_args; }

void restore_sigpipe(std::optional<Word> command) {
  if (command && (*command == Word::Serve || *command == Word::Code || *command == Word::Host ||
                  *command == Word::Grow))
    return;
  ::signal(SIGPIPE, SIG_DFL);
}

Task<Status> run_command() {
  Cli cli = parse_command_line(process_args());
  restore_sigpipe(cli.command ? std::optional(cli.command->word) : std::nullopt);
  auto home = tovrin_home();
  if (!home) co_return std::unexpected(std::move(home).error());
  co_return not_in_this_build(cli);
}

}  // namespace tovrin::app
