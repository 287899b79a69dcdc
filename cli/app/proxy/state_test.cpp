// The gate, the day's spending, amounts, the session key and its file, the
// affinity key and the error forms.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/state.hpp"
#include "testing/run.hpp"

namespace tovrin::app::proxy {
namespace {

const std::string kStateKey(64, 'a');

std::unique_ptr<ProxyState> state_on(std::uint16_t port) {
  auto s = std::make_unique<ProxyState>();
  s->session_key = kStateKey;
  s->port = port;
  s->daily_cap_micro = 1'000'000;
  return s;
}

http::Headers with_key(http::Headers h) {
  h.push_back({"Authorization", "Bearer " + kStateKey});
  return h;
}

TEST(ProxyGate, HostOriginAndKeyInThatOrder) {
  auto s = state_on(9663);
  struct Case {
    http::Headers headers;
    std::optional<int> refused;
  } cases[] = {
      {with_key({{"Host", "127.0.0.1:9663"}}), std::nullopt},
      {with_key({{"Host", "localhost:9663"}}), std::nullopt},
      {with_key({{"Host", "[::1]:9663"}}), std::nullopt},
      {with_key({{"Host", "LOCALHOST:9663"}}), 403},
      {with_key({{"Host", "localhost"}}), 403},
      {with_key({{"Host", "127.0.0.1"}}), 403},
      {with_key({{"Host", "127.0.0.1:9664"}}), 403},
      {with_key({}), 403},
      {{{"Host", "127.0.0.1:9663"}, {"Origin", "http://evil"}, {"x-api-key", kStateKey}}, 403},
      // A Bearer value decides even when it is wrong and x-api-key is right.
      {{{"Host", "127.0.0.1:9663"}, {"Authorization", "Bearer nope"}, {"x-api-key", kStateKey}}, 401},
      {{{"Host", "127.0.0.1:9663"}, {"Authorization", "Bearer "}, {"x-api-key", kStateKey}}, 401},
      // Other schemes and a small "bearer" are not Bearer values: x-api-key is read.
      {{{"Host", "127.0.0.1:9663"}, {"Authorization", "bearer " + kStateKey}, {"x-api-key", kStateKey}}, std::nullopt},
      {{{"Host", "127.0.0.1:9663"}, {"Authorization", "Basic abc"}, {"x-api-key", kStateKey}}, std::nullopt},
      {{{"Host", "127.0.0.1:9663"}, {"x-api-key", kStateKey + " "}}, 401},
      {{{"Host", "127.0.0.1:9663"}, {"x-api-key", std::string(64, 'A')}}, 401},
      {{{"Host", "127.0.0.1:9663"}}, 401},
  };
  for (const auto& c : cases) {
    auto refused = proxy_gate(*s, c.headers);
    if (!c.refused) {
      EXPECT_FALSE(refused) << http::find_header(c.headers, "Host").value_or("-") << " " << refused->message;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, *c.refused);
  }
  EXPECT_EQ(proxy_gate(*s, {{"Host", "x"}})->message, "host not allowed (DNS-rebinding protection)");
  EXPECT_EQ(proxy_gate(*s, {{"Host", "localhost:9663"}, {"Origin", "null"}})->message,
            "browser requests are not allowed");
  EXPECT_EQ(proxy_gate(*s, {{"Host", "localhost:9663"}})->message, "missing or wrong session key");
}

TEST(ProxyGate, TheDaysLimitIsCheckedBeforeAndCountedAfter) {
  auto s = state_on(1);
  const http::Headers ok = with_key({{"Host", "127.0.0.1:1"}});
  EXPECT_FALSE(proxy_spend_gate(*s, ok));
  proxy_record_spend(*s, 600'000);
  EXPECT_FALSE(proxy_spend_gate(*s, ok));
  proxy_record_spend(*s, 600'000);  // a call that started below the limit may pass it
  EXPECT_EQ(proxy_spend_gate(*s, ok), (Refusal{402, "the daily limit of 1 credits is reached"}));
  EXPECT_FALSE(proxy_gate(*s, ok)) << "the model list still answers";

  // Yesterday's spending counts nothing today; the next record starts the day.
  s->spend.day = proxy_today() - 1;
  EXPECT_FALSE(proxy_spend_gate(*s, ok));
  proxy_record_spend(*s, 5);
  EXPECT_EQ(s->spend.day, proxy_today());
  EXPECT_EQ(s->spend.spent_micro, 5u);

  s->group = "family";
  s->spend = SpendRecord{proxy_today(), 9'000'000};
  EXPECT_FALSE(proxy_spend_gate(*s, ok)) << "a private group has no daily limit";
}

TEST(ProxyState, SessionKeysAreFreshAndKeptPrivately) {
  const std::string a = session_key_new(), b = session_key_new();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  tovrin::testing::TempDir dir;
  const auto home = dir.path() / "home";
  ASSERT_TRUE(write_session_token(home, a));
  // An older file that others could read is replaced by a private one.
  ASSERT_EQ(::chmod((home / "session-token").c_str(), 0644), 0);
  auto path = write_session_token(home, b);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home / "session-token");
  EXPECT_EQ(tovrin::testing::read_file(*path), b);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProxyChat, AffinityKeys) {
  const auto hashed = proxy_affinity_key({{"session-id", "abc"}});
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->size(), 32u);
  EXPECT_EQ(hashed->find("abc"), std::string::npos);
  EXPECT_EQ(proxy_affinity_key({{"session-id", "abc"}}), hashed);
  EXPECT_EQ(proxy_affinity_key({{"x-claude-code-session-id", "abc"}}), hashed);
  EXPECT_NE(proxy_affinity_key({{"session-id", "abd"}}), hashed);
  EXPECT_EQ(proxy_affinity_key({{"x-session-affinity", ""}, {"thread-id", "t"}}), std::optional<std::string>(""));
  EXPECT_EQ(proxy_affinity_key({{"x-session-affinity", "conv-1"}}), std::optional<std::string>("conv-1"));
  EXPECT_EQ(proxy_affinity_key({{"thread-id", ""}, {"session-id", "abc"}}), std::nullopt);
  EXPECT_EQ(proxy_affinity_key({{"thread-id", "caf\xc3\xa9"}, {"session-id", "abc"}}), hashed)
      << "a value of other bytes is passed over";
  EXPECT_EQ(proxy_affinity_key({}), std::nullopt);
}

nlohmann::json body_of(const http::ServerResponse& r) { return tovrin::json::parse_strict(r.body).value(); }

TEST(ProxyErrors, FormsStatusesAndTypes) {
  struct Case {
    int status;
    std::string type;
  } types[] = {{400, "invalid_request_error"}, {401, "authentication_error"}, {402, "billing_error"},
               {403, "permission_error"},      {404, "not_found_error"},      {413, "request_too_large"},
               {429, "rate_limit_error"},      {503, "overloaded_error"},     {529, "overloaded_error"},
               {500, "api_error"},             {418, "api_error"},            {200, "api_error"}};
  for (const auto& c : types) {
    auto r = proxy_anthropic_error(c.status, "m");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, R"({"error":{"message":"m","type":")" + c.type + R"("},"type":"error"})") << c.status;
  }

  auto too_long = proxy_anthropic_error(502, "This model's Maximum Context Length is 8192");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(body_of(too_long)["error"]["message"], "prompt is too long: This model's Maximum Context Length is 8192");
  EXPECT_EQ(body_of(proxy_anthropic_error(400, "prompt is too long: 9000 > 8192 maximum context length"))["error"]["message"],
            "prompt is too long: 9000 > 8192 maximum context length");
  auto openai = proxy_openai_error(502, "This model's Maximum Context Length is 8192");
  EXPECT_EQ(openai.status, 400);
  EXPECT_EQ(openai.body,
            R"({"error":{"code":"context_length_exceeded","message":"This model's Maximum Context Length is 8192",)"
            R"("param":null,"type":"tovrin_proxy"}})");
  EXPECT_EQ(proxy_openai_error(502, "down").body, R"({"error":{"code":null,"message":"down","param":null,"type":"tovrin_proxy"}})");

  EXPECT_EQ(proxy_error_type(502, "nothing about size", "context_length_exceeded").type, "invalid_request_error");
  // A caller's code counts as the words do; none leaves the status as given.
  EXPECT_EQ(proxy_anthropic_error(502, "nothing about size", "exceed_context_size_error").status, 400);
  EXPECT_EQ(proxy_openai_error(502, "nothing about size", "context_length_exceeded").body,
            R"({"error":{"code":"context_length_exceeded","message":"nothing about size","param":null,"type":"tovrin_proxy"}})");
  EXPECT_EQ(proxy_error_body(false, 502, "nothing about size", "other").status, 502);
  auto budget = proxy_error_type(502, "stopped", "budget");
  EXPECT_EQ(budget.type, "billing_error");
  EXPECT_EQ(budget.message,
            "the credits for this request ran out partway through the answer: --budget gives each request more");
  EXPECT_EQ(proxy_error_type(502, "stopped", "other").type, "api_error");

  EXPECT_EQ(proxy_error_json(401, "missing or wrong session key").body,
            R"({"error":{"message":"missing or wrong session key","type":"tovrin_proxy"}})");
  auto busy = host_busy_answer();
  EXPECT_EQ(busy.status, 429);
  EXPECT_FALSE(body_of(busy)["error"].contains("param"));
  EXPECT_EQ(body_of(busy)["error"]["code"], "host_busy");
}

}  // namespace
}  // namespace tovrin::app::proxy
