// The step loop.
#include "cli/agent/turn/loop.hpp"

#include <cassert>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/context_map.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/final_checks.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/pictures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/step.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "cli/agent/turn/wait.hpp"
#include "cli/agent/turn/waiting.hpp"

namespace tovrin::agent {

namespace {

// What lives for one run of the loop.
struct LoopRun {
  std::uint32_t steps_this_message = 0;
  std::uint32_t unreadable_in_a_row = 0;
  bool asked_after_empty = false;
  std::vector<std::string> kept_texts;  // the tool-call runner's, for the whole run
};

// The step's request, measured against the budget.
struct Prepared {
  std::optional<TaskOutcome> end;
  StepRequest request;
  RequestSize size;
  ContextBudget budget;
  std::uint64_t left = 0;
};

enum class CostCheck { go, again, over };

void start_run(TurnState& state, LoopRun& run) {
  run.steps_this_message = state.steps_carried;
  state.run_first_step = state.steps > state.steps_carried ? state.steps - state.steps_carried : 0;
  state.steps_carried = 0;
  state.edits_since_tests = 0;
  state.tests.fix_rounds = 0;
  state.stop_hook_count = 0;
  state.stuck = StuckState{};
  std::lock_guard lock(state.steer->lock);
  state.steer->steer.stop_after_step = false;
}

// Phases 1 to 3: the person's stops and the steering box.
std::optional<TaskOutcome> top_of_pass(TurnState& state, const StopSignal& stop) {
  if (stop.stopped()) {
    turn_emit(state, turn_note_info(kStoppedNote));
    return TaskOutcome::stopped;
  }
  // The flag and the rest are taken under one hold of the lock: a stop-after-step
  // the host asks for in between would otherwise be taken with the rest and lost.
  TurnSteer taken;
  bool stop_after = false;
  {
    std::lock_guard lock(state.steer->lock);
    stop_after = std::exchange(state.steer->steer.stop_after_step, false);
    if (!stop_after) taken = std::exchange(state.steer->steer, TurnSteer{});
  }
  if (stop_after) {
    turn_emit(state, turn_note_info("stopped after that step, as asked; the changes so far are kept"));
    return TaskOutcome::stopped;
  }
  if (taken.mode) {
    turn_set_mode(state, *taken.mode);
    turn_record(state, "mode", json::Json{{"mode", task_mode_word(state.options.mode)}});
  }
  if (taken.effort) state.effort_override = std::move(taken.effort);
  if (taken.budget) {
    state.options.budget_micro_credits = *taken.budget;
    turn_record(state, "budget", json::Json{{"budget", *taken.budget}});
  }
  for (std::string& text : taken.joined_messages) {
    turn_record(state, "message", json::Json{{"text", text}, {"joined", true}});
    turn_push_person_message(state, json::Json{{"role", "user"}, {"content", std::move(text)}});
  }
  return std::nullopt;
}

// Phase 5: the steps limit for one message.
std::optional<TaskOutcome> steps_limit(TurnState& state, const LoopRun& run) {
  const std::uint32_t max_steps = state.options.max_steps;
  if (run.steps_this_message >= max_steps) {
    turn_emit(state, turn_note_error(fmt::format("{} for one message; stopped there",
                                                 count_words(max_steps, "step", "steps"))));
    return TaskOutcome::limit;
  }
  return std::nullopt;
}

// The pinned files are read on the blocking pool just before each build.
Task<void> build_and_measure(TurnState& state, Prepared& p) {
  p.left = turn_credits_left(state);
  const PinnedRead pinned = co_await shaped_pinned_read(state);
  p.request = shaped_build_messages(state, p.left, pinned);
  p.size = turn_request_size(state, p.request);
  p.budget = turn_context_budget(state);
}

// Phase 7: the request, cleared of older results or summarised when it is past
// its points, and checked to fit.
Task<Prepared> prepare_request(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop) {
  Prepared p;
  co_await build_and_measure(state, p);
  if (p.size.estimate > p.budget.piece_limit) {
    const std::uint64_t least = p.size.estimate <= p.budget.compact_point ? p.budget.piece_quarter : 0;
    const std::size_t cleared = turn_clear_old_results(state, p.size.estimate - p.budget.piece_half, least);
    if (cleared > 0) {
      co_await build_and_measure(state, p);
      turn_emit(state, turn_note_info(fmt::format("cleared {} older {} to keep the context small", cleared,
                                                  cleared == 1 ? "result" : "results")));
    }
  }
  if (p.size.estimate > p.budget.compact_point) {
    std::optional<TaskOutcome> ended =
        co_await turn_compact_when_full(state, client, stop, p.left, std::nullopt);
    if (ended) {
      p.end = ended;
      co_return p;
    }
    co_await build_and_measure(state, p);
  }
  if (p.size.estimate > p.budget.usable) {
    turn_emit(state, turn_note_error(fmt::format("the conversation no longer fits the model's usable context (about "
                                                 "{} of {} tokens), even summarised; start a new task with /new",
                                                 p.size.estimate, p.budget.usable)));
    p.end = TaskOutcome::limit;
  }
  co_return p;
}

// Phase 8: whether the next step may cost more than is left, and the person's raise.
Task<CostCheck> check_cost(TurnState& state, const Prepared& p) {
  const std::uint64_t cap = saturating_add(saturating_mul(p.size.estimate, state.step_prices.first),
                                           saturating_mul(p.request.max_tokens, state.step_prices.second));
  if (cap <= p.left) co_return CostCheck::go;
  if (AskCallback ask = state.options.ask_callback; ask && *ask) {
    HostQuestion question = BudgetQuestion{state.spent_micro_credits, state.options.budget_micro_credits, cap};
    HostAnswer answer = co_await (*ask)(std::move(question));
    if (answer.kind == HostAnswer::Kind::Raise) {
      state.options.budget_micro_credits = saturating_add(state.options.budget_micro_credits, answer.raise);
      turn_record(state, "budget",
                  json::Json{{"raised_by", answer.raise}, {"budget", state.options.budget_micro_credits}});
      co_return CostCheck::again;
    }
  }
  turn_emit(state, turn_note_error(fmt::format("the next step may cost up to {} credits, and {} are left of the budget",
                                               format_micro_credits(cap), format_micro_credits(p.left))));
  co_return CostCheck::over;
}

// Phase 10: the system prompt is recorded when it differs from the last one recorded.
void record_system_prompt(TurnState& state, const StepRequest& request, std::uint32_t step) {
  const std::string_view text = request.messages.empty() ? std::string_view() : message_content(request.messages[0]);
  const Sha256Digest digest = sha256_of(text);
  if (state.system_hash == digest) return;
  state.system_hash = digest;
  json::Json parts = json::Json::array();
  std::string joined;
  const std::vector<PromptSection> sections = turn_prompt_sections(state, state.options.mode);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const PromptSection& s = sections[i];
    if (i > 0) joined += "\n\n";
    joined += s.text;
    parts.push_back(json::Json{{"kind", s.kind}, {"bytes", s.text.size()}});
  }
  if (joined != text) parts = json::Json::array();
  turn_record(state, "system", json::Json{{"step", step}, {"text", text}, {"parts", std::move(parts)}});
}

// Phases 9 to 11: the step begins, with its records and the events that show it.
std::uint32_t begin_step(TurnState& state, LoopRun& run, const Prepared& p) {
  ++run.steps_this_message;
  const std::uint32_t step = ++state.steps;
  turn_emit(state, events::StepStarted{step, p.left});
  turn_record(state, "step",
              json::Json{{"step", step}, {"reserved_micro_credits", p.left}, {"prompt_tokens_estimate", p.size.estimate}});
  record_system_prompt(state, p.request, step);
  shaped_record_pinned(state, step, p.request.messages);
  // Every part is listed each step: written as text, not built as JSON objects.
  if (!state.context_events) {
    // Nothing reads the parts but the record: written straight from the kept ones.
    if (!state.record_file) return step;
    const ContextRecordText::Around line =
        turn_context_record_line(state, p.request, turn_now_ms(), step, p.budget.usable, p.size.estimate);
    (void)record_text_append(*state.record_file, line.pieces());
    return step;
  }
  const std::vector<PromptPart> parts = turn_context_parts(state, p.request);
  if (state.record_file) {
    const std::string line = context_record_text(turn_now_ms(), step, p.budget.usable, p.size.estimate, parts);
    const std::string_view whole = line;
    (void)record_text_append(*state.record_file, std::span(&whole, 1));
  }
  std::vector<ContextPart> shown;
  shown.reserve(parts.size());
  for (const PromptPart& part : parts) shown.push_back(context_part_of(part));
  turn_emit(state, events::Context{step, p.budget.usable, p.size.estimate, std::move(shown)});
  turn_emit(state, context_map_event(state, step, parts, p.budget.usable, p.size.estimate));
  return step;
}

// Phase 13: every call of the answer gets exactly one result, in order.
// A step's sprout calls are answered together by the helpers, not the runner.
Task<std::optional<TaskOutcome>> run_calls(TurnState& state, LoopRun& run, const StopSignal& stop,
                                           const StepReading& reading, std::uint32_t step,
                                           std::shared_ptr<ModelClient> client) {
  std::optional<TaskOutcome> step_outcome;
  SproutAnswers sprout_answers;
  for (const ToolCall& call : reading.calls) {
    ToolCallResult result;
    const bool ran = !step_outcome;
    if (step_outcome && sprout_answer_known(sprout_answers, call)) {
      // Its helpers already ran with the step's first sprout call: their report stands.
      result = co_await sprout_tool_call_future(state, call, reading.calls, client, stop, sprout_answers, step);
    } else if (step_outcome) {
      if (waiting_call_later(state, call)) continue;  // put off behind the call that waits
      result = {std::string(kStoppedBeforeCall), "not run", std::nullopt};
    } else if (sprout_tool_allowed(state, call)) {
      result = co_await sprout_tool_call_future(state, call, reading.calls, client, stop, sprout_answers, step);
    } else {
      std::shared_ptr<ToolCallRunner> runner = state.tool_runner;
      assert(runner && "every host gives its task a tool runner");
      result = co_await runner->run_tool_call(state, call, reading.text, run.unreadable_in_a_row, run.kept_texts,
                                              stop, step);
      ++state.change_count;  // a call that ran may have changed the project
    }
    if (turn_clear_pending_name(state, call)) {
      // The call waits for the person: its result comes when the wait is settled.
      step_outcome = result.outcome.value_or(TaskOutcome::needs_yes);
      continue;
    }
    co_await turn_after_result(state, call, result, ran);
    turn_add_message_entry(state, call, step, result.text, result.label);
    if (result.outcome && !step_outcome) step_outcome = result.outcome;
  }
  co_return step_outcome;
}

void push_note_for_model(TurnState& state, std::string text, std::string_view part) {
  turn_push_message(state, json::Json{{"role", "user"}, {"content", std::move(text)}, {"tovrin_part", part}});
}

// Phase 14: an answer without calls. None: the next pass follows; done: the
// answer would end the work; any other outcome ends the loop at once.
std::optional<TaskOutcome> end_of_work(TurnState& state, LoopRun& run, StepReading& reading, std::uint32_t step) {
  turn_push_message(state, json::Json{{"role", "assistant"}, {"content", reading.text}, {"tovrin_step", step}});
  if (reading.cut_note) {
    // Answers cut at their length limit, one after another, go round in circles too.
    if (std::optional<TaskOutcome> circling = stuck_check_steps(state, *reading.cut_note)) return circling;
    push_note_for_model(state, std::move(*reading.cut_note), "cut");
    return std::nullopt;
  }
  if (!has_non_white_space(reading.text) && !run.asked_after_empty) {
    run.asked_after_empty = true;
    turn_emit(state, turn_note_info("the model's answer was empty: it's asked to carry on or say it's done"));
    push_note_for_model(state,
                        "Your answer was empty. If the task isn't finished, carry on with it; if it is, say what "
                        "changed and how you checked it.",
                        "empty");
    return std::nullopt;
  }
  return TaskOutcome::done;
}

}  // namespace

bool message_tool_call_id(const TurnState& state, std::string_view call_id) {
  return std::ranges::any_of(state.messages, [call_id](const json::Json& m) {
    const std::string* role = json::string_at(m, "role");
    const std::string* id = json::string_at(m, "tool_call_id");
    return role && *role == "tool" && id && *id == call_id;
  });
}

void turn_add_message_entry(TurnState& state, const ToolCall& call, std::uint32_t step, std::string content,
                            std::string label) {
  state.pieces.push_back(ResultRecord{call.name, call.id, label, state.messages.size(), step, false});
  const auto reports = call.name == "sprout" ? state.helper_reports.find(call.id) : state.helper_reports.end();
  turn_push_message(state,
                    json::Json{{"role", "tool"},
                               {"tool_call_id", call.id},
                               {"name", call.name},
                               {"content", std::move(content)},
                               {"tovrin_step", step},
                               {"tovrin_label", std::move(label)}},
                    reports == state.helper_reports.end() ? std::vector<HelperReportLinks>{} : reports->second);
}

std::optional<TaskOutcome> stop_task_for_hook(TurnState& state) {
  if (!state.hook_stop_pending) return std::nullopt;
  std::string why = std::move(*state.hook_stop_pending);
  state.hook_stop_pending.reset();
  turn_emit(state, turn_note_error("a hook of yours stopped the task: " + why));
  turn_record(state, "hook_stop", json::Json{{"why", why}});
  return TaskOutcome::stopped;
}

Task<void> turn_after_result(TurnState& state, const ToolCall& call, ToolCallResult& result, bool ran) {
  if (!result.label.starts_with("not run")) loop_check_remember_call(state.stuck, call.name, call.arguments, result.text);
  if (ran) co_await turn_background_lines_follow(state, result);  // what ended meanwhile follows it
}

TaskOutcome turn_stopped_outcome(TurnState& state) {
  (void)stop_task_for_hook(state);
  return TaskOutcome::stopped;
}

Task<TaskOutcome> turn_step_loop(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop) {
  LoopRun run;
  start_run(state, run);
  while (true) {
    if (std::optional<TaskOutcome> ended = top_of_pass(state, stop)) co_return *ended;
    // Phase 4: what ended in the background since the last look, and the idle notification.
    (void)co_await turn_notify_waiting(state);
    if (std::optional<TaskOutcome> ended = steps_limit(state, run)) co_return *ended;
    pictures_drop_to_fit_engine(state);
    Prepared p = co_await prepare_request(state, client, stop);
    if (p.end) co_return *p.end;
    const CostCheck cost = co_await check_cost(state, p);
    if (cost == CostCheck::again) continue;
    if (cost == CostCheck::over) co_return TaskOutcome::budget;

    const std::uint32_t step = begin_step(state, run, p);
    StepReading reading = co_await turn_model_step(state, client, stop, p.request, p.size, step);
    if (reading.end) co_return *reading.end;

    if (reading.calls.empty()) {
      const std::optional<TaskOutcome> ended_work = end_of_work(state, run, reading, step);
      if (ended_work && *ended_work != TaskOutcome::done) co_return *ended_work;
      if (ended_work) {
        // The answer would end the work: the goal and the Stop hook have their say.
        std::optional<TaskOutcome> ended = co_await turn_after_final_answer(state, stop);
        if (ended) co_return *ended;
      }
      continue;
    }
    std::optional<TaskOutcome> step_outcome = co_await run_calls(state, run, stop, reading, step, client);
    if (std::optional<TaskOutcome> ended = co_await turn_pictures_phase(state, step, step_outcome.has_value(), stop))
      step_outcome = ended;
    if (reading.cut_note && !turn_waiting_note(state, *reading.cut_note))
      push_note_for_model(state, std::move(*reading.cut_note), "cut");
    if (step_outcome) co_return *step_outcome;
    if (std::optional<TaskOutcome> circling = stuck_check_loop(state)) co_return *circling;
    if (run.unreadable_in_a_row >= 3) {
      turn_emit(state, turn_note_error("three unreadable answers in a row; stopped there"));
      co_return TaskOutcome::limit;
    }
  }
}

}  // namespace tovrin::agent
