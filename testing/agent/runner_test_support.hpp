// A step-loop test whose turn has the real tool runner, installed in a given
// mode at set-up and finished (background commands stopped) at tear-down.
#pragma once

#include "cli/agent/runner/runner.hpp"
#include "testing/agent/loop_test_support.hpp"

namespace tovrin::agent::test {

class RunnerLoopTest : public LoopTest {
 protected:
  explicit RunnerLoopTest(TaskMode mode) : mode_(mode) {}
  void SetUp() override {
    LoopTest::SetUp();
    state->tool_runner = nullptr;
    state->options.mode = mode_;
    // These tests run their commands in the sandbox, as a computer with one does.
    state->options.sandboxed = true;
    runner::tool_runner_install(*state);
  }
  void TearDown() override {
    auto finish = [](TurnState* s) -> Task<Result<int>> {
      co_await runner::tool_runner_finish(*s);
      co_return 0;
    };
    (void)runtime->block_on(finish(state.get()));
  }

 private:
  TaskMode mode_;
};

}  // namespace tovrin::agent::test
