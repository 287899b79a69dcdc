// The root of the command line: the parsed command `Cli`, the thirty top-level
// words, the root's help and version, and the value checks the commands share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/app/cmdline/cmdline.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app {

/// The top-level command words, in the order of the help's list. Seeds, Grow,
/// Grove, Forest and Rings are the hidden old spellings.
enum class Word : uint8_t {
  Init, Whoami, Doctor, Update, Uninstall, Web, Credits, Seeds, Models, Ask, Chat, History, Tree,
  Forget, Serve, Code, Host, Grow, Pause, Resume, Account, Config, Group, Grove, Public, Forest,
  Ledger, Rings, Mcp, Help,
};
inline constexpr size_t kWordCount = 30;

/// The word as typed ("init", "seeds", ...).
std::string_view word_text(Word w);
/// The word for a typed top-level command, or nothing.
std::optional<Word> word_from_text(std::string_view text);

/// One parsed top-level command: the word as typed and the record of its options.
/// An old spelling carries the record of its new word until the old-word step moves it.
struct Command {
  Word word;
  Record record;
};

/// The parsed command line.
struct Cli {
  std::optional<Command> command;  // absent when no command was named
  bool plain = false;
  bool json = false;
};

/// The whole command tree; with `only`, the top-level word whose arguments are
/// made, every other word standing by its name and about alone (what the
/// parser needs of the words a command line doesn't name).
cmdline::Command root_command(std::optional<std::string_view> only = std::nullopt);
/// Turns the parser's result for the root into `Cli`.
Result<Cli> read_cli(const cmdline::Matches& root);
/// Parses `args` (the program's name first). Help, version and usage errors are
/// printed and end the process here (status 0 or 2).
Cli parse_command_line(const std::vector<std::string>& args);

/// "low", "medium" or "high" exactly; else "--think is low, medium or high".
std::expected<ThinkLevel, std::string> parse_think_level(std::string_view text);
/// The hidden --thinking: the five words of `think_level_word`, with the word kept.
std::expected<std::pair<ThinkLevel, std::string>, std::string> parse_old_think_word(std::string_view text);
/// low and brief, medium, long and high; anything else gives nothing.
std::optional<ThinkLevel> think_level_word(std::string_view text);
/// A number of credits above 0, white space around it ignored.
std::expected<double, std::string> parse_credits_amount(std::string_view text);

}  // namespace tovrin::app
