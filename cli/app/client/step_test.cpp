// One model step against a scripted provider on loopback, in the Responses and
// Messages dialects: answers, failures and their verdicts, retries and waits,
// stops, replays, scrubbing and keys.
#include "cli/app/client/step.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/agent/model_watch.hpp"
#include "cli/agent/turn/pictures.hpp"
#include "cli/app/anthropic/request.hpp"
#include "cli/app/responses/request.hpp"
#include "cli/app/client/model_client.hpp"
#include "cli/app/places/direct.hpp"
#include "testing/boxed_task.hpp"
#include "testing/chat_stand_in.hpp"
#include "testing/dialect_stand_in.hpp"
#include "testing/scripted_server.hpp"
#include "base/json.hpp"

namespace tovrin::app {
namespace {

using tovrin::json::Json;
using agent::StepFailureKind;
using agent::StepResult;
using agent::Wait;
using testing::Cutting;
using testing::ScriptedServer;
using testing::StandInAnswer;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-stand-in-9f8e7d6c5b4a";

enum class Dialect { responses, messages };

std::string dialect_name(Dialect d) { return d == Dialect::messages ? "messages" : "responses"; }

Json route_for(Dialect d, const std::vector<Json>& answers) {
  return d == Dialect::messages ? testing::messages_route(answers, kKey) : testing::responses_route(answers, kKey);
}

std::string stream_text(Dialect d, const StandInAnswer& a) {
  return d == Dialect::messages ? testing::messages_stream_text(a) : testing::responses_stream_text(a);
}

// What the step sent to its callback.
struct Seen {
  std::string text;
  std::string reasoning;
  std::vector<std::string> notices;
  std::map<std::size_t, std::string> call_pieces;
  std::map<std::size_t, std::string> call_names;
};

class Step : public ::testing::Test {
 protected:
  std::shared_ptr<places::DirectPlace> place_for(Dialect d, const ScriptedServer& server) {
    auto p = std::make_shared<places::DirectPlace>(
        places::direct_place_new(runtime->executor(), server.base_url(), "your server stand-in", std::nullopt, std::nullopt));
    p->dialect = d == Dialect::messages ? 1 : 2;
    p->key = kKey;
    return p;
  }
  // A Chat Completions place: no dialect of its own.
  std::shared_ptr<places::DirectPlace> chat_place_for(const ScriptedServer& server) {
    return std::make_shared<places::DirectPlace>(places::direct_place_new(
        runtime->executor(), server.base_url() + "/v1", "your server lab", std::nullopt, std::nullopt));
  }
  std::shared_ptr<RozaduClient> client_for(std::shared_ptr<places::DirectPlace> place, bool scrub = false,
                                           std::optional<std::string> home = std::nullopt) {
    auto c = rozadu_client_new(runtime->executor(), ModelPlace(std::shared_ptr<const places::DirectPlace>(place)),
                                "claude-sonnet-4-5", scrub, std::move(home), std::nullopt);
    c->set_step_sleep([this](Wait w) -> Task<void> {
      waits.push_back(w);
      co_return;
    });
    return c;
  }
  agent::StepRequest request(std::string key = "task-1.main") {
    agent::StepRequest r;
    r.messages = {Json{{"role", "system"}, {"content", "be brief"}}, Json{{"role", "user"}, {"content", "hello"}}};
    r.tools = {Json{{"type", "function"},
                    {"function", {{"name", "read"}, {"parameters", {{"type", "object"}}}}}}};
    r.session_key = std::move(key);
    r.reasoning_effort = "high";
    r.max_tokens = 4000;
    r.events = std::make_shared<const agent::StepEventSink>([this](const agent::StepEvent& e) {
      if (auto* t = std::get_if<agent::TextPiece>(&e)) seen.text += t->text;
      if (auto* r = std::get_if<agent::ReasoningPiece>(&e)) seen.reasoning += r->text;
      if (auto* n = std::get_if<agent::StepNotice>(&e)) seen.notices.push_back(n->text);
      if (auto* c = std::get_if<agent::ToolCallPiece>(&e)) {
        seen.call_pieces[c->position] += c->arguments;
        seen.call_names[c->position] = c->name;
      }
      if (on_event) on_event(e);
    });
    return r;
  }
  StepResult call(RozaduClient& client, agent::StepRequest r) {
    auto got = runtime->block_on(testing::boxed(client.call(std::move(r), handle)));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got ? std::move(*got) : StepResult(std::unexpected(agent::StepFailure{}));
  }
  // Calls the step and stops it at the first event of kind Event.
  template <class Event>
  StepResult call_stopping_at(RozaduClient& client) {
    on_event = [this](const agent::StepEvent& e) {
      if (std::holds_alternative<Event>(e)) handle.stop_step();
    };
    StepResult got = call(client, request());
    on_event = nullptr;
    return got;
  }

  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  agent::ModelHandle handle;
  std::vector<Wait> waits;
  Seen seen;
  std::function<void(const agent::StepEvent&)> on_event;
};

StandInAnswer full_answer() {
  StandInAnswer a;
  a.text = "Here is the plan.";
  a.reasoning = "Think about the files first.";
  a.calls = {{"read", R"({"path": "src/main.cpp", "lines": [1, 40]})"}, {"search", R"({"pattern": "TODO"})"}};
  a.piece = 2;
  return a;
}

TEST_F(Step, AWholeAnswerInEachDialectFromAwkwardChunks) {
  for (Dialect d : {Dialect::responses, Dialect::messages}) {
    SCOPED_TRACE(dialect_name(d));
    seen = {};
    Cutting cut;
    cut.size = 5;
    cut.gap_every = 40;
    cut.gap_ms = 30;
    cut.strip_last_line_feeds = true;
    ScriptedServer server(testing::dialect_script({route_for(d, {testing::stream_answer(stream_text(d, full_answer()), cut)})}));
    auto place = place_for(d, server);
    places::ModelFacts facts;
    facts.prices = places::Prices{3.0, 15.0, 0.3, std::nullopt};
    place->facts = facts;
    auto client = client_for(place);
    StepResult got = call(*client, request());
    ASSERT_TRUE(got.has_value()) << got.error().words;
    EXPECT_EQ(got->text, "Here is the plan.");
    EXPECT_EQ(got->reasoning, "Think about the files first.");
    ASSERT_EQ(got->calls.size(), 2u);
    EXPECT_EQ(got->calls[0].name, "read");
    EXPECT_EQ(Json::parse(got->calls[0].arguments), Json::parse(R"({"path": "src/main.cpp", "lines": [1, 40]})"));
    EXPECT_EQ(got->calls[1].name, "search");
    EXPECT_EQ(got->calls[1].arguments, R"({"pattern": "TODO"})");  // without a placeholder, as written
    EXPECT_EQ(got->finish, agent::FinishReason::tool_calls);
    EXPECT_EQ(got->usage.read, 120u);
    EXPECT_EQ(got->usage.written, 45u);
    EXPECT_EQ(got->usage.cached, std::optional<std::uint64_t>(20));
    EXPECT_EQ(got->usage.place, "your server stand-in");
    // 100 × 3 + 20 × 0.3 + 45 × 15 millionths of a dollar.
    EXPECT_EQ(got->usage.micro_usd, std::optional<std::uint64_t>(981));
    if (d == Dialect::responses) {
      EXPECT_EQ(got->usage.thinking, 7u);
    }
    // Progress came as it streamed.
    EXPECT_EQ(seen.text, "Here is the plan.");
    EXPECT_EQ(seen.reasoning, "Think about the files first.");
    EXPECT_EQ(seen.call_names[0], "read");
    EXPECT_EQ(seen.call_pieces[1], R"({"pattern": "TODO"})");
    // One request, with the dialect's headers and body.
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    const Json& h = sent[0]["headers"];
    EXPECT_EQ(h["accept"], "text/event-stream");
    EXPECT_EQ(h["user-agent"], "tovrin/0.1.1");
    Json body = Json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["model"], "claude-sonnet-4-5");
    if (d == Dialect::messages) {
      EXPECT_EQ(sent[0]["path"], "/v1/messages");
      EXPECT_EQ(h["anthropic-version"], "2023-06-01");
      EXPECT_EQ(h["anthropic-beta"], "interleaved-thinking-2025-05-14");
      EXPECT_FALSE(h.contains("authorization"));
      EXPECT_EQ(body["system"][0]["text"], "be brief");
    } else {
      EXPECT_EQ(sent[0]["path"], "/v1/responses");
      EXPECT_FALSE(h.contains("x-api-key"));
      EXPECT_EQ(body["instructions"], "be brief");
    }
  }
}

// One failure case: the answers the stand-in gives, in order, and what the step ends with.
struct FailureCase {
  std::string name;
  Dialect dialect;
  std::vector<Json> answers;
  StepFailureKind kind;
  std::string words;  // the whole words; {label} stands for the place's label
  std::size_t requests;
  std::vector<Wait> waits;
  std::size_t notices;
};

TEST_F(Step, EveryFailureStatusGetsItsVerdictAndWords) {
  using testing::error_answer;
  using testing::provider_error_body;
  const Json retry_ms = {{"retry-after-ms", "5"}};
  const std::vector<FailureCase> cases = {
      {"429 four times", Dialect::responses,
       {error_answer(429, provider_error_body("slow down", "requests", "rate_limit_exceeded"), retry_ms)},
       StepFailureKind::busy, "{label} says this key's rate limit was reached (429), 3 times over", 4,
       {5ms, 5ms, 5ms}, 3},
      {"429 without a wait uses the step's own", Dialect::responses,
       {error_answer(429, provider_error_body("slow down")), error_answer(503, "<html>busy</html>"),
        error_answer(401, provider_error_body("bad key"))},
       StepFailureKind::other, "the key was refused: {label} answered 401: bad key", 3, {2s, 5s}, 2},
      {"retry-after beyond a minute", Dialect::messages,
       {error_answer(529, provider_error_body("busy", "overloaded_error"), {{"retry-after", "3600"}}),
        error_answer(403, provider_error_body("not for you", "permission_error"))},
       StepFailureKind::other, "{label} won't let this key use claude-sonnet-4-5 (403): not for you", 2, {60s}, 1},
      {"403 responses", Dialect::responses, {error_answer(403, provider_error_body("no access"))},
       StepFailureKind::other, "{label} won't let this key use claude-sonnet-4-5 (403): no access", 1, {}, 0},
      {"404", Dialect::responses, {error_answer(404, provider_error_body("no such model"))}, StepFailureKind::other,
       "{label} doesn't know the model claude-sonnet-4-5 (404): choose another with /model (no such model)", 1, {}, 0},
      {"413", Dialect::messages, {error_answer(413, provider_error_body("too big", "request_too_large"))},
       StepFailureKind::other, "the step is too large for {label} (413): too big", 1, {}, 0},
      {"401 messages", Dialect::messages, {error_answer(401, provider_error_body("invalid x-api-key", "authentication_error"))},
       StepFailureKind::other,
       "the key was refused: /connect anthropic to give another ({label} answered 401: invalid x-api-key)", 1, {}, 0},
      {"501 is not retried", Dialect::messages, {error_answer(501, provider_error_body("nope"))},
       StepFailureKind::other, "{label} refused the step (501 Not Implemented): nope", 1, {}, 0},
      {"reasoning.summary once, then the same again", Dialect::responses,
       {error_answer(400, provider_error_body("summaries are not available", "invalid_request_error", "",
                                              "reasoning.summary"))},
       StepFailureKind::other, "{label} answered 400: summaries are not available", 2, {}, 1},
      {"a key the provider repeats back", Dialect::responses,
       {error_answer(401, provider_error_body(std::string("Incorrect API key provided: ") + kKey))},
       StepFailureKind::other, "the key was refused: {label} answered 401: Incorrect API key provided: (your key)", 1,
       {}, 0},
      {"a redirect", Dialect::responses,
       {Json{{"status", 307}, {"headers", {{"Location", "https://elsewhere.example/v1/responses"}}}, {"body", ""}}},
       StepFailureKind::other,
       "your server at stand-in answered with a redirect to https://elsewhere.example/v1/responses; tovrin code "
       "doesn't follow redirects, so nothing went there. If you trust that address, add it: /model add "
       "https://elsewhere.example/v1/responses",
       1, {}, 0},
      {"an answer that is not JSON", Dialect::responses,
       {Json{{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>hello</html>\n"}}},
       StepFailureKind::busy, "{label}'s answer stopped before it was finished", 1, {}, 0},
      {"an answer that breaks off", Dialect::responses,
       {[] {
         StandInAnswer a;
         a.text = "half";
         a.finished = false;
         Json answer = testing::stream_answer(testing::responses_stream_text(a));
         answer["close_early"] = true;
         return answer;
       }()},
       StepFailureKind::busy, "{label} broke off: it closed the connection", 1, {}, 0},
      {"a stream error retried then final", Dialect::messages,
       {testing::stream_answer(testing::sse_data({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "later"}}}})),
        testing::stream_answer(testing::sse_data({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad"}}}}))},
       StepFailureKind::other, "{label} stopped partway (invalid_request_error): bad", 2, {2s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    seen = {};
    ScriptedServer server(testing::dialect_script({route_for(c.dialect, c.answers)}));
    auto place = place_for(c.dialect, server);
    auto client = client_for(place);
    StepResult got = call(*client, request());
    ASSERT_FALSE(got.has_value());
    const std::string label = fmt::format("the {} API at 127.0.0.1:{}",
                                          c.dialect == Dialect::messages ? "Messages" : "Responses", server.port());
    std::string words = c.words;
    if (auto at = words.find("{label}"); at != std::string::npos) words.replace(at, 7, label);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().words, words);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(seen.notices.size(), c.notices);
    EXPECT_EQ(got.error().words.find(kKey), std::string::npos);
  }
}

TEST_F(Step, AMessagesAnswerThatBreaksOffAfterItsStopReasonIsFinished) {
  struct Case {
    const char* name;
    bool stop_reason;
  };
  for (const Case& c : {Case{"the stop reason came", true}, Case{"no stop reason yet", false}}) {
    SCOPED_TRACE(c.name);
    seen = {};
    StandInAnswer a;
    a.text = "all of it";
    a.finished = false;
    std::string text = testing::messages_stream_text(a);
    if (c.stop_reason)
      text += testing::sse_data(
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 7}}}});
    Json answer = testing::stream_answer(text);
    answer["close_early"] = true;  // the connection closes before "message_stop"
    ScriptedServer server(testing::dialect_script({route_for(Dialect::messages, {answer})}));
    auto client = client_for(place_for(Dialect::messages, server));
    StepResult got = call(*client, request());
    if (!c.stop_reason) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, StepFailureKind::busy);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().words;
    EXPECT_EQ(got->text, "all of it");
    EXPECT_EQ(got->finish, agent::FinishReason::stop);
    EXPECT_EQ(got->usage.written, 7u);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(Step, AStopWhileWaitingToRetryEndsTheStepAtOnce) {
  for (Dialect d : {Dialect::responses, Dialect::messages}) {
    SCOPED_TRACE(dialect_name(d));
    seen = {};
    ScriptedServer server(testing::dialect_script(
        {route_for(d, {testing::error_answer(429, testing::provider_error_body("wait", "rate_limit_error"),
                                             {{"retry-after", "45"}})})}));
    auto client = client_for(place_for(d, server));
    client->set_step_sleep(step_sleep_real());  // a real 45 s wait, which the stop must cut short
    const auto started = std::chrono::steady_clock::now();
    StepResult got = call_stopping_at<agent::StepNotice>(*client);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, StepFailureKind::stopped);
    EXPECT_FALSE(got.error().usage.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    ASSERT_EQ(seen.notices.size(), 1u);
    EXPECT_NE(seen.notices[0].find("trying again in 45 s (1 of 3)"), std::string::npos) << seen.notices[0];
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(Step, AStopMidAnswerKeepsWhatWasWrittenAndCounted) {
  for (Dialect d : {Dialect::responses, Dialect::messages}) {
    SCOPED_TRACE(dialect_name(d));
    seen = {};
    StandInAnswer a;
    a.text = "partial words";
    a.finished = false;
    std::string text = stream_text(d, a);
    if (d == Dialect::responses)  // the counts so far come with an in-progress event
      text += testing::sse_data({{"type", "response.in_progress"}});
    Json answer = testing::stream_answer(text, Cutting{});
    answer["chunks"].push_back(Json{{"text", ""}, {"delay_ms", 60000}});  // then silence
    ScriptedServer server(testing::dialect_script({route_for(d, {answer})}));
    auto client = client_for(place_for(d, server));
    StepResult got = call_stopping_at<agent::TextPiece>(*client);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, StepFailureKind::stopped);
    EXPECT_FALSE(seen.text.empty());
    ASSERT_TRUE(got.error().usage.has_value()) << "the answer had begun: what was counted is paid for";
    EXPECT_EQ(got.error().usage->place, "your server stand-in");
    if (d == Dialect::messages) {
      EXPECT_EQ(got.error().usage->read, 120u);
    }
  }
}

TEST_F(Step, ReplaysAreKeptAndPutBackPerSessionKey) {
  for (Dialect d : {Dialect::responses, Dialect::messages}) {
    SCOPED_TRACE(dialect_name(d));
    StandInAnswer a;
    a.text = "The answer.";
    a.reasoning = "deep thought";
    ScriptedServer server(
        testing::dialect_script({route_for(d, {testing::stream_answer(stream_text(d, a), Cutting{})})}));
    auto client = client_for(place_for(d, server));
    const std::string key = "replay-" + dialect_name(d);
    ASSERT_TRUE(call(*client, request(key)).has_value());
    // The next step of the same conversation, and one of another.
    auto follow_up = [&](const std::string& session) {
      agent::StepRequest r = request(session);
      r.messages.push_back(Json{{"role", "assistant"}, {"content", "The answer."}});
      r.messages.push_back(Json{{"role", "user"}, {"content", "and then?"}});
      return r;
    };
    ASSERT_TRUE(call(*client, follow_up(key)).has_value());
    ASSERT_TRUE(call(*client, follow_up(key + "-other")).has_value());
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    const std::string same = sent[1]["body"].get<std::string>();
    const std::string other = sent[2]["body"].get<std::string>();
    if (d == Dialect::responses) {
      EXPECT_NE(same.find("opaque-1"), std::string::npos) << same;
      EXPECT_EQ(other.find("opaque-1"), std::string::npos) << other;
    } else {
      EXPECT_NE(same.find("sig-1"), std::string::npos) << same;
      EXPECT_EQ(other.find("sig-1"), std::string::npos) << other;
    }
  }
}

TEST_F(Step, ScrubbedOnTheWayOutAndRestoredOnTheWayIn) {
  StandInAnswer a;
  a.text = "I looked in \u2039HOME\u203a/notes.";
  a.calls = {{"read", "{\"path\": \"\u2039HOME\u203a/notes/todo.md\"}"}};
  ScriptedServer server(testing::dialect_script(
      {route_for(Dialect::messages, {testing::stream_answer(testing::messages_stream_text(a), Cutting{})})}));
  auto client = client_for(place_for(Dialect::messages, server), true, "/home/alicia");
  agent::StepRequest r = request();
  r.messages.push_back(Json{{"role", "user"}, {"content", "read /home/alicia/notes"}});
  StepResult got = call(*client, std::move(r));
  ASSERT_TRUE(got.has_value()) << got.error().words;
  const std::string body = server.requests().at(0)["body"].get<std::string>();
  EXPECT_EQ(body.find("/home/alicia"), std::string::npos) << body;
  EXPECT_NE(body.find("\u2039HOME\u203a/notes"), std::string::npos) << body;
  EXPECT_EQ(got->text, "I looked in /home/alicia/notes.");
  ASSERT_EQ(got->calls.size(), 1u);
  EXPECT_EQ(Json::parse(got->calls[0].arguments)["path"], "/home/alicia/notes/todo.md");
}

TEST_F(Step, KeysComeFromTheirVariableAndNeverShow) {
  ScriptedServer server(testing::dialect_script(
      {route_for(Dialect::responses, {testing::stream_answer(testing::responses_stream_text(full_answer()))})}));
  auto place = place_for(Dialect::responses, server);
  place->key.reset();
  place->key_env = "TOVRIN_STEP_TEST_KEY";
  auto client = client_for(place);
  ::setenv("TOVRIN_STEP_TEST_KEY", "  ", 1);
  StepResult blank = call(*client, request());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().kind, StepFailureKind::other);
  EXPECT_EQ(blank.error().words,
            "TOVRIN_STEP_TEST_KEY isn't set in this terminal, and your server at stand-in needs the key it holds: "
            "export TOVRIN_STEP_TEST_KEY=… and start tovrin code again");
  EXPECT_TRUE(server.requests().empty());
  ::setenv("TOVRIN_STEP_TEST_KEY", (std::string(" ") + kKey + "\n").c_str(), 1);
  EXPECT_TRUE(call(*client, request()).has_value());
  ::unsetenv("TOVRIN_STEP_TEST_KEY");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
}

TEST_F(Step, NothingListeningIsBusyAndAnAnswerStartTooLateIsOther) {
  ScriptedServer server(testing::dialect_script(
      {route_for(Dialect::responses, {Json{{"hang", true}}})}));
  auto place = place_for(Dialect::responses, server);
  place->first_wait = 300ms;
  auto client = client_for(place);
  StepResult late = call(*client, request());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, StepFailureKind::other);
  EXPECT_EQ(late.error().words, fmt::format("the Responses API at 127.0.0.1:{} didn't answer within 300 ms, so tovrin "
                                            "code stopped waiting for this step",
                                            server.port()));
  place->base = "http://127.0.0.1:1";
  StepResult refused = call(*client, request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StepFailureKind::busy);
  EXPECT_EQ(refused.error().words,
            "the Responses API at 127.0.0.1:1 can't be reached: nothing is listening there (connection refused); is "
            "it running?");
}

TEST_F(Step, AChatCompletionsPlaceGoesThroughTheChatRoute) {
  using testing::chat_chunk_line;
  const std::string call_start = chat_chunk_line(
      {{"tool_calls", Json::array({{{"index", 0}, {"id", "c1"}, {"function", {{"name", "read"}, {"arguments", ""}}}}})}});
  auto args_piece = [](const std::string& piece) {
    return chat_chunk_line({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", piece}}}}})}});
  };
  std::string body = chat_chunk_line({{"reasoning_content", "hmm"}}) + chat_chunk_line({{"content", "Saw \u2039HOME\u203a"}}) +
                     call_start + args_piece("{\"path\":") + args_piece("\"\u2039HOME\u203a/a\"}") +
                     chat_chunk_line(Json::object(), "tool_calls") + testing::chat_usage_line(30, 12) + "data: [DONE]";
  ScriptedServer server(testing::chat_script(
      {testing::chat_body_answer(429, testing::provider_error_body("slow"), {{"retry-after", "3"}}),
       testing::chat_stream_answer(testing::stand_in_pieces(body, 9), 0)}));
  auto place = chat_place_for(server);
  auto client = client_for(place, true, "/home/alicia");

  StepResult busy = call(*client, request());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, StepFailureKind::busy_for);
  EXPECT_EQ(busy.error().wait, std::optional<Wait>(3s));

  agent::StepRequest r = request();
  r.messages.push_back(Json{{"role", "user"}, {"content", "look at /home/alicia"}});
  StepResult got = call(*client, std::move(r));
  ASSERT_TRUE(got.has_value()) << got.error().words;
  EXPECT_EQ(got->text, "Saw /home/alicia");
  EXPECT_EQ(got->reasoning, "hmm");
  ASSERT_EQ(got->calls.size(), 1u);
  EXPECT_EQ(got->calls[0].name, "read");
  EXPECT_EQ(Json::parse(got->calls[0].arguments)["path"], "/home/alicia/a");
  EXPECT_EQ(got->finish, agent::FinishReason::tool_calls);
  EXPECT_EQ(got->usage.read, 30u);
  EXPECT_EQ(got->usage.written, 12u);
  EXPECT_EQ(got->usage.place, "your server lab");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["path"], "/v1/chat/completions");
  const std::string sent_body = sent[1]["body"].get<std::string>();
  EXPECT_EQ(sent_body.find("/home/alicia"), std::string::npos) << sent_body;
  EXPECT_NE(sent_body.find("\"stream\":true"), std::string::npos) << sent_body;
}

// Step after step a conversation sends its earlier messages again: each body's
// messages are what scrubbing them all afresh gives, whether a message stands
// where it stood, is new, took another's place or is gone.
TEST_F(Step, EachStepSendsItsMessagesAsScrubbedAfresh) {
  const std::string done = testing::chat_chunk_line({{"content", "ok"}}) + testing::chat_usage_line(3, 1) + "data: [DONE]\n";
  std::vector<Json> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(testing::chat_stream_answer({done}, 0));
  ScriptedServer server(testing::chat_script(answers));
  auto client = client_for(chat_place_for(server), true, "/home/alicia");
  auto piece = [](std::string content) {
    return std::make_shared<const agent::SentMessage>(Json{{"role", "user"}, {"content", std::move(content)}});
  };
  const agent::SentMessagePtr system = piece("be brief"), a = piece("in /home/alicia/a"), b = piece("plain b"),
                              c = piece("/home/alicia/c and /home/alicia"), d = piece("then d");
  const std::vector<std::vector<agent::SentMessagePtr>> steps = {
      {system, a},
      {system, a, b, c},
      {piece("be brief again"), a, b, c, d},  // a new first message, the rest where they stood
      {system, a, d, c},                      // one taken out, another in its place
      {system, a},                            // shorter again
  };
  for (std::size_t n = 0; n < steps.size(); ++n) {
    agent::StepRequest r = request();
    r.messages = {};
    for (const agent::SentMessagePtr& p : steps[n]) r.messages.push_back(p);
    Json expected = Json{{"messages", r.messages.json_array()}};
    Scrubber scrubber = scrubber_new("/home/alicia", std::nullopt);
    scrub_chat_messages(scrubber, expected);
    ASSERT_TRUE(call(*client, std::move(r)).has_value()) << n;
    const Json sent = Json::parse(server.requests().at(n)["body"].get<std::string>());
    EXPECT_EQ(sent["messages"], expected["messages"]) << n;
  }
}

TEST_F(Step, AStopStopsTheChatRoadMidAnswer) {
  std::string body = testing::chat_chunk_line({{"content", "partial"}});
  Json answer = testing::chat_stream_answer({body, "data: [DONE]\n\n"}, 0);
  answer["chunks"][1]["delay_ms"] = 60000;
  ScriptedServer server(testing::chat_script({answer}));
  auto place = chat_place_for(server);
  auto client = client_for(place);
  StepResult got = call_stopping_at<agent::TextPiece>(*client);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, StepFailureKind::stopped);
  EXPECT_EQ(seen.text, "partial");
}

// ---- the parts that need no place ----

TEST(StepHelpers, RouteFailuresByStatus) {
  struct Case {
    std::optional<std::uint16_t> status;
    std::optional<Wait> wait;
    std::string message;
    StepFailureKind kind;
  };
  const std::vector<Case> cases = {
      {402, std::nullopt, "pay", StepFailureKind::no_credits},
      {403, std::nullopt, "no", StepFailureKind::refused},
      {451, std::nullopt, "no", StepFailureKind::refused},
      {429, std::nullopt, "busy", StepFailureKind::busy},
      {429, Wait(3s), "busy", StepFailureKind::busy_for},
      {504, Wait(1s), "busy", StepFailureKind::busy_for},
      {500, Wait(1s), "broken", StepFailureKind::other},
      {std::nullopt, std::nullopt, "the account has not enough credits for this", StepFailureKind::no_credits},
      {std::nullopt, std::nullopt, "unreachable", StepFailureKind::other},
  };
  for (const auto& c : cases) {
    auto f = step_route_failure(c.message, c.status, c.wait);
    EXPECT_EQ(f.kind, c.kind) << c.message << " " << (c.status ? *c.status : 0);
    EXPECT_EQ(f.words, c.message);
    if (c.kind == StepFailureKind::busy_for) {
      EXPECT_EQ(f.wait, c.wait);
    }
  }
}

TEST(StepHelpers, HelperKeysWaitsAndNotices) {
  EXPECT_TRUE(step_for_helper("task.sprout2"));
  EXPECT_TRUE(step_for_helper("a.b.sprout"));
  EXPECT_FALSE(step_for_helper("sprout.main"));
  EXPECT_FALSE(step_for_helper("sprout"));
  EXPECT_FALSE(step_for_helper("task.sprou"));
  EXPECT_EQ(step_retry_wait(std::nullopt, 1), Wait(2s));
  EXPECT_EQ(step_retry_wait(std::nullopt, 2), Wait(5s));
  EXPECT_EQ(step_retry_wait(std::nullopt, 3), Wait(10s));
  EXPECT_EQ(step_retry_wait(Wait(999ms), 3), Wait(999ms));
  EXPECT_EQ(step_retry_wait(Wait(std::chrono::hours(2)), 1), Wait(60s));
  EXPECT_EQ(step_retry_notice("busy", 999ms, 1), "busy; trying again in 999 ms (1 of 3)");
  EXPECT_EQ(step_retry_notice("busy", 1000ms, 2), "busy; trying again in 1 s (2 of 3)");
  EXPECT_EQ(step_retry_notice("busy", 2500ms, 3), "busy; trying again in 2 s (3 of 3)");
}

TEST(StepHelpers, TheChatBodyAndItsScrubbing) {
  agent::StepRequest r;
  r.messages = {Json{{"role", "user"}, {"content", "in /home/alicia"}},
                Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "/home/alicia/a"}},
                                                               Json{{"type", "image_url"}, {"image_url", "x"}}})}},
                Json{{"role", "assistant"},
                     {"reasoning_content", "/home/alicia"},
                     {"content", nullptr},
                     {"tool_calls", Json::array({Json{{"id", "c1"},
                                                      {"function", {{"name", "read"}, {"arguments", "{\"p\":\"/home/alicia\"}"}}}}})}}};
  Json body = step_chat_body("m", r);
  EXPECT_EQ(body["max_tokens"], 0);
  EXPECT_EQ(body["reasoning_effort"], "");
  EXPECT_EQ(body["tools"], Json::array());
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  Scrubber scrubber = scrubber_new("/home/alicia", std::nullopt);
  scrub_chat_messages(scrubber, body);
  const std::string text = body.dump();
  EXPECT_EQ(text.find("/home/alicia"), std::string::npos) << text;
  EXPECT_EQ(body["messages"][2]["content"], nullptr);
  EXPECT_EQ(body["messages"][1]["content"][1]["image_url"], "x");
}

TEST(StepHelpers, APicturesMessageGoesAsEachDialectCarriesIt) {
  tools::Picture picture;
  picture.name = "p.png";
  picture.bytes = "abc";
  picture.media_type = "image/png";
  picture.width = picture.height = 4;
  Json pictures = agent::pictures_to_message_parts("(What read opened at step 1, as pictures:)", {picture}, 1);
  for (const char* own : {"tovrin_part", "tovrin_pictures"}) pictures.erase(own);  // as the step sends it
  agent::StepRequest r;
  r.messages = {Json{{"role", "system"}, {"content", "be brief"}}, Json{{"role", "user"}, {"content", "look"}},
                pictures};
  const std::string data = "data:image/png;base64,YWJj";
  // Chat Completions: the parts as they are.
  const Json chat = step_chat_body("m", r);
  EXPECT_EQ(chat["messages"][2]["content"][2], (Json{{"type", "image_url"}, {"image_url", {{"url", data}}}}));
  // Responses: an input_image part of the message's input item.
  const Json responses = responses_request_body("gpt-5", chat, r, ReplaySnapshot{},
                                                responses_switches_for("gpt-5", "https://api.openai.com/v1"));
  bool input_image = false;
  for (const Json& item : responses["input"])
    for (const Json& part : item.value("content", Json::array()))
      input_image = input_image || part == Json{{"type", "input_image"}, {"image_url", data}};
  EXPECT_TRUE(input_image) << responses["input"].dump();
  // Messages: a base64 image block.
  const AnthropicRequest messages = anthropic_request_body(chat, "claude-sonnet-4-5", r, ReplaySnapshot{}, false, true);
  bool image_block = false;
  for (const Json& m : messages.body["messages"])
    for (const Json& block : m.value("content", Json::array()))
      image_block = image_block || (block.value("type", "") == "image" &&
                                    block["source"] == Json{{"type", "base64"}, {"media_type", "image/png"},
                                                            {"data", "YWJj"}});
  EXPECT_TRUE(image_block) << messages.body["messages"].dump();
}

}  // namespace
}  // namespace tovrin::app
