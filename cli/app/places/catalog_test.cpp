// The catalog: strict reading, the fallback to the built-in copy, the models the
// coding agent works with, the service document's trimming, and the per-provider
// choices made from it (first model, request adjustments).
#include "cli/app/places/catalog.hpp"

#include <gtest/gtest.h>

#include "cli/app/places/adjust.hpp"
#include "testing/run.hpp"

namespace tovrin::places {
namespace {

using json::Json;
using tovrin::testing::TempDir;

Json model(const std::string& date, const Json& extra = Json::object()) {
  Json m = {{"tool_call", true}, {"release_date", date}, {"modalities", {{"input", {"text"}}, {"output", {"text"}}}}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

std::string catalog_text(const std::string& provider, const Json& models) {
  return json::dump_compact(Json{{"_fetched", "2026-01-02"}, {"providers", {{provider, {{"models", models}}}}}});
}

TEST(Catalog, BuiltInCopyReadsAndIsWhatARefreshWrites) {
  auto c = catalog_parse(catalog_builtin(), std::nullopt);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->providers.size(), 8u);
  EXPECT_TRUE(catalog_builtin().ends_with("}\n"));
  for (const auto& [id, p] : c->providers) {
    EXPECT_FALSE(p.models.empty()) << id;
    for (const auto& [mid, m] : p.models) EXPECT_TRUE(catalog_model_facts(mid, m).tools) << mid;
  }
  // Trimming the built-in copy again changes nothing but the header.
  Json doc = json::parse_strict(catalog_builtin()).value();
  Json again = catalog_refresh(doc["providers"], doc["_fetched"].get<std::string>(), doc["_source"].get<std::string>());
  EXPECT_EQ(again, doc);
}

TEST(Catalog, UnusableFilesFallBackToTheBuiltInCopy) {
  const std::vector<std::string> bad = {
      "{not json",
      json::dump_compact(Json{{"_fetched", "x"}, {"providers", Json::object()}}),
      catalog_text("openai", {{"m", model("2025-01-01", {{"limit", {{"context", 1.5}}}})}}),
      R"({"providers":{"openai":{"models":{"m":{"name":"a","name":"b"}}}}})",
      catalog_text("openai", {{"m", model("2025-01-01", {{"attachment", nullptr}})}}),
      catalog_text("openai", {{"m", model("2025-01-01", {{"limit", {{"context", -1}}}})}}),
      catalog_text("openai", {{"m", model("2025-01-01", {{"modalities", nullptr}})}}),
  };
  for (const auto& text : bad) {
    TempDir home;
    home.write("code/catalog.json", text);
    Catalog c = catalog_load(home.path());
    EXPECT_FALSE(c.source) << text;
    EXPECT_EQ(c.providers.size(), 8u) << text;
  }
  EXPECT_EQ(catalog_parse("[1]", std::nullopt).error().message(), "the catalog isn't the JSON it should be");
  TempDir home;
  auto path = home.write("code/catalog.json", catalog_text("openai", {{"m", model("2025-01-01")}}));
  Catalog c = catalog_load(home.path());
  EXPECT_EQ(c.source, path);
  EXPECT_EQ(c.fetched, "2026-01-02");
}

TEST(Catalog, FactsAndPrices) {
  auto c = catalog_parse(catalog_text("openai", {{"a", model("1", {{"cost", nullptr}})},
                                                 {"b", model("1", {{"cost", Json::object()}})},
                                                 {"c", model("1", {{"limit", {{"context", 5000000000ull}}},
                                                                   {"attachment", true},
                                                                   {"modalities", {{"input", {"text", "image"}}}},
                                                                   {"reasoning_options", {"low", 3, "high"}}})}}),
                         std::nullopt)
               .value();
  auto a = catalog_model_find(c, "openai", "a").value();
  EXPECT_FALSE(a.prices);
  EXPECT_EQ(a.name, "a");
  auto b = catalog_model_find(c, "openai", "b").value();
  ASSERT_TRUE(b.prices);
  EXPECT_EQ(b.prices->input, 0);
  EXPECT_FALSE(b.prices->cache_read);
  auto m = catalog_model_find(c, "openai", "c").value();
  EXPECT_EQ(m.context, 4294967295u);
  EXPECT_TRUE(m.pictures);
  EXPECT_TRUE(m.tools);  // no output kinds listed
  EXPECT_EQ(m.reasoning_options, (std::vector<std::string>{"low", "high"}));
  EXPECT_FALSE(catalog_model_find(c, "OpenAI", "c"));
}

TEST(Catalog, ProviderModelsNewestFirst) {
  auto c = catalog_parse(catalog_text("openai", {{"b", model("2025-01-02")},
                                                 {"a", model("2025-01-02")},
                                                 {"new", model("2025-11-30")},
                                                 {"undated", model("", {{"release_date", nullptr}})},
                                                 {"old", model("2020-01-01", {{"status", "deprecated"}})},
                                                 {"pictures", model("2025-01-01", {{"modalities", {{"output", {"image"}}}}})},
                                                 {"gpt-search", model("2025-01-01")},
                                                 {"gpt-realtime", model("2025-01-01")}}),
                         std::nullopt)
               .value();
  std::vector<std::string> ids;
  for (const auto& m : catalog_provider_models(c, "openai")) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "a", "b", "undated"}));
  EXPECT_TRUE(catalog_provider_models(c, "groq").empty());
}

TEST(Catalog, ModelIdRules) {
  EXPECT_TRUE(openai_responses_only("openai", "gpt-6-pro"));
  EXPECT_FALSE(openai_search_model("openai", "gpt-6-pro"));
  EXPECT_TRUE(openai_search_model("openai", "gpt-6-search-preview"));
  EXPECT_FALSE(openai_responses_only("openai", "gpt-6-search-preview"));
  EXPECT_TRUE(openai_responses_only("openai", "GPT-6.1-SOL-MINI"));
  EXPECT_FALSE(openai_responses_only("openrouter", "gpt-6-pro"));
  EXPECT_FALSE(model_id_is_chat("gpt-realtime"));
  EXPECT_FALSE(model_id_is_chat("text-embedding-3-small"));
  EXPECT_FALSE(openai_responses_only("openai", "gpt-realtime-pro"));
}

TEST(Catalog, RefreshTrimsTheServiceDocument) {
  Json doc = {
      {"openai",
       {{"name", "OpenAI"},
        {"env", {"OPENAI_API_KEY"}},
        {"npm", "x"},
        {"models",
         {{"keep", {{"tool_call", true}, {"extra", 1}, {"limit", {{"context", 5}}}}},
          {"string-true", {{"tool_call", "true"}}},
          {"no-output", {{"tool_call", true}, {"modalities", {{"output", Json::array()}}}}},
          {"image-only", {{"tool_call", true}, {"modalities", {{"output", {"image"}}}}}},
          {"no-tools", {{"tool_call", false}}}}}}},
      {"groq", {{"models", {{"x", {{"tool_call", false}}}}}}},
      {"someone-else", {{"models", {{"y", {{"tool_call", true}}}}}}},
  };
  Json out = catalog_refresh(doc, "2026-02-03", "http://stand-in/api.json");
  EXPECT_EQ(out["_fetched"], "2026-02-03");
  EXPECT_EQ(out["_source"], "http://stand-in/api.json");
  EXPECT_EQ(out["_notice"], catalog_notice());
  EXPECT_EQ(out["providers"].size(), 2u);
  EXPECT_EQ(out["providers"]["openai"]["models"], (Json{{"keep", {{"tool_call", true}, {"limit", {{"context", 5}}}}}}));
  EXPECT_EQ(out["providers"]["openai"]["api"], nullptr);
  EXPECT_EQ(out["providers"]["openai"].size(), 5u);
  EXPECT_EQ(out["providers"]["groq"]["models"], Json::object());
  EXPECT_TRUE(catalog_parse(json::dump_compact(out), std::nullopt));
}

TEST(Adjust, EffortPick) {
  const std::vector<std::string> low_high = {"low", "high"};
  EXPECT_EQ(effort_pick("medium", low_high), "high");
  EXPECT_EQ(effort_pick("low", low_high), "low");
  EXPECT_EQ(effort_pick("minimal", low_high), "low");
  EXPECT_EQ(effort_pick("extreme", low_high), std::nullopt);
  EXPECT_EQ(effort_pick("low", {"minimal", "medium"}), "minimal");  // a tie at low: the lower wins
  EXPECT_EQ(effort_pick("high", {"medium", "xhigh"}), "xhigh");      // a tie at high: the higher wins
  EXPECT_EQ(effort_pick("high", {"x", "y"}), std::nullopt);
}

TEST(Adjust, ChatBodyPerProvider) {
  ModelFacts facts;
  facts.reasoning = true;
  facts.reasoning_options = {"low", "high"};
  facts.output = 32000;
  Json body = {{"reasoning_effort", "medium"}, {"max_tokens", 100000}, {"stream_options", {{"include_usage", true}}}};
  Json openai = body;
  provider_adjust_chat_body(openai, *provider_from_name("openai"), facts);
  EXPECT_EQ(openai, (Json{{"reasoning_effort", "high"}, {"max_completion_tokens", 32000},
                          {"stream_options", {{"include_usage", true}}}}));
  Json router = body;
  provider_adjust_chat_body(router, *provider_from_name("openrouter"), facts);
  EXPECT_EQ(router["reasoning"], (Json{{"effort", "high"}}));
  EXPECT_FALSE(router.contains("reasoning_effort"));
  Json anthropic = body;
  provider_adjust_chat_body(anthropic, *provider_from_name("anthropic"), facts);
  EXPECT_EQ(anthropic, (Json{{"max_tokens", 32000}}));
  Json mistral = {{"max_tokens", -5}};
  facts.reasoning_options = {"none", "high"};
  provider_adjust_chat_body(mistral, *provider_from_name("mistral"), facts);
  EXPECT_EQ(mistral, (Json{{"max_tokens", -5}, {"reasoning_effort", "none"}}));
  Json no_facts = body;
  provider_adjust_chat_body(no_facts, *provider_from_name("groq"), std::nullopt);
  EXPECT_FALSE(no_facts.contains("reasoning_effort"));
  EXPECT_EQ(no_facts["max_tokens"], 100000);
}

TEST(Adjust, FirstModelPrefersFamiliesThenUsable) {
  auto c = catalog_parse(
               catalog_text("anthropic",
                            {{"opus-new", model("2026-05-01", {{"family", "claude-opus"}})},
                             {"sonnet-a", model("2026-01-01", {{"family", "claude-sonnet"}, {"cost", {{"input", 3}}}})},
                             {"sonnet-b", model("2026-01-01", {{"family", "claude-sonnet"}, {"cost", {{"input", 4}}}})},
                             {"sonnet-preview", model("2026-04-01", {{"family", "claude-sonnet"}})},
                             {"sonnet-dear", model("2026-04-01", {{"family", "claude-sonnet"}, {"cost", {{"input", 6}}}})}}),
               std::nullopt)
               .value();
  EXPECT_EQ(provider_first_model(c, "anthropic"), "sonnet-b");
  EXPECT_EQ(provider_first_model(c, "groq"), std::nullopt);
  auto only_beta = catalog_parse(catalog_text("xai", {{"g", model("2026-01-01", {{"status", "beta"}})}}), std::nullopt).value();
  EXPECT_EQ(provider_first_model(only_beta, "xai"), "g");
  Json list = provider_models_json(catalog_provider_models(c, "anthropic"));
  EXPECT_EQ(list[0]["id"], "opus-new");
  EXPECT_EQ(list[0]["usd_per_million"], nullptr);
  EXPECT_EQ(list[0]["status"], nullptr);
}

}  // namespace
}  // namespace tovrin::places
