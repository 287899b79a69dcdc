// Answer pieces from streamed lines and whole answers: order, held-back
// placeholders, tool calls at the finish, usage and errors.
#include "cli/app/proxy/answer_reader.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::app::proxy {
namespace {

using json::Json;
using P = std::vector<AnswerPiece>;

AnswerSettings settings() { return AnswerSettings{RestoreMap{{"‹SECRET_1›", "hunter2"}}}; }

std::string data_line(const Json& delta, Json finish = nullptr, Json extra = Json::object()) {
  Json c = {{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  c.update(extra);
  return "data: " + json::dump_compact(c);
}

P read_all(AnswerReader& reader, const std::vector<std::string>& lines) {
  P out;
  for (const auto& l : lines)
    for (auto& p : answer_read_line(reader, l)) out.push_back(std::move(p));
  return out;
}

TEST(AnswerPieces, ThinkingThenTextWithHeldPlaceholdersReleasedInOrder) {
  AnswerReader r = answer_reader_new(settings());
  P got = read_all(r, {
                          data_line({{"reasoning_content", "think ‹SEC"}}),
                          data_line({{"reasoning_content", "RET_1› more ‹SE"}}),
                          data_line({{"content", ""}}),  // releases nothing
                          data_line({{"content", "key is ‹SECR"}}),
                          data_line({{"content", "ET_1›!"}}, "stop"),
                          "data: [DONE]",
                          "data: [DONE]",
                      });
  P want = {pieces::Thinking{"think "}, pieces::Thinking{"hunter2 more "}, pieces::Thinking{"‹SE"},
            pieces::Text{"key is "},    pieces::Text{"hunter2!"},            pieces::Finish{"stop"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.done_seen);
}

TEST(AnswerPieces, ReasoningContentWinsOverReasoning) {
  AnswerReader r = answer_reader_new(settings());
  P got = read_all(r, {data_line({{"reasoning", "a"}, {"reasoning_content", "b"}}), data_line({{"reasoning", "c"}})});
  EXPECT_EQ(got, (P{pieces::Thinking{"b"}, pieces::Thinking{"c"}}));
}

TEST(AnswerPieces, ToolCallsGatherAndComeOutAtTheFinishAfterText) {
  AnswerReader r = answer_reader_new(settings());
  Json first = {{"content", "x"},
                {"tool_calls",
                 Json::array({{{"index", 0}, {"id", "c1"}, {"function", {{"name", "read"}, {"arguments", "{\"path\":\"‹SEC"}}}}})}};
  Json second = {{"tool_calls",
                  Json::array({{{"index", 0}, {"function", {{"arguments", "RET_1›\"}"}}}},
                   {{"index", 1}, {"id", "c2"}, {"function", {{"arguments", "{}"}}}},  // never named
                   {{"index", 2}, {"id", "c3"}, {"function", {{"name", "ls"}, {"arguments", "not json ‹SECRET_1›"}}}}})}};
  P got = read_all(r, {data_line(first), data_line(second), "data: [DONE]"});
  P want = {pieces::Text{"x"}, pieces::ToolCall{"read", R"({"path":"hunter2"})"},
            pieces::ToolCall{"ls", "not json hunter2"}, pieces::Finish{"tool_calls"}};
  EXPECT_EQ(got, want);
}

TEST(AnswerPieces, FinishReasonThenDoneGivesOneFinish) {
  AnswerReader r = answer_reader_new(settings());
  P got = read_all(r, {data_line({{"content", "hi"}}, "length"), "data: [DONE]", data_line({{"content", "late"}})});
  EXPECT_EQ(got, (P{pieces::Text{"hi"}, pieces::Finish{"length"}, pieces::Text{"late"}}));
  EXPECT_TRUE(answer_finish_pieces(r, "stop").empty());
}

TEST(AnswerPieces, LinesWithoutUseAndChoicesNotChosen) {
  AnswerReader r = answer_reader_new(settings());
  Json other = {{"choices", Json::array({{{"index", 1}, {"delta", {{"content", "other"}}}}})}};
  Json no_index = {{"choices", Json::array({{{"delta", {{"content", "mine"}}}}})}};
  Json negative = {{"choices", Json::array({{{"index", 2}, {"delta", {{"content", "two"}}}},
                                            {{"index", -1}, {"delta", {{"content", "neg"}}}},
                                            {{"index", 0}, {"delta", {{"content", "after"}}}}})}};
  P got = read_all(r, {"", "data:", ": comment", "event: x", "data: {not json", "data: {\"a\":1,\"a\":2}",
                       "data: " + json::dump_compact(other), "data:" + json::dump_compact(no_index),
                       "data:   " + json::dump_compact(negative)});
  EXPECT_EQ(got, (P{pieces::Text{"mine"}, pieces::Text{"neg"}}));
  EXPECT_FALSE(r.finished);
}

TEST(AnswerPieces, AChunkWithARepeatedKeyIsReadWithItsLaterValue) {
  AnswerReader r = answer_reader_new(settings());
  P got = read_all(r, {R"(data: {"choices":[{"index":0,"delta":{"content":"first","content":"later"}}]})",
                       R"(data: {"choices":[{"index":0,"delta":{}}],"choices":[{"index":0,"delta":{"content":"!"}}]})"});
  EXPECT_EQ(got, (P{pieces::Text{"later"}, pieces::Text{"!"}}));
}

TEST(AnswerPieces, UsageAndErrorPieces) {
  AnswerReader r = answer_reader_new(settings());
  Json usage = {{"prompt_tokens", 10},
                {"completion_tokens", 5},
                {"prompt_tokens_details", {{"cached_tokens", 20}}},
                {"completion_tokens_details", {{"reasoning_tokens", 3}}}};
  P got = read_all(r, {"data: " + json::dump_compact(Json{{"choices", Json::array()}, {"usage", usage}}),
                       "data: " + json::dump_compact(Json{{"error", nullptr}, {"usage", {{"prompt_tokens", 1}}}}),
                       "data: " + json::dump_compact(Json{{"usage", {{"prompt_tokens", "1"}}}}),
                       "data: " + json::dump_compact(Json{{"error", "boom"}, {"usage", {{"prompt_tokens", 1}}}})});
  EXPECT_EQ(got, (P{pieces::Usage{10, 10, 5, 3}, pieces::Usage{1, 0, 0, 0}, pieces::Error{std::nullopt, "boom"}}));

  struct Case {
    Json error;
    pieces::Error want;
  } cases[] = {
      {"plain", {std::nullopt, "plain"}},
      {{{"message", "slow down"}, {"code", 429}}, {"429", "slow down"}},
      {{{"message", ""}, {"code", "budget"}, {"type", "x"}}, {"budget", ""}},
      {{{"type", "server_error"}}, {"server_error", "the computer answering failed"}},
      {{{"message", 5}, {"code", nullptr}}, {std::nullopt, "the computer answering failed"}},
      {{{"code", -3}}, {"-3", "the computer answering failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_error_piece(c.error), c.want) << c.error.dump();
}

TEST(AnswerPieces, WholeAnswers) {
  Json text_answer = {{"choices",
                       Json::array({{{"index", 0},
                                     {"finish_reason", "length"},
                                     {"message", {{"reasoning", "why ‹SECRET_1›"}, {"content", "it is ‹SECRET_1›"}}}}})},
                      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}};
  EXPECT_EQ(answer_whole_pieces(settings(), text_answer),
            (P{pieces::Thinking{"why hunter2"}, pieces::Text{"it is hunter2"}, pieces::Finish{"length"},
               pieces::Usage{3, 0, 4, 0}}));

  Json call_answer = {
      {"choices",
       Json::array({{{"message",
                      {{"content", nullptr},
                       {"tool_calls",
                        Json::array({{{"id", "a"}, {"function", {{"name", "run"}, {"arguments", "{\"c\":\"‹SECRET_1›\"}"}}}},
                                     {{"id", "b"}, {"function", {{"arguments", "{}"}}}}})}}}}})}};
  EXPECT_EQ(answer_whole_pieces(settings(), call_answer),
            (P{pieces::ToolCall{"run", R"({"c":"hunter2"})"}, pieces::Finish{"tool_calls"}}));

  Json empty_reason = {{"choices", Json::array({{{"finish_reason", ""}, {"message", {{"content", "a"}}}}})}};
  EXPECT_EQ(answer_whole_pieces(settings(), empty_reason), (P{pieces::Text{"a"}, pieces::Finish{""}}));

  Json failed = {{"error", {{"message", "no credits"}, {"code", "insufficient_quota"}}}, {"choices", Json::array()}};
  EXPECT_EQ(answer_whole_pieces(settings(), failed), (P{pieces::Error{"insufficient_quota", "no credits"}}));

  Json unchosen = {{"choices", Json::array({{{"index", 1}, {"message", {{"content", "x"}}}}})}};
  EXPECT_EQ(answer_whole_pieces(settings(), unchosen), P{});
}

}  // namespace
}  // namespace tovrin::app::proxy
