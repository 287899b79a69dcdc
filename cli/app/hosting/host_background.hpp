// Hosting started as a process of its own, in the background: `tovrin host
// --log` with a kept launch's words, in a session of its own (the terminal
// that started it can close), its lines in host.log.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "cli/app/hosting/host_launch.hpp"

namespace tovrin::app::hosting {

/// host.log in `home`.
std::filesystem::path host_log_path(const std::filesystem::path& home);
/// The first line of host.log: "tovrin host --log " and the launch's words
/// joined with single blanks, and a line end. Pure.
std::string host_log_first_line(const Launch& launch);

/// Empties host.log (made 0600) and writes its first line, then starts this
/// program with "host", "--log" and the launch's words in the launch's folder,
/// input from /dev/null, output and errors to host.log, in a session of its
/// own; its process id (not waited for). "starting tovrin host" over the
/// system's error when it can't start. Blocking.
Result<pid_t> host_start_in_background(const Launch& launch, const std::filesystem::path& home);

}  // namespace tovrin::app::hosting
