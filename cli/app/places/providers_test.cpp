// Provider words, key lookup, the key store on disk and the key's shape.
#include "cli/app/places/providers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cli/app/places/key_store.hpp"
#include "cli/app/places/provider_keys.hpp"
#include "cli/app/places/provider_place.hpp"
#include "testing/run.hpp"

namespace tovrin::places {
namespace {

using tovrin::testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Providers, NamesAndWords) {
  EXPECT_EQ(provider_from_name("  OpenRouter \t")->id, "openrouter");
  EXPECT_EQ(provider_from_name("OPENAI")->id, "openai");
  for (std::string_view none : {"gemini", "claude", "grok", "", "open ai", "openai/"}) EXPECT_EQ(provider_from_name(none), nullptr) << none;
  EXPECT_EQ(provider_display_name("openai"), "OpenAI");
  EXPECT_EQ(provider_display_name("OpenAI"), "OpenAI");
  EXPECT_EQ(provider_display_name("xai"), "xAI");
  for (const Provider& p : provider_table()) EXPECT_NE(provider_display_name(p.id), p.id) << "no name for " << p.id;
  EXPECT_EQ(provider_ids_words(), "anthropic, openai, google, openrouter, deepseek, groq, mistral or xai");
  EXPECT_EQ(provider_table().size(), 8u);

  auto split = provider_model_from_text("OpenAI/gpt-6/mini ");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first->id, "openai");
  EXPECT_EQ(split->second, "gpt-6/mini");
  EXPECT_FALSE(provider_model_from_text("openai/  "));
  EXPECT_FALSE(provider_model_from_text("openai"));
  EXPECT_FALSE(provider_model_from_text("gemini/flash"));
}

TEST(Providers, BaseAddressAndSentWords) {
  tovrin::testing::ScopedEnv env;
  ProviderId anthropic = provider_from_name("anthropic");
  env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/v1//");
  EXPECT_EQ(provider_base_address(anthropic), "http://127.0.0.1:9/v1");
  EXPECT_EQ(provider_sent_words(anthropic),
            "sent to the address ANTHROPIC_BASE_URL names (http://127.0.0.1:9/v1), under your Anthropic key");
  for (std::string ignored : {"ftp://127.0.0.1/v1", "http:/", "https:"}) {
    env.set("ANTHROPIC_BASE_URL", ignored);
    EXPECT_EQ(provider_base_address(anthropic), anthropic->api_base) << ignored;
    EXPECT_EQ(provider_sent_words(anthropic), "sent to Anthropic, under your key") << ignored;
  }
}

TEST(Providers, KeysFromVariablesThenTheStore) {
  tovrin::testing::ScopedEnv env;
  TempDir home;
  FileKeyStore store(home.path());
  ProviderId google = provider_from_name("google");
  env.set("GEMINI_API_KEY", "   ");
  env.set("GOOGLE_API_KEY", " g-key-123 ");
  env.set("GOOGLE_GENERATIVE_AI_API_KEY", std::nullopt);
  auto found = provider_key_find(google, store).value();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->key == "g-key-123") << "not the key expected (keys are never printed)";
  EXPECT_EQ(found->from_env, "GOOGLE_API_KEY");

  ProviderId mistral = provider_from_name("mistral");
  env.set("MISTRAL_API_KEY", std::nullopt);
  EXPECT_FALSE(provider_key_find(mistral, store).value());
  ASSERT_TRUE(store.write("mistral", "m-kept-key"));
  found = provider_key_find(mistral, store).value();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->key == "m-kept-key") << "not the key expected (keys are never printed)";
  EXPECT_FALSE(found->from_env);

  env.set("ANTHROPIC_API_KEY", std::nullopt);
  env.set("GEMINI_API_KEY", std::nullopt);
  env.set("GOOGLE_API_KEY", std::nullopt);
  EXPECT_EQ(provider_place_key("anthropic", store).error().text(),
            "there's no Anthropic key here: tovrin code connect anthropic keeps one, or set ANTHROPIC_API_KEY");
  EXPECT_EQ(provider_place_key("google", store).error().text(),
            "there's no Google key here: tovrin code connect google keeps one, or set GEMINI_API_KEY");
  EXPECT_EQ(provider_place_key("gemini", store).error().text(),
            "tovrin code knows no provider gemini: anthropic, openai, google, openrouter, deepseek, groq, mistral or xai");
}

// The providers with a key come in the table's order, whichever way each key
// was found, and a provider without one is left out.
TEST(Providers, KeysFoundInTableOrder) {
  tovrin::testing::ScopedEnv env;
  TempDir home;
  FileKeyStore store(home.path());
  for (const Provider& p : provider_table())
    for (std::string_view name : p.key_envs) env.set(std::string(name), std::nullopt);
  EXPECT_TRUE(providers_with_keys(store).empty());
  ASSERT_TRUE(store.write("xai", "x-kept-key"));
  env.set("DEEPSEEK_API_KEY", " d-key ");
  ASSERT_TRUE(store.write("anthropic", "a-kept-key"));
  const auto found = providers_with_keys(store);
  ASSERT_EQ(found.size(), 3u);
  const std::pair<std::string_view, std::optional<std::string>> expected[] = {
      {"anthropic", std::nullopt}, {"deepseek", "DEEPSEEK_API_KEY"}, {"xai", std::nullopt}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].provider->id, expected[i].first) << i;
    EXPECT_EQ(found[i].key.from_env, expected[i].second) << i;
  }
  EXPECT_TRUE(found[1].key.key == "d-key") << "not the key expected (keys are never printed)";
}

TEST(ProviderKeyStore, WritesPrivateFilesAndRemoves) {
  TempDir home;
  FileKeyStore store(home.path());
  EXPECT_EQ(store.remove("openai").value(), false);  // never kept: no error
  EXPECT_FALSE(store.read("openai").value());
  // A half-written leftover of a write that broke off is never read as the key,
  // and a folder made with looser modes is made private.
  std::filesystem::create_directories(store.folder());
  std::filesystem::permissions(store.folder(), std::filesystem::perms(0755));
  home.write("keys/.openai.new", "half");
  ASSERT_TRUE(store.write("openai", "sk-first-key"));
  ASSERT_TRUE(store.write("openai", "sk-second-key"));
  EXPECT_TRUE(store.read("openai").value() == "sk-second-key") << "not the key expected (keys are never printed)";
  EXPECT_EQ(mode_of(store.folder()), 0700u);
  EXPECT_EQ(mode_of(store.folder() / "openai"), 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store.folder())) ++files;
  EXPECT_EQ(files, 2u);  // the key and the old leftover: no temporary file of ours stays
  home.write("keys/groq", " \n\t");
  EXPECT_FALSE(store.read("groq").value());  // only white space is no key
  EXPECT_EQ(store.remove("openai").value(), true);
  EXPECT_FALSE(store.read("openai").value());
}

TEST(KeyShape, RefusedBeforeAnyRequest) {
  const std::string shape = "that doesn't look like an API key: one line, no spaces";
  EXPECT_EQ(provider_key_shape_check(""), "no key was given");
  EXPECT_EQ(provider_key_shape_check("1234567"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc def"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc\ndef"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc\u00a0def"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc\u0085def"), shape);
  EXPECT_EQ(provider_key_shape_check(std::string(400, 'k')), std::nullopt);
  EXPECT_EQ(provider_key_shape_check(std::string(401, 'k')), shape);
  EXPECT_EQ(provider_key_shape_check("12345678"), std::nullopt);
}

TEST(KeyCheck, AddressPerDialect) {
  ProviderId anthropic = provider_from_name("anthropic");
  ProviderId openai = provider_from_name("openai");
  EXPECT_EQ(provider_check_address(anthropic, "http://h/v1/"), "http://h/v1/models");
  EXPECT_EQ(provider_check_address(anthropic, "http://h"), "http://h/v1/models");
  EXPECT_EQ(provider_check_address(openai, "http://h/api"), "http://h/api/models");
  EXPECT_EQ(provider_check_address(openai, "http://h/v1"), "http://h/v1/models");
}

Catalog deepseek_catalog() {
  auto m = [](const std::string& date, json::Json extra) {
    json::Json v = {{"tool_call", true}, {"release_date", date}, {"family", "other"}};
    for (auto& [k, x] : extra.items()) v[k] = x;
    return v;
  };
  json::Json models = {{"huge", m("2026-03-01", {{"limit", {{"context", 1000000}, {"output", 64000}}},
                                                  {"cost", {{"input", 3}, {"output", -1}}}})},
                       {"plain", m("2026-02-01", {{"limit", {{"context", 0}}}})},
                       {"starter", m("2025-01-01", {{"family", "deepseek"}, {"reasoning", true},
                                                    {"reasoning_options", {"high"}}})}};
  std::string text = json::dump_compact(json::Json{{"providers", {{"deepseek", {{"models", models}}}}}});
  return catalog_parse(text, std::nullopt).value();
}

TEST(ProviderPlace, OpensWithTheCatalogsFactsOrAssumedOnes) {
  tovrin::testing::ScopedEnv env;
  env.set("DEEPSEEK_API_KEY", std::nullopt);
  env.set("DEEPSEEK_BASE_URL", std::nullopt);
  TempDir home;
  FileKeyStore store(home.path());
  auto runtime = Runtime::create().value();
  const Catalog catalog = deepseek_catalog();
  std::vector<std::pair<std::string, agent::ApiModelInfo>> registered;
  ProfileRegister reg = [&](const std::string& model, const agent::ApiModelInfo& p) { registered.emplace_back(model, p); };

  const std::string no_key = "there's no DeepSeek key here: tovrin code connect deepseek keeps one, or set DEEPSEEK_API_KEY";
  EXPECT_EQ(provider_place_open(runtime->executor(), catalog, store, "deepseek", "huge", reg).error().text(), no_key);
  EXPECT_EQ(provider_place_models(catalog, store, "deepseek").error().text(), no_key);
  EXPECT_TRUE(registered.empty());

  ASSERT_TRUE(store.write("deepseek", "ds-kept-key"));
  auto huge = provider_place_open(runtime->executor(), catalog, store, " DeepSeek ", "huge", reg).value();
  EXPECT_EQ(huge.window, 200000u);
  EXPECT_EQ(huge.words, (PlaceWords{"the catalog's", "sent to DeepSeek, under your key", std::nullopt}));
  EXPECT_TRUE(huge.place->key == "ds-kept-key") << "not the key expected (keys are never printed)";
  EXPECT_FALSE(huge.place->key_env);
  EXPECT_EQ(huge.place->vision, 0);
  EXPECT_EQ(huge.place->label, "provider deepseek");
  EXPECT_EQ(registered.at(0).second.context_window, 1000000u);
  EXPECT_EQ(provider_place_open(runtime->executor(), catalog, store, "deepseek", "plain", reg)->window, 128000u);
  auto unknown = provider_place_open(runtime->executor(), catalog, store, "deepseek", "not-listed", reg).value();
  EXPECT_EQ(unknown.window, 128000u);
  EXPECT_EQ(unknown.words.window_source, "assumed");
  EXPECT_EQ(unknown.place->vision, 2);
  EXPECT_EQ(registered.back(), (std::pair<std::string, agent::ApiModelInfo>{
                                   "not-listed", agent::ApiModelInfo{"deepseek", {}, 128000, 16000, false, true}}));

  auto models = provider_place_models(catalog, store, "deepseek").value();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "starter");  // the model it starts with comes first
  EXPECT_EQ(models[1].id, "huge");
  EXPECT_EQ(models[1].prices, (PlacePrices{3000, 0}));
  EXPECT_EQ(models[1].window, 200000u);
  EXPECT_EQ(models[2].id, "plain");
  EXPECT_FALSE(models[2].prices);
  EXPECT_FALSE(models[2].bytes);
  EXPECT_EQ(models[2].source, "");
}

}  // namespace
}  // namespace tovrin::places
