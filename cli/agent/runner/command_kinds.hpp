// What a run call's command is, as the runner's bookkeeping reads it: a run of
// the project's tests (by the task's own test command or a well-known test
// runner), the one project script or generator a line runs, and whether a
// failed command's output tells of a network failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::agent::runner {

/// True when `command`, trimmed, is the task's own test command, trimmed, or
/// when one of its simple commands runs a well-known test runner (after the
/// prefixes npx, pnpx, bunx and "uv|pdm|rye|hatch|poetry|pipenv run").
bool is_test_command(std::string_view command, const std::optional<std::string>& test_command);

/// The one simple command of `command` that runs a project script or
/// generator (make, just or rake; npm, pnpm, yarn or cargo run; go run or
/// generate; a node, deno or bun script; a shell or Python script; a relative
/// path to a program), trimmed, when everything else on the line only changes
/// folder, runs tests or reads. Nothing for two script runs, for none, and for
/// one whose output goes to a file or that reads a here-document. The
/// redirections to /dev/null and between the two outputs are taken out first.
/// Pure.
std::optional<std::string> single_script_run(std::string_view command);

/// True when the output, in ASCII lower case, holds one of the phrases that
/// package managers and network tools print when a host can't be reached.
bool output_names_network_failure(std::string_view output);

}  // namespace tovrin::agent::runner
