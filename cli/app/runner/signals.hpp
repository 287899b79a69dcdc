// Signal tasks of the command runner: Ctrl+C as a stop flag, and the signals
// that start a server's graceful shutdown.
#pragma once

#include <vector>
#include <optional>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::app {

/// Listens for `signals` and ends with the first that arrives. `listening`, when
/// given, is set to true once the signals are being listened for (a signal
/// raised after that is never lost). Fails with "a signal handler: {reason}"
/// when listening cannot be set up. Cancellable. Runs on the runtime.
Task<Result<int>> first_signal(std::vector<int> signals, std::optional<Watch<bool>> listening = {});

/// Waits for Ctrl+C, then sets `stop` to true once and ends. When Ctrl+C cannot
/// be listened for it ends at once and leaves the flag alone.
Task<void> stop_on_ctrl_c(Watch<bool> stop, std::optional<Watch<bool>> listening = {});

/// Ends when Ctrl+C or SIGTERM arrives: the trigger of a server's graceful
/// shutdown. Failing to listen for SIGTERM is an error ("a signal handler: …").
Task<Status> shutdown_on_signal(std::optional<Watch<bool>> listening = {});

}  // namespace tovrin::app
