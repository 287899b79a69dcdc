// `tovrin serve`: the local proxy for the coding agents on this computer.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::serve {

/// Binds 127.0.0.1:--port, makes the session key and `session-token`, prints
/// the start lines and serves until Ctrl+C or SIGTERM; then the lent spending
/// key is taken back. Runs on the main task.
Task<Status> serve_command(std::filesystem::path home, Serve serve);

/// The start lines on standard output after the key file is written. Pure.
std::string serve_start_lines(std::uint16_t port, std::string_view key, std::string_view token_path,
                              const Limits& limits, bool delegated);

}  // namespace tovrin::app::serve
