// The status facts the worker sends the screen for a task.
#include "cli/session/worker/task_words.hpp"

#include <gtest/gtest.h>

#include "cli/agent/turn/state.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

TEST(StatusFacts, ThinkingIsTheWordTheNextStepAsksForInEachMode) {
  struct Case {
    agent::TaskMode mode;
    std::string effort;  // the task's word: the profile's unless the person chose one
    std::optional<std::string> chosen;  // /thinking in the session
    std::string shown;
  };
  const Case cases[] = {
      {agent::TaskMode::ask, "medium", std::nullopt, "medium"},
      {agent::TaskMode::plan, "medium", std::nullopt, "high"},
      {agent::TaskMode::plan, "low", std::nullopt, "low"},
      {agent::TaskMode::plan, "medium", "high", "high"},
      {agent::TaskMode::ask, "medium", "high", "high"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    agent::TurnState task{"t", dir.path(), "m", agent::TaskOptions{}, nullptr};
    task.options.mode = c.mode;
    task.effort = c.effort;
    task.effort_override = c.chosen;
    const StatusFacts facts = session_status_facts(task);
    EXPECT_EQ(facts.thinking, c.shown);
    EXPECT_EQ(facts.mode, static_cast<std::uint8_t>(c.mode));
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
