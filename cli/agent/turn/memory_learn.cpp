// The learn step: notes proposed by the model from the task so far.
#include "cli/agent/turn/memory_learn.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/step.hpp"

namespace tovrin::agent {
namespace {

constexpr std::string_view kLearnPrompt =
    "From this task so far, propose at most three short notes that would help a later task in this same project: a "
    "command that worked, an error and the edit that fixed it, where something lives, or a constraint the person "
    "gave. Only what this task showed, never a guess; skip what any project would share. Answer with one JSON object "
    "a line and nothing else: {\"kind\": \"command\" or \"fix\" or \"fact\" or \"constraint\" or \"note\", \"key\": "
    "\"a few words naming it\", \"text\": \"the note, one or two sentences\"}";

memory::NoteKind learned_kind(const json::Json& line) {
  const std::string* kind = json::string_at(line, "kind");
  if (!kind) return memory::NoteKind::note;
  for (memory::NoteKind k : {memory::NoteKind::command, memory::NoteKind::constraint, memory::NoteKind::fix,
                             memory::NoteKind::fact})
    if (*kind == memory::note_kind_name(k)) return k;
  return memory::NoteKind::note;
}

}  // namespace

std::vector<LearnedLine> learn_answer_lines(std::string_view answer) {
  std::vector<LearnedLine> out;
  std::size_t at = 0;
  for (int taken = 0; taken < 3 && at < answer.size(); ++taken) {
    const std::size_t end = std::min(answer.find('\n', at), answer.size());
    std::string_view line = answer.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::optional<json::Json> value = json::parse_or_none(trim_white_space(line));
    if (!value || !value->is_object()) continue;
    const std::string* text = json::string_at(*value, "text");
    if (!text || trim_white_space(*text).empty()) continue;
    const std::string* key = json::string_at(*value, "key");
    out.push_back(LearnedLine{learned_kind(*value), key ? *key : std::string(), *text});
  }
  return out;
}

Task<std::expected<std::vector<MemoryProposal>, std::string>> memory_propose_job(
    TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop) {
  if (!state.memory_notes) co_return std::unexpected(std::string(memory::kMemoryOff));
  const std::uint64_t left = turn_credits_left(state);
  const PinnedRead pinned = co_await shaped_pinned_read(state);
  StepRequest request = shaped_build_messages(state, left, pinned);
  request.messages.push_back(json::Json{{"role", "user"}, {"content", std::string(kLearnPrompt)}});
  request.tools.clear();
  request.max_tokens = kLearnAnswerTokens;
  request.reasoning_effort = "low";
  const std::uint64_t estimate =
      saturating_add(saturating_mul(turn_request_size(state, request).estimate, state.step_prices.first),
                     saturating_mul(std::uint64_t(kLearnAnswerTokens), state.step_prices.second));
  if (left < estimate)
    co_return std::unexpected(fmt::format("learning may cost up to {} credits, and {} are left of the budget",
                                          format_micro_credits(estimate), format_micro_credits(left)));
  const std::uint32_t step = ++state.steps;
  turn_emit(state, events::StepStarted{step, left});
  StepResult result = co_await model_call_stoppable(client, std::move(request), stop);
  if (!result) {
    // An answer stopped, or ended by the budget, after it had begun is paid for:
    // what it cost counts, and the host hears of the step's cost as of any other.
    if (const std::optional<StepUsage>& came = result.error().usage) {
      turn_pay_step(state, step, *came);
    }
    co_return std::unexpected("the step didn't come back: " + result.error().words);
  }
  turn_pay_step(state, step, result->usage);
  turn_record(state, "learn",
              json::Json{{"step", step}, {"text", result->text},
                         {"cost", to_json_value(result->usage)}});
  const std::vector<LearnedLine> lines = learn_answer_lines(result->text);
  memory::MemoryNotes& store = *state.memory_notes;
  std::vector<MemoryProposal> proposed = co_await run_blocking([&store, &lines] {
    std::vector<MemoryProposal> told;
    for (const LearnedLine& line : lines) {
      memory::KeepResult id = memory::memory_propose_note(store, line.kind, "learned: " + line.key, line.text,
                                                          memory::NoteSource::model, {});
      if (!id) continue;
      if (const memory::Note* n = memory::memory_note_find(store.saved.notes, *id))
        told.push_back(MemoryProposal{n->id, std::string(memory::note_kind_word(n->kind)), outside_line(n->text)});
    }
    return told;
  });
  co_return proposed;
}

}  // namespace tovrin::agent
