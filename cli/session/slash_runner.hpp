// The slash-command runner's small parts, shared with its tests: the words
// of a typed line, the mode words and the numbers commands take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// 0 plan for "plan", 1 ask for "ask" or "ask-first", 2 go for "go" or
/// "go-ahead"; nothing for any other word (exact, lower case).
std::optional<std::uint8_t> mode_from_word(std::string_view word);
/// An unsigned decimal of up to 64 bits with an optional leading "+";
/// nothing for anything else, a lone sign, or overflow.
std::optional<std::uint64_t> slash_number(std::string_view word);
/// The refusal of a command that waits for the turn to end.
void after_this_turn(SessionState& state, std::string_view command_words);

/// "/helper JOB": the job is the line's argument text; none gives the usage,
/// a running turn the words that it waits; else the line is the person's
/// message, the live words "a helper of yours at work", and `Helper`.
std::optional<SessionCommand> helper_slash_command(SessionState& state, std::string_view line, std::uint64_t now);
/// "/view [NAME]": the views list without a name; else the view found
/// (`OpenView`, or in plain lines the view printed) or the words why not.
/// Works while a turn runs.
std::optional<SessionCommand> view_command_run(SessionState& state, std::string_view line);

}  // namespace tovrin::tui::rozadu
