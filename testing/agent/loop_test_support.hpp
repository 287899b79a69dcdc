// What the step loop's tests share: a turn state with a record file and a sink
// that keeps every event, a scripted tool-call runner, and the loop run to its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/state.hpp"
#include "testing/run.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent::test {

/// Answers each call with the next scripted result ("ok" when none is left);
/// a call whose arguments aren't JSON counts as unreadable, as the gate does.
/// The note texts among `events`, in order, each with its level first ("info: ...").
inline std::vector<std::string> note_texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (const auto* n = std::get_if<events::Note>(&e)) out.push_back(n->level + ": " + n->message);
  return out;
}

/// How many of `events` are of `Kind`.
template <class Kind>
std::size_t events_of_kind(const std::vector<Event>& events) {
  std::size_t n = 0;
  for (const Event& e : events) n += std::holds_alternative<Kind>(e) ? 1 : 0;
  return n;
}

class ScriptedRunner : public ToolCallRunner {
 public:
  std::vector<ToolCallResult> results;
  std::vector<ToolCall> seen;

  Task<ToolCallResult> run_tool_call(TurnState&, const ToolCall& call, std::string_view, std::uint32_t& unreadable,
                                     std::vector<std::string>&, StopSignal, std::uint32_t) override {
    seen.push_back(call);
    if (json::parse_strict(call.arguments)) {
      unreadable = 0;
    } else {
      ++unreadable;
    }
    const std::size_t i = seen.size() - 1;
    co_return i < results.size() ? results[i] : ToolCallResult{"ok", "ok", std::nullopt};
  }
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskOptions options;
    options.budget_micro_credits = 1'000'000'000;
    options.records_folder = dir.path();
    task_id = "task-" + std::to_string(++tasks);
    state = std::make_unique<TurnState>(task_id, dir.path(), "stub", options,
                                        [this](Event e) { events.push_back(std::move(e)); });
    state->window = 131'072;
    state->answer_tokens = 1'000;
    state->record_file.emplace(record_file_create(dir.path(), task_id).value());
    state->tool_runner = runner;
    state->retry_sleep = [this](Wait wait) -> Task<void> {
      waits.push_back(wait);
      co_return;
    };
    turn_push_person_message(*state, json::Json{{"role", "user"}, {"content", "hi"}});
  }

  /// Runs the loop with these replies and gives its outcome.
  TaskOutcome run(std::vector<tovrin::testing::ScriptedReply> replies) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
    auto loop = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal stop) -> Task<Result<TaskOutcome>> {
      co_return co_await turn_step_loop(*s, std::move(c), std::move(stop));
    };
    Result<TaskOutcome> outcome = runtime->block_on(loop(state.get(), client, stop));
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(TaskOutcome::error);
  }

  /// The note texts sent, in order, each with its level first ("info: ...").
  std::vector<std::string> notes() const { return note_texts(events); }

  template <class Kind>
  std::size_t count() const {
    return events_of_kind<Kind>(events);
  }

  /// The record lines of one kind, in order.
  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(dir.path() / (task_id + ".jsonl")).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }

  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  tovrin::testing::TempDir dir;
  std::vector<Event> events;
  std::vector<Wait> waits;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<tovrin::testing::ScriptedModelClient> client;
  StopSignal stop;
  std::unique_ptr<TurnState> state;
  std::string task_id;
  int tasks = 0;
};

inline ToolCall call(std::string id, std::string name, std::string arguments = "{}") {
  return ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// A step's usage of ten tokens read and three written, costing `micro` micro-credits.
inline StepUsage costing(std::uint64_t micro) {
  StepUsage u;
  u.read = 10;
  u.written = 3;
  u.micro_credits = micro;
  return u;
}

}  // namespace tovrin::agent::test
