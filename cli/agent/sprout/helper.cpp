// One looking helper's job loop: its start, its steps within its share and its
// context, the calls it makes, and its end.
#include "cli/agent/sprout/helper.hpp"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/map/for_text.hpp"
#include "cli/agent/sprout/model_call.hpp"
#include "cli/agent/sprout/request.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/step.hpp"
#include "cli/agent/turn/text_calls.hpp"

namespace tovrin::agent::sprout {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLookingTools = {"read", "search", "run"};

// What one helper keeps while it works.
struct Helper {
  const SproutJob& job;
  std::shared_ptr<const SproutContext> ctx;
  std::shared_ptr<ModelClient> client;
  StopSignal stop;
  SproutSend send;
  SproutRecorder record;
  SproutJobResult end;
  ToolsWorkspace workspace;
  std::string system;
  std::vector<json::Json> messages;
  std::vector<json::Json> tools;
  RequestTools request_tools;  // the tools as every request sends them, written once
  // The messages as sent, each written once while it stays as it is: made again
  // after a clearing of old results or a new message of the rozadu's.
  SproutSentMessages sent;
  std::set<std::size_t> cleared_results;
  std::map<std::string, std::uint32_t> calls_made;
  std::uint32_t repeats = 0;
  std::string helper_id;
  std::pair<std::uint64_t, std::uint64_t> prices;
  struct Mark {
    SproutOutcome kind;
    std::string why;
  };
  std::optional<Mark> mark;
  bool spoke_without_words = false;
  bool ended = false;

  void finish() { end = sprout_done(record, std::move(end)); }
  void fail(SproutOutcome outcome, std::string why) {
    end.outcome = outcome;
    end.why = std::move(why);
    ended = true;
  }
  void add_message(json::Json message, bool yours = false) {
    json::Json fields{{"message", message}};
    if (yours) fields["yours"] = true;
    record("helper_msg", std::move(fields));
    messages.push_back(std::move(message));
  }
};

std::string share_words(const SproutJobResult& end) { return format_micro_credits(end.share); }

// The next request's messages, each written once while it stays as it is, and
// the estimate of its prompt over those same pieces (the system message left
// out: the system text counts by its own bytes).
std::uint64_t request_messages(Helper& h, RequestMessages& sent) {
  sent = sprout_chat_request_json(h.system, h.messages, h.ctx->keeps_thinking, h.cleared_results.size(), h.sent);
  const std::vector<SentMessagePtr> pieces(sent.pieces().begin() + 1, sent.pieces().end());
  return sprout_prompt_estimate(h.system, h.ctx->token_factor, pieces, h.request_tools);
}

// Steps 3 to 9 of the start: the working folder, the workspace, the system text and the first message.
Task<void> helper_start(Helper& h) {
  const SproutContext& ctx = *h.ctx;
  const fs::path working = ctx.scratch / fmt::format("sprout-{}", h.job.number);
  std::error_code ec;
  co_await run_blocking([&] { fs::create_directories(working, ec); });
  if (ec) {
    h.fail(SproutOutcome::failed, "its working folder couldn't be made: " + ec.message());
    co_return;
  }
  Result<ToolsWorkspace> workspace = sprout_workspace_new(ctx.project, working);
  if (!workspace) {
    h.fail(SproutOutcome::failed, "its working folder couldn't be made: " + workspace.error().text());
    co_return;
  }
  h.workspace = std::move(*workspace);
  h.workspace.tools.added_folders = ctx.added_folders;
  h.workspace.tools.skills = ctx.skills;
  h.workspace.commands = ctx.commands;
  h.workspace.search.map_cache_folder = ctx.map_cache_folder;
  std::string kind_paragraph;
  if (h.job.kind) kind_paragraph = "\n\n" + sprout_kind_prompt(*h.job.kind, false, false);
  const std::string own = sprout_system_prompt();
  h.system = fmt::format("{}{}\n\n{}", own, kind_paragraph, ctx.project_line);
  h.record("helper_system", json::Json{{"step", 1},
                                       {"text", h.system},
                                       {"parts", json::Json::array({json::Json{{"kind", "instructions"},
                                                                               {"bytes", own.size() + kind_paragraph.size()}},
                                                                    json::Json{{"kind", "project"},
                                                                               {"bytes", ctx.project_line.size()}}})}});
  h.record("helper_mark", json::Json{{"at", 0}, {"yours", 0}, {"files", nullptr}, {"text", h.job.job}});
  h.add_message(co_await sprout_job_message(ctx, h.job.job), true);
  h.tools = sprout_tool_definitions();
  h.request_tools = RequestTools(h.tools);
  h.prices = {ctx.read_price, ctx.written_price};
  h.helper_id = fmt::format("{}.sprout{}", ctx.task_id, h.job.number);
}

// The calls of one step, one after another.
Task<void> helper_calls(Helper& h, const std::vector<ToolCall>& calls, std::uint32_t step) {
  for (const ToolCall& call : calls) {
    SproutCallInputs in;
    in.record = [&h](std::string_view kind, json::Json fields) { h.record(kind, std::move(fields)); };
    if (h.ctx->record_on_disk)
      in.record_on_disk = [&h](std::string_view kind, json::Json fields) {
        fields["helper"] = h.job.number;
        return h.ctx->record_on_disk(kind, std::move(fields));
      };
    in.workspace = &h.workspace;
    in.call = call;
    in.repeats = &h.calls_made;
    in.repeat_count = &h.repeats;
    in.stop = h.stop;
    in.host = &h.ctx->host;
    in.helper = h.job.number;
    in.step = step;
    SproutCallOutcome result = co_await run_sprout_tool_call(std::move(in));
    if (result.ok)
      for (std::string& path : result.read_paths)
        if (std::find(h.end.read.begin(), h.end.read.end(), path) == h.end.read.end()) h.end.read.push_back(std::move(path));
    h.record("helper_tool_result", json::Json{{"step", step},
                                              {"id", call.id},
                                              {"ok", result.ok},
                                              {"summary", result.summary},
                                              {"content", result.text}});
    h.messages.push_back(json::Json{{"role", "tool"},
                                    {"tool_call_id", call.id},
                                    {"name", call.name},
                                    {"content", std::move(result.text)},
                                    {"tovrin_step", step},
                                    {"tovrin_label", std::move(result.summary)}});
    if (h.stop.stopped()) break;
  }
  if (h.repeats > 2 && !h.mark) h.mark = Helper::Mark{SproutOutcome::steps, std::string(kWentRoundWhy)};
}

// A step's answer. Without calls and with words, the helper has reported.
Task<void> helper_answer(Helper& h, StepAnswer answer, std::uint32_t step) {
  h.end.step = step;
  h.end.spent = saturating_add(h.end.spent, answer.usage.micro_credits);
  if (answer.usage.prices) {
    h.prices = *answer.usage.prices;
    h.end.prices = *answer.usage.prices;
  }
  const bool cut = answer.finish == FinishReason::length;
  std::vector<ToolCall> calls = std::move(answer.calls);
  std::string text = std::move(answer.text);
  if (calls.empty() && !cut)
    if (auto recovered = recover_text_tool_calls(text, kLookingTools)) {
      text = std::move(recovered->first);
      calls = std::move(recovered->second);
    }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall written = calls[i];
    std::vector<std::string> how = tools::repair_tool_call(calls[i], kLookingTools, cut);
    if (!how.empty())
      h.record("helper_repaired", json::Json{{"step", step},
                                             {"call", tool_calls_to_json_value({written})[0]},
                                             {"as", tool_calls_to_json_value({calls[i]})[0]},
                                             {"how", how}});
    if (calls[i].id.empty()) calls[i].id = fmt::format("sprout{}_{}_{}", h.job.number, step, i);
  }
  h.record("helper_reply", json::Json{{"step", step},
                                      {"text", text},
                                      {"thinking_chars", answer.reasoning.size()},
                                      {"calls", tool_calls_to_json_value(calls)},
                                      {"finish", step_finish_word(answer.finish)},
                                      {"cost", to_json_value(answer.usage)}});
  h.send(sprout_step_event(h.job, step, sprout_step_label(calls), answer.usage, h.client->name()));
  json::Json message{{"role", "assistant"}, {"content", text}, {"tovrin_step", step}};
  if (!answer.reasoning.empty()) message["reasoning_content"] = answer.reasoning;
  if (!calls.empty()) {
    message["tool_calls"] = sprout_chat_calls(calls);
    h.add_message(std::move(message));
    co_await helper_calls(h, calls, step);
    co_return;
  }
  h.add_message(std::move(message));
  if (trim_white_space(text).empty() || cut) {
    if (h.spoke_without_words) {
      h.mark = Helper::Mark{SproutOutcome::steps, std::string(kNoWordsTwiceWhy)};
    } else {
      h.spoke_without_words = true;
      h.add_message(json::Json{{"role", "user"},
                               {"content",
                                "Answer now, in words: what you found, in at most eight sentences, naming each place as "
                                "path:line, and what you couldn't find."},
                               {"tovrin_part", "rozadu"},
                               {"tovrin_step", step}});
    }
    co_return;
  }
  h.end.report = std::string(trim_white_space(text));
  h.ended = true;
}

void helper_step_failed(Helper& h, const StepFailure& f, std::uint32_t step) {
  const SproutStepEnd e = sprout_step_end(f, h.stop.stopped());
  h.end.spent = saturating_add(h.end.spent, e.spent);
  if (e.failed_words) h.record("helper_step_failed", json::Json{{"step", step}, {"error", *e.failed_words}});
  h.fail(e.outcome, e.words);
}

// The helper stops here with its mark: its report is written, or the share can't pay for one.
Task<void> helper_stop_with_mark(Helper& h, std::uint64_t left, std::uint64_t report_cost, std::uint32_t step) {
  if (left < report_cost) {
    h.fail(SproutOutcome::budget,
           h.end.step > 0 ? fmt::format("its share of the seeds ({}) ran out after {} steps", share_words(h.end), h.end.step)
                          : fmt::format("its share of the seeds ({}) can't cover a step", share_words(h.end)));
    co_return;
  }
  if (h.end.step == 0) {
    h.fail(SproutOutcome::budget, fmt::format("its share of the seeds ({}) can't cover a step", share_words(h.end)));
    co_return;
  }
  h.end.outcome = h.mark->kind;
  h.end.why = h.mark->why;
  std::variant<std::string, SproutOutcome> written = co_await write_sprout_report(
      *h.ctx, h.job, h.messages, h.helper_id, h.client, h.stop, left, step, h.record, h.send, h.end);
  if (auto* report = std::get_if<std::string>(&written)) h.end.report = std::move(*report);
  else h.end.outcome = std::get<SproutOutcome>(written);
  h.ended = true;
}

// One pass of the loop: the checks before a step, then the step.
Task<void> helper_step(Helper& h, std::uint32_t step) {
  const SproutContext& ctx = *h.ctx;
  if (h.stop.stopped()) {
    h.fail(SproutOutcome::stopped, std::string());
    co_return;
  }
  if (step == h.end.limit && !h.mark) h.mark = Helper::Mark{SproutOutcome::steps, std::string()};
  const std::uint64_t left = h.end.share > h.end.spent ? h.end.share - h.end.spent : 0;
  RequestMessages sent;
  std::uint64_t estimate = request_messages(h, sent);
  if (estimate > ctx.request_limit && !h.mark) {
    sprout_clear_old_results(h.messages, h.cleared_results);
    estimate = request_messages(h, sent);
    if (estimate > ctx.request_limit) h.mark = Helper::Mark{SproutOutcome::steps, "its context filled"};
  }
  const std::uint64_t read_cost = saturating_mul(estimate, h.prices.first);
  const std::uint64_t report_cost = saturating_add(read_cost, saturating_mul(1024, h.prices.second));
  if (!h.mark) {
    const std::uint64_t needed = saturating_add(saturating_mul(2, read_cost), saturating_mul(5120, h.prices.second));
    if (left < needed) h.mark = Helper::Mark{SproutOutcome::budget, std::string()};
  }
  if (h.mark) {
    co_await helper_stop_with_mark(h, left, report_cost, step);
    co_return;
  }
  StepRequest request;
  request.messages = std::move(sent);
  request.tools = h.request_tools;
  request.session_key = h.helper_id;
  request.reasoning_effort = "low";
  request.hold_micros = left;
  request.max_tokens = 4096;
  h.record("helper_step", json::Json{{"step", step}, {"reserved_micro_credits", left}, {"prompt_tokens_estimate", estimate}});
  h.record("helper_context",
           json::Json{{"step", step},
                      {"room", ctx.room},
                      {"total", estimate},
                      {"parts", sprout_context_parts(h.system.size(), ctx.project_line.size(), h.tools, ctx.token_factor,
                                                     h.messages, h.cleared_results, ctx.keeps_thinking)}});
  StepResult result = co_await sprout_model_call(h.client, request, h.stop, ctx.sleep);
  if (!result) {
    helper_step_failed(h, result.error(), step);
    co_return;
  }
  co_await helper_answer(h, std::move(*result), step);
}

}  // namespace

// A fresh workspace for the tools of one helper: the project folder it works
// in, every list and cache empty. A folder whose path holds a NUL byte can't
// be handed to the system, so it is refused, the working folder alike.
// A helper's steps send no pictures to its model (its job loop has no pictures
// phase), so its read tool answers a picture as for a model that reads text
// only, instead of saying that the picture follows the step's results.
Result<ToolsWorkspace> sprout_workspace_new(const fs::path& project, const fs::path& working) {
  for (const fs::path* folder : {&project, &working})
    if (folder->native().find('\0') != std::string::npos)
      return std::unexpected(Error::from_errno(EINVAL));
  ToolsWorkspace workspace;
  workspace.tools.project = project;
  workspace.tools.picture_setting = tools::PictureRule::text_only;
  return workspace;
}

json::Json sprout_chat_calls(const std::vector<ToolCall>& calls) {
  json::Json out = json::Json::array();
  for (const ToolCall& c : calls)
    out.push_back(json::Json{{"id", c.id},
                             {"type", "function"},
                             {"function", {{"name", c.name}, {"arguments", tool_call_arguments_object(c.arguments)}}}});
  return out;
}

events::HelperStep sprout_step_event(const SproutJob& job, std::uint32_t step, std::string label, const StepUsage& usage,
                                     std::string_view model) {
  events::HelperStep e;
  e.helper = job.number;
  e.step = step;
  e.doing = std::move(label);
  e.tokens = StepTokens{usage.read, usage.written, usage.thinking};
  e.cost_micro_credits = usage.micro_credits;
  e.species = usage.species;
  e.place = usage.place;
  e.entry = usage.entry;
  if (!model.empty()) e.model = std::string(model);
  return e;
}

Task<json::Json> sprout_job_message(const SproutContext& ctx, const std::string& job) {
  std::string label = "map";
  std::optional<std::string> map = co_await run_blocking([&] {
    std::optional<std::string> found = repo_map_for_text(ctx.project, ctx.home, {}, job, kMapBudgetTokens, kMapOtherFilesBytes);
    if (found) return found;
    label = "outline";
    return prompt_project_files(ctx.project, kMapOtherFilesBytes);
  });
  std::string content = job;
  json::Json pieces = json::Json::array({json::Json{{"kind", "yours"}, {"at", 0}, {"bytes", job.size()}}});
  if (map) {
    content += "\n\n" + *map;
    pieces.push_back(json::Json{{"kind", label}, {"at", job.size() + 2}, {"bytes", map->size()}});
  }
  co_return json::Json{{"role", "user"}, {"content", std::move(content)}, {"tovrin_pieces", std::move(pieces)}};
}

SproutLimits sprout_limits(std::uint64_t window, std::uint64_t first_reserve) {
  SproutLimits out;
  out.window = window;
  const std::uint64_t kept = saturating_add(first_reserve, 4096);
  out.room = window > kept ? window - kept : 0;
  out.request_limit = std::min<std::uint64_t>(out.room * 6 / 10, 32000);
  out.half = out.request_limit / 2;
  out.quarter = out.request_limit / 4;
  out.compaction_point = std::min(2 * out.request_limit, out.room / 10 * 8 + out.room % 10 * 8 / 10);
  out.five_eighths = out.request_limit * 5 / 8;
  return out;
}

void sprout_event_send(const SproutSend& send, SproutEvent message) {
  if (send) send(std::move(message));
}

void sprout_emit_record(const SproutRecorder& recorder, std::string_view kind, json::Json fields) {
  if (!recorder.send) return;
  if (!fields.is_object()) fields = json::Json::object();
  fields["helper"] = recorder.number;
  sprout_event_send(recorder.send, SproutRecord{std::string(kind), std::move(fields)});
}

json::Json tool_calls_to_json_value(const std::vector<ToolCall>& calls) { return to_json_value(calls); }

SproutJobResult sprout_done(const SproutRecorder& recorder, SproutJobResult end) {
  const std::string outcome(sprout_outcome_word(end.outcome));
  sprout_emit_record(recorder, "helper_done",
                     json::Json{{"outcome", outcome},
                                {"why", end.why},
                                {"steps", end.step},
                                {"spent", end.spent},
                                {"report", end.report},
                                {"read", end.read}});
  sprout_event_send(recorder.send, events::HelperDone{recorder.number, outcome, end.step, end.spent, end.report});
  return end;
}

void SproutRecorder::operator()(std::string_view kind, json::Json fields) const {
  sprout_emit_record(*this, kind, std::move(fields));
}

// A stack of the events put, newest on top, pushed with a compare-and-swap: a
// putter takes no lock and never waits on another thread. The owner takes the
// whole stack at once and turns it back into the order put.
struct HelperEventQueue::Sender::Shared {
  struct Node {
    SproutEvent event;
    Node* next = nullptr;
  };
  std::atomic<Node*> top{nullptr};

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { free_all(top.exchange(nullptr)); }
  static void free_all(Node* n) {
    while (n) delete std::exchange(n, n->next);
  }
};

void HelperEventQueue::Sender::operator()(SproutEvent event) const {
  const std::shared_ptr<Shared> queue = queue_.lock();
  if (!queue) return;
  auto* node = new Shared::Node{std::move(event), queue->top.load(std::memory_order_relaxed)};
  while (!queue->top.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

HelperEventQueue::HelperEventQueue() : shared_(std::make_shared<Sender::Shared>()) { sender_.queue_ = shared_; }

HelperEventQueue::~HelperEventQueue() = default;

std::vector<SproutEvent> HelperEventQueue::take_all() {
  Sender::Shared::Node* n = shared_->top.exchange(nullptr, std::memory_order_acquire);
  std::vector<SproutEvent> out;
  for (Sender::Shared::Node* at = n; at; at = at->next) out.push_back(std::move(at->event));
  Sender::Shared::free_all(n);
  std::reverse(out.begin(), out.end());
  return out;
}

SproutRecorder sprout_writer_record(const std::uint32_t& number, const HelperEventQueue::Sender& sender) {
  return SproutRecorder{sprout_writer_event(sender), number};
}

SproutSend sprout_writer_event(const HelperEventQueue::Sender& sender) {
  return [&sender](SproutEvent event) { sender(std::move(event)); };
}

Task<SproutJobResult> run_sprout(std::shared_ptr<ModelClient> client, std::shared_ptr<const SproutContext> context,
                           const SproutJob& job, StopSignal stop, SproutSend send) {
  Helper h{job, std::move(context), std::move(client), stop, send, SproutRecorder{send, job.number}, sprout_end_new(job)};
  const std::optional<std::string> kind = job.kind ? std::optional<std::string>(job.kind->name) : std::nullopt;
  h.send(events::HelperStarted{job.number, h.ctx->step, job.job, job.share, h.end.limit, kind, false, job.model});
  h.record("helper", json::Json{{"step", h.ctx->step},
                                {"call", job.label},
                                {"job", job.job},
                                {"share", job.share},
                                {"steps", h.end.limit},
                                {"kind", kind ? json::Json(*kind) : json::Json()},
                                {"model", job.model ? json::Json(*job.model) : json::Json()}});
  co_await helper_start(h);
  if (!h.ended && h.end.limit == 0) h.fail(SproutOutcome::steps, std::string());
  for (std::uint32_t step = 1; !h.ended; ++step) {
    co_await helper_step(h, step);
    if (!h.ended && step >= h.end.limit) h.fail(h.mark ? h.mark->kind : SproutOutcome::steps, std::string());
  }
  h.finish();
  co_return std::move(h.end);
}

}  // namespace tovrin::agent::sprout
