// A helper's model step: one call of the client, tried again up to three times
// when the place is busy, each wait giving way to the helpers' stop.
#pragma once

#include <memory>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// Sends `request` (a fresh copy each try) and gives the last try's answer or
/// failure. A busy place is tried again after 5, 20 and 40 s, a rate-limited
/// one after the wait it names; every other failure comes back at once. A stop
/// during a wait gives back the failure in hand; a stop during the call ends it
/// as stopped. `sleep` waits (tests give one that doesn't). On the helper's task.
Task<StepResult> sprout_model_call(std::shared_ptr<ModelClient> client, const StepRequest& request, StopSignal stop,
                                   TurnSleep sleep);

}  // namespace tovrin::agent::sprout
