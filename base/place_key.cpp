// A place key's form.
#include "base/place_key.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin {
namespace {

constexpr std::string_view kServerPrefix = "your server ";
constexpr std::string_view kProviderPrefix = "provider ";
constexpr std::string_view kGroupPrefix = "grove ";
constexpr std::string_view kPublic = "Dozovo";

// The provider's id inside the key, trimmed, as a view of the key: the words
// and the test read it without making a text of their own.
std::optional<std::string_view> provider_id_in(std::string_view key) {
  if (!key.starts_with(kProviderPrefix)) return std::nullopt;
  const std::string_view name = trim_white_space(key.substr(kProviderPrefix.size()));
  if (name.empty() || name.find(' ') != std::string_view::npos) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> place_label_provider(std::string_view key) {
  if (auto name = provider_id_in(key)) return std::string(*name);
  return std::nullopt;
}

bool place_label_is_valid(std::string_view key) {
  if (key == "this computer" || key == "your server" || key == "provider") return true;
  if (key.starts_with(kServerPrefix)) return !trim_white_space(key.substr(kServerPrefix.size())).empty();
  return provider_id_in(key).has_value();
}

std::string provider_display_name_tui(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"}, {"google", "Google"}, {"openrouter", "OpenRouter"},
      {"deepseek", "DeepSeek"},   {"groq", "Groq"},     {"mistral", "Mistral"}, {"xai", "xAI"}};
  for (const auto& [key, name] : kNames)
    if (key == id) return std::string(name);
  return std::string(id);
}

std::string place_label_words(std::string_view key) {
  if (key == kPublic) return "public network";
  if (key == kGroupPrefix) return "private group ";
  if (key.starts_with(kServerPrefix)) {
    const std::string_view name = trim_white_space(key.substr(kServerPrefix.size()));
    if (!name.empty()) return fmt::format("your server \u00b7 {}", name);
  }
  if (auto provider = provider_id_in(key)) return provider_display_name_tui(*provider);
  if (key.starts_with(kGroupPrefix)) return "private group " + std::string(key.substr(kGroupPrefix.size()));
  return std::string(key);
}

}  // namespace tovrin
