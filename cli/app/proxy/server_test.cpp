// The proxy served on a bound socket with a stand-in place: the gate, the body
// limit, routes, whole Chat Completions answers and the model lists.
#include "cli/app/proxy/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::app::proxy {
namespace {

using tovrin::json::Json;

// Answers every call from a list and records what it was asked.
class StandInPlace final : public ProxyPlace {
 public:
  struct Call {
    Json request;
    std::string model;
    std::optional<std::string> affinity;
  };
  std::function<ForwardedAnswer()> answer;
  std::vector<Call> calls;
  std::vector<std::string> models;
  std::string address;
  std::mutex receipts_lock;
  std::vector<std::pair<Json, std::uint64_t>> receipts;
  Watch<int> receipts_kept{0};

  Task<ForwardedAnswer> forward(const ProxyState&, Json request, std::string model,
                                std::optional<std::string> affinity) override {
    calls.push_back({std::move(request), std::move(model), std::move(affinity)});
    co_return answer();
  }
  Task<std::vector<std::string>> group_models() override { co_return models; }
  std::string server_address() const override { return address; }
  Task<void> keep_receipt(Json summary, std::uint64_t entry) override {
    {
      std::lock_guard lock(receipts_lock);
      receipts.emplace_back(std::move(summary), entry);
    }
    receipts_kept.update([](int& n) { ++n; });
    co_return;
  }
};

// An answering computer's streamed body: the pieces in order, then the end.
class ListBody final : public AnswerBody {
 public:
  explicit ListBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<Result<std::optional<std::string>>> next() override {
    if (next_ < pieces_.size()) co_return pieces_[next_++];
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

ForwardedAnswer streamed(std::vector<std::string> pieces, RestoreMap table = {}) {
  return ForwardStreamed{std::make_unique<ListBody>(std::move(pieces)), std::move(table)};
}

// A listening socket on 127.0.0.1, bound before the server takes it.
int bound_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

const std::string kSettlement =
    R"({"basis":"metered","charged":1500000,"completion_tokens":2,"fee":15000,"hold_ledger_index":4,)"
    R"("job":"j1","note":null,"prompt_tokens":3,"settle_ledger_index":9,"termination":"stop","thinking_tokens":0})";

class ProxyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = Runtime::create().value();
    place = std::make_shared<StandInPlace>();
    listener = bound_listener(port);
    ASSERT_GE(listener, 0);
    auto s = std::make_shared<ProxyState>();
    s->session_key = std::string(64, 'f');
    s->place = place;
    s->server_http = std::make_shared<http::Client>(runtime->executor());
    s->port = port;
    s->daily_cap_micro = 50'000'000;
    s->receipts = ReceiptsSettings{"/home/p", {}};
    state = s;
    boost::asio::co_spawn(runtime->executor(), serve(listener, state, stop, finished), boost::asio::detached);
  }
  void TearDown() override {
    stop.request();
    runtime->block_on(wait_finished(finished));
  }

  static Task<void> serve(int fd, std::shared_ptr<const ProxyState> s, StopSignal stop, Watch<bool> finished) {
    Status served = co_await serve_proxy_task(fd, std::move(s), std::move(stop));
    EXPECT_TRUE(served) << served.error().text();
    finished.set(true);
  }
  static Task<Status> wait_finished(Watch<bool> finished) {
    auto done = co_await finished.wait_until([](bool v) { return v; });
    co_return done ? Status{} : Status(std::unexpected(done.error()));
  }

  http::Response ask(std::string method, std::string path, std::string body, http::Headers headers) {
    http::Request r;
    r.method = std::move(method);
    r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    r.body = std::move(body);
    r.headers = std::move(headers);
    auto client = std::make_shared<http::Client>(runtime->executor());
    auto answer = runtime->block_on(client->fetch(std::move(r)));
    if (!answer) {
      ADD_FAILURE() << path << ": " << answer.error().text();
      return http::Response{};
    }
    return std::move(*answer);
  }
  http::Headers key() const { return {{"Authorization", "Bearer " + std::string(64, 'f')}}; }

  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<StandInPlace> place;
  std::shared_ptr<ProxyState> state;
  StopSignal stop;
  Watch<bool> finished{false};
  std::uint16_t port = 0;
  int listener = -1;
};

TEST_F(ProxyServer, RefusalsComeBeforeAnyCall) {
  auto r = ask("POST", "/v1/chat/completions", "{}", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":{"message":"missing or wrong session key","type":"tovrin_proxy"}})");
  r = ask("POST", "/v1/chat/completions", "{}", {{"Host", "evil.example:80"}, {"x-api-key", std::string(64, 'f')}});
  EXPECT_EQ(r.status, 403);
  r = ask("POST", "/v1/chat/completions", "not json", key());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"message":"request body is not JSON","type":"tovrin_proxy"}})");
  EXPECT_EQ(ask("POST", "/v1/chat/completions", std::string(4'194'305, ' '), key()).status, 413);
  EXPECT_EQ(ask("GET", "/v1/chat/completions", "", key()).status, 405);
  EXPECT_EQ(ask("GET", "/v1/other", "", key()).status, 404);
  EXPECT_TRUE(place->calls.empty());
}

TEST_F(ProxyServer, AWholeAnswerIsRestoredCountedAndKeepsItsSettlementHeader) {
  place->answer = [] {
    return ForwardWhole{R"({"choices":[{"index":0,"message":{"content":"hi ‹NAME_1›","role":"assistant"}}],"id":"x"})",
                        kSettlement, RestoreMap{{"‹NAME_1›", "Ada"}}};
  };
  auto headers = key();
  headers.push_back({"x-session-affinity", "conv-7"});
  headers.push_back({"thread-id", "ignored here"});
  auto r = ask("POST", "/v1/chat/completions", R"({"model":"m1","messages":[]})", headers);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"choices":[{"index":0,"message":{"content":"hi Ada","role":"assistant"}}],"id":"x"})");
  EXPECT_EQ(http::find_header(r.headers, "x-tovrin-settlement"), std::optional<std::string_view>(kSettlement));
  ASSERT_EQ(place->calls.size(), 1u);
  EXPECT_EQ(place->calls[0].model, "m1");
  EXPECT_EQ(place->calls[0].affinity, std::optional<std::string>("conv-7"));
  EXPECT_EQ(state->spend.spent_micro, 1'500'000u);
  // The receipt task runs on its own, after the answer.
  auto kept = runtime->block_on(with_timeout(place->receipts_kept.wait_until([](int n) { return n > 0; }),
                                             std::chrono::seconds(20)));
  ASSERT_TRUE(kept);
  std::lock_guard lock(place->receipts_lock);
  ASSERT_EQ(place->receipts.size(), 1u);
  EXPECT_EQ(place->receipts[0].second, 9u);
  EXPECT_EQ(place->receipts[0].first["model"], "m1");

}

TEST_F(ProxyServer, ASettlementHeaderThatDoesNotReadIsCopiedAndCountsNothing) {
  place->answer = [] { return ForwardWhole{R"({"choices":[]})", "not a settlement", {}}; };
  auto r = ask("POST", "/v1/chat/completions", R"(["any JSON goes on"])", key());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::find_header(r.headers, "x-tovrin-settlement"), std::optional<std::string_view>("not a settlement"));
  EXPECT_EQ(place->calls.back().model, "");
  EXPECT_EQ(state->spend.spent_micro, 0u);
}

TEST_F(ProxyServer, AWholeAnswerWithAKeyGivenTwiceIsJsonWithTheLaterValue) {
  place->answer = [] {
    return ForwardWhole{R"({"choices":[{"message":{"content":"old","content":"hi ‹NAME_1›"}}],"id":"x"})", kSettlement,
                        RestoreMap{{"‹NAME_1›", "Ada"}}};
  };
  auto r = ask("POST", "/v1/chat/completions", R"({"model":"m1"})", key());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"choices":[{"message":{"content":"hi Ada"}}],"id":"x"})");
  EXPECT_EQ(http::find_header(r.headers, "x-tovrin-settlement"), std::optional<std::string_view>(kSettlement));
  EXPECT_EQ(state->spend.spent_micro, 1'500'000u);
}

TEST_F(ProxyServer, RefusedAndBrokenAnswers) {
  place->answer = [] { return ForwardError{400, "no picture goes to the public network"}; };
  auto r = ask("POST", "/v1/chat/completions", "{}", key());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"message":"no picture goes to the public network","type":"tovrin_proxy"}})");
  place->answer = [] { return ForwardWhole{"<html>", std::nullopt, {}}; };
  r = ask("POST", "/v1/chat/completions", "{}", key());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":{"message":"the upstream returned invalid JSON","type":"tovrin_proxy"}})");
}

TEST_F(ProxyServer, TheDaysLimitRefusesChatsButNotTheModelList) {
  state->daily_cap_micro = 1'000'000;
  proxy_record_spend(*state, 1'000'000);
  auto r = ask("POST", "/v1/chat/completions", "{}", key());
  EXPECT_EQ(r.status, 402);
  EXPECT_EQ(r.body, R"({"error":{"message":"the daily limit of 1 credits is reached","type":"tovrin_proxy"}})");
  state->group = "family";
  place->models = {"qwen", "llama", "qwen"};
  r = ask("GET", "/v1/models", "", key());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":[{"id":"qwen","object":"model","owned_by":"your private group"},)"
                    R"({"id":"llama","object":"model","owned_by":"your private group"}],"object":"list"})");
}

TEST_F(ProxyServer, ThePublicModelListComesFromTheCentralServer) {
  Json script = {{"routes",
                  {{{"method", "GET"},
                    {"path", "/v1/models"},
                    {"answers",
                     {{{"status", 200}, {"body", R"({"data":[{"id":"a"},{"id":7},{"id":"a"},"x",{"id":"b"}]})"}},
                      {{"status", 200}, {"body", R"({"data":"none"})"}},
                      {{"status", 503}, {"body", R"({"error":{"message":"resting"}})"}},
                      {{"status", 200}, {"body", "<html>"}},
                      {{"status", 200},
                       {"body", R"({"data":[{"id":"a","tag":1,"tag":2},{"id":"b","id":"c"}],"note":1,"note":2})"}},
                      {{"status", 200}, {"body", R"({"data":[{"id":"a","tag":1,"tag":2}],"note":1,"note":2})"}}}}}}}};
  tovrin::testing::ScriptedServer central(script);
  place->address = central.base_url();
  auto r = ask("GET", "/v1/models", "", key());
  EXPECT_EQ(r.body, R"({"data":[{"id":"a","object":"model","owned_by":"tovrin"},{"id":"a","object":"model",)"
                    R"("owned_by":"tovrin"},{"id":"b","object":"model","owned_by":"tovrin"}],"object":"list"})");
  EXPECT_EQ(ask("GET", "/v1/models", "", key()).body, R"({"data":[],"object":"list"})");
  r = ask("GET", "/v1/models", "", key());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            R"({"error":{"message":"tovrin's server answered 503 Service Unavailable: resting","type":"tovrin_proxy"}})");
  r = ask("GET", "/v1/models", "", key());
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("invalid JSON"), std::string::npos) << r.body;
  r = ask("GET", "/v1/models", "", key());
  EXPECT_EQ(r.status, 502) << "an id given twice refuses the list, as tovrin init and tovrin models refuse it";
  EXPECT_NE(r.body.find("duplicate field `id`"), std::string::npos) << r.body;
  r = ask("GET", "/v1/models", "", key());
  EXPECT_EQ(r.body, R"({"data":[{"id":"a","object":"model","owned_by":"tovrin"}],"object":"list"})")
      << "a key the list doesn't read is passed over, given twice too";
  EXPECT_FALSE(central.requests()[0]["headers"].contains("authorization")) << "the model list is asked unsigned";

  place->address = "http://127.0.0.1:" + std::to_string(tovrin::testing::closed_port());
  r = ask("GET", "/v1/models", "", key());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ask("GET", "/v1/models", "", {}).status, 401);
}

const std::vector<std::string> kHelloChunks = {
    ": tovrin-held {\"job\":\"j1\"}\n\n",
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hello \u2039NA\"}}]}\n\n",
    "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ME_1\u203a\"},\"finish_reason\":\"stop\"}]}\n\n",
    ": tovrin-settlement " + kSettlement + "\n\n",
    "data: [DONE]\n\n"};

TEST_F(ProxyServer, AStreamedChatCompletionsAnswerIsRelayed) {
  place->answer = [] { return streamed(kHelloChunks, RestoreMap{{"\u2039NAME_1\u203a", "Ada"}}); };
  auto r = ask("POST", "/v1/chat/completions", R"({"model":"m1","stream":true})", key());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(http::find_header(r.headers, "content-type"), std::optional<std::string_view>("text/event-stream"));
  EXPECT_EQ(r.body.find("tovrin-held"), std::string::npos);
  EXPECT_NE(r.body.find(R"("content":"hello ")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("content":"Ada")"), std::string::npos) << "a placeholder cut between chunks: " << r.body;
  EXPECT_EQ(r.body.find("c2"), std::string::npos) << "every chunk carries the first id";
  EXPECT_NE(r.body.find(": tovrin-settlement " + kSettlement), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
  EXPECT_EQ(state->spend.spent_micro, 1'500'000u) << "the settlement counts once";
}

TEST_F(ProxyServer, MessagesAreAnsweredInTheirOwnForm) {
  place->answer = [] {
    return ForwardWhole{R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi \u2039NAME_1\u203a"}}],)"
                        R"("usage":{"completion_tokens":2,"prompt_tokens":5}})",
                        std::nullopt, RestoreMap{{"\u2039NAME_1\u203a", "Ada"}}};
  };
  auto headers = key();
  headers.push_back({"session-id", "s-1"});
  const std::string question = R"({"model":"m1","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
  auto r = ask("POST", "/v1/messages", question, headers);
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = tovrin::json::parse_strict(r.body).value();
  EXPECT_EQ(answer["type"], "message");
  EXPECT_EQ(answer["content"][0]["text"], "hi Ada");
  EXPECT_EQ(answer["stop_reason"], "end_turn");
  ASSERT_EQ(place->calls.size(), 1u);
  EXPECT_EQ(place->calls[0].request["messages"][0]["content"], "hi");
  EXPECT_EQ(place->calls[0].affinity, proxy_affinity_key({{"session-id", "s-1"}}));

  place->answer = [] { return streamed(kHelloChunks, RestoreMap{{"\u2039NAME_1\u203a", "Ada"}}); };
  r = ask("POST", "/v1/messages", R"({"model":"m1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
          key());
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("event: message_start\n")) << r.body;
  EXPECT_NE(r.body.find(": tovrin-settlement " + kSettlement + "\n\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Ada"), std::string::npos);
  EXPECT_NE(r.body.find("event: message_stop\n"), std::string::npos);

  place->answer = [] { return ForwardError{503, "nobody serves m1"}; };
  r = ask("POST", "/v1/messages", question, key());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":{"message":"nobody serves m1","type":"overloaded_error"},"type":"error"})");
  place->answer = [] {
    return ForwardWhole{R"({"error":{"code":"budget","message":"stopped"}})", std::nullopt, {}};
  };
  r = ask("POST", "/v1/messages", question, key());
  EXPECT_EQ(r.status, 402) << r.body;
  EXPECT_EQ(ask("POST", "/v1/messages", "{", key()).status, 400);

  const std::size_t calls = place->calls.size();
  state->daily_cap_micro = 1;
  proxy_record_spend(*state, 1);
  EXPECT_EQ(ask("POST", "/v1/messages", question, key()).status, 402);
  r = ask("POST", "/v1/messages/count_tokens", question, key());
  EXPECT_EQ(r.status, 200) << "counting is free";
  EXPECT_TRUE(tovrin::json::parse_strict(r.body).value()["input_tokens"].is_number_unsigned()) << r.body;
  EXPECT_EQ(place->calls.size(), calls);
}

TEST_F(ProxyServer, ResponsesAreAnsweredInTheirOwnForm) {
  place->answer = [] { return streamed(kHelloChunks, RestoreMap{{"\u2039NAME_1\u203a", "Ada"}}); };
  auto r = ask("POST", "/v1/responses", R"({"model":"m1","stream":true,"input":"hi"})", key());
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("event: response.created\n")) << r.body;
  EXPECT_NE(r.body.find("event: response.completed\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Ada"), std::string::npos);
  ASSERT_EQ(place->calls.size(), 1u);
  EXPECT_EQ(place->calls[0].request["messages"][0]["content"], "hi");

  place->answer = [] { return ForwardError{400, "no picture goes to the public network"}; };
  r = ask("POST", "/v1/responses", R"({"model":"m1","input":"hi"})", key());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"error":{"code":null,"message":"no picture goes to the public network","param":null,"type":"tovrin_proxy"}})");
  r = ask("POST", "/v1/responses", R"({"model":"m1","input":"hi"})", {{"x-api-key", "wrong"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(tovrin::json::parse_strict(r.body).value()["error"]["type"], "tovrin_proxy");
}


// A whole answer that failed with a context-length code, and words that don't
// say so, is still a bad request in each caller's form.
TEST_F(ProxyServer, AWholeAnswerTooLongByItsCodeIsABadRequestInEachForm) {
  for (const char* code : {"context_length_exceeded", "exceed_context_size_error"}) {
    place->answer = [code] {
      return ForwardWhole{fmt::format(R"({{"error":{{"code":"{}","message":"request refused"}}}})", code), std::nullopt,
                          {}};
    };
    auto r = ask("POST", "/v1/messages", R"({"model":"m1","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
                 key());
    EXPECT_EQ(r.status, 400) << code << r.body;
    auto body = tovrin::json::parse_strict(r.body).value();
    EXPECT_EQ(body["error"]["type"], "invalid_request_error") << code;
    EXPECT_EQ(body["error"]["message"], "prompt is too long: request refused") << code;

    r = ask("POST", "/v1/responses", R"({"model":"m1","input":"hi"})", key());
    EXPECT_EQ(r.status, 400) << code << r.body;
    body = tovrin::json::parse_strict(r.body).value();
    EXPECT_EQ(body["error"]["code"], "context_length_exceeded") << code;
    EXPECT_EQ(body["error"]["message"], "the conversation doesn't fit the model's context: request refused") << code;
  }
  // Another code keeps the whole answer's 502.
  place->answer = [] { return ForwardWhole{R"({"error":{"code":"other","message":"request refused"}})", std::nullopt, {}}; };
  EXPECT_EQ(ask("POST", "/v1/responses", R"({"model":"m1","input":"hi"})", key()).status, 502);
}
}  // namespace
}  // namespace tovrin::app::proxy
