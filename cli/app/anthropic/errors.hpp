// The Messages dialect's verdicts on error answers and on errors inside the
// stream, and the wait its Retry-After header asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http_types.hpp"
#include "cli/agent/model.hpp"
#include "cli/app/responses/errors.hpp"

namespace tovrin::app {

enum class AnthropicVerdict { retry_later, drop_replays, final };

struct AnthropicOutcome {
  AnthropicVerdict verdict = AnthropicVerdict::final;
  std::string words;
  std::optional<agent::Wait> delay;  // retry_later only
  bool operator==(const AnthropicOutcome&) const = default;
};

/// Retry-After as seconds (fractions allowed), at most 60 s; a date gives none.
std::optional<agent::Wait> anthropic_retry_after(const http::Headers& headers);

/// The verdict on an answer with a status outside 200-399.
AnthropicOutcome anthropic_error_outcome(int status, std::optional<agent::Wait> delay, std::string_view body,
                                         std::string_view label, const nlohmann::json& request_body);

/// The verdict on an error the stream reported: retried (without a wait) for
/// "api_error", "overloaded_error" and "rate_limit_error", else final.
AnthropicOutcome anthropic_stream_error_outcome(std::string_view type, std::string_view message,
                                                std::string_view label);

/// Whether a first drop_replays verdict also turns thinking off for the rest of
/// the step: its words hold "Expected `thinking`" and the model does not always think.
bool anthropic_drop_turns_thinking_off(std::string_view words, std::string_view model);

/// The notice sent when the step sends again without the kept thinking.
std::string anthropic_drop_replays_notice(std::string_view label);

}  // namespace tovrin::app

namespace tovrin::app {

/// What a Messages step keeps across its attempts.
struct AnthropicStepMarks {
  bool thinking_allowed = true;
  bool use_replays = true;
  bool replays_dropped = false;
};

/// Carries out a Messages verdict: the first drop_replays forgets the session
/// key's kept thinking, stops using replays for the step, turns thinking off
/// when the words ask for it (not for a model that always thinks) and asks to
/// send again with the notice; a second one, and a final verdict, fail.
StepNext anthropic_apply_outcome(const AnthropicOutcome& outcome, AnthropicStepMarks& marks,
                                 std::string_view session_key, std::string_view model, std::string_view label);

}  // namespace tovrin::app
