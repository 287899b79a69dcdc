// The turn's step loop end to end: the real model client over a "your server"
// place, the Chat Completions model stand-in on loopback, and the run printer in
// JSON mode, as `code --run --json` puts them together.
#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/turn/totals.hpp"
#include "cli/app/client/model_client.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/code/run_printer.hpp"
#include "cli/app/places/direct.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

using agent::TaskOutcome;
using HarnessJson = nlohmann::json;
namespace harness_step = testing::model_step;

struct RunEnd {
  TaskOutcome outcome = TaskOutcome::error;
  std::int32_t exit = -1;
  std::vector<std::string> lines;           // standard output, one event a line
  std::vector<agent::Wait> waits;           // retry waits asked for (when they are not slept)
  std::string last_record;                  // the record file's last line, as written
  std::vector<HarnessJson> records;         // every record line, read back
  std::chrono::steady_clock::duration took{};
};

struct HarnessTask {
  std::uint64_t budget = 1'000'000'000;
  std::uint32_t max_steps = agent::kDefaultMaxSteps;
  bool real_sleep = false;
};

class StepLoopHarness : public ::testing::Test {
 protected:
  RunEnd run(const testing::ModelStandIn& model, HarnessTask task) {
    const std::string id = "task-" + std::to_string(++tasks_);
    const auto project = dir.path() / "project";
    const auto sessions = dir.path() / "home" / "code" / "sessions";
    std::filesystem::create_directories(project);
    auto place = std::make_shared<const places::DirectPlace>(
        places::direct_place_new(runtime->executor(), model.v1_url(), "your server stand-in", std::nullopt, "stub"));
    std::shared_ptr<agent::ModelClient> client =
        rozadu_client_new(runtime->executor(), place, "stub", false, std::nullopt, std::nullopt);

    auto out = std::make_shared<std::string>();
    auto printer = std::make_shared<RunEventPrinter>("your server stand-in", std::nullopt, true,
                                                     RunOutput{[out](std::string_view t) { *out += t; }, {}});
    agent::TaskOptions options;
    options.budget_micro_credits = task.budget;
    options.max_steps = task.max_steps;
    options.records_folder = sessions;
    options.place = "your server stand-in";
    agent::TurnState state(id, project, "stub", options, RunPrinterSink(printer));
    state.window = 32'768;
    state.answer_tokens = 1'000;
    state.record_file.emplace(agent::record_file_create(sessions, id, record_line_sealing()).value());
    state.tool_runner = agent::runner::make_tool_runner(state);  // as every host gives its task
    RunEnd end;
    if (!task.real_sleep) {
      state.retry_sleep = [&end](agent::Wait wait) -> tovrin::Task<void> {
        end.waits.push_back(wait);
        co_return;
      };
    }

    agent::turn_emit(state, agent::events::TaskStarted{1, id, "hi", project.string(), "ask", "stub",
                                                        options.budget_micro_credits, false});
    agent::turn_push_person_message(state, HarnessJson{{"role", "user"}, {"content", "hi"}});
    auto turn = [](agent::TurnState* s, std::shared_ptr<agent::ModelClient> c) -> tovrin::Task<Result<TaskOutcome>> {
      const TaskOutcome outcome = co_await agent::turn_step_loop(*s, std::move(c), StopSignal());
      co_return agent::turn_outcome_close(*s, outcome);
    };
    const auto started = std::chrono::steady_clock::now();
    auto outcome = runtime->block_on(turn(&state, client));
    end.took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outcome.has_value());
    end.outcome = outcome.value_or(TaskOutcome::error);
    end.exit = agent::task_outcome_exit(end.outcome);

    std::size_t start = 0;
    while (start < out->size()) {
      const auto nl = out->find('\n', start);
      end.lines.push_back(out->substr(start, nl - start));
      start = nl == std::string::npos ? out->size() : nl + 1;
    }
    const std::string file = testing::read_file(sessions / (id + ".jsonl"));
    const auto last_start = file.rfind('\n', file.size() >= 2 ? file.size() - 2 : 0);
    std::string last_line = file.substr(last_start == std::string::npos ? 0 : last_start + 1);
    if (last_line.ends_with("\n")) last_line.pop_back();
    // Sealed when this process has a sealing key: the text as written, opened.
    end.last_record = record_line_sealing()->open(last_line).value_or("");
    end.records = agent::read_file_lines(sessions / (id + ".jsonl"), record_line_sealing().get()).value();
    return end;
  }

  static std::vector<std::string> notes(const RunEnd& end) {
    std::vector<std::string> out;
    for (const auto& line : end.lines) {
      const HarnessJson e = HarnessJson::parse(line);
      if (e["type"] == "note") out.push_back(e["message"].get<std::string>());
    }
    return out;
  }
  static bool any_note_ends_with(const RunEnd& end, std::string_view tail) {
    for (const auto& n : notes(end))
      if (n.ends_with(tail)) return true;
    return false;
  }
  static std::size_t records_of(const RunEnd& end, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& r : end.records) n += r.value("record", "") == kind ? 1 : 0;
    return n;
  }

  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  testing::TempDir dir;
  int tasks_ = 0;
};

TEST_F(StepLoopHarness, APlainAnswerEndsDoneWithItsLinesAndRecord) {
  testing::ModelStandIn model(std::vector<HarnessJson>{harness_step::text(std::vector<std::string>{"hel", "lo"})});
  const RunEnd end = run(model, {});
  EXPECT_EQ(end.exit, 0);
  ASSERT_GE(end.lines.size(), 2u);
  EXPECT_TRUE(end.lines.front().starts_with(R"({"type":"task_started","schema":1,)")) << end.lines.front();
  EXPECT_EQ(end.lines.back(),
            R"({"type":"task_done","outcome":"done","answer":"hello","steps":1,"cost_micro_credits":0,"files_changed":[],"exit":0})");
  // The record's last line, as written: its keys in byte order.
  EXPECT_TRUE(end.last_record.starts_with("{\"at_ms\":"));
  EXPECT_NE(end.last_record.find(R"(,"changed":[],"outcome":"done","record":"task_done","spent":0,"steps":1})"),
            std::string::npos)
      << end.last_record;
  EXPECT_EQ(model.chat_bodies().size(), 1u);
}

TEST_F(StepLoopHarness, OneStepForOneMessageStopsAfterTheToolCall) {
  testing::ModelStandIn model(std::vector<HarnessJson>{harness_step::tool_call("c1", "read", R"({"path":"a.txt"})"), harness_step::text("done reading")});
  const RunEnd end = run(model, {.max_steps = 1});
  EXPECT_EQ(end.exit, 4);
  EXPECT_TRUE(any_note_ends_with(end, "1 step for one message; stopped there"));
  EXPECT_EQ(model.chat_bodies().size(), 1u);
}

TEST_F(StepLoopHarness, ABudgetTooSmallForTheNextStepSendsNothing) {
  testing::ModelStandIn model(std::vector<HarnessJson>{harness_step::text("never")});
  const RunEnd end = run(model, {.budget = 1'000});
  EXPECT_EQ(end.exit, 2);
  EXPECT_TRUE(any_note_ends_with(end, "credits, and 0.001 are left of the budget"));
  EXPECT_TRUE(model.chat_bodies().empty());
}

TEST_F(StepLoopHarness, ABusyServerIsAskedAgainAfterFiveSeconds) {
  testing::ModelStandIn model(std::vector<HarnessJson>{harness_step::status(503), harness_step::text("ok")});
  const RunEnd end = run(model, {.real_sleep = true});
  EXPECT_EQ(end.exit, 0);
  EXPECT_GE(end.took, std::chrono::seconds(5));
  EXPECT_TRUE(any_note_ends_with(end, "trying again in 5 s (esc stops)"));
  const auto bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_NE(end.lines.back().find(R"("answer":"ok","steps":1,)"), std::string::npos) << end.lines.back();
}

TEST_F(StepLoopHarness, RateLimitsAndRepeatedFailures) {
  {
    testing::ModelStandIn model(std::vector<HarnessJson>{harness_step::status(429, "0"), harness_step::text("ok")});
    const RunEnd end = run(model, {});
    EXPECT_EQ(end.exit, 0);
    bool rate_limited = false;
    for (const auto& n : notes(end))
      rate_limited = rate_limited || (n.find("rate-limited: ") != std::string::npos && n.find("1 s") != std::string::npos);
    EXPECT_TRUE(rate_limited);
    EXPECT_EQ(model.chat_bodies().size(), 2u);
  }
  {
    testing::ModelStandIn model(std::vector<HarnessJson>{harness_step::status(503), harness_step::status(503), harness_step::status(503), harness_step::status(503),
                                 harness_step::text("too late")});
    const RunEnd end = run(model, {});
    EXPECT_EQ(end.exit, 1);
    EXPECT_EQ(records_of(end, "step_failed"), 1u);
    EXPECT_EQ(model.chat_bodies().size(), 4u);
    EXPECT_NE(end.lines.back().find(R"("outcome":"error")"), std::string::npos) << end.lines.back();
  }
}

}  // namespace
}  // namespace tovrin::app
