// Tab in the typing area when no menu shows: it opens a folded paste at the
// cursor, completes a "!" line from the person's earlier commands or as a
// path, and otherwise says in the notice why nothing was filled in. Several
// candidates are kept for the menu to show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// Tab with no menu shown. Reads one folder listing (bounded) on the
/// caller's thread.
void complete_input(SessionState& state);

/// The candidates for the word typed from `word_start` to the cursor: one
/// is filled in; several put their common beginning in place and are kept
/// for the menu.
void apply_completions(SessionState& state, std::string_view typed, std::size_t word_start,
                       std::vector<CompletionRow> candidates);

/// The longest beginning all the candidates' names share, character by character.
std::string common_name_prefix(const std::vector<CompletionRow>& candidates);
/// A typed shell word without its backslashes (each escapes the character after it).
std::string shell_word_unescape(std::string_view word);
/// A name made safe as one shell word: a backslash before every character
/// but letters, digits and %+,-.:=@_.
std::string shell_name_escape(std::string_view name);

}  // namespace tovrin::tui::rozadu
