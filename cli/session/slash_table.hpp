// The slash commands of the code session: one table, in the order an empty
// "/" lists them, how a typed word picks rows of it, and the lookup of a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::tui::rozadu {

/// A word the menu offers after a command, with what it does.
struct SlashValue {
  std::string value;
  std::string description;
};

/// One row: the name with its "/", how its argument is written ("" for none),
/// its help line and the argument words the menu offers.
struct SlashCommand {
  std::string name;
  std::string arg_hint;
  std::string help;
  std::vector<SlashValue> values;
};

/// The built-in commands, in their fixed order.
const std::vector<SlashCommand>& slash_command_table();

/// The rows a typed word (after "/", up to the first blank; may be empty)
/// picks: names that begin with it (the exact one first, then table order);
/// from three characters on also names that start with its first letter and
/// hold its letters in order, and rows whose help has a word beginning with
/// it. The typed word's case is ignored.
std::vector<const SlashCommand*> slash_commands_matching(const std::vector<SlashCommand>& table,
                                                         std::string_view typed);

/// The row named exactly `name` (with its "/"); "/branch", "/exit" and "/keys"
/// are the old names of "/try", "/quit" and "/help".
const SlashCommand* slash_command_lookup(const std::vector<SlashCommand>& table, std::string_view name);

/// The command an old word of earlier versions became ("/seeds" is now
/// "/credits", …), or none for a word that is no old one.
std::optional<std::string_view> slash_command_old_name(std::string_view word);

/// Whether "/NAME" is a built-in command: a row of the table (with the three
/// old names the lookup knows) or an old word the runner still takes.
bool is_builtin_command(std::string_view name);

}  // namespace tovrin::tui::rozadu
