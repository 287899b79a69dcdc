// `tovrin serve`: the local proxy for the coding agents on this computer.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/groups/grove_routing.hpp"

namespace tovrin::app::serve {

/// Binds 127.0.0.1:--port, makes the session key and `session-token`, prints
/// the start lines and serves until Ctrl+C or SIGTERM; then the lent spending
/// key is taken back. Runs on the main task.
Task<Status> serve_command(std::filesystem::path home, Serve serve);

/// The private group the choice names, opened for routing: nothing when it
/// names none; the relay choice's or the opening's error. A note the opening
/// gives goes to standard error. Used by serve and by the outside agents on
/// the proxy.
Task<Result<std::optional<groups::OpenGrove>>> serve_group_open(std::filesystem::path home, GroveChoice choice);

/// The start lines on standard output after the key file is written: the
/// public network's limits, or for a private group that it costs nothing. Pure.
std::string serve_start_lines(std::uint16_t port, std::string_view key, std::string_view token_path,
                              const Limits& limits, bool delegated, bool group);

}  // namespace tovrin::app::serve
