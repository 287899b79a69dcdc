// Short texts about a call that its card, its hooks and its notes share: what
// the call works on, the pattern an "always" would save for a command, why a
// card asks, and whether a result reports a failed command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/runner/gate.hpp"

namespace tovrin::agent::runner {

/// What a call works on, cut to 200 characters: a run's command, "server · tool"
/// of an mcp call, a read's paths, a change's path, "what matches “text”" of a
/// search, an apply_patch's files; other tools' compact JSON arguments. Pure.
std::string call_target_text(std::string_view tool, const nlohmann::json& arguments);

/// The pattern an "always" saves for a command ("cargo test *", "make *"), or
/// none for a chained or substituted command and for programs that run
/// anything they are given (sh, rm, git, sudo, python, …). Pure.
std::optional<std::string> command_allow_pattern(std::string_view command);

/// Whether the card of an ask takes no "always" and no yes to every edit: every
/// ask but a plain one, except the fetch card, which offers its site's "always"
/// itself.
bool card_asks_every_time(const GateDecision& decision);

/// Why a card asks although an "always" may stand for the person; none when a
/// saved "always" could have answered it. A plain ask is judged by the card the
/// call gets (`tool_call_record` of the call, its reason, the task's files and
/// whether its commands are sandboxed).
std::optional<std::string> ask_reason_text(std::string_view name, const nlohmann::json& arguments,
                                           std::string_view reason, const GateDecision& decision,
                                           const tools::ToolContext& files, bool sandbox);

/// The reason as a card shows it: trimmed, the invisible mark before "helper " dropped.
std::string card_reason_text(std::string_view reason);

/// Where a run outside the sandbox runs, as its card says it, the terminal's
/// and the editor's alike: "It runs as you, with the internet and your home
/// folder." for a run wholly outside (a package's script naming its steps
/// outside, unless `script_shown`: the editor's card has shown the script as
/// its first text already), or what only downloads and, when parts then run in
/// the sandbox, a second text naming them. The steps are joined with "; " as
/// the card holds them: the caller cleans the texts for its screen. Pure.
std::vector<std::string> outside_place_texts(const card::Outside& card, bool script_shown = false);

/// The program whose script an install outside runs, as the command names it:
/// the command's first white-space word, or the whole command when it has
/// none ("python3" for "python3 -m pip install x"). Pure.
std::string_view outside_script_program(const card::Outside& card);

/// True when a result text begins as a failed command's: "exit code ",
/// "stopped" or "ended by a signal".
bool is_failure_outcome_text(std::string_view text);

}  // namespace tovrin::agent::runner
