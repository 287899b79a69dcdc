#include "cli/app/anthropic/errors.hpp"

#include <gtest/gtest.h>

#include "cli/app/anthropic/replays.hpp"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using V = AnthropicVerdict;

TEST(AnthropicErrors, RetryAfter) {
  EXPECT_EQ(anthropic_retry_after({{"Retry-After", "2.5"}}), 2500ms);
  EXPECT_EQ(anthropic_retry_after({{"retry-after", "\t120"}}), 60s);
  EXPECT_EQ(anthropic_retry_after({{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}), std::nullopt);
  EXPECT_EQ(anthropic_retry_after({{"retry-after", "-2"}}), std::nullopt);
  EXPECT_EQ(anthropic_retry_after({{"retry-after-ms", "5"}}), std::nullopt);
}

TEST(AnthropicErrors, VerdictsAndTheirWords) {
  const nlohmann::json request{{"model", "claude-x"}};
  auto err = [](const char* type, const char* message) {
    return std::string(R"({"type":"error","error":{"type":")") + type + R"(","message":")" + message + "\"}}";
  };
  struct Case {
    int status;
    std::string body;
    V verdict;
    std::string words;
  };
  const std::vector<Case> cases = {
      {429, err("rate_limit_error", "slow"), V::retry_later, "Anthropic says this key's rate limit was reached (429)"},
      {529, err("overloaded_error", "busy"), V::retry_later, "Anthropic is overloaded (529)"},
      {500, err("api_error", "oops"), V::retry_later, "Anthropic answered 500 Internal Server Error: oops"},
      {502, "  <html>" + std::string(995, 'x'), V::retry_later, "Anthropic answered 502 Bad Gateway: <html>" + std::string(292, 'x')},
      {401, err("authentication_error", "bad"), V::final,
       "the key was refused: /connect anthropic to give another (Anthropic answered 401: bad)"},
      {403, err("permission_error", "no"), V::final, "Anthropic won't let this key use claude-x (403): no"},
      {402, err("billing_error", "pay"), V::final,
       "Anthropic says the account behind this key has a billing problem (402): pay"},
      {404, err("not_found_error", "model: claude-x"), V::final,
       "Anthropic doesn't know the model claude-x (404): choose another with /model (model: claude-x)"},
      {413, err("request_too_large", "big"), V::final, "the step is too large for Anthropic (413): big"},
      {400, err("invalid_request_error", "messages.1.content.0: Invalid `signature` in `thinking` block"),
       V::drop_replays, "Anthropic answered 400 Bad Request: messages.1.content.0: Invalid `signature` in `thinking` block"},
      {400, err("invalid_request_error", "Expected `thinking` or `redacted_thinking`, but found `text`"),
       V::drop_replays, "Anthropic answered 400 Bad Request: Expected `thinking` or `redacted_thinking`, but found `text`"},
      {400, err("invalid_request_error", "max_tokens: too large"), V::final,
       "Anthropic refused the step (400 Bad Request): max_tokens: too large"},
      // A key given twice: the later value stands, as any JSON reader reads it.
      {400,
       R"({"error":{"type":"api_error","message":"x"},"error":{"type":"invalid_request_error","message":"bad )"
       R"(`signature` in `thinking`"}})",
       V::drop_replays, "Anthropic answered 400 Bad Request: bad `signature` in `thinking`"},
      {501, "", V::final, "Anthropic refused the step (501 Not Implemented): "},
      {599, err("invalid_request_error", "odd"), V::final, "Anthropic refused the step (599 <unknown status code>): odd"},
  };
  for (const auto& c : cases) {
    const auto o = anthropic_error_outcome(c.status, 3s, c.body, "Anthropic", request);
    EXPECT_EQ(o.verdict, c.verdict) << c.body;
    EXPECT_EQ(o.words, c.words) << c.body;
    EXPECT_EQ(o.delay, c.verdict == V::retry_later ? std::optional<agent::Wait>(3s) : std::nullopt) << c.body;
  }
  EXPECT_TRUE(anthropic_drop_turns_thinking_off("… Expected `thinking` …", "claude-sonnet-4-5"));
  EXPECT_FALSE(anthropic_drop_turns_thinking_off("… Expected `thinking` …", "claude-fable-2"));
  EXPECT_FALSE(anthropic_drop_turns_thinking_off("invalid signature in thinking", "claude-sonnet-4-5"));
  EXPECT_EQ(anthropic_drop_replays_notice("Anthropic"),
            "Anthropic didn't take back the thinking kept for this task; sending the step again without it");
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

TEST(AnthropicVerdicts, FirstDropForgetsAndMayTurnThinkingOff) {
  using K = StepNext::Kind;
  const std::string key = "anthropic-verdict";
  anthropic_replays_remember(key, {nlohmann::json{{"type", "redacted_thinking"}}, nlohmann::json{{"type", "tool_use"}, {"id", "a"}}});
  AnthropicStepMarks marks;
  const AnthropicOutcome drop{V::drop_replays, "Anthropic answered 400: Expected `thinking` block", std::nullopt};
  StepNext next = anthropic_apply_outcome(drop, marks, key, "claude-sonnet-4-5", "Anthropic");
  EXPECT_EQ(next.kind, K::send_again);
  EXPECT_EQ(next.notice, anthropic_drop_replays_notice("Anthropic"));
  EXPECT_FALSE(marks.use_replays);
  EXPECT_FALSE(marks.thinking_allowed);
  EXPECT_TRUE(anthropic_replays_snapshot(key).calls.empty());
  EXPECT_EQ(anthropic_apply_outcome(drop, marks, key, "claude-sonnet-4-5", "Anthropic"),
            (StepNext{K::fail, drop.words, std::nullopt, std::nullopt}));
  AnthropicStepMarks always;
  anthropic_apply_outcome(drop, always, key, "claude-fable-1", "Anthropic");
  EXPECT_TRUE(always.thinking_allowed);
}

}  // namespace
}  // namespace tovrin::app
