// One chat turn against a scripted answer stream: whole lines only, a break
// that keeps what came, and a stop that wakes the turn while the stream is
// silent, with what came before it kept in the history and the record.
#include "cli/app/ask/turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testing/run.hpp"

namespace tovrin::app::ask {
namespace {

using json::Json;

// One step of a scripted answer: a piece of bytes, a break with its error, or
// a silence that lasts until the reader gives up on it.
struct Step {
  enum class Kind : std::uint8_t { Piece, Break, Stall };
  Kind kind;
  std::string text;
};
Step piece(std::string text) { return {Step::Kind::Piece, std::move(text)}; }
Step broke(std::string why) { return {Step::Kind::Break, std::move(why)}; }
Step stall() { return {Step::Kind::Stall, {}}; }

struct Script {
  std::vector<Step> steps;
  std::size_t at = 0;
  Watch<bool> stalled{false};
  bool stall_cancelled = false;  // the silence was given up on, never ended by itself
};

Task<Result<std::optional<std::string>>> script_next(std::shared_ptr<Script> s) {
  if (s->at == s->steps.size()) co_return std::optional<std::string>();
  const Step step = s->steps[s->at++];
  if (step.kind == Step::Kind::Piece) co_return std::optional<std::string>(step.text);
  if (step.kind == Step::Kind::Break) co_return std::unexpected(Error(step.text));
  s->stalled.set(true);
  const Watch<bool> never(false);
  Result<bool> woke = co_await never.changed(never.version());
  s->stall_cancelled = !woke.has_value();
  co_return std::unexpected(Error("the silence ended"));
}

Task<RouteResult> answer_of(std::shared_ptr<Script> s) {
  co_return AnswerStream([s] { return script_next(s); });
}

std::string data_line(const Json& delta) {
  return "data: " + Json{{"choices", Json::array({Json{{"index", 0}, {"delta", delta}}})}}.dump() + "\n\n";
}

const std::string kSettlementLine =
    ": tovrin-settlement " +
    Json{{"job", "job-102"}, {"hold_ledger_index", 101}, {"settle_ledger_index", 102}, {"prompt_tokens", 12},
         {"completion_tokens", 1}, {"charged", 1200}, {"termination", "stop"}, {"basis", "counted"},
         {"note", nullptr}, {"fee", 100}, {"thinking_tokens", 0}}
        .dump() +
    "\n\n";

// The person's Esc: once the stream has gone silent, the cell changes once
// without stopping, then stops.
Task<void> stop_when_silent(std::shared_ptr<Script> s, StopCell stop) {
  (void)co_await s->stalled.wait_until([](bool silent) { return silent; });
  stop.set(false);
  stop.set(true);
}

std::string event_name(const TalkEvent& e) {
  if (const auto* a = std::get_if<TalkAnswer>(&e)) return "answer " + a->text;
  if (const auto* t = std::get_if<TalkThinking>(&e)) return "thinking " + t->text;
  if (const auto* f = std::get_if<TalkFailure>(&e)) return "failure " + f->text;
  if (std::holds_alternative<TalkStopped>(e)) return "stopped";
  if (std::holds_alternative<rings::Settlement>(e)) return "settled";
  if (std::holds_alternative<TalkSending>(e)) return "sending";
  return "record";
}

std::vector<Json> kept_records(const std::filesystem::path& folder) {
  std::vector<Json> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  }
  return out;
}

TEST(ChatTurn, ReadsWholeLinesKeepsWhatCameAndWakesAtOnceOnAStop) {
  const std::string hello = data_line({{"content", "Hello"}});
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string answer;                  // shown, and kept in the record and the history
    std::vector<std::string> end_events;  // the events after the answer's pieces
    bool stopped;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"a whole answer, a line cut across pieces",
       {piece(hello.substr(0, 17)), piece(hello.substr(17) + data_line({{"content", ", you"}}) + "data: [DONE]\n\n")},
       "Hello, you",
       {},
       false,
       std::nullopt},
      {"a line whose JSON repeats a key is read, its later value standing",
       {piece(hello + "data: {\"id\":\"a\",\"id\":\"b\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
                      "\", you\"}}]}\n\n")},
       "Hello, you",
       {},
       false,
       std::nullopt},
      {"a last line without its line feed is not read",
       {piece(hello + "data: [DONE]\n\n"), piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" there\"}}]}")},
       "Hello",
       {},
       false,
       std::nullopt},
      {"a break after some text keeps the text",
       {piece(hello), piece("data: {\"choices\":[{\"ind"), broke("the connection was reset")},
       "Hello",
       {"failure the answer's stream broke off: the connection was reset"},
       false,
       "the answer's stream broke off: the connection was reset"},
      {"a stop while the stream is silent",
       {piece(hello + kSettlementLine), stall()},
       "Hello",
       {"stopped", "settled"},
       true,
       std::nullopt},
      {"a stop before any text", {stall()}, "", {"stopped"}, true, std::nullopt},
  };
  auto runtime = Runtime::create().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    TalkConversation conversation = new_talk_conversation(false, std::nullopt, std::nullopt);
    conversation_attach_history(conversation, dir.path() / "history");
    auto script = std::make_shared<Script>();
    script->steps = c.steps;
    TurnSend send = [script](Json) { return answer_of(script); };
    std::vector<std::string> events;
    const StopCell stop(false);
    const bool silent = std::ranges::any_of(c.steps, [](const Step& s) { return s.kind == Step::Kind::Stall; });
    auto turned = runtime->block_on([&]() -> Task<Result<TurnOutcome>> {
      std::optional<TurnOutcome> outcome;
      auto turn = [&]() -> Task<void> {
        outcome = co_await chat_turn_through(send, conversation, "hi", "m", TurnPlace{}, ThinkLevel::Low, stop,
                                             [&](TalkEvent e) { events.push_back(event_name(e)); });
      };
      std::vector<Task<void>> both;
      both.push_back(turn());
      if (silent) both.push_back(stop_when_silent(script, stop));
      co_await join_all(std::move(both));
      co_return std::move(*outcome);
    }());
    ASSERT_TRUE(turned) << turned.error().text();
    const TurnOutcome& o = *turned;
    EXPECT_EQ(o.answer, c.answer);
    EXPECT_EQ(o.stopped, c.stopped);
    EXPECT_EQ(o.failure, c.failure);
    if (silent) {
      EXPECT_TRUE(script->stall_cancelled) << "the silent stream was given up on at the stop";
    }

    std::vector<std::string> end;
    for (const std::string& e : events)
      if (e != "sending" && e != "record" && !e.starts_with("answer ")) end.push_back(e);
    EXPECT_EQ(end, c.end_events);

    // An answer with text goes on in the conversation; a question without one leaves it.
    std::vector<Json> history;
    if (!c.answer.empty())
      history = {Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", c.answer}}};
    EXPECT_EQ(conversation.messages, history);

    const std::vector<Json> records = kept_records(dir.path() / "history");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["record"], "conversation");
    EXPECT_EQ(records[1]["record"], "question");
    const Json& answer = records[2];
    EXPECT_EQ(answer["record"], "answer");
    EXPECT_EQ(answer["text"], c.answer);
    EXPECT_EQ(answer["stopped"], c.stopped);
    EXPECT_EQ(answer["failure"], c.failure ? Json(*c.failure) : Json(nullptr));
    EXPECT_FALSE(answer.contains("broken"));
  }
}

// The think word "none" goes to a model whose family switches thinking off,
// when only its family says it is one.
TEST(ChatTurn, TheModelsFamilyPicksTheThinkingWord) {
  struct Case {
    std::string model;
    std::optional<std::string> family;
    const char* effort;
  };
  const std::vector<Case> cases = {
      {"m", "qwen3", "none"}, {"m", std::nullopt, "low"}, {"m", "llama", "low"}, {"Qwen3-8B", std::nullopt, "none"}};
  auto runtime = Runtime::create().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.family.value_or("-"));
    TalkConversation conversation = new_talk_conversation(false, std::nullopt, std::nullopt);
    auto script = std::make_shared<Script>();
    Json sent;
    TurnSend send = [script, &sent](Json body) {
      sent = std::move(body);
      return answer_of(script);
    };
    TurnPlace place;
    place.group = "home";
    place.family = c.family;
    auto turned = runtime->block_on(
        [&]() -> Task<Result<TurnOutcome>> {
          co_return co_await chat_turn_through(send, conversation, "hi", c.model, place, ThinkLevel::Low,
                                               StopCell(false), [](TalkEvent) {});
        }());
    ASSERT_TRUE(turned) << turned.error().text();
    EXPECT_EQ(sent["reasoning_effort"], c.effort);
  }
}

}  // namespace
}  // namespace tovrin::app::ask
