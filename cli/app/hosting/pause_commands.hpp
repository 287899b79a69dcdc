// `tovrin pause`, `tovrin resume` and `tovrin host --stop`: short commands that
// act on a hosting process running elsewhere through its files, print one
// report (or one JSON object) and end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::app::hosting {

/// Pauses hosting for `length_text` (read by `pause_seconds`) or until resumed.
/// "--for takes a time like 2h, 90m or 1h30m, not {}" for a length that doesn't read.
Task<Status> pause_command(std::filesystem::path home, std::optional<std::string> length_text, bool json);
/// Lifts the pause.
Task<Status> resume_command(std::filesystem::path home, bool json);
/// Asks the hosting process to stop (SIGTERM) and waits up to 30 s for it to go.
Task<Status> host_stop_command(std::filesystem::path home, bool json);

}  // namespace tovrin::app::hosting
