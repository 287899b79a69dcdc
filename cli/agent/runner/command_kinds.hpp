// What a run call's command is, as the runner's bookkeeping reads it: a run of
// the project's tests (by the task's own test command or a well-known test
// runner), and whether a failed command's output tells of a network failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::agent::runner {

/// True when `command`, trimmed, is the task's own test command, trimmed, or
/// when one of its simple commands runs a well-known test runner (after the
/// prefixes npx, pnpx, bunx and "uv|pdm|rye|hatch|poetry|pipenv run").
bool is_test_command(std::string_view command, const std::optional<std::string>& test_command);

/// True when the output, in ASCII lower case, holds one of the phrases that
/// package managers and network tools print when a host can't be reached.
bool output_names_network_failure(std::string_view output);

}  // namespace tovrin::agent::runner
