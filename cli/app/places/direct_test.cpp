// Direct places against stand-ins on loopback: request headers, JSON documents and
// their limits, redirects, error answers, and the provider key check.
#include "cli/app/places/direct.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "cli/app/places/answer.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/key_store.hpp"
#include "testing/catalog_stand_in.hpp"
#include "cli/app/places/provider_keys.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/scripted_server.hpp"
#include "testing/run.hpp"

namespace tovrin::places {
namespace {

using NJson = nlohmann::json;
using tovrin::testing::json_answer;
using tovrin::testing::provider_error;
using tovrin::testing::provider_models_list;
using tovrin::testing::provider_script;
using tovrin::testing::ScriptedServer;
using tovrin::testing::closed_port;
using tovrin::testing::TempDir;
using namespace std::chrono_literals;

class Direct : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime->block_on(std::move(task));
  }
  DirectPlace server_place(const std::string& base) {
    return direct_place_new(runtime->executor(), base, "your server lab", std::nullopt, std::nullopt);
  }
  Result<json::Json> get_json(const DirectPlace& place, const std::string& path) {
    return run(direct_get_json(place, path, 5s));
  }

  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST(DirectWords, RedirectsErrorBodiesSizesAndPlaces) {
  DirectPlace p;
  p.label = "your server lab";
  EXPECT_EQ(direct_redirect_words(p, {{"Location", "http://127.0.0.1:9000/v1"}}),
            "your server at lab answered with a redirect to http://127.0.0.1:9000/v1; tovrin code doesn't follow "
            "redirects, so nothing went there. If you trust that address, add it: /model add http://127.0.0.1:9000/v1");
  for (const http::Headers& h : {http::Headers{}, http::Headers{{"Location", "http://h\xc3\xa9/v1"}}})
    EXPECT_TRUE(direct_redirect_words(p, h).find("redirect to another address;") != std::string::npos);
  const std::string words = direct_redirect_words(p, {{"Location", std::string(250, 'a')}});
  EXPECT_TRUE(words.ends_with("/model add " + std::string(200, 'a')));
  // A tab is a visible header byte, but not a printable character: it is dropped, not made a space.
  EXPECT_TRUE(direct_redirect_words(p, {{"Location", "http://10.0.0.9:90\t00/v1"}})
                  .ends_with("/model add http://10.0.0.9:9000/v1"));

  EXPECT_EQ(direct_error_body(R"({"error":{"message":"  out of memory  "}})"), "out of memory");
  EXPECT_EQ(direct_error_body(std::string(5000, 'x')), std::string(300, 'x'));
  EXPECT_EQ(direct_error_body(R"({"error":{"message":""}})"), R"({"error":{"message":""}})");
  EXPECT_EQ(direct_error_body(R"({"error":{"message":5}})"), R"({"error":{"message":5}})");

  EXPECT_EQ(kb_words(1048575), "1023 KB");
  EXPECT_EQ(kb_words(1048576), "1 MB");
  EXPECT_EQ(kb_words(500), "0 KB");
  EXPECT_EQ(kb_words(67108864), "64 MB");
  // Whole seconds decide the words; the part of a second past them is dropped.
  for (auto [limit, want] : std::vector<std::pair<std::chrono::milliseconds, std::string>>{
           {1800s, "30 minutes"}, {300s, "5 minutes"}, {120500ms, "2 minutes"}, {60s, "a minute"},
           {60500ms, "a minute"}, {90s, "90 s"}, {150s, "150 s"}, {1500ms, "1 s"}, {250ms, "250 ms"}})
    EXPECT_EQ(duration_words(limit), want) << limit.count();

  for (auto [label, want] : std::vector<std::pair<std::string, std::string>>{
           {"your server  lab ", "your server at lab"},
           {"your server", "your server at "},
           {"this computer", "this computer's engine"},
           {"", "this computer's engine"}}) {
    p.label = label;
    EXPECT_EQ(direct_place_words(p), want) << label;
  }
  p.provider = provider_from_name("anthropic");
  EXPECT_EQ(direct_place_words(p), "Anthropic's API");
  p.base = "http://h/v1?x=1";
  EXPECT_EQ(place_url(p, "/models"), "http://h/v1/models?x=1");
}

// A failure that isn't the HTTP client's is told by its innermost cause: its
// system error, else the words it failed with.
TEST(DirectWords, AFailureElsewhereIsToldByItsInnermostCause) {
  const struct {
    Error error;
    NetFailure kind;
    std::string words;
  } cases[] = {
      {Error::from_errno(ECONNREFUSED).context("sending the step"), NetFailure::NothingListening,
       "nothing is listening there (connection refused); is it running?"},
      {Error::from_errno(EPIPE), NetFailure::Closed, "it closed the connection"},
      {Error("failed to lookup address information: Name or service not known").context("reaching lab"),
       NetFailure::NameNotFound, "its name couldn't be found; check the address"},
      {Error("nodename nor servname provided, or not known"), NetFailure::NameNotFound,
       "its name couldn't be found; check the address"},
      {Error("connection closed before message completed").context("reading the answer"), NetFailure::Closed,
       "it closed the connection"},
      {Error("the peer went quiet").context("reading the answer"), NetFailure::Other, "the peer went quiet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_error_kind(c.error), c.kind) << c.error.text();
    EXPECT_EQ(direct_connect_error_words(c.error), c.words) << c.error.text();
  }
}
TEST_F(Direct, KeyHeadersByDialect) {
  ProviderId anthropic = provider_from_name("anthropic");
  DirectPlace a = provider_model_place(runtime->executor(), anthropic, "claude-x", std::nullopt, {"sk-ant-secret", {}});
  auto ra = direct_request_start(a, "GET", "/models").value();
  EXPECT_TRUE(http::find_header(ra.headers, "x-api-key") == "sk-ant-secret") << "not the key expected (keys are never printed)";
  EXPECT_EQ(http::find_header(ra.headers, "anthropic-version"), "2023-06-01");
  EXPECT_FALSE(http::find_header(ra.headers, "Authorization"));
  EXPECT_FALSE(a.key_env);

  ::setenv("TOVRIN_TEST_OPENAI_KEY", " sk-env-key ", 1);
  DirectPlace o = provider_model_place(runtime->executor(), provider_from_name("openai"), "gpt-6-pro", std::nullopt,
                                       {"sk-env-key", "TOVRIN_TEST_OPENAI_KEY"});
  EXPECT_EQ(o.dialect, 2);
  EXPECT_FALSE(o.key);
  auto ro = direct_request_start(o, "POST", "/responses").value();
  EXPECT_TRUE(http::find_header(ro.headers, "Authorization") == "Bearer sk-env-key") << "not the key expected (keys are never printed)";
  EXPECT_EQ(provider_model_place(runtime->executor(), provider_from_name("openrouter"), "gpt-6-pro", std::nullopt,
                                 {"k", {}})
                .dialect,
            0);
  ::unsetenv("TOVRIN_TEST_OPENAI_KEY");
  EXPECT_EQ(direct_request_start(o, "GET", "/models").error().text(),
            "TOVRIN_TEST_OPENAI_KEY isn't set in this terminal, and OpenAI's API needs the key it holds: export "
            "TOVRIN_TEST_OPENAI_KEY=… and start tovrin code again");
}

TEST_F(Direct, JsonDocumentsAndTheirFailures) {
  const std::string exactly = "\"" + std::string(kJsonLimit - 2, 'a') + "\"";
  ScriptedServer s(NJson{{"routes",
                     NJson::array({
                         {{"path", "/v1/exact"}, {"answers", {{{"body", exactly}}}}},
                         {{"path", "/v1/over"}, {"answers", {{{"body", exactly + " "}}}}},
                         {{"path", "/v1/moved"}, {"answers", {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9000/v1"}}}}}}},
                         {{"path", "/v1/broken"}, {"answers", {json_answer(500, provider_error(" the GPU fell over "))}}},
                         {{"path", "/v1/text"}, {"answers", {{{"body", "<html>"}}}}},
                     })}});
  DirectPlace p = server_place(s.base_url() + "/v1/");
  EXPECT_EQ(p.base, s.base_url() + "/v1");
  auto doc = get_json(p, "/exact");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->get_ref<const std::string&>().size(), kJsonLimit - 2);
  EXPECT_EQ(get_json(p, "/over").error().text(), "your server at lab broke off: it sent more than 1 MB");
  EXPECT_EQ(get_json(p, "/moved").error().text(),
            "your server at lab answered with a redirect to http://127.0.0.1:9000/v1; tovrin code doesn't follow "
            "redirects, so nothing went there. If you trust that address, add it: /model add http://127.0.0.1:9000/v1");
  EXPECT_EQ(get_json(p, "/broken").error().text(), "your server at lab answered 500 Internal Server Error: the GPU fell over");
  EXPECT_EQ(get_json(p, "/text").error().text(), "your server at lab answered with something that isn't JSON");

  DirectPlace nobody = server_place(fmt::format("http://127.0.0.1:{}/v1", closed_port()));
  EXPECT_EQ(get_json(nobody, "/models").error().text(),
            "your server at lab didn't answer: nothing is listening there (connection refused); is it running?");

  // A key variable that is not set: nothing is sent.
  DirectPlace keyed = direct_place_new(runtime->executor(), s.base_url() + "/v1", "your server lab",
                                       "TOVRIN_TEST_UNSET_KEY", std::nullopt);
  ::unsetenv("TOVRIN_TEST_UNSET_KEY");
  const size_t before = s.requests().size();
  EXPECT_TRUE(get_json(keyed, "/exact").error().text().starts_with("TOVRIN_TEST_UNSET_KEY isn't set in this terminal"));
  EXPECT_EQ(s.requests().size(), before);
}

class KeyAdd : public Direct {
 protected:
  Result<std::string> add(const ScriptedServer& s, const std::string& key, const char* provider = "openai") {
    return run(provider_key_add(provider_from_name(provider), s.base_url() + "/v1", key, store));
  }
  Result<std::string> add_at(const std::string& base, const std::string& key) {
    return run(provider_key_add(provider_from_name("openai"), base, key, store));
  }
  TempDir home;
  FileKeyStore store{home.path()};
};

TEST_F(KeyAdd, ATakenKeyIsKept) {
  ScriptedServer s(provider_script("/v1/models", {json_answer(200, provider_models_list(1))}));
  auto words = add(s, "sk-good-key-1");
  ASSERT_TRUE(words) << words.error().text();
  EXPECT_EQ(*words, fmt::format("kept your OpenAI key in {}: OpenAI took it and lists 1 model", store.where()));
  EXPECT_TRUE(store.read("openai").value() == "sk-good-key-1") << "not the key expected (keys are never printed)";
  auto seen = s.requests().at(0);
  EXPECT_TRUE(seen["headers"]["authorization"] == "Bearer sk-good-key-1") << "not the key expected (keys are never printed)";
  EXPECT_EQ(seen["headers"]["user-agent"], "tovrin/0.1.1");

  ScriptedServer anthropic(provider_script("/v1/models", {json_answer(200, NJson{{"data", NJson::array()}})}));
  words = add(anthropic, "sk-ant-good-key", "anthropic");
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->ends_with("Anthropic took it and lists 0 models"));
  EXPECT_TRUE(anthropic.requests().at(0)["headers"]["x-api-key"] == "sk-ant-good-key") << "not the key expected (keys are never printed)";
  EXPECT_FALSE(anthropic.requests().at(0)["headers"].contains("authorization"));
}

TEST_F(KeyAdd, ConnectInsideASession) {
  ScriptedServer s(provider_script("/v1/models", {json_answer(200, provider_models_list(2))}));
  ::setenv("OPENAI_BASE_URL", (s.base_url() + "/v1").c_str(), 1);
  const Catalog catalog = catalog_parse(catalog_builtin(), std::nullopt).value();
  auto words = run(provider_connect(" OpenAI", "sk-session-key", store, catalog));
  auto unknown = run(provider_connect("gemini", "sk-session-key", store, catalog));
  ::unsetenv("OPENAI_BASE_URL");
  ASSERT_TRUE(words) << words.error().text();
  EXPECT_EQ(*words, fmt::format("kept your OpenAI key in {}: OpenAI took it and lists 2 models; /model lists its "
                                "models, and /model openai/gpt-5 moves the task there",
                                store.where()));
  EXPECT_EQ(unknown.error().text(),
            "tovrin code knows no provider gemini: anthropic, openai, google, openrouter, deepseek, groq, mistral or xai");
}

TEST_F(KeyAdd, OnlyTheProvidersRefusalKeepsNothing) {
  ScriptedServer refused(provider_script("/v1/models", {json_answer(401, provider_error("Incorrect API key provided: sk-bad-key-9"))}));
  auto r = add(refused, "sk-bad-key-9");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().text(), "OpenAI refused the key (401 Unauthorized): Incorrect API key provided: (your key); nothing was kept");
  EXPECT_FALSE(store.read("openai").value());

  ScriptedServer forbidden(provider_script("/v1/models", {{{"status", 403}}}));
  EXPECT_EQ(add(forbidden, "sk-bad-key-9").error().text(), "OpenAI refused the key (403 Forbidden); nothing was kept");
  EXPECT_FALSE(store.read("openai").value());

  // A provider that says so in its own words, whatever the status, refused it too.
  ScriptedServer says(provider_script("/v1/models", {json_answer(400, provider_error("API key refused"))}));
  EXPECT_EQ(add(says, "sk-bad-key-9").error().text(),
            "OpenAI's API answered 400 Bad Request: API key refused; nothing was kept");
  EXPECT_FALSE(store.read("openai").value());

  // Neither a failing provider nor a refused connection is a refused key.
  ScriptedServer failing(provider_script("/v1/models", {{{"status", 500}}}));
  auto kept = add(failing, "sk-unchecked-1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->ends_with(": it wasn't checked (OpenAI's API answered 500 Internal Server Error)")) << *kept;
  EXPECT_TRUE(store.read("openai").value() == "sk-unchecked-1") << "not the key expected (keys are never printed)";
  kept = add_at(fmt::format("http://127.0.0.1:{}/v1", closed_port()), "sk-unchecked-2");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->find(": it wasn't checked (OpenAI's API didn't answer: ") != std::string::npos) << *kept;
  EXPECT_TRUE(store.read("openai").value() == "sk-unchecked-2") << "not the key expected (keys are never printed)";
  EXPECT_EQ(kept->find("sk-unchecked-2"), std::string::npos);

  // The wrong shape is refused before any request.
  EXPECT_EQ(add(failing, "sk bad").error().text(), "that doesn't look like an API key: one line, no spaces");
  EXPECT_EQ(failing.requests().size(), 1u);
}

TEST_F(KeyAdd, ABodyThatBreaksOffKeepsTheStatusThatCame) {
  // The status is the provider's answer; a body cut short reads as no JSON at all.
  auto cut = [](int status, const NJson& body) {
    NJson answer = json_answer(status, body);
    answer["close_early"] = true;
    return answer;
  };
  struct Case {
    int status;
    NJson body;
    bool kept;
    std::string words;  // the whole error, or how the kept words end
  } cases[] = {
      {401, provider_error("Incorrect API key provided"), false, "OpenAI refused the key (401 Unauthorized); nothing was kept"},
      {200, provider_models_list(3), true, ": OpenAI took it and lists 0 models"},
      {500, provider_error("API key refused"), true, ": it wasn't checked (OpenAI's API answered 500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    ScriptedServer s(provider_script("/v1/models", {cut(c.status, c.body)}));
    auto r = add(s, "sk-cut-short-1");
    if (c.kept) {
      ASSERT_TRUE(r) << c.status << ": " << r.error().text();
      EXPECT_TRUE(r->ends_with(c.words)) << *r;
      EXPECT_TRUE(store.read("openai").value() == "sk-cut-short-1") << c.status;
    } else {
      ASSERT_FALSE(r) << c.status << ": " << *r;
      EXPECT_EQ(r.error().text(), c.words);
      EXPECT_FALSE(store.read("openai").value()) << c.status;
    }
    ASSERT_TRUE(store.remove("openai"));
  }
}

TEST_F(Direct, APlaceOnAUnixSocket) {
  TempDir dir;
  ScriptedServer engine(provider_script("/v1/models", {json_answer(200, provider_models_list(2))}), dir.path() / "engine.sock");
  // Made from the engine's own loopback address, as a session finds it; through the
  // socket the request names this computer, not the engine's port.
  DirectPlace p = direct_place_socket(direct_place_new(runtime->executor(), "http://127.0.0.1:9/v1", "this computer",
                                                       std::nullopt, std::nullopt),
                                      (dir.path() / "engine.sock").string());
  EXPECT_EQ(direct_place_words(p), "this computer's engine");
  auto doc = get_json(p, "/models");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ((*doc)["data"].size(), 2u);
  const auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/models");
  EXPECT_EQ(seen[0]["headers"]["host"], "this-computer");
  EXPECT_EQ(direct_place_socket(p, std::nullopt).socket_path, p.socket_path);
}

TEST_F(Direct, AStreamedAnswerOverHttp) {
  NJson events = NJson::array({{{"data", "{\"choices\":[]}"}}, {{"data", "[DONE]"}, {"delay_ms", 3000}}});
  ScriptedServer s(NJson{{"routes", NJson::array({{{"method", "POST"}, {"path", "/v1/chat/completions"},
                                                   {"answers", NJson::array({{{"events", events}}})}}})}});
  DirectPlace p = server_place(s.base_url() + "/v1");
  p.quiet_wait = 300ms;
  auto read_all = [&]() -> Task<Result<std::string>> {
    auto request = direct_request_start(p, "POST", "/chat/completions");
    if (!request) co_return std::unexpected(request.error());
    const auto sent = std::chrono::steady_clock::now();
    auto opened = co_await p.client->open(std::move(*request));
    if (!opened) co_return std::unexpected(opened.error());
    DirectAnswerStream stream(std::move(*opened), direct_place_words(p), answer_limits_of(p), sent);
    std::string text;
    for (;;) {
      auto item = co_await stream.next();
      if (!item) co_return fail(text + "|" + item.error().text());
      if (!*item) co_return text;
      text += **item;
    }
  };
  auto got = run(read_all());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "data: {\"choices\":[]}\n\n|your server at lab sent nothing for 300 ms, so tovrin code "
                                "stopped waiting for this step");
}

TEST_F(Direct, RefreshesAtOnceNeverShareATemporaryFile) {
  NJson doc = {{"openai", tovrin::testing::catalog_service_provider(
                              "OpenAI", {{"m", tovrin::testing::catalog_service_model("m", "2026-01-01", 1000, 1, 2)}})}};
  ScriptedServer service(provider_script("/api.json", {json_answer(200, doc)}));
  ::setenv("TOVRIN_CATALOG_SERVICE", (service.base_url() + "/api.json").c_str(), 1);
  TempDir home;
  auto both = run([&]() -> Task<Result<int>> {
    std::optional<Result<Catalog>> a, b;
    auto fetch_into = [&](std::optional<Result<Catalog>>& out) -> Task<void> { out = co_await catalog_fetch(home.path()); };
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(fetch_into(i % 2 ? a : b));
    co_await join_all(std::move(tasks));
    co_return int(a && *a) + int(b && *b);
  }());
  ::unsetenv("TOVRIN_CATALOG_SERVICE");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, 2);
  EXPECT_EQ(service.requests().size(), 4u);
  for (const auto& e : std::filesystem::directory_iterator(home.path() / "code"))
    EXPECT_EQ(e.path().filename(), "catalog.json");
  const Catalog kept = catalog_load(home.path());
  EXPECT_EQ(kept.source, catalog_path(home.path()));
  EXPECT_TRUE(catalog_model_find(kept, "openai", "m"));
}

// The catalog service's answer may fill the whole 64 MiB; one byte more is refused.
TEST_F(Direct, TheCatalogAnswerMayFillItsWholeLimit) {
  constexpr std::size_t kLimit = 67108864;
  const std::string doc =
      NJson{{"openai", tovrin::testing::catalog_service_provider(
                           "OpenAI", {{"m", tovrin::testing::catalog_service_model("m", "2026-01-01", 1000, 1, 2)}})}}
          .dump();
  TempDir home;
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    std::optional<Result<Catalog>> got;
    std::string address;
    {
      std::string body = doc;
      body.resize(size, ' ');  // white space after the document is still JSON
      ScriptedServer service(NJson{{"routes", NJson::array({{{"path", "/api.json"}, {"answers", {{{"body", body}}}}}})}});
      body = std::string();
      address = service.base_url() + "/api.json";
      ::setenv("TOVRIN_CATALOG_SERVICE", address.c_str(), 1);
      got = run([&]() -> Task<Result<Catalog>> { co_return co_await catalog_fetch(home.path()); }());
      ::unsetenv("TOVRIN_CATALOG_SERVICE");
    }
    SCOPED_TRACE(size);
    if (size == kLimit) {
      ASSERT_TRUE(*got) << got->error().text();
      EXPECT_TRUE(catalog_model_find(**got, "openai", "m"));
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text(), address + " sent more than 64 MB");
    }
  }
}

// A provider quotes the key back whole or masked; neither form keeps any of it.
TEST(WordsWithoutKey, TheKeyGoesWholeOrMasked) {
  const std::string key = "sk-proj-Ab12Cd34Ef56Gh78";
  const struct {
    std::string words, kept;
  } cases[] = {
      {"Incorrect API key provided: " + key + ".", "Incorrect API key provided: (your key)."},
      {"Incorrect API key provided: sk-proj-Ab12************Gh78. You can find your key at x",
       "Incorrect API key provided: (your key). You can find your key at x"},
      {"key 'sk-pr...Gh78' is invalid", "key '(your key)' is invalid"},
      {"the key \u2026Gh78 expired", "the key (your key) expired"},
      {"key sk-\u2022\u2022\u2022\u2022Gh78: revoked", "key (your key): revoked"},
      // Masks that show nothing of the key, or pieces that aren't the key's, stay.
      {"key sk-*** refused", "key sk-*** refused"},
      {"rate 5*60 per hour, see https://example.com/a...b", "rate 5*60 per hour, see https://example.com/a...b"},
      {"the key sk-proj-Zz99****Yy00 was refused", "the key sk-proj-Zz99****Yy00 was refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(words_without_key(c.words, key), c.kept) << c.words;
  EXPECT_EQ(words_without_key("key ab*c refused", "abc"), "key ab*c refused");
}

}  // namespace
}  // namespace tovrin::places
