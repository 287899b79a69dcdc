// Context budget, request size and the point of compaction.
#include "cli/agent/turn/budget.hpp"

#include <algorithm>
#include <cmath>

#include "cli/agent/turn/compaction.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "base/text.hpp"

namespace tovrin::agent {

namespace {

bool has_role(const json::Json& m, std::string_view role) {
  const std::string* r = m.is_object() ? json::string_at(m, "role") : nullptr;
  return r && *r == role;
}

}  // namespace

ContextBudget turn_context_budget(const TurnState& state) {
  ContextBudget b;
  b.window = state.window;
  const std::uint64_t reserves = std::uint64_t{state.window_reserve} + state.answer_tokens;
  b.usable = b.window > reserves ? b.window - reserves : 0;
  b.piece_limit = std::min<std::uint64_t>(saturating_count(0.6 * static_cast<double>(b.usable)), 32'000);
  b.piece_half = b.piece_limit >> 1;
  b.piece_quarter = b.piece_limit >> 2;
  b.keep_after_compact = (b.piece_limit * 5) >> 3;
  if (!state.options.summary_point) {
    b.compact_point = std::min(2 * b.piece_limit, saturating_count(0.8 * static_cast<double>(b.usable)));
  } else {
    const std::uint64_t q = std::min<std::uint64_t>(*state.options.summary_point, 95);
    const std::uint64_t c = std::max(b.usable * q / 100, b.piece_limit);
    b.compact_point = std::min(c, b.usable * 95 / 100);
  }
  return b;
}

RequestSize turn_request_size(const TurnState& state, const StepRequest& request) {
  // The messages' compact JSON, joined as an array would be: each piece's was made once.
  std::uint64_t m = 2 + (request.messages.empty() ? 0 : request.messages.size() - 1);
  std::uint64_t p = 0;
  const SentListKept& kept = state.sent_list_kept;
  const std::vector<SentMessagePtr>& pieces = request.messages.pieces();
  if (kept.key.made && &pieces == &kept.list.pieces() && pieces.size() == kept.list.size()) {
    // The list the conversation keeps, shared: its sums were made as it grew.
    m = saturating_add(m, kept.compact_bytes);
    p = kept.picture_bytes;
  } else {
    for (const SentMessagePtr& piece : pieces) {
      m = saturating_add(m, piece->compact().size());
      p = saturating_add(p, piece->picture_bytes());
    }
  }
  const std::uint64_t t = request.tools.compact().size();
  RequestSize size;
  size.raw = bytes_token_estimate(m > p ? m - p : 0) + bytes_token_estimate(t);
  size.estimate = saturating_add(saturating_count(std::ceil(state.tokens_factor * static_cast<double>(size.raw))),
                                 pictures_total_weight(state.messages));
  return size;
}

std::uint64_t messages_token_total(const TurnState& state, std::span<const json::Json> messages) {
  std::uint64_t sum = 0;
  for (const json::Json& m : messages) sum = saturating_add(sum, message_token_estimate(state, m));
  return sum;
}

std::optional<std::size_t> kept_tail_start(const TurnState& state, std::uint64_t keep) {
  const auto& messages = state.messages;
  std::optional<std::size_t> last_assistant;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (has_role(messages[i], "assistant")) {
      last_assistant = i;
      break;
    }
  if (!last_assistant) return std::nullopt;
  std::size_t candidate = *last_assistant;
  std::uint64_t sum = messages_token_total(state, std::span<const json::Json>(messages).subspan(candidate));
  while (true) {
    if (candidate == 0) break;
    sum = saturating_add(sum, message_token_estimate(state, messages[candidate - 1]));
    if (sum > keep) break;
    --candidate;
  }
  while (candidate < messages.size() && has_role(messages[candidate], "tool")) ++candidate;
  return candidate;
}

Task<std::optional<TaskOutcome>> turn_compact_when_full(TurnState& state, std::shared_ptr<ModelClient> client,
                                                        StopSignal stop, std::uint64_t credits_left,
                                                        std::optional<std::uint64_t> keep,
                                                        std::optional<std::string> instructions) {
  const std::uint64_t kept = keep.value_or(turn_context_budget(state).keep_after_compact);
  const std::optional<std::size_t> split = kept_tail_start(state, kept);
  if (!split) co_return std::nullopt;
  co_return co_await turn_compact(state, std::move(client), std::move(stop), credits_left, keep, *split,
                                  std::move(instructions));
}

Task<std::optional<TaskOutcome>> turn_compact_job(TurnState& state, std::shared_ptr<ModelClient> client,
                                                  StopSignal stop, std::optional<std::string> instructions) {
  const std::uint64_t left = turn_credits_left(state);
  std::optional<std::string> asked = std::move(instructions).value_or(std::string());
  co_return co_await turn_compact_when_full(state, std::move(client), std::move(stop), left, kCompactJobKeep,
                                            std::move(asked));
}

}  // namespace tovrin::agent
