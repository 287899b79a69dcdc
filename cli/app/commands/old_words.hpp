// Old words: the notes that say where an old spelling moved, and the step that
// rewrites a parsed command into its new words before it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/moved_words.hpp"
#include "cli/app/commands/root.hpp"

namespace tovrin::app {

/// "now {new}: {old} works until the next version" (the session's old slash words use it too).
using ::tovrin::moved_word_note;
/// The note for an old option, names without dashes: "--old" moved to "--new".
std::string old_option_note(std::string_view old_name, std::string_view new_name);
/// The note for an old top-level word (seeds, forest, grove, grow, rings); else nothing.
std::optional<std::string> old_command_note(std::string_view word);
/// The note for `kick` under the word typed (group or grove).
std::string old_kick_note(std::string_view typed_word);
/// True when `text`, trimmed of white space, is "commons" in any letter case.
bool is_commons_word(std::string_view text);

/// Rewrites `command` into new words, appending one note per old word met, in order.
/// A command without old words comes back unchanged and adds nothing.
Command old_words_note(Command command, std::vector<std::string>& notes);

}  // namespace tovrin::app
