// Small shared functions: the words for a count of times, whether this Linux
// runs under WSL, an event line marked as the window's, the line items of a
// diff, the string entries of a JSON map and the public network's disclosure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/wsl.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::agent {

/// The note a task on the public network starts with, and the words the screen's status and first
/// header show for it.
inline constexpr std::string_view kPublicNetworkDisclosure =
    "On the public network, the computer answering each step can read the files tovrin code opens and the output "
    "of its commands.";

/// "no times", "once", "twice", else "{n} times".
std::string times_words(std::uint64_t count);

// The WSL facts live in base; the agent's callers name them as before.
using ::tovrin::WslFacts;
using ::tovrin::wsl_facts;
using ::tovrin::wsl_facts_from;

/// The event's JSON line with "origin": "window" added last.
std::string event_json_from_window(const Event& event);

/// One change of a line diff.
struct DiffChange {
  enum class Kind { equal, remove, insert };
  Kind kind = Kind::equal;
  std::string text;
};
/// The "edit" event's line item of a change: "-" for a removed line, "+" for an
/// added one, no number, the text without its trailing CR and LF; nothing for
/// an equal line.
std::optional<EditLine> diff_line_item(const DiffChange& change);

using tools::json_string_entry;

}  // namespace tovrin::agent
