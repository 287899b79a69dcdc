// The settings that point other coding agents at the proxy.
#include "cli/app/proxy/chat_clients.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::app::proxy {
namespace {

const std::string kKey(64, 'a');

TEST(ChatClients, OpencodeConfigHasTheProviderAndLimitsOnlyWithAWindow) {
  const auto bare = chat_client_opencode_config("http://127.0.0.1:7/v1", kKey, "m\"x", std::nullopt);
  EXPECT_EQ(json::dump_compact(bare),
            "{\"$schema\":\"https://opencode.ai/config.json\",\"model\":\"tovrin/m\\\"x\",\"provider\":{\"tovrin\":{"
            "\"models\":{\"m\\\"x\":{\"name\":\"m\\\"x (tovrin)\"}},\"name\":\"tovrin\",\"npm\":\"@ai-sdk/"
            "openai-compatible\",\"options\":{\"apiKey\":\"" +
                kKey + "\",\"baseURL\":\"http://127.0.0.1:7/v1\"}}}}");
  struct Case {
    std::uint32_t window;
    std::uint32_t output;
  };
  for (const Case c : {Case{200000, 16384}, Case{20000, 10000}, Case{1, 0}}) {
    const auto config = chat_client_opencode_config("a", kKey, "m", c.window);
    EXPECT_EQ(config["provider"]["tovrin"]["models"]["m"]["limit"],
              (nlohmann::json{{"context", c.window}, {"output", c.output}}))
        << c.window;
  }
}

TEST(ChatClients, GooseGetsFiveVariablesOrSixWithAWindow) {
  const EnvPairs five = {{"GOOSE_PROVIDER", "openai"},
                         {"OPENAI_HOST", "http://127.0.0.1:9663"},
                         {"OPENAI_BASE_PATH", "v1/chat/completions"},
                         {"OPENAI_API_KEY", kKey},
                         {"GOOSE_MODEL", "m"}};
  EXPECT_EQ(chat_client_goose_settings(9663, kKey, "m", std::nullopt), five);
  EnvPairs six = five;
  six.emplace_back("GOOSE_CONTEXT_LIMIT", "200000");
  EXPECT_EQ(chat_client_goose_settings(9663, kKey, "m", 200000), six);
}

TEST(ChatClients, CodexLinesQuoteTheirValues) {
  const std::vector<std::string> four = {
      "model_providers.tovrin={ name = \"tovrin\", base_url = \"http://127.0.0.1:5/v1\", env_key = "
      "\"TOVRIN_PROXY_KEY\", wire_api = \"responses\" }",
      "model_provider=\"tovrin\"", "model=\"a\\\"b\\\\c\"", "web_search=\"disabled\""};
  EXPECT_EQ(chat_client_codex_config("http://127.0.0.1:5/v1", "a\"b\\c", std::nullopt), four);
  auto five = four;
  five.push_back("model_context_window=200000");
  EXPECT_EQ(chat_client_codex_config("http://127.0.0.1:5/v1", "a\"b\\c", 200000), five);
  // TOML has no raw DEL or other control character in a basic string; each is escaped.
  const auto odd = chat_client_codex_config("http://127.0.0.1:5/v1", "m\x7f\x01\xc3\xa9", std::nullopt);
  EXPECT_EQ(odd[2], "model=\"m\\u007F\\u0001\xc3\xa9\"");
}

TEST(ChatClients, CodexOptionsGoBeforeThePersonsLastConfigOptionNeverAfterDoubleDash) {
  const std::vector<std::string> lines = {"x=1", "y=2"};
  using V = std::vector<std::string>;
  struct Case {
    V person;
    V expected;
  };
  const Case cases[] = {
      {{}, {"-c", "x=1", "-c", "y=2"}},
      {{"exec", "-c", "k=v", "hello"}, {"exec", "-c", "x=1", "-c", "y=2", "-c", "k=v", "hello"}},
      {{"-c", "k=v", "hello"}, {"-c", "x=1", "-c", "y=2", "-c", "k=v", "hello"}},
      {{"--", "exec", "-c", "k"}, {"-c", "x=1", "-c", "y=2", "--", "exec", "-c", "k"}},
      {{"a", "--config=k", "b", "--", "-c"}, {"a", "-c", "x=1", "-c", "y=2", "--config=k", "b", "--", "-c"}},
      {{"a", "--configx", "b"}, {"-c", "x=1", "-c", "y=2", "a", "--configx", "b"}},
      {{"a", "--config", "k", "-cz"}, {"a", "--config", "k", "-c", "x=1", "-c", "y=2", "-cz"}},
      {{"a", "-", "b"}, {"-c", "x=1", "-c", "y=2", "a", "-", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_client_codex_args(lines, c.person), c.expected) << c.person.size();
}

TEST(ChatClients, ClaudeCodeEnvironmentSizesFollowTheWindow) {
  EXPECT_EQ(claude_code_env("http://127.0.0.1:1", kKey, "", std::nullopt).size(), 10u);
  const auto plain = claude_code_env("http://127.0.0.1:1", kKey, "", std::nullopt);
  EXPECT_EQ(plain[0], (std::pair<std::string, std::string>{"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"}));
  EXPECT_EQ(plain[1].first, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(plain[9], (std::pair<std::string, std::string>{"CLAUDE_CODE_SUBAGENT_MODEL", ""}));
  struct Case {
    std::uint32_t window;
    std::string output;
  };
  for (const Case& c : {Case{200000, "32000"}, Case{100000, "25000"}, Case{127999, "31999"}, Case{128000, "32000"}}) {
    const auto env = claude_code_env("b", kKey, "m", c.window);
    ASSERT_EQ(env.size(), 12u);
    EXPECT_EQ(env[10].second, std::to_string(c.window));
    EXPECT_EQ(env[11], (std::pair<std::string, std::string>{"CLAUDE_CODE_MAX_OUTPUT_TOKENS", c.output}));
  }
}

}  // namespace
}  // namespace tovrin::app::proxy
