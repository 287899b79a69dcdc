// The context budget, the request's size and the split point of a summary.
#include "cli/agent/turn/budget.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {
namespace {

TurnState state_for(std::uint32_t window, std::uint32_t reserve, std::uint32_t answer,
                    std::optional<std::uint8_t> percent) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  state.window = window;
  state.window_reserve = reserve;
  state.answer_tokens = answer;
  state.options.summary_point = percent;
  return state;
}

TEST(ContextBudget, WorkedValues) {
  struct Case {
    std::uint32_t window, reserve, answer;
    std::optional<std::uint8_t> percent;
    ContextBudget want;
  };
  const Case cases[] = {
      {131'072, 0, 8'192, std::nullopt, {131'072, 122'880, 32'000, 16'000, 8'000, 64'000, 20'000}},
      {131'072, 0, 8'192, 50, {131'072, 122'880, 32'000, 16'000, 8'000, 61'440, 20'000}},
      {131'072, 0, 8'192, 90, {131'072, 122'880, 32'000, 16'000, 8'000, 110'592, 20'000}},
      {131'072, 0, 8'192, 200, {131'072, 122'880, 32'000, 16'000, 8'000, 116'736, 20'000}},  // acts as 95
      {131'072, 0, 8'192, 0, {131'072, 122'880, 32'000, 16'000, 8'000, 32'000, 20'000}},     // at least the limit
      {32'768, 0, 4'096, std::nullopt, {32'768, 28'672, 17'203, 8'601, 4'300, 22'937, 10'751}},
      {32'768, 0, 4'096, 90, {32'768, 28'672, 17'203, 8'601, 4'300, 25'804, 10'751}},
      {32'768, 0, 4'096, 10, {32'768, 28'672, 17'203, 8'601, 4'300, 17'203, 10'751}},
      {1'000, 600, 600, std::nullopt, {1'000, 0, 0, 0, 0, 0, 0}},  // reserves past the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << " " << int(c.percent.value_or(255)));
    EXPECT_EQ(turn_context_budget(state_for(c.window, c.reserve, c.answer, c.percent)), c.want);
  }
}

TEST(RequestSize, PictureDataCountsByItsOwnTokens) {
  TurnState state = state_for(0, 0, 0, std::nullopt);
  const std::string picture = "data:image/png;base64," + std::string(3'000, 'A');
  state.messages.push_back(json::Json{{"role", "user"},
                                      {"content", json::Json::array({json::Json{{"url", picture}}})},
                                      {"tovrin_pictures", json::Json::array({json::Json{{"tokens", 70}}})}});
  const StepRequest with = shaped_build_messages(state, 0, shaped_pinned_text(state));
  state.messages.edit(state.messages.size() - 1)["content"] = json::Json::array({json::Json{{"url", ""}}});
  const StepRequest without = shaped_build_messages(state, 0, shaped_pinned_text(state));
  // The picture's bytes leave the count; its 70 tokens come back whole.
  const RequestSize a = turn_request_size(state, with);
  const RequestSize b = turn_request_size(state, without);
  EXPECT_EQ(a.raw, b.raw);
  EXPECT_EQ(a.estimate, a.raw + 70);

  state.tokens_factor = 0.5;
  const RequestSize half = turn_request_size(state, without);
  EXPECT_EQ(half.estimate, (half.raw + 1) / 2 + 70);
}

TEST(RequestSize, ShortOrMisspelledPrefixesStayInTheCount) {
  TurnState state = state_for(0, 0, 0, std::nullopt);
  StepRequest request;
  request.messages = {json::Json{{"a", "data:image/"}}};
  const std::uint64_t only_prefix = turn_request_size(state, request).raw;
  request.messages = {json::Json{{"a", "data:imageX"}}};
  const std::uint64_t without_slash = turn_request_size(state, request).raw;
  // `[{"a":""}]` is 10 bytes once the 11-byte picture prefix is taken out.
  EXPECT_EQ(only_prefix, 4u + 1u);  // ceil(10 / 3) and the empty tool list "[]"
  EXPECT_EQ(without_slash, 7u + 1u);
}

json::Json msg(std::string role, std::size_t bytes = 30) {
  return json::Json{{"role", std::move(role)}, {"content", std::string(bytes, 'x')}};
}

TEST(SplitPoint, KeepsTheLastAnswerAndNeverStartsWithAToolResult) {
  TurnState state = state_for(0, 0, 0, std::nullopt);
  EXPECT_FALSE(kept_tail_start(state, 0));
  state.messages = {msg("user"), msg("tool")};
  EXPECT_FALSE(kept_tail_start(state, 1'000));  // no assistant message

  state.messages = {msg("user"), msg("assistant"), msg("tool"), msg("user"), msg("assistant"), msg("tool")};
  EXPECT_EQ(kept_tail_start(state, 0), 4u);       // the last answer and what follows are kept
  EXPECT_EQ(kept_tail_start(state, 1'000'000), 0u);
  // Room down to the tool result at 2: the kept part would begin with it, so it begins after it.
  std::uint64_t keep = 0;
  for (std::size_t i = 2; i < state.messages.size(); ++i) keep += message_token_estimate(state, state.messages[i]);
  EXPECT_EQ(kept_tail_start(state, keep), 3u);
  EXPECT_EQ(kept_tail_start(state, keep - 1), 3u);  // message 2 left out: it starts at 3 anyway
  EXPECT_EQ(kept_tail_start(state, keep + message_token_estimate(state, state.messages[1])), 1u);
}

}  // namespace
}  // namespace tovrin::agent
