// Provider request adjustments and the catalog choices made per provider.
#include "cli/app/places/adjust.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tovrin::places {
namespace {

using json::Json;

constexpr std::array<std::string_view, 7> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

constexpr std::array<std::string_view, 2> kAnthropicFamilies = {"claude-sonnet", "claude-opus"};
constexpr std::array<std::string_view, 3> kOpenAiFamilies = {"gpt-sol", "gpt-terra", "gpt"};
constexpr std::array<std::string_view, 2> kGoogleFamilies = {"gemini-flash", "gemini-pro"};
constexpr std::array<std::string_view, 3> kOpenRouterFamilies = {"claude-sonnet", "gpt", "qwen"};
constexpr std::array<std::string_view, 3> kDeepSeekFamilies = {"deepseek-flash", "deepseek-thinking", "deepseek"};
constexpr std::array<std::string_view, 3> kGroqFamilies = {"gpt-oss", "qwen", "llama"};
constexpr std::array<std::string_view, 3> kMistralFamilies = {"mistral-medium", "mistral-large", "codestral"};
constexpr std::array<std::string_view, 1> kXaiFamilies = {"grok"};

bool usable(const ModelFacts& m) {
  if (m.status && *m.status == "beta") return false;
  if (m.id.find("preview") != std::string::npos) return false;
  return !m.prices || m.prices->input <= 5;
}

double input_price(const ModelFacts& m) { return m.prices ? m.prices->input : 0; }

}  // namespace

std::optional<int> effort_rank(std::string_view word) {
  for (size_t i = 0; i < kEfforts.size(); ++i)
    if (kEfforts[i] == word) return int(i);
  return std::nullopt;
}

std::optional<std::string> effort_pick(std::string_view asked, const std::vector<std::string>& options) {
  if (std::find(options.begin(), options.end(), asked) != options.end()) return std::string(asked);
  auto want = effort_rank(asked);
  if (!want) return std::nullopt;
  const bool lower_wins = *want <= 2;
  std::optional<std::string> best;
  int best_distance = 0;
  int best_rank = 0;
  for (const auto& o : options) {
    auto r = effort_rank(o);
    if (!r) continue;
    const int d = std::abs(*r - *want);
    bool better = !best || d < best_distance;
    if (best && d == best_distance && *r != best_rank) better = lower_wins ? *r < best_rank : *r > best_rank;
    if (better) {
      best = o;
      best_distance = d;
      best_rank = *r;
    }
  }
  return best;
}

void provider_adjust_chat_body(Json& body, const Provider& provider, const std::optional<ModelFacts>& facts) {
  if (!body.is_object()) return;
  std::optional<std::string> asked;
  if (auto it = body.find("reasoning_effort"); it != body.end()) {
    if (it->is_string()) asked = it->get<std::string>();
    body.erase(it);
  }
  if (facts) {
    switch (provider.reasoning_style) {
      case 0:
        if (asked && facts->reasoning)
          if (auto w = effort_pick(*asked, facts->reasoning_options)) body["reasoning_effort"] = *w;
        break;
      case 1:
        if (asked && facts->reasoning)
          if (auto w = effort_pick(*asked, facts->reasoning_options)) body["reasoning"] = Json{{"effort", *w}};
        break;
      case 2:
        if (std::find(facts->reasoning_options.begin(), facts->reasoning_options.end(), "none") !=
            facts->reasoning_options.end())
          body["reasoning_effort"] = "none";
        break;
      default: break;
    }
    if (facts->output != 0) {
      if (auto it = body.find("max_tokens"); it != body.end()) {
        const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
        if (whole && it->get<std::uint64_t>() > facts->output) *it = facts->output;
      }
    }
  }
  if (provider.completion_tokens) {
    if (auto it = body.find("max_tokens"); it != body.end()) {
      Json v = *it;
      body.erase(it);
      body["max_completion_tokens"] = std::move(v);
    }
  }
  if (!provider.stream_usage) body.erase("stream_options");
}

std::span<const std::string_view> provider_families(std::string_view id) {
  if (id == "anthropic") return kAnthropicFamilies;
  if (id == "openai") return kOpenAiFamilies;
  if (id == "google") return kGoogleFamilies;
  if (id == "openrouter") return kOpenRouterFamilies;
  if (id == "deepseek") return kDeepSeekFamilies;
  if (id == "groq") return kGroqFamilies;
  if (id == "mistral") return kMistralFamilies;
  if (id == "xai") return kXaiFamilies;
  return {};
}

std::optional<std::string> provider_first_model(const Catalog& catalog, std::string_view provider_id) {
  std::vector<ModelFacts> models = catalog_provider_models(catalog, provider_id);
  std::erase_if(models, [&](const ModelFacts& m) { return openai_responses_only(provider_id, m.id); });
  for (std::string_view family : provider_families(provider_id)) {
    std::vector<const ModelFacts*> found;
    for (const auto& m : models)
      if (usable(m) && m.family && *m.family == family) found.push_back(&m);
    if (found.empty()) continue;
    std::stable_sort(found.begin(), found.end(), [](const ModelFacts* a, const ModelFacts* b) {
      const std::string da = a->release_date.value_or(""), db = b->release_date.value_or("");
      if (da != db) return da > db;
      return input_price(*a) > input_price(*b);
    });
    return found.front()->id;
  }
  for (const auto& m : models)
    if (usable(m)) return m.id;
  if (!models.empty()) return models.front().id;
  return std::nullopt;
}

Json provider_models_json(const std::vector<ModelFacts>& models) {
  Json list = Json::array();
  for (const auto& m : models) {
    Json o = Json::object();
    o["id"] = m.id;
    o["name"] = m.name;
    o["window"] = m.context;
    o["output"] = m.output;
    o["reasoning"] = m.reasoning;
    o["sees"] = m.pictures;
    o["status"] = m.status ? Json(*m.status) : Json(nullptr);
    o["usd_per_million"] = m.prices ? Json{{"input", m.prices->input}, {"output", m.prices->output}} : Json(nullptr);
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace tovrin::places
