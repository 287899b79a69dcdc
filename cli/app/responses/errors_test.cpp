#include "cli/app/responses/errors.hpp"

#include <gtest/gtest.h>

#include "cli/app/responses/request.hpp"
#include "base/json.hpp"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using tovrin::json::Json;
using V = ResponsesVerdict;

TEST(ProviderWaits, HeadersAndMessages) {
  struct Header {
    http::Headers headers;
    std::optional<agent::Wait> want;
  };
  for (const auto& c : std::vector<Header>{
           {{{"retry-after-ms", "1500"}}, 1500ms},
           {{{"Retry-After", "120"}}, 60s},
           {{{"retry-after", " 2.5 "}}, 2500ms},
           {{{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, std::nullopt},
           {{{"retry-after-ms", "-5"}, {"retry-after", "3"}}, 3s},
           {{{"retry-after", "-1"}}, std::nullopt},
           {{{"retry-after", "1e3"}}, std::nullopt},
           {{{"retry-after", "\x01" "5"}}, std::nullopt},
           {{{"retry-after", "99999999999999999999999999"}}, 60s},
           {{}, std::nullopt},
       })
    EXPECT_EQ(responses_retry_after(c.headers), c.want) << (c.headers.empty() ? "" : c.headers[0].value);

  struct Message {
    const char* text;
    std::optional<agent::Wait> want;
  };
  for (const auto& c : std::vector<Message>{
           {"Rate limit reached. Please try again in 1m30s.", 60s},
           {"try again in 20ms", 20ms},
           {"try again in 2s", 2s},
           {"try again in 1.5s, thanks", 1500ms},
           {"try again in 1h", 60s},
           {"try again in 20 seconds", std::nullopt},
           {"try again in 1.2.3s", std::nullopt},
           {"try again in 5", std::nullopt},
           {"try again in 2s5", 2s},
           {"try again in 2s5x", std::nullopt},
           {"try again in soon", std::nullopt},
           {"Try again in 2s", std::nullopt},
           {"try again in 0.5m", 30s},
           {"try again in 9999999999999999999999h", 60s},
       })
    EXPECT_EQ(try_again_in_delay(c.text), c.want) << c.text;
}

TEST(ResponsesErrors, VerdictsAndTheirWords) {
  const Json request{{"model", "gpt-x"}};
  struct Case {
    int status;
    std::string body;
    V verdict;
    std::string words;
  };
  auto err = [](const char* fields) { return std::string(R"({"error":{)") + fields + "}}"; };
  const std::vector<Case> cases = {
      {429, err(R"("code":"insufficient_quota","message":"pay up")"), V::final,
       "OpenAI says the account behind this key has no credit left (429): pay up"},
      {429, err(R"("message":"slow")"), V::retry_later, "OpenAI says this key's rate limit was reached (429)"},
      {400, err(R"("code":"rate_limit_exceeded","message":"x")"), V::retry_later,
       "OpenAI says this key's rate limit was reached (429)"},
      {503, err(R"("message":"busy")"), V::retry_later, "OpenAI answered 503: busy"},
      {200, err(R"("code":"server_is_overloaded","message":"o")"), V::retry_later, "OpenAI answered 200: o"},
      {401, err(R"("message":"bad key")"), V::final,
       "the key was refused: /connect openai to give another (OpenAI answered 401: bad key)"},
      {403, err(R"("message":"no")"), V::final, "OpenAI won't let this key use gpt-x (403): no"},
      {400, err(R"("code":"model_not_found","message":"nope")"), V::final,
       "OpenAI doesn't know the model gpt-x (404): choose another with /model (nope)"},
      {400, err(R"("code":"context_length_exceeded","message":"long")"), V::final,
       "the conversation is too long for gpt-x's window (400): /compact, or a model with a longer window"},
      {413, err(R"("message":"big")"), V::final, "the step is too large for OpenAI (413): big"},
      {400, err(R"("param":"reasoning.summary","message":"no summaries")"), V::without_summaries,
       "OpenAI answered 400: no summaries"},
      {400, err(R"("message":"Reasoning Summaries are not available")"), V::without_summaries,
       "OpenAI answered 400: Reasoning Summaries are not available"},
      {400, err(R"("type":"invalid_request_error","message":"The encrypted content could not be verified.")"),
       V::drop_replays, "OpenAI answered 400: The encrypted content could not be verified."},
      {400, err(R"("type":"invalid_request_error","message":"Item 'rs_1' not found.")"), V::drop_replays,
       "OpenAI answered 400: Item 'rs_1' not found."},
      {400, err(R"("param":"reasoning.effort","message":"unsupported")"), V::without_reasoning,
       "OpenAI answered 400: unsupported"},
      {400, err(R"("message":"'reasoning' is not supported with this model")"), V::without_reasoning,
       "OpenAI answered 400: 'reasoning' is not supported with this model"},
      {501, err(R"("message":"not here")"), V::final, "OpenAI refused the step (501): not here"},
      {400, err(R"("message":"other")"), V::final, "OpenAI refused the step (400): other"},
      {502, "  <html>" + std::string(992, 'x'), V::retry_later, "OpenAI answered 502: <html>" + std::string(292, 'x')},
      {500, "", V::retry_later, "OpenAI answered 500: "},
      // A body that gives a key twice is still the provider's JSON: its later value holds.
      {429, R"({"error":{"code":"rate_limit_exceeded","code":"insufficient_quota","message":"a","message":"pay up"}})",
       V::final, "OpenAI says the account behind this key has no credit left (429): pay up"},
  };
  for (const auto& c : cases) {
    const auto o = responses_error_outcome(c.status, std::nullopt, c.body, "OpenAI", request);
    EXPECT_EQ(o.verdict, c.verdict) << c.body;
    EXPECT_EQ(o.words, c.words) << c.body;
  }
  // Another place is named by its label, and its refused key has no /connect hint.
  EXPECT_EQ(responses_error_outcome(401, std::nullopt, err(R"("message":"m")"), "the Responses API at h", request).words,
            "the key was refused: the Responses API at h answered 401: m");
  // The wait of a retry: the header's first, else the message's; never on a final verdict.
  EXPECT_EQ(responses_error_outcome(429, 1500ms, err(R"("message":"try again in 2s")"), "OpenAI", request).delay, 1500ms);
  EXPECT_EQ(responses_error_outcome(429, std::nullopt, err(R"("message":"try again in 2s")"), "OpenAI", request).delay, 2s);
  EXPECT_EQ(responses_error_outcome(429, std::nullopt, err(R"("message":"soon")"), "OpenAI", request).delay, std::nullopt);
  EXPECT_EQ(responses_error_outcome(403, 5s, err(R"("message":"m")"), "OpenAI", request).delay, std::nullopt);
  // A cut in the middle of a UTF-8 sequence is replaced, not passed on broken.
  const std::string cut = std::string(299, 'a') + "\xC3\xA9";
  EXPECT_EQ(responses_error_outcome(418, std::nullopt, cut, "X", request).words,
            "X refused the step (418): " + std::string(299, 'a') + "\xEF\xBF\xBD");
}

TEST(ResponsesErrors, StreamErrors) {
  auto o = responses_stream_error_outcome("server_error", "try again in 2s", "OpenAI");
  EXPECT_EQ(o, (ResponsesOutcome{V::retry_later, "OpenAI stopped partway (server_error): try again in 2s", 2s}));
  o = responses_stream_error_outcome("insufficient_quota", "m", "OpenAI");
  EXPECT_EQ(o.words, "OpenAI says the account behind this key has no credit left (insufficient_quota): m");
  o = responses_stream_error_outcome("context_length_exceeded", "m", "OpenAI");
  EXPECT_EQ(o.words,
            "the conversation is too long for the model's window (context_length_exceeded): /compact, or a model with a "
            "longer window");
  o = responses_stream_error_outcome("failed", "", "OpenAI");
  EXPECT_EQ(o, (ResponsesOutcome{V::final, "OpenAI stopped partway (failed): ", std::nullopt}));
}

TEST(WaitWords, MillisecondsUnderASecondThenWholeSeconds) {
  EXPECT_EQ(wait_words(999ms), "999 ms");
  EXPECT_EQ(wait_words(1000ms), "1 s");
  EXPECT_EQ(wait_words(2500ms), "2 s");
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

TEST(ResponsesVerdicts, OneTimeDropsThenTheWords) {
  using K = StepNext::Kind;
  const std::string key = "verdict-key";
  replays_remember(key, {nlohmann::json{{"type", "reasoning"}}, nlohmann::json{{"type", "function_call"}, {"call_id", "a"}}});
  ResponsesSwitches s = responses_switches_for("gpt-5", "https://api.openai.com/v1");
  const ResponsesOutcome drop{V::drop_replays, "OpenAI answered 400: could not be verified", std::nullopt};
  StepNext next = responses_apply_outcome(drop, s, key, "OpenAI");
  EXPECT_EQ(next.kind, K::send_again);
  EXPECT_EQ(next.notice, "OpenAI didn't take back the reasoning kept for this task; sending the step again without it");
  EXPECT_FALSE(s.replays);
  EXPECT_TRUE(replays_snapshot(key).calls.empty());
  EXPECT_EQ(responses_apply_outcome(drop, s, key, "OpenAI"), (StepNext{K::fail, drop.words, std::nullopt, std::nullopt}));

  const ResponsesOutcome summaries{V::without_summaries, "OpenAI answered 400: x", std::nullopt};
  next = responses_apply_outcome(summaries, s, key, "OpenAI");
  EXPECT_EQ(next.notice, "OpenAI gives this key no summaries of the model's thinking; asking without them");
  EXPECT_FALSE(s.summaries);
  EXPECT_EQ(responses_apply_outcome(summaries, s, key, "OpenAI").kind, K::fail);

  const ResponsesOutcome reasoning{V::without_reasoning, "OpenAI answered 400: r", std::nullopt};
  next = responses_apply_outcome(reasoning, s, key, "OpenAI");
  EXPECT_EQ(next.kind, K::send_again);
  EXPECT_EQ(next.notice, std::nullopt);
  EXPECT_FALSE(s.reasoning);
  EXPECT_EQ(responses_apply_outcome(reasoning, s, key, "OpenAI").kind, K::fail);
  // A model never asked for reasoning cannot drop it.
  ResponsesSwitches plain = responses_switches_for("gpt-4o", "http://h/v1");
  EXPECT_EQ(responses_apply_outcome(reasoning, plain, key, "X").kind, K::fail);
  EXPECT_EQ(responses_apply_outcome(ResponsesOutcome{V::retry_later, "w", 2s}, s, key, "OpenAI"),
            (StepNext{K::retry_later, "w", 2s, std::nullopt}));
}

}  // namespace
}  // namespace tovrin::app
