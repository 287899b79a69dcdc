// The hooks as the session lists them, and the person's yes to the project's
// hooks file.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/agent/turn/hooks_part.hpp"

namespace tovrin::agent {
struct TurnState;
}

namespace tovrin::agent::hooks {

/// One line per hook: "{event}{ (matcher)}: {command}, yours|the project's",
/// with ", waiting for your yes" on the project's while its file isn't
/// allowed, and, while it is, the words of a script that holds it; then the
/// plugins' hooks. Reads the project's scripts: blocking.
std::vector<std::string> hooks_listing_lines(const HooksSettings& settings);

/// Keeps the person's yes to the project's .tovrin/hooks.json as the task
/// read it (its digest then, never read again): the number of the project's
/// hooks, which run from now on in this task, or the words why not. Blocking.
std::variant<std::uint64_t, std::string> keep_hooks_file_yes(TurnState& state);

}  // namespace tovrin::agent::hooks
