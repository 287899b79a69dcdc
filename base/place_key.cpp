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

// The name after "your server " when it is not blank, trimmed.
std::optional<std::string_view> server_name_in(std::string_view key) {
  if (!key.starts_with(kServerPrefix)) return std::nullopt;
  const std::string_view name = trim_white_space(key.substr(kServerPrefix.size()));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<PlaceLabel> place_parse_label(std::string_view label) {
  if (label == "this computer") return PlaceLabel{PlaceLabel::Kind::ThisComputer, {}};
  if (label == kPublic) return PlaceLabel{PlaceLabel::Kind::Public, {}};
  if (auto name = server_name_in(label)) return PlaceLabel{PlaceLabel::Kind::Server, std::string(*name)};
  // A provider's name with a blank inside is no provider; it may still be a group's.
  if (auto provider = provider_id_in(label)) return PlaceLabel{PlaceLabel::Kind::Provider, std::string(*provider)};
  if (!label.starts_with(kGroupPrefix)) return std::nullopt;
  const std::string_view group = trim_white_space(label.substr(kGroupPrefix.size()));
  if (group.empty()) return std::nullopt;
  return PlaceLabel{PlaceLabel::Kind::Group, std::string(group)};
}

bool place_label_is(std::string_view label, PlaceLabel::Kind kind) {
  const std::optional<PlaceLabel> read = place_parse_label(label);
  return read && read->kind == kind;
}

std::optional<std::string> place_parse_your_server(std::string_view key) {
  if (auto name = server_name_in(key)) return std::string(*name);
  return std::nullopt;
}

std::optional<std::string> place_label_provider(std::string_view key) {
  if (auto name = provider_id_in(key)) return std::string(*name);
  return std::nullopt;
}

bool place_label_is_valid(std::string_view key) {
  if (key == "this computer" || key == "your server" || key == "provider") return true;
  return server_name_in(key) || provider_id_in(key);
}

std::string provider_display_name(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"}, {"google", "Google"}, {"openrouter", "OpenRouter"},
      {"deepseek", "DeepSeek"},   {"groq", "Groq"},     {"mistral", "Mistral"}, {"xai", "xAI"}};
  for (const auto& [key, name] : kNames)
    if (key == id) return std::string(name);
  return std::string(id);
}

std::string sent_under_key_words(std::string_view id) {
  return fmt::format("sent to {}, under your key", provider_display_name(id));
}

std::string place_label_words(std::string_view key) {
  if (key == kPublic) return "public network";
  if (key == kGroupPrefix) return "private group ";
  if (key.starts_with(kServerPrefix)) {
    const std::string_view name = trim_white_space(key.substr(kServerPrefix.size()));
    if (!name.empty()) return fmt::format("your server \u00b7 {}", name);
  }
  if (auto provider = provider_id_in(key)) return provider_display_name(*provider);
  if (key.starts_with(kGroupPrefix)) return "private group " + std::string(key.substr(kGroupPrefix.size()));
  return std::string(key);
}

}  // namespace tovrin
