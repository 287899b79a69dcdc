// The process entry: sandbox-helper check, parsing, the runtime when the command
// needs it, the command runner, the final error line.
#pragma once

#include <string>
#include <vector>

namespace tovrin::app {

/// Runs the whole program and returns the process's status; a failed command ends
/// the process here with status 1 after its "(x_x)  " line.
int program_main();

}  // namespace tovrin::app
