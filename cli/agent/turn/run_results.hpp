// Reading a command's outcome: how it ended in a few words, its output with the
// timings masked, the one line that tells why it failed, and the events made of
// a run, of a check's result and of a step's cost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/model.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::agent {

/// "it ran past its time", "you stopped it", "exit {code}" or "ended by a signal".
std::string run_result_words(const ToolOutcome& outcome);

/// The output with every time (a number and a unit of time, or a clock time)
/// replaced by "#", line by line, so two runs that differ only in timings compare equal.
std::string output_timings_masked(std::string_view output);

/// The output's first non-blank line holding a failure marker, else its last
/// non-blank line, else "(no output)"; more than 100 characters become 99 and "…".
std::string output_telling_line(std::string_view output);

/// The last (at most 3) lines of a command's output that carry content (not
/// blank, not a ruler of dashes and the like), each without its trailing
/// blanks, and how many such lines came before them.
std::pair<std::vector<std::string>, std::uint64_t> output_tail(std::string_view output);

/// The `ran` event of a finished command: its last 3 lines with content (no
/// blank lines or rulers; each cut to 200 characters) and the count of such
/// lines before them.
events::CommandRan command_run_event(std::string command, bool tests, bool sandboxed, const ToolOutcome& outcome);

/// The `goal` event of a check's result.
events::Goal turn_event_check_result(std::string command, std::string state, std::optional<std::int32_t> code,
                                     bool ran, std::uint32_t same);

/// The `step_done` event of a step's usage.
events::StepDone step_cost_event(std::uint32_t step, const StepUsage& usage);

}  // namespace tovrin::agent
