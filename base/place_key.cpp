// A place key's form.
#include "base/place_key.hpp"

#include "base/text.hpp"

namespace tovrin {
namespace {

constexpr std::string_view kServerPrefix = "your server ";
constexpr std::string_view kProviderPrefix = "provider ";

}  // namespace

std::optional<std::string> place_label_provider(std::string_view key) {
  if (!key.starts_with(kProviderPrefix)) return std::nullopt;
  const std::string_view name = trim_white_space(key.substr(kProviderPrefix.size()));
  if (name.empty() || name.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool place_label_is_valid(std::string_view key) {
  if (key == "this computer" || key == "your server" || key == "provider") return true;
  if (key.starts_with(kServerPrefix)) return !trim_white_space(key.substr(kServerPrefix.size())).empty();
  return place_label_provider(key).has_value();
}

}  // namespace tovrin
