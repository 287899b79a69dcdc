// The chat route against a scripted Chat Completions stand-in on loopback:
// streamed and whole answers, error answers with their waits and hints,
// redirects, time limits, and the places this build does not reach yet.
#include "cli/app/route/route.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "cli/app/client/chat_answer.hpp"
#include "testing/chat_stand_in.hpp"
#include "testing/scripted_server.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

using NJson = nlohmann::json;
using testing::chat_body_answer;
using testing::chat_chunk_line;
using testing::chat_script;
using testing::chat_stream_answer;
using testing::chat_whole_answer;
using testing::ScriptedServer;
using testing::closed_port;
using namespace std::chrono_literals;

NJson request_body() {
  return {{"model", "asked"},
          {"stream", true},
          {"messages", NJson::array({{{"role", "user"}, {"content", "hi"}}})},
          {"max_tokens", 100}};
}

// What one route call came to: the error, or the answer read to its end.
struct Outcome {
  std::optional<RouteError> error;
  agent::StepResult answer = std::unexpected(agent::StepFailure{});
};

class Route : public ::testing::Test {
 protected:
  places::DirectPlace server_place(const std::string& base) {
    places::DirectPlace p = places::direct_place_new(runtime->executor(), base, "your server lab", std::nullopt,
                                                     std::string("served-model"));
    p.key = "sk-test";
    return p;
  }
  places::DirectPlace provider_place(const std::string& base, std::string_view id) {
    places::DirectPlace p = server_place(base);
    p.provider = places::provider_from_name(id);
    p.label = "provider " + std::string(id);
    return p;
  }

  static Task<Result<Outcome>> go(RoutePlace place, NJson body) {
    Outcome out;
    std::optional<std::string> key = "s1";
    RouteResult routed = co_await chat_route_request(std::move(key), 1000, std::move(place), std::move(body), false);
    if (!routed) {
      out.error = std::move(routed).error();
      co_return out;
    }
    ChatAnswerSetup setup;
    setup.place_words = "the place";
    std::function<Task<void>()> no_stop;
    std::function<RestoreMap()> no_restore;
    out.answer = co_await chat_answer_read(*routed, std::move(setup), nullptr, std::move(no_stop), std::move(no_restore));
    co_return out;
  }
  Outcome call(RoutePlace place, NJson body = request_body()) {
    return runtime->block_on(go(std::move(place), std::move(body))).value();
  }

  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(Route, AStreamCutAnywhereReachesTheReaderAndTheRequestIsRecorded) {
  const std::string first = chat_chunk_line({{"content", "Hel"}});
  const std::string second = "data:{\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\r\n\r\n";
  ScriptedServer server(chat_script({chat_stream_answer(
      {first.substr(0, 9), first.substr(9), second.substr(0, 30), second.substr(30), "data: [DONE]"}, 20,
      200, "text/event-stream; charset=utf-8")}));
  Outcome out = call(server_place(server.base_url() + "/v1"));
  ASSERT_FALSE(out.error) << out.error->message;
  ASSERT_TRUE(out.answer.has_value()) << out.answer.error().words;
  EXPECT_EQ(out.answer->text, "Hello");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  NJson sent = NJson::parse(requests[0]["body"].get<std::string>());
  NJson want = request_body();
  want["model"] = "served-model";
  EXPECT_EQ(sent, want);
}

TEST_F(Route, RecordsUsageAndToolCallsTravelUntouchedAndACutStreamIsNoAnswer) {
  std::vector<std::string> pieces = {": tovrin-machine {\"label\":\"desk\"}\n\n",
                                     chat_chunk_line({{"tool_calls", NJson::array({{{"index", 0}, {"id", "c1"},
                                                                                     {"function", {{"name", "read"}}}}})}})};
  const std::string args = R"({"path":"src/a.txt"})";
  for (std::size_t at = 0; at < args.size(); at += 3)
    pieces.push_back(chat_chunk_line(
        {{"tool_calls", NJson::array({{{"index", 0}, {"function", {{"arguments", args.substr(at, 3)}}}}})}}));
  const std::vector<std::string> body_of_call = pieces;
  pieces.push_back(chat_chunk_line(NJson::object(), "tool_calls"));
  pieces.push_back(testing::chat_usage_line(12, 4));
  pieces.push_back("data: [DONE]\n\n");
  NJson cut = chat_stream_answer(body_of_call);
  cut["close_early"] = true;
  ScriptedServer server(chat_script({chat_stream_answer(pieces), chat_stream_answer(body_of_call), cut}));
  const auto place = server_place(server.base_url() + "/v1");

  Outcome whole = call(place);
  ASSERT_TRUE(whole.answer.has_value()) << whole.answer.error().words;
  ASSERT_EQ(whole.answer->calls.size(), 1u);
  EXPECT_EQ(whole.answer->calls[0].arguments, args);
  EXPECT_EQ(whole.answer->finish, agent::FinishReason::tool_calls);
  EXPECT_EQ(whole.answer->usage.read, 12u);
  EXPECT_EQ(whole.answer->usage.written, 4u);
  EXPECT_EQ(whole.answer->usage.machine, "desk");

  // The stream ends before the call is finished: no answer.
  Outcome ended = call(place);
  ASSERT_FALSE(ended.answer.has_value());
  EXPECT_EQ(ended.answer.error().kind, agent::StepFailureKind::busy);
  Outcome broken = call(place);
  ASSERT_FALSE(broken.answer.has_value());
  EXPECT_EQ(broken.answer.error().kind, agent::StepFailureKind::other);
  EXPECT_TRUE(broken.answer.error().words.starts_with("the answer's stream broke off: your server at lab broke off: "))
      << broken.answer.error().words;
}

TEST_F(Route, WholeAnswersAndOnesThatCannotBeRead) {
  ScriptedServer server(chat_script({chat_whole_answer("whole"), chat_body_answer(200, "<html>no</html>"),
                                     chat_stream_answer({chat_chunk_line({{"content", "x"}})}, 0, 200,
                                                        "TEXT/EVENT-STREAM")}));
  const auto place = server_place(server.base_url() + "/v1");
  Outcome whole = call(place);
  ASSERT_TRUE(whole.answer.has_value());
  EXPECT_EQ(whole.answer->text, "whole");
  EXPECT_EQ(whole.answer->usage.read, 7u);
  for (int i = 0; i < 2; ++i) {
    Outcome bad = call(place);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->message, "your server at lab answered with something tovrin code can't read");
    EXPECT_FALSE(bad.error->status);
  }
}

TEST_F(Route, ErrorAnswersCarryStatusWaitAndTheProvidersAdvice) {
  struct Case {
    const char* name;
    NJson answer;
    bool provider;
    std::optional<std::uint16_t> status;
    std::optional<agent::Wait> wait;
    std::string message;
  };
  const std::string limited = R"({"error":{"message":" slow down "}})";
  const std::vector<Case> cases = {
      {"429 in milliseconds", chat_body_answer(429, limited, {{"retry-after-ms", "1500"}}), false, 429, 1500ms,
       "your server at lab answered 429 Too Many Requests: slow down"},
      {"429 for an hour", chat_body_answer(429, limited, {{"retry-after", "3600"}}), false, 429, 60s,
       "your server at lab answered 429 Too Many Requests: slow down"},
      {"503 with a date", chat_body_answer(503, "busy", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}), false, 503,
       std::nullopt, "your server at lab answered 503 Service Unavailable: busy"},
      {"500 from a provider", chat_body_answer(500, limited), true, std::nullopt, std::nullopt,
       "OpenAI's API answered 500 Internal Server Error: slow down"},
      {"401 from a provider", chat_body_answer(401, R"({"error":{"message":"bad key"}})"), true, std::nullopt,
       std::nullopt,
       "OpenAI's API answered 401 Unauthorized: bad key; check its key: tovrin code connect openai keeps a new one, "
       "or set OPENAI_API_KEY"},
      {"403 from a provider", chat_body_answer(403, "no"), true, std::nullopt, std::nullopt,
       "OpenAI's API answered 403 Forbidden: no; check its key: tovrin code connect openai keeps a new one, or set "
       "OPENAI_API_KEY"},
      {"402 with quota", chat_body_answer(402, "quota gone"), true, std::nullopt, std::nullopt,
       "OpenAI's API answered 402 Payment Required: quota gone; the OpenAI account has no credit left: add some, "
       "then try again"},
      {"402 with Quota only", chat_body_answer(402, "Quota gone"), true, std::nullopt, std::nullopt,
       "OpenAI's API answered 402 Payment Required: Quota gone"},
      {"404 from a provider", chat_body_answer(404, "no model"), true, std::nullopt, std::nullopt,
       "OpenAI's API answered 404 Not Found: no model; tovrin code models openai lists the models it has"},
      {"413", chat_body_answer(413, "too long"), false, std::nullopt, std::nullopt,
       "your server at lab answered 413 Payload Too Large: too long"},
      {"a body too long to read", chat_body_answer(500, std::string(70000, 'x')), false, std::nullopt, std::nullopt,
       "your server at lab answered 500 Internal Server Error: "},
      {"a redirect", chat_body_answer(302, "", {{"Location", "http://127.0.0.1:1/v1"}}), false, std::nullopt,
       std::nullopt,
       "your server at lab answered with a redirect to http://127.0.0.1:1/v1; tovrin code doesn't follow redirects, "
       "so nothing went there. If you trust that address, add it: /model add http://127.0.0.1:1/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(chat_script({c.answer}));
    const std::string base = server.base_url() + "/v1";
    Outcome out = call(c.provider ? provider_place(base, "openai") : server_place(base));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, c.message);
    EXPECT_EQ(out.error->status, c.status);
    EXPECT_EQ(out.error->retry_after, c.wait);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(Route, UnreachableSilentAndSlowPlaces) {
  Outcome refused = call(server_place(fmt::format("http://127.0.0.1:{}/v1", closed_port())));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message,
            "your server at lab can't be reached: nothing is listening there (connection refused); is it running?");
  EXPECT_EQ(refused.error->status, 503);

  ScriptedServer hanging(chat_script({{{"hang", true}}}));
  auto silent = server_place(hanging.base_url() + "/v1");
  silent.first_wait = 300ms;
  Outcome no_head = call(silent);
  ASSERT_TRUE(no_head.error);
  EXPECT_EQ(no_head.error->message,
            "your server at lab didn't answer within 300 ms, so tovrin code stopped waiting for this step");
  EXPECT_FALSE(no_head.error->status);

  // A whole answer whose body comes too late for the step.
  ScriptedServer slow(chat_script({{{"status", 200},
                                    {"headers", {{"Content-Type", "application/json"}}},
                                    {"chunks", NJson::array({{{"text", "{"}}, {{"text", "}"}, {"delay_ms", 3000}}})}}}));
  auto late = server_place(slow.base_url() + "/v1");
  late.step_time = 400ms;
  Outcome whole = call(late);
  ASSERT_TRUE(whole.error);
  EXPECT_EQ(whole.error->message, "your server at lab took longer than 400 ms for one step");

  // A stream that goes quiet mid-answer ends with the place's words.
  ScriptedServer quiet(chat_script({chat_stream_answer({chat_chunk_line({{"content", "a"}}), "data: [DONE]\n"}, 1500)}));
  auto paused = server_place(quiet.base_url() + "/v1");
  paused.quiet_wait = 300ms;
  paused.first_wait = 10s;
  Outcome broke = call(paused);
  ASSERT_FALSE(broke.error);
  ASSERT_FALSE(broke.answer.has_value());
  EXPECT_EQ(broke.answer.error().words,
            "the answer's stream broke off: your server at lab sent nothing for 300 ms, so tovrin code stopped waiting "
            "for this step");
}

TEST_F(Route, AMissingKeySendsNothing) {
  ScriptedServer server(chat_script({chat_whole_answer("never")}));
  auto place = server_place(server.base_url() + "/v1");
  place.key.reset();
  place.key_env = "TOVRIN_ROUTE_TEST_UNSET_KEY";
  ::unsetenv("TOVRIN_ROUTE_TEST_UNSET_KEY");
  Outcome out = call(place);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message,
            "TOVRIN_ROUTE_TEST_UNSET_KEY isn't set in this terminal, and your server at lab needs the key it holds: "
            "export TOVRIN_ROUTE_TEST_UNSET_KEY=… and start tovrin code again");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Route, PicturesNeverGoToThePublicNetworkAndOtherRoadsAreNotReachedYet) {
  NJson pictured = request_body();
  pictured["messages"][0]["content"] =
      NJson::array({{{"type", "text"}, {"text", "see"}}, {{"type", "image_url"}, {"image_url", {{"url", "x"}}}}});
  Outcome refused = call(PublicRoute{}, pictured);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message,
            "no picture goes to the public network: its checks of the computers answering don't cover pictures yet; "
            "/group or /model to move");
  EXPECT_FALSE(refused.error->status);
  EXPECT_FALSE(refused.error->retry_after);

  Outcome plain = call(PublicRoute{});
  ASSERT_TRUE(plain.error);
  EXPECT_NE(plain.error->message, kNoPicturesMessage);
  EXPECT_NE(plain.error->message.find("public network"), std::string::npos);
  Outcome group = call(GroupRoute{"home"});
  ASSERT_TRUE(group.error);
  EXPECT_NE(group.error->message.find("private group home"), std::string::npos);

  // The same pictured body goes to a direct place unchanged.
  ScriptedServer server(chat_script({chat_whole_answer("seen")}));
  Outcome direct = call(server_place(server.base_url() + "/v1"), pictured);
  ASSERT_TRUE(direct.answer.has_value());
  EXPECT_EQ(NJson::parse(server.requests()[0]["body"].get<std::string>())["messages"], pictured["messages"]);
}

TEST(RouteWords, PicturesErrorTextsAndWaits) {
  const std::vector<std::pair<NJson, bool>> pictures = {
      {NJson::array({{{"role", "user"}, {"content", "plain"}}}), false},
      {NJson::array({{{"content", NJson::array({{{"type", "text"}, {"text", "data:image/png;base64,AA"}}})}}}), true},
      {NJson::array({{{"content", NJson::array({{{"type", "text"}, {"text", "data:image"}}})}}}), false},
      {NJson::array({{{"content", {{"deep", NJson::array({{{"type", "image_url"}}})}}}}}), true},
      {NJson(nullptr), false},
  };
  for (const auto& [messages, want] : pictures) EXPECT_EQ(json_has_image_url_part(messages), want) << messages;

  EXPECT_EQ(api_error_message(R"({"error":{"message":"  word  "}})"), "word");
  EXPECT_EQ(api_error_text(R"({"error":{"message":"   "}})"), R"({"error":{"message":"   "}})");
  EXPECT_EQ(api_error_text(std::string(400, 'y')), std::string(300, 'y'));
  EXPECT_EQ(api_error_text("\xff" "ok"), "\xef\xbf\xbd" "ok");

  struct Wait {
    http::Headers headers;
    std::optional<agent::Wait> want;
  };
  const std::vector<Wait> waits = {
      {{{"retry-after-ms", "1500"}}, 1500ms},
      {{{"retry-after-ms", "2.5e2"}, {"retry-after", "9"}}, 250ms},
      {{{"retry-after-ms", "soon"}, {"retry-after", "9"}}, 9s},
      {{{"retry-after", "0.25"}}, 250ms},
      {{{"retry-after", "3600"}}, 60s},
      {{{"retry-after", "1e300"}}, 60s},
      {{{"retry-after", "-5"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Wait& w : waits) EXPECT_EQ(retry_after_of(w.headers), w.want) << (w.headers.empty() ? std::string() : w.headers.front().value);
}

// A step too large for every computer of a group is no busy group: it is
// answered 413 whichever way the pool's sentence ends, so the step is not
// tried again as it stands.
TEST(RouteWords, AGroupsRefusalOfAStepTooLargeIsA413) {
  const std::string too_long =
      "this step needs about 40,000 tokens with the least answer, more than any computer in private group family "
      "holds for qwen3-8b, so it wasn't sent; ";
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {too_long + "no model there holds it: /compact makes the conversation shorter", 413},
      {too_long + "qwen3-32b holds it there: /model, then choose it", 413},
      {"no computer in the private group serves qwen3-8b right now", 503},
      {"no host in the private group took the job (host unreachable: connection timed out)", 503},
  };
  for (const auto& [words, status] : cases) {
    const RouteError e = route_group_failure(words);
    EXPECT_EQ(e.message, words);
    EXPECT_EQ(e.status, status) << words;
    EXPECT_FALSE(e.retry_after);
  }
}

}  // namespace
}  // namespace tovrin::app
