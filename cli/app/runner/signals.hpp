// Signal tasks of the command runner: the first of some signals, and the
// signals that stop a long-running command cleanly.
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

/// The one stop on a signal of `serve`, `code --run` and the outside agents
/// behind the proxy: listens for SIGTERM, Ctrl+C (SIGINT) and SIGHUP (the
/// terminal closed) until `over` is requested; each of them requests `stop`,
/// and the later ones are taken in too, so that no second signal ends the
/// process before the command has cleaned up (a lent key taken back, the task
/// record finished). One set listens throughout, so no signal falls between
/// two listens. `listening` is set once they are listened for. Fails,
/// listening to nothing, with "a signal handler: {reason}" when SIGTERM can't
/// be listened for (the others are then best effort). Runs on the runtime;
/// cancellable.
Task<Status> shutdown_on_signal(StopSignal stop, StopSignal over, Watch<bool> listening);

}  // namespace tovrin::app
