// The summary of the older part of a long conversation: a model step of its own
// writes a handoff summary, which then stands for the older messages.
#include "cli/agent/turn/compaction.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/hooks_part.hpp"
#include "cli/agent/turn/longtask_part.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/shaped_text.hpp"
#include "cli/agent/turn/step.hpp"
#include "cli/agent/turn/stuck.hpp"

namespace tovrin::agent {
namespace {

constexpr std::uint32_t kSummaryTokens = 3000;
constexpr std::uint64_t kYourWordsTokens = 4000;

constexpr std::string_view kSummarySystem =
    "You write handoff summaries of a coding agent's work, for the agent to carry on from. You never continue the "
    "work and never call tools: you answer with the summary alone.";

constexpr std::string_view kSummaryInstruction =
    "Write the handoff summary of this task, for the agent to carry on from once the steps above are removed: only "
    "the summary, the person's own messages and the newest steps will remain. Use exactly these headings, each "
    "followed by short lines:\n"
    "Goal: what the person asked for, in their words where you can.\n"
    "Done: what has changed so far, with paths.\n"
    "Left: what remains, in order, starting with what the agent was in the middle of.\n"
    "Files: each file that matters and why: changed, read, or still to change.\n"
    "Facts: what a later step needs to know: commands that work, test names, errors and what fixed them.\n"
    "Questions: anything still open or unclear, or none.\n"
    "Keep exact paths, names, commands and errors. Merge any earlier summary above into it; where they disagree, the "
    "newer steps win. At most 400 words.";

// The person's own messages to put back before the summary, in their order,
// gathered from the newest back until their words pass 4,000 tokens or what
// they cost in the request passes a quarter of the piece limit (when the
// window gives one). The second bound is for small windows and many short
// messages, where 4,000 tokens of words (each message also costing its own
// framing) would fill the room the summary made, and the next step would need
// a summary again, and so on without end.
std::vector<json::Json> your_words_to_keep(const TurnState& state, std::span<const json::Json> kept) {
  std::vector<json::Json> gathered;
  const std::uint64_t room = turn_context_budget(state).piece_quarter;
  std::uint64_t words = 0, cost = 0;
  for (auto it = state.yours.rbegin(); it != state.yours.rend(); ++it) {
    if (std::find(kept.begin(), kept.end(), *it) != kept.end()) continue;
    const std::string* content = json::string_at(*it, "content");
    words = saturating_add(words, content ? bytes_token_estimate(content->size()) : 0);
    cost = saturating_add(cost, message_token_estimate(state, *it));
    if ((words > kYourWordsTokens || (room > 0 && cost > room)) && !gathered.empty()) break;
    gathered.push_back(*it);
  }
  std::reverse(gathered.begin(), gathered.end());
  return gathered;
}

}  // namespace

void turn_rebuild_pieces(TurnState& state, std::optional<std::uint32_t> summary_step) {
  std::vector<ResultRecord> rebuilt;
  for (std::size_t i = 0; i < state.messages.size(); ++i) {
    const json::Json& m = state.messages[i];
    const std::string* role = json::string_at(m, "role");
    const std::string* id = json::string_at(m, "tool_call_id");
    if (!role || *role != "tool" || !id) continue;
    auto old = std::find_if(state.pieces.begin(), state.pieces.end(),
                            [&](const ResultRecord& r) { return r.call_id == *id; });
    ResultRecord r = old != state.pieces.end() ? *old : ResultRecord{};
    if (old == state.pieces.end()) {
      const std::string* name = json::string_at(m, "name");
      r.tool = name ? *name : std::string();
      r.call_id = *id;
      if (summary_step) {
        // A result the summary brought in counts as the step before it.
        const std::string* content = json::string_at(m, "content");
        r.label = content ? content->substr(0, content->find('\n')) : std::string();
        r.step = *summary_step > 0 ? *summary_step - 1 : 0;
      } else {
        const std::string* label = json::string_at(m, "tovrin_label");
        r.label = label ? *label : std::string();
        r.step = static_cast<std::uint32_t>(json_count(json::member_at(m, "tovrin_step")).value_or(0));
      }
    }
    r.message_index = i;
    rebuilt.push_back(std::move(r));
  }
  state.pieces = std::move(rebuilt);
}

namespace {

// The keys of the parts the older part held that the new conversation no
// longer holds (the person's words put back stay).
std::vector<std::string> keys_gone(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  for (const std::string& key : before)
    if (std::find(after.begin(), after.end(), key) == after.end()) gone.push_back(key);
  return gone;
}

StepRequest summary_request(const TurnState& state, std::uint64_t credits_left, std::span<const json::Json> older,
                            const std::optional<std::string>& instructions) {
  // Its own two messages take the place of the step's: no pinned file is read for it.
  StepRequest request = shaped_build_messages(state, credits_left, PinnedRead{});
  request.messages = {json::Json{{"role", "system"}, {"content", std::string(kSummarySystem)}},
                      json::Json{{"role", "user"}, {"content", summary_handoff_text(older, instructions)}}};
  request.tools.clear();
  request.reasoning_effort = "low";
  request.max_tokens = kSummaryTokens;
  return request;
}

// Steps 9 to 15: the summary takes the older part's place.
void put_summary_in_place(TurnState& state, std::uint64_t credits_left, std::size_t split, const std::string& summary,
                          std::uint32_t step, const StepUsage& usage, const std::optional<std::string>& instructions,
                          std::optional<std::uint32_t> upto, std::uint64_t older_tokens) {
  std::vector<json::Json> kept(state.messages.begin() + static_cast<std::ptrdiff_t>(split), state.messages.end());
  std::vector<json::Json> messages = your_words_to_keep(state, kept);
  messages.push_back(json::Json{{"role", "user"},
                                {"content", "(A summary of the task so far, which you wrote to save room:)\n\n" + summary},
                                {"tovrin_part", "summary"},
                                {"tovrin_step", step}});
  const std::uint64_t after = messages_token_total(state, messages);
  messages.insert(messages.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  const std::vector<std::string> before = turn_summarised_part_keys(state, credits_left, split);
  state.messages = std::move(messages);
  turn_rebuild_pieces(state, step);
  const std::vector<std::string> now = turn_summarised_part_keys(state, credits_left, state.messages.size());
  json::Json record{{"step", step},
                    {"summary", summary},
                    {"cost", to_json_value(usage)},
                    {"messages", state.messages},
                    {"focus", instructions ? json::Json(*instructions) : json::Json(nullptr)}};
  if (upto) record["upto"] = *upto;
  turn_record(state, "summary", std::move(record));
  turn_emit(state, events::ContextSummarised{step, fmt::format("summary:{}", step), keys_gone(before, now),
                                             older_tokens, after});
  turn_emit(state, turn_note_info(
                       upto ? fmt::format("summarised the conversation up to step {}; your words and what came after "
                                          "stay as they were, and the tree keeps every step",
                                          *upto)
                            : std::string("summarised the older steps to keep the context small; your words and the "
                                          "newest steps stay as they were")));
}

}  // namespace

std::string summary_handoff_text(std::span<const json::Json> older, const std::optional<std::string>& instructions) {
  std::string text = fmt::format("The task so far, between the lines:\n\n---\n{}\n---\n\n{}", sprout_transcript_text(older),
                                 kSummaryInstruction);
  const std::string_view focus = instructions ? trim_white_space(*instructions) : std::string_view();
  if (!focus.empty()) text += fmt::format("\nThe person asked that it keep, above all: {}", focus);
  return text;
}

Task<std::optional<TaskOutcome>> turn_compact(TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop,
                                              std::uint64_t credits_left, std::optional<std::uint64_t>,
                                              std::size_t split, std::optional<std::string> instructions,
                                              std::optional<std::uint32_t> upto) {
  split = std::min(split, state.messages.size());
  const std::span<const json::Json> all(state.messages);
  const std::uint64_t older_tokens = messages_token_total(state, all.first(split));
  if (split == 0) co_return std::nullopt;
  const bool manual = instructions.has_value() || upto.has_value();
  if (!manual && older_tokens * 4 < messages_token_total(state, all)) co_return std::nullopt;
  const hooks::PreCompactVerdict pre = co_await hooks::hook_pre_compact(state, manual, instructions);
  if (pre == hooks::PreCompactVerdict::stopped) co_return turn_stopped_outcome(state);
  if (pre == hooks::PreCompactVerdict::not_now) co_return std::nullopt;

  // The hook may have added to the conversation, which moves it: view it again.
  split = std::min(split, state.messages.size());
  StepRequest request =
      summary_request(state, credits_left, std::span<const json::Json>(state.messages).first(split), instructions);
  const std::uint64_t ceiling = saturating_add(saturating_mul(turn_request_size(state, request).estimate, state.step_prices.first),
                                               saturating_mul(std::uint64_t(kSummaryTokens), state.step_prices.second));
  const std::uint64_t left = turn_credits_left(state);
  if (ceiling > left) {
    turn_emit(state, turn_note_error(fmt::format("the conversation needs a summary to go on, which may cost up to {} "
                                                 "credits, and {} are left of the budget",
                                                 format_micro_credits(ceiling), format_micro_credits(left))));
    co_return TaskOutcome::budget;
  }
  const std::uint32_t step = ++state.steps;
  turn_emit(state, events::StepStarted{step, left});
  StepResult result = co_await model_call_stoppable(client, std::move(request), stop);
  if (!result) {
    if (result.error().usage) {
      turn_pay_step(state, step, *result.error().usage);
    }
    if (result.error().kind == StepFailureKind::stopped) co_return turn_stopped_outcome(state);
    turn_emit(state, turn_note_error("the summary didn't come back: " + result.error().words));
    co_return TaskOutcome::error;
  }
  turn_pay_step(state, step, result->usage);
  const std::string summary(trim_white_space(result->text));
  if (summary.empty()) {
    turn_emit(state, turn_note_error("the summary came back empty"));
    co_return TaskOutcome::limit;
  }
  put_summary_in_place(state, credits_left, split, summary, step, result->usage, instructions, upto, older_tokens);
  co_await context_after_summary_notes(state);
  if (co_await hooks::hook_post_compact(state, manual, summary)) co_return turn_stopped_outcome(state);
  // Only a summary that was made counts for the loop watch: one the hooks held
  // back, the budget refused or the model didn't give leaves its count as it was.
  if (!manual) co_return stuck_check_summary_again(state);
  co_return std::nullopt;
}

}  // namespace tovrin::agent
