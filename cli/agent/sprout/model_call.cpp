// A helper's model step with its retries.
#include "cli/agent/sprout/model_call.hpp"

#include "cli/agent/turn/step.hpp"

namespace tovrin::agent::sprout {
namespace {

Task<void> helper_stop_requested(StopSignal stop) { (void)co_await stop.wait(); }
Task<void> helper_sleep(TurnSleep sleep, Wait wait) { co_await sleep(wait); }

}  // namespace

Task<StepResult> sprout_model_call(std::shared_ptr<ModelClient> client, const StepRequest& request, StopSignal stop,
                                   TurnSleep sleep) {
  StepResult result = co_await model_call_stoppable(client, request, stop);
  for (std::size_t retries = 0; !result && retries < 3; ++retries) {
    const StepFailure& f = result.error();
    Wait wait{0};
    if (f.kind == StepFailureKind::busy) wait = Wait(kRetrySchedule[retries]);
    else if (f.kind == StepFailureKind::busy_for) wait = f.wait.value_or(Wait{0});
    else break;
    if (stop.stopped()) break;
    Result<std::size_t> first = co_await detail::first_of(helper_sleep(sleep, wait), helper_stop_requested(stop));
    if (!first || *first == 1 || stop.stopped()) break;  // the failure in hand stands
    StepResult again = co_await model_call_stoppable(client, request, stop);
    result = std::move(again);
  }
  co_return result;
}

}  // namespace tovrin::agent::sprout
