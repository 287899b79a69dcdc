// One writing helper's job loop: its start, its steps within its share and its
// context, its calls through the task's gate, its stops and its report.
#include "cli/agent/sprout/writing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cassert>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/sprout/helper.hpp"
#include "cli/agent/sprout/model_call.hpp"
#include "cli/agent/sprout/request.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/agent/tools/table.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/prompt.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/step.hpp"
#include "cli/agent/turn/text_calls.hpp"

namespace tovrin::agent::sprout {
namespace {

bool arguments_read(const ToolCall& call) {
  Result<json::Json> args = json::parse_strict(call.arguments);
  return args.has_value();
}

// An answer's calls in their own order: those whose arguments read as JSON, and
// those that were cut short.
std::pair<std::vector<ToolCall>, std::vector<ToolCall>> split_cut_short_calls(std::vector<ToolCall> calls) {
  std::vector<ToolCall> kept, dropped;
  for (ToolCall& c : calls) (arguments_read(c) ? kept : dropped).push_back(std::move(c));
  return {std::move(kept), std::move(dropped)};
}

// One line of the task's record for helper `number`: "helper" set in the fields.
void record_helper_line(std::uint32_t number, TurnState& state, std::string_view kind, json::Json fields) {
  fields["helper"] = number;
  turn_record(state, kind, std::move(fields));
}

// A call the helper may not make: its "helper_tool_result" line, and the refusal
// as the call's result.
ToolCallResult record_helper_tool_result(TurnState& state, std::uint32_t number, std::uint32_t step,
                                         const std::string& call_id, const std::string& refusal) {
  const std::string line(agent::first_line(refusal));
  record_helper_line(number, state, "helper_tool_result",
                     json::Json{{"step", step}, {"id", call_id}, {"ok", false}, {"summary", line}, {"content", refusal}});
  return ToolCallResult{refusal, line, std::nullopt};
}

constexpr std::string_view kNoWordsPrompt =
    "Answer now, in words: what you changed, each place as path:line, what you checked, and what you couldn't do.";

// What one writing job keeps while it works.
struct Writer {
  TurnState& state;
  const SproutJob& job;
  std::string kind_name;
  std::shared_ptr<ModelClient> client;
  std::shared_ptr<const SproutContext> ctx;
  StopSignal stop;
  SproutJobResult& end;
  std::uint32_t agent_step = 0;
  std::string system;
  std::string project_line;
  std::vector<json::Json> messages;
  std::vector<json::Json> tools;
  std::vector<std::string> tool_names;
  std::set<std::size_t> cleared_results;
  std::pair<std::uint64_t, std::uint64_t> prices;
  WritingLimits limits;
  std::uint32_t answer_limit = kWritingAnswerTokens;
  bool keep_thinking = false;
  std::string helper_id;
  std::string effort;
  struct Pending {
    SproutOutcome kind;
    std::string words;
  };
  std::optional<Pending> pending;
  std::optional<std::string> cut_note;
  std::uint32_t unreadable = 0;
  std::vector<std::string> kept_texts;
  bool asked_for_words = false;
  bool ended = false;

  void record(std::string_view kind, json::Json fields) { record_helper_line(job.number, state, kind, std::move(fields)); }
  void add_message(json::Json message, bool yours = false) {
    json::Json fields{{"message", message}};
    if (yours) fields["yours"] = true;
    record("helper_msg", std::move(fields));
    messages.push_back(std::move(message));
  }
  void add_note(std::string text, std::string_view part, std::uint32_t step) {
    add_message(json::Json{{"role", "user"}, {"content", std::move(text)}, {"tovrin_part", part}, {"tovrin_step", step}});
  }
  std::uint64_t left() const { return end.share > end.spent ? end.share - end.spent : 0; }
  void finish(SproutOutcome outcome, std::string why) {
    end.outcome = outcome;
    end.why = std::move(why);
    ended = true;
  }
};

void add_once(std::vector<std::string>& list, std::string path) {
  if (path.empty()) return;
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// The report written from what the job did, with what is left of its share.
// What the report writer hands back, records and events, waits in one queue
// and reaches the task's record and host, in the order handed, only once the
// writer has finished.
Task<void> finish_writing_job(Writer& w, std::uint32_t step) {
  HelperEventQueue queue;
  const SproutRecorder record = sprout_writer_record(w.job.number, queue.sender());
  const SproutSend event = sprout_writer_event(queue.sender());
  std::variant<std::string, SproutOutcome> written = co_await write_sprout_report(
      *w.ctx, w.job, w.messages, w.helper_id, w.client, w.stop, w.left(), step, record, event, w.end);
  for (SproutEvent& e : queue.take_all()) task_event_record(w.state, std::move(e));
  if (auto* report = std::get_if<std::string>(&written)) w.end.report = std::move(*report);
  else w.end.outcome = std::get<SproutOutcome>(written);
  w.ended = true;
}

void writing_step_failed(Writer& w, const StepFailure& f, std::uint32_t step) {
  w.end.step = step;
  const SproutStepEnd e = sprout_step_end(f, w.stop.stopped());
  w.end.spent = saturating_add(w.end.spent, e.spent);
  if (e.failed_words) w.record("helper_step_failed", json::Json{{"step", step}, {"error", *e.failed_words}});
  w.finish(e.outcome, e.words);
}

// The calls of one answer, one after another. False: the job ended in them.
Task<bool> writing_calls(Writer& w, const std::vector<ToolCall>& calls, const std::string& label, std::uint32_t step) {
  for (const ToolCall& call : calls) {
    ToolCallResult result;
    // A run call's command is read by the never list, which resolves the home folder and
    // expands rm's globs: on the blocking pool.
    auto refuse = [&call, &w] { return writing_call_refusal(call, w.job.changes_files, w.job.runs_commands); };
    std::optional<std::string> refusal;
    if (call.name == "run") refusal = co_await run_blocking(refuse);
    else refusal = refuse();
    if (refusal) {
      result = record_helper_tool_result(w.state, w.job.number, step, call.id, *refusal);
    } else {
      const std::size_t changed_before = w.state.changed_in_order.size();
      const bool ask_first = w.job.asks_first && w.state.options.mode == TaskMode::go;
      if (ask_first) w.state.options.mode = TaskMode::ask;
      std::shared_ptr<ToolCallRunner> runner = w.state.tool_runner;
      assert(runner && "every host gives its task a tool runner");
      // The gate records and shows the call as this helper's while it runs.
      w.state.helper_call = HelperCallMark{w.kind_name, w.job.kind ? w.job.kind->tools : std::vector<std::string>{},
                                           w.job.number, step};
      result = co_await runner->run_tool_call(w.state, call, label, w.unreadable, w.kept_texts, w.stop, w.agent_step);
      w.state.helper_call.reset();
      if (ask_first && w.state.options.mode == TaskMode::ask) w.state.options.mode = TaskMode::go;
      ++w.state.change_count;
      if (w.state.changed_in_order.size() > changed_before)
        for (std::string& path : call_changed_paths(call)) add_once(w.end.changed, std::move(path));
      if (call.name == "read") {
        Result<json::Json> args = json::parse_strict(call.arguments);
        if (args && args->is_object()) {
          if (const std::string* path = json::string_at(*args, "path")) add_once(w.end.read, *path);
          if (const json::Json* paths = json::member_at(*args, "paths"); paths && paths->is_array())
            for (const json::Json& p : *paths)
              if (p.is_string()) add_once(w.end.read, p.get<std::string>());
        }
      }
    }
    w.messages.push_back(json::Json{{"role", "tool"},
                                    {"tool_call_id", call.id},
                                    {"name", call.name},
                                    {"content", result.text},
                                    {"tovrin_step", step},
                                    {"tovrin_label", result.label}});
    if (!result.outcome) {
      if (w.stop.stopped()) {
        w.finish(SproutOutcome::stopped, std::string());
        co_return false;
      }
      continue;
    }
    if (*result.outcome == TaskOutcome::needs_yes || *result.outcome == TaskOutcome::stopped) {
      w.end.stop_mark = *result.outcome;
      w.finish(SproutOutcome::stopped, result.label);
      co_return false;
    }
    w.end.outcome = SproutOutcome::steps;
    w.end.why = std::string(kWentRoundWhy);
    co_await finish_writing_job(w, step);
    co_return false;
  }
  co_return true;
}

// A step's answer: its calls run, or its words are the report.
Task<void> writing_answer(Writer& w, StepAnswer answer, std::uint32_t step) {
  w.end.step = step;
  w.end.spent = saturating_add(w.end.spent, answer.usage.micro_credits);
  if (answer.usage.prices) {
    w.prices = *answer.usage.prices;
    w.end.prices = *answer.usage.prices;
  }
  const bool cut = answer.finish == FinishReason::length;
  std::vector<ToolCall> calls = std::move(answer.calls);
  std::string text = std::move(answer.text);
  if (calls.empty() && !cut)
    if (auto recovered = recover_text_tool_calls(text, w.tool_names)) {
      text = std::move(recovered->first);
      calls = std::move(recovered->second);
    }
  if (cut) {
    auto [kept, dropped] = split_cut_short_calls(std::move(calls));
    calls = std::move(kept);
    const auto write = std::find_if(dropped.begin(), dropped.end(), [](const ToolCall& c) { return c.name == "write"; });
    if (write != dropped.end())
      w.cut_note = turn_length_limit_note(*write, w.answer_limit).first;
    else
      w.cut_note = fmt::format(
          "Your answer reached its length limit ({} tokens) and was cut off{}. Make smaller changes, or write a long "
          "file in parts.",
          w.answer_limit, dropped.empty() ? "" : "; a call cut short was dropped");
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall written = calls[i];
    std::vector<std::string> how = tools::repair_tool_call(calls[i], w.tool_names, cut);
    if (!how.empty())
      w.record("helper_repaired", json::Json{{"step", step},
                                             {"call", tool_calls_to_json_value({written})[0]},
                                             {"as", tool_calls_to_json_value({calls[i]})[0]},
                                             {"how", how}});
    if (calls[i].id.empty()) calls[i].id = fmt::format("helper{}_{}_{}", w.job.number, step, i);
  }
  w.record("helper_reply", json::Json{{"step", step},
                                      {"text", text},
                                      {"thinking_chars", answer.reasoning.size()},
                                      {"calls", tool_calls_to_json_value(calls)},
                                      {"finish", step_finish_word(answer.finish)},
                                      {"cost", to_json_value(answer.usage)}});
  turn_emit(w.state, sprout_step_event(w.job, step, sprout_step_label(calls, true), answer.usage, w.client->name()));
  json::Json message{{"role", "assistant"}, {"content", text}, {"tovrin_step", step}};
  if (!answer.reasoning.empty()) message["reasoning_content"] = answer.reasoning;
  if (!calls.empty()) {
    message["tool_calls"] = sprout_chat_calls(calls);
    w.add_message(std::move(message));
    const bool go_on = co_await writing_calls(w, calls, helper_call_label(w.job.number, w.kind_name, text), step);
    if (!go_on) co_return;
    if (w.cut_note) w.add_note(*std::exchange(w.cut_note, std::nullopt), "cut", step);
    if (w.unreadable > 2 && !w.pending) w.pending = Writer::Pending{SproutOutcome::steps, "its calls couldn't be read three times"};
    co_return;
  }
  w.add_message(std::move(message));
  if (w.cut_note) {
    w.add_note(*std::exchange(w.cut_note, std::nullopt), "cut", step);
    co_return;
  }
  if (const std::string_view words = trim_white_space(text); !words.empty()) {
    w.end.report = std::string(words);
    w.ended = true;
    co_return;
  }
  if (!w.asked_for_words) {
    w.asked_for_words = true;
    w.add_note(std::string(kNoWordsPrompt), "rozadu", step);
    co_return;
  }
  w.pending = Writer::Pending{SproutOutcome::steps, std::string(kNoWordsTwiceWhy)};
}

// A writing helper's prompt estimate: the request's messages as sent (its
// system message among them) and its tools, each a third of its bytes rounded
// up, times the estimate factor.
std::uint64_t helper_prompt_tokens_estimate(const Writer& w) {
  const std::uint64_t r = json::dump_compact(sprout_chat_request_json(w.system, w.messages, w.keep_thinking).json_array()).size();
  const std::uint64_t t = json::dump_compact(json::Json(w.tools)).size();
  const double tokens = static_cast<double>(bytes_token_estimate(r) + bytes_token_estimate(t)) * w.ctx->token_factor;
  const double up = std::ceil(tokens);
  if (!(up > 0)) return 0;
  if (up >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

// One pass of the loop: the checks before a step, then the step.
Task<void> writing_step(Writer& w, std::uint32_t step) {
  if (w.stop.stopped()) {
    w.finish(SproutOutcome::stopped, std::string());
    co_return;
  }
  if (step == w.end.limit && !w.pending) w.pending = Writer::Pending{SproutOutcome::steps, std::string()};
  const std::uint64_t left = w.left();
  std::uint64_t estimate = helper_prompt_tokens_estimate(w);
  if (estimate > w.limits.limit && !w.pending) {
    sprout_clear_old_results(w.messages, w.cleared_results);
    estimate = helper_prompt_tokens_estimate(w);
    if (estimate > w.limits.limit) w.pending = Writer::Pending{SproutOutcome::steps, "its context filled"};
  }
  const std::uint64_t read_cost = saturating_mul(estimate, w.prices.first);
  const std::uint64_t report_cost = saturating_add(read_cost, saturating_mul(1024, w.prices.second));
  if (!w.pending) {
    const std::uint64_t step_cost =
        saturating_add(saturating_mul(2, read_cost), saturating_mul(std::uint64_t{1024} + w.answer_limit, w.prices.second));
    if (step_cost > left) w.pending = Writer::Pending{SproutOutcome::budget, std::string()};
  }
  if (w.pending) {
    if (report_cost <= left && w.end.step != 0) {
      w.end.outcome = w.pending->kind;
      w.end.why = w.pending->words;
      co_await finish_writing_job(w, step);
      co_return;
    }
    w.finish(SproutOutcome::budget,
             fmt::format("its share of the credits ({}) {}", format_micro_credits(w.end.share),
                         w.end.step != 0 ? fmt::format("ran out after {} steps", w.end.step) : "can't cover a step"));
    co_return;
  }
  StepRequest request;
  request.messages = sprout_chat_request_json(w.system, w.messages, w.keep_thinking);
  request.tools = RequestTools(w.tools);
  request.session_key = w.helper_id;
  request.reasoning_effort = w.effort;
  request.hold_micros = left;
  request.max_tokens = w.answer_limit;
  w.record("helper_step", json::Json{{"step", step}, {"reserved_micro_credits", left}, {"prompt_tokens_estimate", estimate}});
  w.record("helper_context",
           json::Json{{"step", step},
                      {"room", w.limits.room},
                      {"total", estimate},
                      {"parts", sprout_context_parts(w.system.size(), w.project_line.size(), w.tools, w.ctx->token_factor,
                                                     w.messages, w.cleared_results, w.keep_thinking)}});
  StepResult result = co_await sprout_model_call(w.client, request, w.stop, w.ctx->sleep);
  if (!result) {
    writing_step_failed(w, result.error(), step);
    co_return;
  }
  co_await writing_answer(w, std::move(*result), step);
}

}  // namespace

std::string helper_instructions_text(bool changes_files, bool runs_commands, std::uint32_t step_limit) {
  const std::string_view may = changes_files ? (runs_commands ? "read, search, change files and run commands"
                                                              : "read, search and change files; your commands may only read")
                                             : (runs_commands ? "read, search and run commands; you don't change files yourself"
                                                              : "read, search and run commands that only read");
  return fmt::format(
      "You are a helper tovrin code started for one job in this project. You work in the project's folder while tovrin "
      "code waits for you, and you may {}. Each change and each command is asked of the person first unless they "
      "allowed it, as tovrin code's are; a no is their answer, not a problem to work around.\n\n"
      "- Do the job, and only the job.\n"
      "- Read a file before you change it, and make the smallest change that does the job. Write a long file in parts "
      "of at most 400 lines.\n"
      "- When you're done, answer in words: what you changed, each place as path:line, what you checked, and what you "
      "couldn't do, in at most ten sentences.\n"
      "- Each step costs credits, and you have at most {} steps.",
      may, step_limit);
}

bool helper_tool_allowed(bool changes_files, std::string_view tool) {
  if (tool == "read" || tool == "search" || tool == "run") return true;
  return changes_files && (tool == "edit" || tool == "write" || tool == "apply_patch");
}

std::vector<std::string> writing_helper_tool_names(bool changes_files, bool patch) {
  std::vector<std::string> names = sprout_tool_names(true, false, patch);
  // A helper that may not change files keeps the tools that read and its commands.
  std::erase_if(names, [&](const std::string& n) { return !helper_tool_allowed(changes_files, n); });
  return names;
}

std::vector<json::Json> writing_helper_tools(bool changes_files, bool patch) {
  std::vector<json::Json> tools = helper_tool_definitions(true, false, patch);
  std::erase_if(tools, [&](const json::Json& tool) {
    const json::Json* function = json::member_at(tool, "function");
    const std::string* name = function ? json::string_at(*function, "name") : nullptr;
    return !name || !helper_tool_allowed(changes_files, *name);
  });
  return tools;
}

std::string helper_call_label(std::uint32_t number, std::string_view kind, std::string_view answer_text) {
  std::string label = fmt::format("\u2063helper {}, {}", number, kind);
  const std::string_view words = trim_white_space(answer_text);
  if (!words.empty()) label += fmt::format(": {}", words);
  return label;
}

std::vector<std::string> call_changed_paths(const ToolCall& call) {
  Result<json::Json> args = json::parse_strict(call.arguments);
  if (!args || !args->is_object()) return {};
  if (call.name == "apply_patch") {
    const std::string* patch = json::string_at(*args, "input");
    return patch ? runner::patch_file_paths(*patch) : std::vector<std::string>{};
  }
  if (call.name == "write" || call.name == "edit")
    if (const std::string* path = json::string_at(*args, "path")) return {*path};
  return {};
}

std::optional<std::string> writing_call_refusal(const ToolCall& call, bool changes_files, bool runs_commands) {
  if (!helper_tool_allowed(changes_files, call.name))
    return fmt::format("there's no tool {} for this helper: it may {}. It can't start helpers.", call.name,
                       changes_files ? "read, search, edit or write files, and run commands"
                                     : "read, search and run commands");
  if (call.name == "run") {
    if (runs_commands) return std::nullopt;
    Result<json::Json> args = json::parse_strict(call.arguments);
    const std::string* command = args && args->is_object() ? json::string_at(*args, "command") : nullptr;
    const auto flag = [&](std::string_view key) {
      const json::Json* v = args && args->is_object() ? json::member_at(*args, key) : nullptr;
      return v && v->is_boolean() && v->get<bool>();
    };
    if (command && command_never_run_reason(*command).kind == CommandVerdict::Kind::ReadsOnly && !flag("background") &&
        !flag("outside"))
      return std::nullopt;
    return fmt::format(
        "not run: this helper may run only commands that read, and {} may change things; its file gives it no Bash. "
        "Say in your report if it's needed.",
        command ? *command : std::string());
  }
  return std::nullopt;
}

WritingLimits helper_context_budget(std::uint64_t window, std::uint64_t answer_tokens) {
  WritingLimits out;
  out.room = window > answer_tokens ? window - answer_tokens : 0;
  out.limit = std::min<std::uint64_t>(out.room * 6 / 10, 32000);
  return out;
}

WritingShape writing_helper_shape(const TurnState& state, const SproutJob& job) {
  // A job on a model of its own plans by that model's profile, within the
  // task's window; a job on the task's model by the task's profile as the
  // place fitted it (and the person's choice of edit format).
  WritingShape shape;
  std::uint32_t window = state.window, reserve = state.window_reserve;
  if (job.model) {
    // Fitted, as the task's own profile is, to the window the place serves the
    // task: the helper's window is no larger, and its answer limit and reserve
    // must leave it room.
    const ModelPromptProfile own =
        profile_fit_served_window(model_prompt_profile(*job.model, std::nullopt), state.options.served_window);
    shape.tool_names = writing_helper_tool_names(job.changes_files, own.patch_edits);
    shape.tools = writing_helper_tools(job.changes_files, own.patch_edits);
    shape.answer_limit = own.answer_limit;
    window = std::min(window, own.window);
    reserve = own.reserve;
    shape.keep_thinking = own.reasoning_back;
  } else {
    shape.tool_names = writing_helper_tool_names(job.changes_files, state.patch_edits);
    shape.tools = writing_helper_tools(job.changes_files, state.patch_edits);
    shape.answer_limit = state.answer_tokens > 0 ? state.answer_tokens : state.profile.answer_limit;
    shape.keep_thinking = state.keep_thinking;
  }
  shape.limits = helper_context_budget(window, saturating_add(std::uint64_t{reserve}, shape.answer_limit));
  return shape;
}

Task<void> sprout_run_writing(TurnState& state, const SproutJob& job, std::shared_ptr<ModelClient> client,
                              std::string kind_name, StopSignal stop, SproutJobResult& end, std::uint32_t step) {
  auto ctx = std::make_shared<const SproutContext>(co_await sprout_context_new(state, step));
  Writer w{state, job, std::move(kind_name), std::move(client), ctx, stop, end};
  w.agent_step = step;
  w.project_line = ctx->project_line;
  const std::string instructions = helper_instructions_text(job.changes_files, job.runs_commands, end.limit);
  std::string kind_paragraph;
  if (job.kind) kind_paragraph = "\n\n" + sprout_kind_prompt(*job.kind, job.changes_files, job.runs_commands);
  w.system = fmt::format("{}{}\n\n{}", instructions, kind_paragraph, w.project_line);
  WritingShape shape = writing_helper_shape(state, job);
  w.tool_names = std::move(shape.tool_names);
  w.tools = std::move(shape.tools);
  w.answer_limit = shape.answer_limit;
  w.limits = shape.limits;
  w.keep_thinking = shape.keep_thinking;
  w.prices = {ctx->read_price, ctx->written_price};
  w.helper_id = fmt::format("{}.helper{}", state.task_id, job.number);
  // The effort the task's own steps ask for: the one the task has set, else
  // its profile's for the task's mode.
  w.effort = shaped_step_effort(state);
  // The job's own first step: the system text comes before any step of the job.
  w.record("helper_system",
           json::Json{{"step", 1},
                      {"text", w.system},
                      {"parts", json::Json::array({json::Json{{"kind", "instructions"},
                                                              {"bytes", instructions.size() + kind_paragraph.size()}},
                                                   json::Json{{"kind", "project"}, {"bytes", w.project_line.size()}}})}});
  w.record("helper_mark", json::Json{{"at", 0}, {"yours", 0}, {"files", nullptr}, {"text", job.job}});
  w.add_message(co_await sprout_job_message(*ctx, job.job), true);
  for (std::uint32_t n = 1; !w.ended; ++n) {
    if (n > end.limit) {
      w.finish(SproutOutcome::steps, std::string());
      break;
    }
    co_await writing_step(w, n);
  }
}

}  // namespace tovrin::agent::sprout
