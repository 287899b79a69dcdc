// The calls a task holds while it waits for the person's answer: the data
// alone, kept in the task's state (the operations are in wait.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent {

/// The call that waits for the person's answer, then every call of the same
/// answer that was put off behind it, in the model's order.
struct WaitingState {
  std::vector<tools::ToolCall> calls;
  std::string why;                  // the reason given with the waiting call, as given
  std::string tool;                 // the waiting call's tool
  std::string what;                 // what it would do, in the person's words, without the reason
  std::optional<std::string> cut;   // a cut note held back from the model while the task waits
  std::uint32_t step = 0;           // the step whose answer made the calls
  std::uint32_t used = 0;           // steps the run had used for its message then
};

/// The waiting's part of the task's state.
struct WaitState {
  bool allowed = false;                   // the task may wait for a later answer instead of refusing
  std::optional<WaitingState> calls;      // present only while calls wait
  std::optional<std::string> call_id;     // the call that just started waiting, until the loop sees it
};

}  // namespace tovrin::agent
