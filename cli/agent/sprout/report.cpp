// The report written for a helper that stopped before it answered, from a
// transcript of what it did.
#include <cmath>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/sprout/helper.hpp"
#include "cli/agent/sprout/model_call.hpp"
#include "cli/agent/sprout/request.hpp"
#include "cli/agent/sprout/second_look.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/step.hpp"

namespace tovrin::agent::sprout {
namespace {

constexpr std::string_view kReportInstructions =
    "You write a sprout's report: what a helper found while doing one job of looking in a project, for the coding "
    "agent that gave it the job. You never carry on the work and never call tools: you answer with the report alone.";

std::string text_of(const json::Json& m, std::string_view key) {
  const std::string* t = m.is_object() ? json::string_at(m, key) : nullptr;
  return t ? *t : std::string();
}

}  // namespace

std::string sprout_report_transcript(std::vector<json::Json> messages, std::uint64_t limit) {
  std::string text = sprout_transcript_text(messages);
  std::vector<std::size_t> results;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (text_of(messages[i], "role") == "tool") results.push_back(i);
  for (std::size_t next = 0; bytes_token_estimate(text.size()) > limit && next < results.size(); ++next) {
    json::Json& m = messages[results[next]];
    const json::Json step = m.value("tovrin_step", json::Json());
    // A whole number of 0 or more, however it was stored (past 2^63, or as 7.0).
    std::uint64_t s = 0;
    if (step.is_number_unsigned()) s = step.get<std::uint64_t>();
    else if (step.is_number_integer() && step.get<std::int64_t>() >= 0) s = step.get<std::uint64_t>();
    else if (step.is_number_float()) {
      const double d = step.get<double>();
      if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) s = static_cast<std::uint64_t>(d);
    }
    const std::string* label = json::string_at(m, "tovrin_label");
    m["content"] = fmt::format("(output of step {}: {}; cut for room)", s, label ? *label : std::string("a result"));
    text = sprout_transcript_text(messages);
  }
  return text;
}

Task<std::variant<std::string, SproutOutcome>> write_sprout_report(
    const SproutContext& context, const SproutJob& job, const std::vector<json::Json>& messages,
    const std::string& helper_id, std::shared_ptr<ModelClient> client, StopSignal stop, std::uint64_t left,
    std::uint32_t step, const SproutRecorder& record, const SproutSend& send, SproutJobResult& end) {
  // The helper's own system message, when the list carries it, stays out; the
  // helpers keep their system text apart, so their lists begin with the job.
  const bool system_first = !messages.empty() && text_of(messages.front(), "role") == "system";
  std::vector<json::Json> done(messages.begin() + (system_first ? 1 : 0), messages.end());
  const std::string transcript = sprout_report_transcript(std::move(done), context.request_limit);
  const std::string question = fmt::format(
      "The job: {}\n\nWhat the sprout did, between the lines:\n\n---\n{}\n---\n\nWrite its report for the coding agent "
      "that gave it the job: what it found, in at most eight sentences, naming each place as path:line; then what it "
      "didn't find or check. Only what the lines above show.",
      job.job, transcript);
  StepRequest request;
  request.messages = RequestMessages{json::Json{{"role", "system"}, {"content", kReportInstructions}},
                                     json::Json{{"role", "user"}, {"content", question}}};
  request.session_key = helper_id;
  request.reasoning_effort = context.report_effort;
  request.hold_micros = left;
  request.max_tokens = 1024;
  // Written as the request goes out: invalid UTF-8 as U+FFFD, so writing never fails.
  const std::uint64_t estimate = bytes_token_estimate(json::dump_compact(request.messages.json_array()).size());
  record("helper_system", json::Json{{"step", step},
                                     {"text", kReportInstructions},
                                     {"parts", json::Json::array({json::Json{{"kind", "instructions"}, {"bytes", 220}}})}});
  record("helper_msg", json::Json{{"message",
                                   {{"role", "user"},
                                    {"content", question},
                                    {"tovrin_pieces", json::Json::array({json::Json{
                                                          {"kind", "rozadu"}, {"at", 0}, {"bytes", question.size()}}})}}},
                                  {"yours", true}});
  // The report's step line says it is the report: a reader tells it from the looking steps by "report".
  record("helper_step", json::Json{{"step", step}, {"reserved_micro_credits", left}, {"prompt_tokens_estimate", estimate},
                                   {"report", true}});
  record("helper_context",
         json::Json{{"step", step},
                    {"room", context.room},
                    {"total", estimate},
                    {"parts", json::Json::array({json::Json{{"kind", "instructions"},
                                                            {"label", "how a helper's report is written"},
                                                            {"tokens", 74}},
                                                 json::Json{{"kind", "rozadu"},
                                                            {"label", "what it did, as a transcript, and the form"},
                                                            {"tokens", bytes_token_estimate(question.size())}}})}});
  StepResult result = co_await sprout_model_call(client, request, stop, context.sleep);
  if (!result) {
    const StepFailure& f = result.error();
    if (f.kind == StepFailureKind::budget) {
      if (f.usage) end.spent = saturating_add(end.spent, f.usage->micro_credits);
      end.why = f.words;
      co_return SproutOutcome::budget;
    }
    if (f.kind == StepFailureKind::stopped ||
        (stop.stopped() && (f.kind == StepFailureKind::busy || f.kind == StepFailureKind::busy_for))) {
      if (f.usage) end.spent = saturating_add(end.spent, f.usage->micro_credits);
      co_return SproutOutcome::stopped;
    }
    const std::string words = sprout_end_word(f);
    record("helper_step_failed", json::Json{{"step", step}, {"error", words}});
    end.why = "its report didn't come back: " + words;
    co_return SproutOutcome::failed;
  }
  const StepAnswer& answer = *result;
  end.step = step;
  end.spent = saturating_add(end.spent, answer.usage.micro_credits);
  if (answer.usage.prices) end.prices = answer.usage.prices;
  send(sprout_step_event(job, step, "writing its report", answer.usage, client->name()));
  record("helper_reply", json::Json{{"step", step},
                                    {"text", answer.text},
                                    {"thinking_chars", answer.reasoning.size()},
                                    {"calls", json::Json::array()},
                                    {"finish", step_finish_word(answer.finish)},
                                    {"cost", to_json_value(answer.usage)}});
  std::string report(trim_white_space(answer.text));
  if (report.empty()) {
    end.why = "its report came back empty";
    co_return SproutOutcome::failed;
  }
  co_return report;
}

}  // namespace tovrin::agent::sprout
