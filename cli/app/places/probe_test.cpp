// Probing servers against stand-ins of a llama.cpp server, LM Studio and Ollama on
// loopback: model lists, windows, vision, notes, the usual addresses, and a
// server as a place.
#include "cli/app/places/probe.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/app/places/server_place.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/scripted_server.hpp"
#include "testing/run.hpp"

namespace tovrin::places {
namespace {

using NJson = nlohmann::json;
using tovrin::testing::json_answer;
using tovrin::testing::ScriptedServer;
using tovrin::testing::closed_port;
using tovrin::testing::TempDir;

NJson route(const std::string& method, const std::string& path, std::vector<NJson> answers) {
  return {{"method", method}, {"path", path}, {"answers", NJson(answers)}};
}

NJson script(std::vector<NJson> routes) { return {{"routes", NJson(routes)}}; }

NJson models(std::vector<NJson> entries) { return {{"object", "list"}, {"data", NJson(entries)}}; }

// The profile cap of the model-call client, as a stand-in: 32,768 for every model.
std::uint32_t cap_32k(std::string_view) { return 32768; }

ServerEntry entry_for(const ScriptedServer& s, ServerKind kind, std::optional<std::uint32_t> window = std::nullopt) {
  return ServerEntry{Server{fmt::format("127.0.0.1:{}", s.port()), s.base_url() + "/v1", std::nullopt, window}, false,
                     kind};
}

class Probe : public ::testing::Test {
 protected:
  Result<std::vector<ServerModel>> probe(ServerEntry e) { return runtime->block_on(server_probe_window(e, cap_32k)); }
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST(RunningModels, AnEntryNeedsAStringNameAndAWholeContextLength) {
  using json::Json;
  struct Case {
    std::string entry;
    std::optional<std::uint32_t> length;
  };
  const std::vector<Case> cases = {
      {R"({"name":"m","context_length":4096})", 4096},
      {R"({"name":"m","context_length":4294967295})", 4294967295u},
      {R"({"name":"m","context_length":4294967296})", std::nullopt},
      {R"({"name":"m","context_length":-1})", std::nullopt},
      {R"({"name":"m","context_length":4096.0})", std::nullopt},
      {R"({"name":"m","context_length":4e3})", std::nullopt},
      {R"({"name":"m"})", std::nullopt},
      {R"({"name":7,"context_length":4096})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = running_model_entry(Json::parse(c.entry));
    EXPECT_EQ(got ? std::optional<std::uint32_t>(got->second) : std::nullopt, c.length) << c.entry;
  }
  const auto list = ollama_running_list(Json::parse(
      R"({"models":[{"name":"a","context_length":1},{"name":"b"},{"name":"c","context_length":3}]})"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, "a");
  EXPECT_EQ(list[1].first, "c");
  EXPECT_TRUE(ollama_running_list(Json::parse(R"({"models":{}})")).empty());
}

TEST(OllamaShowWindow, ANumCtxLineTakesAnyWholeNumberThatFits) {
  using json::Json;
  struct Case {
    std::string parameters;
    std::optional<std::uint32_t> window;  // set by the person; none: model_info's 8192 (not set by the person)
  } cases[] = {
      {"num_ctx 16384", 16384u},
      {"num_ctx +16384", 16384u},
      {"num_ctx 000000000016384", 16384u},
      {"num_ctx 0004294967295", 4294967295u},
      {"num_ctx 4294967296", std::nullopt},
      {"num_ctx 00000000004294967296", std::nullopt},
      {"num_ctx +", std::nullopt},
      {"num_ctx -1", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json show{{"parameters", c.parameters}, {"model_info", {{"llama.context_length", 8192}}}};
    const auto got = ollama_show_window(show);
    ASSERT_TRUE(got) << c.parameters;
    if (c.window) EXPECT_EQ(*got, std::pair(*c.window, true)) << c.parameters;
    else EXPECT_EQ(*got, std::pair(std::uint32_t{8192}, false)) << c.parameters;
  }
}

TEST_F(Probe, ALlamaCppServerTellsItsWindowInProps) {
  std::vector<NJson> listed = {{{"id", "qwen-coder"}}, {{"id", ""}}, {{"id", 5}}, {{"id", "odd\x01name"}},
                               {{"id", "tab\tand\nline"}}};
  ScriptedServer s(script({route("GET", "/v1/models", {json_answer(200, models(listed))}),
                           route("GET", "/props",
                                 {json_answer(200, NJson{{"default_generation_settings", {{"n_ctx", 65536}}},
                                                         {"modalities", {{"vision", true}}}})})}));
  auto got = probe(entry_for(s, ServerKind::Other));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "qwen-coder");
  EXPECT_EQ((*got)[0].window, 32768u);  // 65,536 learned, capped by the profile
  EXPECT_EQ((*got)[0].window_source, 0);
  EXPECT_EQ((*got)[0].vision, 1);
  EXPECT_EQ((*got)[1].id, "oddname");
  EXPECT_EQ((*got)[2].id, "tabandline");  // dropped, not made spaces
  EXPECT_FALSE((*got)[0].first_note);
  EXPECT_FALSE((*got)[0].second_note);
  const PlaceWords words = server_model_words((*got)[0]);
  EXPECT_EQ(words, (PlaceWords{"the server's", std::nullopt, std::nullopt}));
}

TEST_F(Probe, OwnWindowsSettingsAndFailures) {
  std::vector<NJson> listed = {{{"id", "a"}, {"max_model_len", 4096}}, {{"id", "b"}}};
  for (int i = 0; i < 150; ++i) listed.push_back({{"id", fmt::format("m{}", i)}});
  ScriptedServer s(script({route("GET", "/v1/models", {json_answer(200, models(listed))}),
                           route("GET", "/props", {json_answer(200, NJson{{"n_ctx", 65536}})})}));
  auto got = probe(entry_for(s, ServerKind::Other, 2048));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 100u);
  EXPECT_EQ((*got)[0].window, 4096u);
  EXPECT_EQ((*got)[1].window, 2048u);  // the props window is not used once an entry has its own
  EXPECT_EQ((*got)[1].window_source, 1);
  EXPECT_EQ((*got)[1].vision, 2);

  ScriptedServer broken(script({route("GET", "/v1/models", {{{"status", 500}, {"body", "model crashed"}}})}));
  auto failed = probe(entry_for(broken, ServerKind::Other));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            fmt::format("your server at 127.0.0.1:{} answered 500 Internal Server Error: model crashed", broken.port()));

  ScriptedServer moved(script({route("GET", "/v1/models", {{{"status", 307}, {"headers", {{"Location", "http://10.1.1.1/v1"}}}}})}));
  EXPECT_EQ(probe(entry_for(moved, ServerKind::Other)).error().text(),
            fmt::format("your server at 127.0.0.1:{} answered with a redirect to http://10.1.1.1/v1; tovrin code "
                        "doesn't follow redirects, so nothing went there. If you trust that address, add it: /model "
                        "add http://10.1.1.1/v1",
                        moved.port()));

  EXPECT_EQ(server_window_choice("x", 0, 4096, nullptr), (std::pair<std::uint32_t, std::uint8_t>{4096, 1}));
  EXPECT_EQ(server_window_choice("x", std::nullopt, std::nullopt, nullptr), (std::pair<std::uint32_t, std::uint8_t>{8192, 2}));
}

TEST_F(Probe, OllamaAndLmStudioDialects) {
  ScriptedServer ollama(script(
      {route("GET", "/v1/models",
             {json_answer(200, models({{{"id", "qwen3:8b"}}, {{"id", "gpt-oss:120b-cloud"}}, {{"id", "llama3"}}}))}),
       // Listed twice: the first entry's window is the one used.
       route("GET", "/api/ps",
             {json_answer(200, NJson{{"models", {{{"name", "llama3"}, {"context_length", 4096}},
                                                 {{"name", "llama3"}, {"context_length", 2048}}}}})}),
       route("POST", "/api/show",
             {json_answer(200, NJson{{"parameters", "stop x\r\nnum_ctx 16384\r\n"}, {"capabilities", {"completion", "vision"}}}),
              json_answer(200, NJson{{"model_info", {{"general.x", 1}, {"gptoss.context_length", 131072}}}}),
              json_answer(200, NJson{{"capabilities", {"completion"}}})})}));
  auto got = probe(entry_for(ollama, ServerKind::Ollama));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  const std::string window_note =
      "Ollama may run a shorter window than the model's unless OLLAMA_CONTEXT_LENGTH is set where Ollama runs";
  EXPECT_EQ((*got)[0].window, 16384u);
  EXPECT_FALSE((*got)[0].second_note);
  EXPECT_EQ((*got)[0].vision, 1);
  EXPECT_EQ((*got)[1].first_note, "it runs on Ollama's computers");
  EXPECT_EQ((*got)[1].second_note, window_note);
  EXPECT_EQ((*got)[1].window, 32768u);
  EXPECT_EQ((*got)[2].window, 4096u);  // from the running list
  EXPECT_FALSE((*got)[2].second_note);
  EXPECT_EQ((*got)[2].vision, 0);
  EXPECT_EQ(server_model_words((*got)[1]).reach, "it runs on Ollama's computers");
  EXPECT_EQ(ollama.requests().back()["body"], "{\"model\":\"llama3\"}");

  ScriptedServer lm(script({route("GET", "/v1/models", {json_answer(200, models({{{"id", "vl"}}, {{"id", "txt"}}}))}),
                            route("GET", "/api/v0/models",
                                  {json_answer(200, NJson{{"data", {{{"id", "vl"}, {"type", "vlm"}}, {{"id", "txt"}, {"type", "llm"}}}}})})}));
  got = probe(entry_for(lm, ServerKind::LmApp));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)[0].vision, 1);
  EXPECT_EQ((*got)[1].vision, 0);
  EXPECT_EQ((*got)[1].window, 8192u);
}

TEST_F(Probe, TheUsualAddressesAndServersJson) {
  ScriptedServer ollama(script({route("GET", "/api/version", {json_answer(200, NJson{{"version", "0.9"}})})}));
  ScriptedServer lm(script({route("GET", "/v1/models", {json_answer(200, models({}))})}));
  TempDir home;
  const std::string ollama_name = fmt::format("127.0.0.1:{}", ollama.port());
  home.write("code/servers.json", NJson{{"servers", {{{"name", "lab:8000"}, {"address", "http://lab:8000/v1"}},
                                                     {{"name", ollama_name}, {"address", ollama.base_url() + "/v1"}}}}}
                                      .dump());
  auto all = runtime->block_on([&]() -> Task<Result<std::vector<ServerEntry>>> {
    co_return co_await servers_probe_all(home.path(), ollama.base_url() + "/v1", lm.base_url() + "/v1");
  }());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].server.name, "lab:8000");
  EXPECT_EQ((*all)[0].kind, ServerKind::Other);
  EXPECT_EQ((*all)[1].server.name, ollama_name);
  EXPECT_EQ((*all)[1].kind, ServerKind::Ollama);
  EXPECT_FALSE((*all)[1].found_here);
  EXPECT_EQ((*all)[2].server.address, lm.base_url() + "/v1");
  EXPECT_EQ((*all)[2].kind, ServerKind::LmApp);
  EXPECT_TRUE((*all)[2].found_here);

  TempDir empty;
  auto none = runtime->block_on([&]() -> Task<Result<std::vector<ServerEntry>>> {
    co_return co_await servers_probe_all(empty.path(), fmt::format("http://127.0.0.1:{}/v1", closed_port()),
                                         fmt::format("http://127.0.0.1:{}/v1", closed_port()));
  }());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Probe, AServerAsAPlace) {
  TempDir home;
  home.write("code/servers.json", R"({"servers":[{"name":"lab:8000","address":"http://lab:8000/v1"}]})");
  const std::string nowhere = fmt::format("http://127.0.0.1:{}/v1", closed_port());
  auto place = [&](std::string name) {
    return runtime->block_on(places_server_place(home.path(), std::move(name), nowhere, nowhere));
  };
  EXPECT_EQ(place("LAB:8000").error().text(),
            "tovrin code knows no server LAB:8000 now: /model add ADDRESS adds one, and Ollama's and LM Studio's are "
            "found when they're running");
  ASSERT_TRUE(place("lab:8000"));  // no config.json: not set up for private groups only
  home.write("config.json", R"({"gateway":"http://127.0.0.1:9","account":"acc1","log_keys":{"origin":"o",)"
                            R"("log_key":"k","rangers":[],"threshold":0},"groves_only":true})");
  EXPECT_EQ(place("lab:8000").error().text(),
            "this computer is set up for private groups only, so tovrin code uses a server only once you allow it by "
            "name: /model allow lab:8000 (or tovrin code --allow-server lab:8000)");
  home.write("code/servers.json",
             R"({"servers":[{"name":"lab:8000","address":"http://lab:8000/v1"}],"allowed":["lab:8000"]})");
  EXPECT_TRUE(place("lab:8000"));
}

}  // namespace
}  // namespace tovrin::places
