// The session's own model jobs (an aside, learning memories): an answer that was
// stopped, or ended by the budget, after it had begun is paid for, so what came
// back counts in the task's spending and the host hears the step's cost.
#include <gtest/gtest.h>

#include <functional>

#include "cli/agent/aside/aside.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/turn/memory_learn.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent::test {
namespace {

using tovrin::testing::ScriptedReply;

class SessionJobTest : public LoopTest {
 protected:
  // Runs one job on the turn with this one reply; gives the job's words when it failed.
  std::string run_job(const std::string& job, ScriptedReply reply) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::vector<ScriptedReply>{std::move(reply)});
    auto body = [](TurnState* s, std::shared_ptr<ModelClient> c, std::string job, StopSignal st) -> Task<Result<std::string>> {
      if (job == "aside") {
        auto got = co_await aside_job(*s, std::move(c), "why?", std::move(st));
        co_return std::holds_alternative<std::string>(got) ? std::get<std::string>(got) : std::string();
      }
      auto got = co_await memory_propose_job(*s, std::move(c), std::move(st));
      co_return got ? std::string() : got.error();
    };
    return runtime->block_on(body(state.get(), client, job, stop)).value();
  }
};

TEST_F(SessionJobTest, AnAnswerCutShortAfterItBeganIsPaidFor) {
  state->memory_notes = memory::memory_notes_load(dir.path() / "home/code/memory", dir.path(), false).value();
  struct Case {
    std::string job;
    bool stopped;  // else the budget ended it
    std::string words;
  };
  const std::vector<Case> cases = {
      {"aside", false, "the aside didn't come back: the task's budget ran out in the middle of a step"},
      {"learn", true, "the step didn't come back: stopped"},
      {"learn", false, "the step didn't come back: the task's budget ran out in the middle of a step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + (c.stopped ? " stopped" : " over the budget"));
    stop = StopSignal{};
    ScriptedReply reply;
    if (c.stopped) {
      stop.request();
      reply = tovrin::testing::scripted_until_stopped(costing(40));
    } else {
      reply.result = StepFailure{StepFailureKind::budget, "the task's budget ran out in the middle of a step", {},
                                 costing(40)};
    }
    const std::uint64_t spent = state->spent_micro_credits;
    const std::uint32_t steps = state->steps;
    events.clear();
    EXPECT_EQ(run_job(c.job, std::move(reply)), c.words);
    EXPECT_EQ(state->steps, steps + 1);
    EXPECT_EQ(state->spent_micro_credits, spent + 40);
    std::vector<events::StepDone> done;
    for (const Event& e : events)
      if (const auto* d = std::get_if<events::StepDone>(&e)) done.push_back(*d);
    EXPECT_EQ(done.size(), 1u);
    for (const events::StepDone& d : done) {
      EXPECT_EQ(d.step, steps + 1);
      EXPECT_EQ(d.cost_micro_credits, 40u);
    }
  }
}

}  // namespace
}  // namespace tovrin::agent::test
