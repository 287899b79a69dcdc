#include "cli/app/runner.hpp"

#include <signal.h>

#include <cstdio>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/help.hpp"
#include "cli/app/home.hpp"
#include "cli/app/old_words.hpp"

namespace tovrin::app {
namespace {

std::vector<std::string> g_process_args;

// Each command's body joins here with its own issue; until then the command says so.
Status not_in_this_build(const Cli& cli) {
  if (!cli.command) return fail("tovrin without a command (the home view) is not in this build yet");
  return fail(fmt::format("tovrin {} is not in this build yet", word_text(cli.command->word)));
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// `credits give --to`: the old word for the shared account counts, with a note;
// any other word than shared is refused.
Status check_give_to(const Credits& credits) {
  if (!credits.action) return {};
  const auto* give = std::get_if<Credits::Give>(&*credits.action);
  if (!give) return {};
  std::string_view to = trim_white_space(give->to);
  if (is_commons_word(to)) {
    write_stderr("(-_-)  " + moved_word_note(fmt::format("--to {}", to), "--to shared") + "\n");
    return {};
  }
  if (to != "shared") return fail("credits can be given to the shared account only: tovrin credits give N --to shared");
  return {};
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
  if (auto text = code_word_help(process_args())) {
    std::string out = *text + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    co_return Status{};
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
  if (!home) co_return std::unexpected(std::move(home).error());
  if (!cli.command) co_return not_in_this_build(cli);
  const Command& command = *cli.command;
  if (command.word == Word::Help) co_return help_command(std::get<Help>(command.record).topic);
  if (command.word == Word::Credits) TOVRIN_CO_TRY_STATUS(check_give_to(std::get<Credits>(command.record)));
  if (command.word == Word::Code) {
    const Code& code = std::get<Code>(command.record);
    if (code.tool == "help") co_return help_command({"code"});
    if (auto refusal = code_front_refusal(code)) co_return fail(*refusal);
  }
  co_return not_in_this_build(cli);
}

}  // namespace tovrin::app
