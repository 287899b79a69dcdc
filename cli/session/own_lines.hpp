// The screen's side of the person's own commands ("!ls"): the line typed,
// and the output shown again with Ctrl+O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// Enter on a line that begins with "!": the command for the worker, or a
/// notice (nothing to run, or a turn still runs and the text comes back).
std::optional<SessionCommand> own_command_submit(SessionState& state, std::string_view model_text,
                                                 std::string_view shown_text, std::string_view typed, std::uint64_t now);

/// /jobs: the commands running in the background with how long each has run,
/// or `/jobs stop [ID]` (the only one when no id is given).
std::optional<SessionCommand> jobs_command_run(SessionState& state, const std::vector<std::string_view>& args,
                                               std::uint64_t now);

/// The entry that shows a command's output again: the last 64 KB of it, or
/// that it printed nothing.
TranscriptItem own_output_item(const std::string& command, const std::string& output);

}  // namespace tovrin::tui::rozadu
