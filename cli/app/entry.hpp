// The process entry: sandbox-helper check, runtime, command runner, final error line.
#pragma once

namespace tovrin::app {

/// Runs the whole program and returns (or exits with) the process's status.
int program_main();

}  // namespace tovrin::app
