// One model call of the step loop and the reading of its answer.
#include "cli/agent/turn/step.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cli/agent/mcp/schema.hpp"
#include "cli/agent/model_watch.hpp"
#include "cli/agent/profile.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "cli/agent/turn/text_calls.hpp"

namespace tovrin::agent {

namespace {

Task<void> stop_requested(StopSignal stop) { (void)co_await stop.wait(); }

Task<void> done_set(Watch<bool> done) { (void)co_await done.wait_until([](bool v) { return v; }); }

Task<void> call_side(std::shared_ptr<ModelClient> client, StepRequest request, ModelHandle* handle,
                     std::optional<StepResult>* out, Watch<bool> done) {
  try {
    Task<StepResult> calling = client->call(std::move(request), *handle);
    out->emplace(co_await std::move(calling));
  } catch (...) {
    out->reset();
  }
  done.set(true);
}

Task<void> stop_side(StopSignal stop, ModelHandle* handle, Watch<bool> done) {
  Result<std::size_t> first = co_await detail::first_of(stop_requested(stop), done_set(done));
  if (first && *first == 0) handle->stop_step();
}

Task<void> sleep_side(TurnSleep sleep, Wait wait) { co_await sleep(wait); }

StepFailure call_failed(std::string words) {
  StepFailure f;
  f.kind = StepFailureKind::other;
  f.words = std::move(words);
  return f;
}

bool retried_kind(StepFailureKind kind) { return kind == StepFailureKind::busy || kind == StepFailureKind::busy_for; }

std::string failure_words(const StepFailure& f) { return f.kind == StepFailureKind::stopped ? "stopped" : f.words; }

json::Json calls_as_written(const std::vector<ToolCall>& calls) {
  json::Json out = json::Json::array();
  for (const ToolCall& c : calls) out.push_back(json::Json{{"name", c.name}, {"arguments", c.arguments}});
  return out;
}

// The step failed: its note, its record and the outcome the loop ends with.
TaskOutcome step_failed(TurnState& state, const CalledStep& called, std::uint32_t step) {
  const StepFailure& f = called.result.error();
  if (f.kind == StepFailureKind::budget) {
    if (f.usage) {
      turn_pay_step(state, step, *f.usage);
    }
    turn_emit(state, turn_note_error(f.words));
    return TaskOutcome::budget;
  }
  if (f.kind == StepFailureKind::stopped) {
    if (f.usage) {
      turn_pay_step(state, step, *f.usage);
    }
    const bool paid = f.usage && f.usage->micro_credits != 0;
    turn_emit(state, turn_note_info(paid ? "stopped mid-answer; what was written is paid for" : "stopped mid-answer"));
    return TaskOutcome::stopped;
  }
  // Also a failure whose retry wait the person stopped: it stands as it is, an error.
  turn_emit(state, turn_note_error(failure_words(f)));
  turn_record(state, "step_failed", json::Json{{"step", step}, {"error", failure_words(f)}});
  if (f.kind == StepFailureKind::no_credits) return TaskOutcome::budget;
  if (f.kind == StepFailureKind::refused) return TaskOutcome::refused;
  return TaskOutcome::error;
}

}  // namespace

std::string step_retry_note(std::string_view words, std::uint64_t seconds, bool rate_limited) {
  return fmt::format("the step didn't finish: {}; {}trying again in {} s (esc stops)", words,
                     rate_limited ? "rate-limited: " : "", seconds);
}

Task<StepResult> model_call_stoppable(std::shared_ptr<ModelClient> client, StepRequest request, StopSignal stop) {
  ModelHandle handle(client);
  std::optional<StepResult> out;
  Watch<bool> done(false);
  std::vector<Task<void>> sides;
  Task<void> calling = call_side(client, std::move(request), &handle, &out, done);
  Task<void> stopping = stop_side(stop, &handle, done);
  sides.push_back(std::move(calling));
  sides.push_back(std::move(stopping));
  co_await join_all(std::move(sides));
  if (!out) co_return std::unexpected(call_failed("the model call ended without an answer"));
  co_return std::move(*out);
}

Task<CalledStep> turn_call_with_retries(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop,
                                        const StepRequest& request) {
  // Awaited into a local first: g++ 12 destroys a brace-built aggregate around a co_await twice.
  StepResult first_result = co_await model_call_stoppable(client, request, stop);
  CalledStep called;
  called.result = std::move(first_result);
  for (std::size_t retries = 0; !called.result && retried_kind(called.result.error().kind) && retries < 3;
       ++retries) {
    const StepFailure& f = called.result.error();
    const Wait wait = f.kind == StepFailureKind::busy ? Wait(kRetrySchedule[retries]) : f.wait.value_or(Wait{0});
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    turn_emit(state, turn_note_info(step_retry_note(f.words, std::max<std::int64_t>(whole, 1),
                                                    f.kind == StepFailureKind::busy_for)));
    Result<std::size_t> first = co_await detail::first_of(sleep_side(state.retry_sleep, wait), stop_requested(stop));
    if (!first || *first == 1 || stop.stopped()) co_return called;  // the last failure is final
    StepResult again = co_await model_call_stoppable(client, request, stop);
    called.result = std::move(again);
  }
  co_return called;
}

void turn_add_step_usage(TurnState& state, const StepUsage& usage) {
  state.spent_micro_credits = saturating_add(state.spent_micro_credits, usage.micro_credits);
  if (usage.prices) state.step_prices = *usage.prices;
  state.recent_steps.emplace_back(usage.read, usage.cached);
  while (state.recent_steps.size() > 20) state.recent_steps.pop_front();
}

void turn_pay_step(TurnState& state, std::uint32_t step, const StepUsage& usage) {
  turn_add_step_usage(state, usage);
  turn_emit(state, step_cost_event(step, usage));
}

namespace {

// Learns how far the byte estimate was off from what the place counted. Gives
// whether the profile file is to be written: only when the number it keeps
// changes.
bool learn_tokens_factor(TurnState& state, const StepUsage& usage, RequestSize size) {
  if (usage.read == 0 || size.raw == 0) return false;
  const std::uint64_t pictures = pictures_total_weight(state.messages);
  const double read = static_cast<double>(usage.read > pictures ? usage.read - pictures : 0);
  state.tokens_factor = std::clamp(read / static_cast<double>(size.raw), 0.3, 1.5);
  if (!state.profile_file || state.kept_tokens_factor == profile_number_kept(state.tokens_factor)) return false;
  state.kept_tokens_factor = profile_number_kept(state.tokens_factor);
  return true;
}

// The learned factor into the profile file (a synced write), once the step's
// answer is out: the next step is the first to use it.
Task<void> save_tokens_factor(const TurnState& state) {
  const std::filesystem::path path = *state.profile_file;
  const std::string key = state.model;
  const double factor = state.tokens_factor;
  co_await run_blocking([&] { profile_number_save(path, key, factor); });
}

void note_moved(TurnState& state, const Moved& gap) {
  turn_emit(state, turn_note_info(fmt::format(
                       "the {} answering stopped; a {} {}, {:.1f} s later", gap.from, gap.to,
                       gap.continued ? "carried on from the same word" : "started the step again",
                       static_cast<double>(gap.gap_ms) / 1000.0)));
}

void repair_calls(TurnState& state, std::vector<ToolCall>& calls, bool cut_off, std::uint32_t step) {
  const std::vector<std::string> offered = turn_tools_for_mode(state);
  for (ToolCall& call : calls) {
    const ToolCall written = call;
    std::vector<std::string> how = tools::repair_tool_call(call, offered, cut_off);
    // A name the step doesn't offer may be one of the task's MCP tools, called by its own name.
    if (state.mcp_clients && std::find(offered.begin(), offered.end(), "mcp") != offered.end() &&
        std::find(offered.begin(), offered.end(), call.name) == offered.end())
      if (std::optional<std::string> note = mcp::mcp_tool_call_from_name(call, *state.mcp_clients))
        how.push_back(std::move(*note));
    if (how.empty()) continue;
    turn_record(state, "repaired",
                json::Json{{"step", step}, {"call", to_json_value(written)}, {"as", to_json_value(call)}, {"how", how}});
    std::string joined;
    for (const std::string& h : how) joined += (joined.empty() ? "" : "; ") + h;
    turn_emit(state, turn_note_info("a call was repaired: " + joined));
  }
}

// The answer hit its length limit: calls cut short are dropped and the model is told.
std::string length_limit(TurnState& state, std::vector<ToolCall>& calls) {
  std::vector<ToolCall> kept;
  std::optional<ToolCall> cut_write;
  bool dropped = false;
  for (ToolCall& call : calls) {
    if (CallArguments(call.arguments).complete_json()) {
      kept.push_back(std::move(call));
      continue;
    }
    dropped = true;
    if (call.name == "write" && !cut_write) cut_write = call;
  }
  calls = std::move(kept);
  std::string for_model;
  std::string note = "the answer reached its length limit";
  if (cut_write) {
    std::tie(for_model, note) = turn_length_limit_note(*cut_write, state.answer_tokens);
  } else {
    for_model = fmt::format(
        "Your answer reached its length limit ({} tokens) and was cut off{}. Make smaller edits, or write less at once.",
        state.answer_tokens, dropped ? "; a tool call cut short was dropped" : "");
  }
  turn_emit(state, turn_note_info(note));
  return for_model;
}

}  // namespace

Task<StepReading> turn_model_step(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop,
                                  const StepRequest& request, RequestSize size, std::uint32_t step) {
  std::optional<StepRequest> heard;
  if (state.step_events && !request.events) {
    heard = request;
    heard->events = state.step_events;
  }
  CalledStep called = co_await turn_call_with_retries(state, std::move(client), stop, heard ? *heard : request);
  StepReading reading;
  if (!called.result) {
    reading.end = step_failed(state, called, step);
    co_return reading;
  }
  StepAnswer& answer = *called.result;
  turn_add_step_usage(state, answer.usage);
  if (answer.usage.moved) note_moved(state, *answer.usage.moved);
  const bool save_factor = learn_tokens_factor(state, answer.usage, size);
  turn_emit(state, step_cost_event(step, answer.usage));
  turn_record(state, "reply",
              json::Json{{"step", step},
                         {"text", answer.text},
                         {"thinking_chars", answer.reasoning.size()},
                         {"calls", calls_as_written(answer.calls)},
                         {"finish", step_finish_word(answer.finish)},
                         {"cost", to_json_value(answer.usage)}});
  const bool cut_off = answer.finish == FinishReason::length;
  if (answer.calls.empty() && !cut_off)
    if (auto recovered = recover_text_tool_calls(answer.text, turn_tools_for_mode(state))) {
      std::tie(answer.text, answer.calls) = std::move(*recovered);
      turn_emit(state, turn_note_info("a tool call written as text was recovered"));
    }
  repair_calls(state, answer.calls, cut_off, step);
  // An answer (or its thinking) that goes round the same words is cut after
  // its first copy before anyone reads it; with calls or at its length limit
  // that counts as going round in circles.
  const AnswerRepeat repeat = stuck_check_answer(state, answer.text, answer.reasoning, !answer.calls.empty() || cut_off);
  if (const TaskOutcome* end = std::get_if<TaskOutcome>(&repeat)) {
    turn_push_message(state, json::Json{{"role", "assistant"}, {"content", answer.text}, {"tovrin_step", step}});
    reading.end = *end;
    if (save_factor) co_await save_tokens_factor(state);
    co_return reading;
  }
  if (const std::string* advice = std::get_if<std::string>(&repeat)) reading.cut_note = *advice;
  if (has_non_white_space(answer.text)) turn_emit(state, events::Text{answer.text});
  if (cut_off) {
    const std::string limit_text = length_limit(state, answer.calls);
    reading.cut_note = reading.cut_note ? *reading.cut_note + " " + limit_text : limit_text;
  }

  if (!answer.calls.empty()) {
    json::Json calls = json::Json::array();
    for (std::size_t i = 0; i < answer.calls.size(); ++i) {
      ToolCall& c = answer.calls[i];
      if (c.id.empty()) c.id = fmt::format("call_{}_{}", step, i);
      calls.push_back(json::Json{{"id", c.id},
                                 {"type", "function"},
                                 {"function", json::Json{{"name", c.name}, {"arguments", c.arguments}}}});
    }
    json::Json message{{"role", "assistant"}, {"content", answer.text}, {"tovrin_step", step}, {"tool_calls", calls}};
    if (!answer.reasoning.empty()) message["reasoning_content"] = answer.reasoning;
    turn_push_message(state, std::move(message));
  }
  reading.text = std::move(answer.text);
  reading.calls = std::move(answer.calls);
  if (save_factor) co_await save_tokens_factor(state);
  co_return reading;
}

std::string step_finish_word(FinishReason finish) {
  switch (finish) {
    case FinishReason::stop: return "Stop";
    case FinishReason::tool_calls: return "ToolCalls";
    case FinishReason::length: return "Length";
    case FinishReason::other: return "Other";
  }
  return "Other";
}

}  // namespace tovrin::agent
