// The job service's small pieces: the job headers, the prompt-cache key, the
// classes, usage in streams, the error events and the model list's additions.
#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "cli/app/hosting/host_job_parts.hpp"
#include "cli/app/hosting/host_service.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;

TEST(JobHeaders, TheJobIdIs32HexDigitsAroundWhiteSpace) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0123456789abcdef0123456789ABCDEF", true},  {"  0123456789abcdef0123456789abcdef\t", true},
      {"0123456789abcdef0123456789abcde", false},  {"0123456789abcdef0123456789abcdef01", false},
      {"0123456789abcdef0123456789abcdeg", false}, {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(job_id_from_hex(text).has_value(), ok) << text;
  EXPECT_EQ(hex_encode(*job_id_from_hex("0123456789ABCDEF0123456789ABCDEF")), "0123456789abcdef0123456789abcdef");
}

TEST(JobHeaders, TheExpectationTakesTheLastPieceOfEachKey) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> out, cached;
  };
  const std::vector<Case> cases = {
      {"out=120; cached=64", 120, 64},
      {"cached=64;out=x", std::nullopt, 64},
      {"out=5;out=", std::nullopt, std::nullopt},
      {"out=+7;junk;other=1", 7, std::nullopt},
      {"out=18446744073709551616", std::nullopt, std::nullopt},
      {"out=1\x01", std::nullopt, std::nullopt},  // not readable text
  };
  for (const auto& c : cases) {
    Expectation e = expect_header_parse({{"X-Tovrin-Expect", c.value}});
    EXPECT_EQ(e.out, c.out) << c.value;
    EXPECT_EQ(e.cached, c.cached) << c.value;
  }
}

// Values from Python's hmac and hashlib over the same inputs.
TEST(PromptCacheKey, OneKeyPerComputerAndUtcDay) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  PeerNode peer;
  peer.fill(0xAA);
  EXPECT_EQ(prompt_cache_key_derive(seed, peer, 1'700'000'000'000), "32d631f9aaf636a21ab1fb6a8d2f697b");
  EXPECT_EQ(prompt_cache_key_derive(seed, peer, 1'700'006'399'999), "32d631f9aaf636a21ab1fb6a8d2f697b");
  EXPECT_EQ(prompt_cache_key_derive(seed, peer, 1'700'006'460'000), "dd92ef24ff158e56a7797a28dc22a5a6");
  PeerNode other = peer;
  other[0] = 0;
  EXPECT_NE(prompt_cache_key_derive(seed, other, 1'700'000'000'000), "32d631f9aaf636a21ab1fb6a8d2f697b");
}

TEST(PromptCacheKey, IsSetOnARequestObjectOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"m"})", R"({"model":"m","prompt_cache_key":"k"})"},
      {R"({"prompt_cache_key":"theirs","stream":true})", R"({"prompt_cache_key":"k","stream":true})"},
      {R"([{"model":"m"}])", R"([{"model":"m"}])"},
      {"not json", "not json"},
      {R"({"a":1,"a":2})", R"({"a":2,"prompt_cache_key":"k"})"},
      {R"({"prompt_cache_key":"k2","prompt_cache_key":"theirs"})", R"({"prompt_cache_key":"k"})"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(request_set_prompt_cache_key(body, "k"), expected) << body;
}

TEST(PauseChannel, ASendGivesBackTheValueItReplacedAndOnlyAChangeWakes) {
  PauseState channel;
  struct Case {
    bool value, replaced, wakes;
  };
  const Case cases[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, true}};
  for (const Case& c : cases) {
    const std::uint64_t seen = channel.version();
    EXPECT_EQ(host_phase_send(channel, c.value), c.replaced) << c.value;
    EXPECT_EQ(channel.paused(), c.value);
    EXPECT_EQ(channel.version() != seen, c.wakes) << c.value << c.replaced;
  }
}

TEST(PeerClass, TheSocketTheTableAndTheGateway) {
  SharingTable table;
  const PeerNode mine{1}, gateway{2}, stranger{3};
  table.sharing_table_replace({mine});
  EXPECT_EQ(sharing_peer_class(table, {mine, true}, gateway), 0);
  EXPECT_EQ(sharing_peer_class(table, {mine, false}, gateway), 1);
  EXPECT_EQ(sharing_peer_class(table, {stranger, false}, gateway), 2);
  EXPECT_EQ(sharing_peer_class(table, {gateway, false}, gateway), 3);
  EXPECT_EQ(sharing_peer_class(table, {std::nullopt, false}, std::nullopt), 3);
  table.sharing_table_replace({});
  EXPECT_EQ(sharing_peer_class(table, {mine, false}, std::nullopt), 2);
}

TEST(IncludeUsage, AStreamAlwaysAsksTheEngineForUsage) {
  struct Case {
    std::string body;
    bool wants;
    std::string after;
  };
  const std::vector<Case> cases = {
      {R"({"stream":true})", false, R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":false}})", false,
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":"x"})", false, R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":true}})", true,
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":"true"})", true, R"({"stream":"true"})"},
      {R"({})", true, R"({})"},
  };
  for (const auto& c : cases) {
    Json body = Json::parse(c.body);
    EXPECT_EQ(ensure_include_usage(body), c.wants) << c.body;
    EXPECT_EQ(json::dump_compact(body), c.after) << c.body;
  }
}

TEST(HostErrors, TheirBodiesAndEventsWordForWord) {
  EXPECT_EQ(host_error_response(429, "full", std::string_view("host_busy")).body,
            R"({"error":{"code":"host_busy","message":"full","type":"tovrin_host"}})");
  EXPECT_EQ(paused_event(1),
            "data: {\"error\":{\"code\":\"host_paused\",\"message\":\"the host paused: it's on battery\",\"type\":"
            "\"tovrin_host\"}}\n\n");
  const http::ServerResponse refused = paused_response(2);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"host_paused","message":"the host paused: its owner needs the computer","type":"tovrin_host"}})");
  EXPECT_EQ(engine_error_event("the host is stopping", std::nullopt),
            "data: {\"error\":{\"code\":\"engine_error\",\"message\":\"the host is stopping\",\"status\":null,\"type\":"
            "\"tovrin_host\"}}\n\n");
  EXPECT_EQ(engine_status_words(503, R"({"error":{"message":" busy "}})"),
            "the engine answered 503 Service Unavailable: busy");
  EXPECT_EQ(engine_status_words(500, "plain words"), "the engine answered 500 Internal Server Error: plain words");
  EXPECT_EQ(token_ids_text({1, 0x01020304}), "AQAAAAQDAgE");
}

TEST(ModelsList, EveryModelGetsTheWindowFamilyAndVision) {
  const std::string list = R"({"data":[{"id":"a"},"odd",{"id":"b","context_length":1}]})";
  EXPECT_EQ(models_set_window_family(list, std::nullopt, std::nullopt), list);
  EXPECT_EQ(models_set_window_family(list, 16384u, std::string("qwen3")),
            R"({"data":[{"context_length":16384,"family":"qwen3","id":"a"},"odd",{"context_length":16384,"family":"qwen3","id":"b"}]})");
  EXPECT_EQ(models_set_vision(R"({"data":[{"id":"a"}]})", false), R"({"data":[{"id":"a","vision":false}]})");
  EXPECT_EQ(models_set_window_family("not json", 1u, std::nullopt), "not json");
  EXPECT_EQ(models_set_window_family(R"({"data":{}})", 1u, std::nullopt), R"({"data":{}})");
}

}  // namespace
}  // namespace tovrin::app::hosting
