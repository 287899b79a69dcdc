// The provider table and the words built from it.
#include "cli/app/places/providers.hpp"

#include <array>
#include <cstdlib>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/cmdline/cmdline.hpp"

namespace tovrin::places {
namespace {

constexpr std::array<std::string_view, 1> kAnthropicKeys = {"ANTHROPIC_API_KEY"};
constexpr std::array<std::string_view, 1> kOpenAiKeys = {"OPENAI_API_KEY"};
constexpr std::array<std::string_view, 3> kGoogleKeys = {"GEMINI_API_KEY", "GOOGLE_API_KEY",
                                                         "GOOGLE_GENERATIVE_AI_API_KEY"};
constexpr std::array<std::string_view, 1> kOpenRouterKeys = {"OPENROUTER_API_KEY"};
constexpr std::array<std::string_view, 1> kDeepSeekKeys = {"DEEPSEEK_API_KEY"};
constexpr std::array<std::string_view, 1> kGroqKeys = {"GROQ_API_KEY"};
constexpr std::array<std::string_view, 1> kMistralKeys = {"MISTRAL_API_KEY"};
constexpr std::array<std::string_view, 1> kXaiKeys = {"XAI_API_KEY"};

const std::array<Provider, 8> kProviders = {{
    {"anthropic", "https://api.anthropic.com/v1", "ANTHROPIC_BASE_URL", kAnthropicKeys,
     "https://console.anthropic.com/settings/keys", 3, 1, false, false},
    {"openai", "https://api.openai.com/v1", "OPENAI_BASE_URL", kOpenAiKeys,
     "https://platform.openai.com/api-keys", 0, 0, true, true},
    {"google", "https://generativelanguage.googleapis.com/v1beta/openai", "GEMINI_BASE_URL", kGoogleKeys,
     "https://aistudio.google.com/apikey", 0, 0, false, true},
    {"openrouter", "https://openrouter.ai/api/v1", "OPENROUTER_BASE_URL", kOpenRouterKeys,
     "https://openrouter.ai/settings/keys", 1, 0, false, true},
    {"deepseek", "https://api.deepseek.com/v1", "DEEPSEEK_BASE_URL", kDeepSeekKeys,
     "https://platform.deepseek.com/api_keys", 0, 0, false, true},
    {"groq", "https://api.groq.com/openai/v1", "GROQ_BASE_URL", kGroqKeys, "https://console.groq.com/keys", 0, 0,
     false, true},
    {"mistral", "https://api.mistral.ai/v1", "MISTRAL_BASE_URL", kMistralKeys,
     "https://console.mistral.ai/api-keys", 2, 0, false, false},
    {"xai", "https://api.x.ai/v1", "XAI_BASE_URL", kXaiKeys, "https://console.x.ai/", 0, 0, false, true},
}};

}  // namespace

std::span<const Provider> provider_table() { return kProviders; }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !cmdline::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

ProviderId provider_from_name(std::string_view name) {
  const std::string lowered = ascii_lower(trim_white_space(name));
  for (const Provider& p : kProviders)
    if (p.id == lowered) return &p;
  return nullptr;
}

std::string provider_unknown_words(std::string_view name) {
  return fmt::format("tovrin code knows no provider {}: {}", name, provider_ids_words());
}

std::string provider_ids_words() {
  std::string first;
  for (size_t i = 0; i + 1 < kProviders.size(); ++i) {
    if (i) first += ", ";
    first += kProviders[i].id;
  }
  return fmt::format("{} or {}", first, kProviders.back().id);
}

std::string provider_base_address(ProviderId provider) {
  std::string env_name(provider->base_env);
  if (auto v = env_text(env_name.c_str());
      v && v->size() >= 7 && (v->starts_with("http://") || v->starts_with("https://"))) {
    while (!v->empty() && v->back() == '/') v->pop_back();
    return *v;
  }
  return std::string(provider->api_base);
}

std::optional<ProviderKey> provider_key_from_env(ProviderId provider) {
  for (std::string_view name : provider->key_envs) {
    std::string n(name);
    auto v = env_text(n.c_str());
    if (!v) continue;
    std::string_view trimmed = trim_white_space(*v);
    if (!trimmed.empty()) return ProviderKey{std::string(trimmed), n};
  }
  return std::nullopt;
}

Result<std::optional<ProviderKey>> provider_key_find(ProviderId provider, const ProviderKeyStore& store) {
  if (auto from_env = provider_key_from_env(provider)) return from_env;
  auto kept = TOVRIN_TRY(store.read(provider->id));
  if (kept) return ProviderKey{std::move(*kept), std::nullopt};
  return std::optional<ProviderKey>();
}

std::vector<ProviderKeyFound> providers_with_keys(const ProviderKeyStore& store) {
  std::vector<ProviderKeyFound> found;
  for (const Provider& p : provider_table())
    if (auto k = provider_key_find(&p, store); k && *k) found.push_back({&p, std::move(**k)});
  return found;
}

std::string provider_sent_words(ProviderId provider) {
  std::string base = provider_base_address(provider);
  if (base != provider->api_base)
    return fmt::format("sent to the address {} names ({}), under your {} key", provider->base_env, base,
                       provider_display_name(provider->id));
  return sent_under_key_words(provider->id);
}

Result<std::pair<ProviderId, ProviderKey>> provider_place_key(std::string_view name, const ProviderKeyStore& store) {
  ProviderId provider = provider_from_name(name);
  if (!provider) return fail(provider_unknown_words(name));
  auto key = TOVRIN_TRY(provider_key_find(provider, store));
  if (key) return std::pair{provider, std::move(*key)};
  return fail(fmt::format("there's no {} key here: tovrin code connect {} keeps one, or set {}",
                          provider_display_name(provider->id), provider->id, provider->key_envs.front()));
}

std::optional<std::pair<ProviderId, std::string>> provider_model_from_text(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ProviderId provider = provider_from_name(text.substr(0, slash));
  std::string_view model = trim_white_space(text.substr(slash + 1));
  if (!provider || model.empty()) return std::nullopt;
  return std::pair{provider, std::string(model)};
}

std::string provider_label(std::string_view id) { return fmt::format("provider {}", id); }
std::string your_server_label(std::string_view name) { return fmt::format("your server {}", name); }

}  // namespace tovrin::places
