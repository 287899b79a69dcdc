// Running the project's tests after the model's edits.
#include "cli/agent/longtask/tests_after_edits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/runner/card_texts.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace {

constexpr auto kTestsTimeLimit = std::chrono::seconds(300);

// What the task's rules say about the tests' command.
struct RulesSay {
  bool denied = false;
  bool asks = false;
  bool allowed = false;
};

RulesSay rules_say(const runner::TaskTools* tools, const std::string& command) {
  if (!tools) return {};
  const std::optional<permissions::PermissionDecision> decision = runner::command_rule_decision(tools->rules, command);
  return RulesSay{decision == permissions::PermissionDecision::deny, decision == permissions::PermissionDecision::ask,
                  runner::command_allowed_by_rules(tools->rules, command)};
}

Task<void> tests_card_answered(AskCallback ask, HostQuestion question, std::optional<HostAnswer>* answer) {
  HostAnswer got = co_await (*ask)(std::move(question));
  answer->emplace(std::move(got));
}

Task<void> tests_call_card_answered(std::function<Task<CardAnswer>(runner::CallCard)> asker, runner::CallCard card,
                                    std::optional<CardAnswer>* answer) {
  CardAnswer got = co_await asker(std::move(card));
  answer->emplace(std::move(got));
}

Task<void> tests_stop_waited(StopSignal stop) { (void)co_await stop.wait(); }

// Whether the tests may run: without asking, or after the person's yes (an
// "always" keeps a rule first). Notes the reason when they may not. The card's
// wait races the person's stop: a stop while it shows is an answer of stop.
Task<bool> tests_may_run(TurnState& state, const std::string& command, StopSignal stop) {
  runner::TaskTools* tools = runner::task_tools_of(state.tool_runner);
  const RulesSay say = rules_say(tools, command);
  if (say.denied) {
    turn_emit(state, turn_note_info(fmt::format("the tests (`{}`) weren't run: a permission of yours refuses them",
                                                command)));
    co_return false;
  }
  const TaskMode mode = state.options.mode;
  const bool sandbox = state.options.sandboxed;
  if (!say.asks && sandbox && (mode == TaskMode::go || (mode == TaskMode::ask && say.allowed))) co_return true;
  AskCallback ask = state.options.ask_callback;
  const bool host_asks = ask && *ask;
  // A host that asks only on the calls' cards (an editor's session) is asked on one.
  const bool card_asks = !host_asks && tools && tools->card_asker;
  if (mode != TaskMode::plan && (host_asks || card_asks)) {
    const std::optional<std::string> always =
        always_offer_if_allowed(runner::command_allow_pattern(command), sandbox, say.asks);
    const std::string reason = "tovrin code runs the project's tests after its edits.";
    bool yes = false, keep_rule = false;
    // The winner decides: a card the stop cancelled may still leave an answer behind.
    if (host_asks) {
      HostQuestion question = CommandQuestion{command, reason, always, ask_every_time_note(say.asks)};
      std::optional<HostAnswer> answer;
      const Result<std::size_t> first = co_await detail::first_of(
          tests_card_answered(ask, std::move(question), &answer), tests_stop_waited(stop));
      const HostAnswer::Kind kind = first && *first == 0 && answer ? answer->kind : HostAnswer::Kind::Stop;
      yes = kind == HostAnswer::Kind::Yes || kind == HostAnswer::Kind::Always;
      keep_rule = kind == HostAnswer::Kind::Always;
    } else {
      runner::CallCard card = runner::card::Command{command, reason, always, ask_every_time_note(say.asks), {}};
      std::optional<CardAnswer> answer;
      const Result<std::size_t> first = co_await detail::first_of(
          tests_call_card_answered(tools->card_asker, std::move(card), &answer), tests_stop_waited(stop));
      const CardAnswer::Kind kind = first && *first == 0 && answer ? answer->kind : CardAnswer::Kind::Stop;
      yes = kind == CardAnswer::Kind::Yes || kind == CardAnswer::Kind::Always;
      keep_rule = kind == CardAnswer::Kind::Always;
    }
    if (keep_rule && always && tools) co_await runner::turn_add_permission_rule(state, *tools, *always);
    // "Always" lets them run even when no rule could be offered with the question.
    if (yes) co_return true;
  }
  turn_emit(state, turn_note_info(fmt::format("the tests (`{}`) weren't run: that needs your yes", command)));
  co_return false;
}

// The record's "code": the exit code, or null when the run ended without one.
json::Json tests_code_json(const ToolOutcome& outcome) {
  if (!outcome.started || outcome.timed_out || outcome.stopped || !outcome.exit_code) return json::Json(nullptr);
  return json::Json(*outcome.exit_code);
}

Task<ToolOutcome> run_tests(TurnState& state, const std::string& command, StopSignal stop) {
  state.edits_since_tests = 0;
  turn_emit(state, events::Testing{command});
  ToolOutcome outcome = co_await turn_run_own_command(state, command, kTestsTimeLimit, stop);
  turn_record(state, "tests",
              json::Json{{"command", command},
                         {"code", tests_code_json(outcome)},
                         {"seconds", std::isfinite(outcome.seconds) ? json::Json(outcome.seconds) : json::Json()}});
  turn_emit(state, command_run_event(command, true, state.options.sandboxed, outcome));
  co_return outcome;
}

// A failure: the message for the model while fix rounds are left, else none.
std::optional<std::string> tests_failed(TurnState& state, const std::string& command, const ToolOutcome& outcome) {
  state.tests.failing = true;
  if (outcome.stopped) return std::nullopt;
  const std::uint32_t round = ++state.tests.fix_rounds;
  if (round > kTestFixRounds) {
    turn_emit(state, turn_note_error(fmt::format("the tests still fail after {} rounds of fixes", kTestFixRounds)));
    return std::nullopt;
  }
  turn_emit(state, turn_note_info(fmt::format("the tests fail; round {} of {} to fix them", round, kTestFixRounds)));
  return fmt::format("The tests fail (`{}`): {}Fix the cause, then stop.", command,
                     command_result_text(outcome, state.steps));
}

// The command of the first kept "test" note in force (the turn then uses
// that note), else the project's own test command.
std::optional<std::string> tests_command_chosen(TurnState& state) {
  if (state.memory_notes)
    for (const memory::Note& n : state.memory_notes->saved.notes) {
      if (n.kind != memory::NoteKind::command || n.key != "test" || !memory::note_live(n) ||
          (state.memory_notes->flag && n.grove) || trim_white_space(n.text).empty())
        continue;
      const std::string id = std::to_string(n.id);
      if (std::find(state.notes_used.begin(), state.notes_used.end(), id) == state.notes_used.end())
        state.notes_used.push_back(id);
      return n.text;
    }
  return state.facts.test_command;
}

}  // namespace

std::optional<std::string> ask_every_time_note(bool ask_matched) {
  if (!ask_matched) return std::nullopt;
  return "Your permission asks every time.";
}

std::optional<std::string> always_offer_if_allowed(std::optional<std::string> offer, bool sandbox, bool ask_matched) {
  if (!sandbox || ask_matched) return std::nullopt;
  return offer;
}

Task<std::optional<std::string>> turn_run_tests_after_edits(TurnState& state, StopSignal stop) {
  if (state.edits_since_tests == 0 || state.goal.command) co_return std::nullopt;
  const std::optional<std::string> chosen = tests_command_chosen(state);
  if (!chosen) co_return std::nullopt;
  const std::string command = *chosen;
  if (!co_await tests_may_run(state, command, stop)) co_return std::nullopt;
  const ToolOutcome outcome = co_await run_tests(state, command, stop);
  const bool passed = outcome.started && !outcome.timed_out && !outcome.stopped && outcome.exit_code == 0;
  turn_tests_result_note_flag(state, command, passed, outcome.output);
  if (passed) {
    state.tests.passed_command = command;
    state.tests.failing = false;
    co_return std::nullopt;
  }
  co_return tests_failed(state, command, outcome);
}

void turn_tests_command_known(TurnState& state) {
  if (runner::TaskTools* tools = runner::task_tools_of(state.tool_runner)) tools->test_command = state.facts.test_command;
}

void turn_tests_result_note_flag(TurnState& state, std::string_view command, bool passed, std::string_view output) {
  turn_tests_result_note(state, command, passed, true, output);
}

void turn_tests_result_note(TurnState& state, std::string_view command, bool passed, bool is_test,
                            std::string_view output) {
  constexpr std::size_t kKeptOutput = 16 * 1024;
  if (output.size() > kKeptOutput) output = output.substr(output.size() - kKeptOutput);
  state.tests.checked_runs.push_back(CheckedRun{std::string(command), passed, is_test,
                                                passed ? std::string() : std::string(output),
                                                std::exchange(state.tests.last_run_wrote, {})});
  if (is_test) state.tests.last_tests_passed = passed;
}

}  // namespace tovrin::agent
