// /feedback: a short report of the session with the person's words, written to
// a file in tovrin's home for them to read and send themselves. Nothing is
// sent, and the report names no file, content or command of the project.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// The kind of place a task runs at, never its name ("your server", "a private group", …).
std::string feedback_place_kind(std::string_view place_label);

/// The report's lines: the stamp ("15 Dec 09:05"), the version, the place's
/// kind, the task's last 12 steps as kinds of work, how the last message
/// ended, and the words.
std::vector<std::string> feedback_report_lines(const SessionState& state, std::string_view words, std::string_view stamp);

/// Writes the report as a new file (0600, in a 0700 folder) named by the
/// seconds, never over one that exists: the path and the lines, or the words
/// of the failure. Blocking (one small file).
std::variant<std::pair<std::filesystem::path, std::vector<std::string>>, std::string> feedback_report_write(
    const SessionState& state, std::string_view words, std::time_t now);

/// /feedback with the words after it: the report written and shown, or the
/// usage or the failure in the notice.
void feedback_command_run(SessionState& state, std::string_view words);

}  // namespace tovrin::tui::rozadu
