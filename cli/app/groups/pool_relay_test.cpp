// A group job against two scripted member computers on loopback: the faster
// one is tried first, and what it does decides whether the job moves on.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "testing/groups/member_host.hpp"

namespace tovrin::app::groups {
namespace {

using json::Json;
using testing::ChatFrame;
using testing::ChatScript;
using testing::MemberScript;
using testing::ScriptedMemberHost;

std::string relay_test_delta(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}
const std::string kRelayTestEnd = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

struct RelayOutcome {
  std::optional<std::string> error;
  int status = 0;
  std::string body;
  std::vector<std::vector<std::string>> logs;  // each member's chat lines
};

// Runs one job over two members (the first reports faster speeds), each
// answering its chats as scripted. With `reader_pause`, the reader of the answer
// waits that long after its first piece, as a slow client does.
RelayOutcome relay_test_run(ChatScript fast, ChatScript slow, bool streamed,
                            std::chrono::milliseconds reader_pause = std::chrono::milliseconds(0)) {
  auto rt = std::move(*Runtime::create({2, 4}));
  auto got = rt->block_on([&]() -> Task<Result<RelayOutcome>> {
    std::vector<std::shared_ptr<ScriptedMemberHost>> hosts;
    const char* reports[] = {R"({"serves":true,"ratio":1,"lanes":1,"read":2000,"write":200,"continues":true,"species":"birch"})",
                             R"({"serves":true,"ratio":1,"lanes":1,"read":100,"write":10,"continues":true,"species":"pine"})"};
    ChatScript chats[] = {std::move(fast), std::move(slow)};
    for (int i = 0; i < 2; ++i) {
      auto h = co_await ScriptedMemberHost::start();
      hosts.push_back(TOVRIN_CO_TRY(std::move(h)));
      MemberScript s;
      s.report = reports[i];
      s.chat = chats[i];
      hosts.back()->script(s);
    }
    auto grove = std::make_shared<RoutingState>();
    net::SecretKey key{};
    randombytes_buf(key.data(), key.size());
    std::vector<std::string> none;
    auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
    net::NetEndpoint endpoint = TOVRIN_CO_TRY(std::move(bound));
    grove->host_client = net::peer_client_host(net::EndpointSlot(endpoint));
    grove->whereabouts = std::make_shared<Whereabouts>();
    grove->pool = pool_table_new();
    grove->names = {"home"};
    std::vector<HostModelEntry> entries;
    for (const auto& h : hosts) {
      grove->whereabouts->addresses.push_back(h->addr());
      entries.push_back({"m", std::nullopt, 8192u, h->addr(), std::nullopt});
    }
    grove->models = {std::chrono::steady_clock::now() + std::chrono::hours(1), entries};
    RelayOutcome out;
    Json request{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 50}};
    if (streamed) request["stream"] = true;
    auto served = co_await pool_serve_job(grove, request, kJobAsk);
    if (!served) {
      out.error = served.error();
    } else {
      out.status = served->status;
      for (bool first = true;; first = false) {
        auto chunk = co_await served->body();
        if (!chunk || !*chunk) break;
        out.body += **chunk;
        if (first && reader_pause.count() > 0) {
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, reader_pause);
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
      }
    }
    for (const auto& h : hosts) {
      std::vector<std::string> chats_seen;
      for (const auto& line : h->log())
        if (line.starts_with("POST /v1/chat/completions")) chats_seen.push_back(line);
      out.logs.push_back(std::move(chats_seen));
      h->stop();
    }
    endpoint.close();
    co_return out;
  }());
  rt->shutdown();
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : RelayOutcome{};
}

ChatScript relay_test_stream(std::vector<std::string> frames) {
  ChatScript c;
  for (auto& f : frames) c.frames.push_back({std::move(f), std::chrono::milliseconds(0)});
  return c;
}

TEST(PoolRelayJob, AnEngineErrorEventMovesTheAnswerOnAndItIsContinued) {
  RelayOutcome r = relay_test_run(
      relay_test_stream({relay_test_delta("Hel"), R"(data: {"error":{"code":"engine_error","status":503,"message":"oom"}})" "\n\n"}),
      relay_test_stream({relay_test_delta("lo"), kRelayTestEnd}), true);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(": tovrin-routed {\"tier\":\"group\",\"species\":\"birch\",\"attempt\":1,\"continued\":false}\n\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(": tovrin-routed {\"tier\":\"group\",\"species\":\"pine\",\"attempt\":2,\"continued\":true}\n\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(": tovrin-machine {\"label\":\"a Mac \u00b7 free \u00b7 it can read this\",\"finish_ms\":"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("oom"), std::string::npos) << "the error event that moved the job isn't forwarded";
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
  ASSERT_EQ(r.logs[1].size(), 1u);
  EXPECT_NE(r.logs[1][0].find(R"("continue_final_message":true)"), std::string::npos) << r.logs[1][0];
  EXPECT_NE(r.logs[1][0].find(R"({"content":"Hel","role":"assistant"})"), std::string::npos) << r.logs[1][0];
  EXPECT_NE(r.logs[1][0].find(R"("max_tokens":49)"), std::string::npos) << "one piece of text was written already";
}

TEST(PoolRelayJob, AnotherErrorEventEndsTheAnswerWithIt) {
  const std::string event = R"(data: {"error":{"code":"bad_request","message":"no"}})" "\n\n";
  RelayOutcome r = relay_test_run(relay_test_stream({relay_test_delta("Hel"), event}),
                                  relay_test_stream({relay_test_delta("lo"), kRelayTestEnd}), true);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(r.body.ends_with(event)) << r.body;
  EXPECT_TRUE(r.logs[1].empty());
}

TEST(PoolRelayJob, AnAnswerThatEndsEarlyIsCarriedOnAndOneThatRefusesTheRequestIsHandedBack) {
  RelayOutcome early = relay_test_run(relay_test_stream({relay_test_delta("Hel")}),
                                      relay_test_stream({relay_test_delta("lo"), kRelayTestEnd}), true);
  ASSERT_FALSE(early.error) << *early.error;
  EXPECT_EQ(early.logs[1].size(), 1u);
  EXPECT_TRUE(early.body.ends_with("data: [DONE]\n\n"));

  ChatScript too_big;
  too_big.status = 413;
  too_big.body = R"({"error":{"message":"too big"}})";
  RelayOutcome refused = relay_test_run(too_big, relay_test_stream({kRelayTestEnd}), true);
  ASSERT_FALSE(refused.error) << *refused.error;
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":{"message":"too big"}})");
  EXPECT_TRUE(refused.logs[1].empty());
}

TEST(PoolRelayJob, AWholeAnswerComesFromTheFirstComputerThatTakesIt) {
  ChatScript busy;
  busy.status = 503;
  busy.body = R"({"error":{"message":"busy"}})";
  ChatScript fine;
  fine.body = R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})";
  RelayOutcome taken = relay_test_run(busy, fine, false);
  ASSERT_FALSE(taken.error) << *taken.error;
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, fine.body);
  RelayOutcome none = relay_test_run(busy, busy, false);
  EXPECT_EQ(none.error, "no host in the private group took the job (a host in the private group answered 503 Service "
                        "Unavailable: busy)");
  // Streamed, every computer refusing the same way: the head says why.
  RelayOutcome streamed = relay_test_run(busy, busy, true);
  EXPECT_EQ(streamed.error, "no host in the private group took the job (a host in the private group answered 503 "
                            "Service Unavailable: busy)");
}

// A client that stops reading for longer than the silence allowed (4 s) fills the relay's
// queue, and the relay stops reading the member: that wait is this side's own, and the
// answer goes on from the same computer once the client reads again.
TEST(PoolRelayJob, AClientThatPausesLongerThanTheSilenceAllowedIsNoSilenceOfTheMember) {
  ChatScript paced;
  for (int i = 0; i < 100; ++i) paced.frames.push_back({relay_test_delta("p" + std::to_string(i)), std::chrono::milliseconds(5)});
  paced.frames.push_back({kRelayTestEnd, std::chrono::milliseconds(5)});
  RelayOutcome r = relay_test_run(paced, relay_test_stream({kRelayTestEnd}), true, std::chrono::milliseconds(5000));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.body.find("went silent"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(relay_test_delta("p99")), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
  EXPECT_TRUE(r.logs[1].empty()) << "the job was moved to the other computer";
}

}  // namespace
}  // namespace tovrin::app::groups
