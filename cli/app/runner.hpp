// The command runner: the one task that runs the parsed command on the runtime.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/root.hpp"

namespace tovrin::app {

/// The process's arguments, the program's name first. Set once by main().
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

/// Parses the process's arguments and runs the command. Help, version and parse
/// errors end the process inside the parser. Runs on the runtime.
Task<Status> run_command();

/// The refusals of `code` that need nothing but the parsed record: an option given
/// with a word it does not belong to. Nothing when the record passes them.
std::optional<std::string> code_front_refusal(const Code& code);

/// SIGPIPE stays ignored for serve, code, host and grow; otherwise (also with no
/// command) it goes back to its default action. Call once, right after parsing.
void restore_sigpipe(std::optional<Word> command);

}  // namespace tovrin::app
