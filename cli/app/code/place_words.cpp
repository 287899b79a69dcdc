// Place labels and the words shown for places.
#include "cli/app/code/place_words.hpp"

#include "base/text.hpp"
#include "cli/app/places/providers.hpp"

namespace tovrin::app::code {
namespace {

std::string provider_words(const std::string& id, const std::string& label) {
  std::string_view trimmed = trim_white_space(id);
  if (trimmed.empty() || trimmed.find(' ') != std::string_view::npos) return label;
  return places::provider_display_name(trimmed);
}

}  // namespace

std::string place_label_of(const Place& place) {
  switch (place.kind) {
    case Place::Kind::Public: return "Dozovo";
    case Place::Kind::Group: return "grove " + place.name;
    case Place::Kind::ThisComputer: return "this computer";
    case Place::Kind::Server: return "your server " + place.name;
    case Place::Kind::Provider: return "provider " + place.name;
  }
  return "";
}

std::optional<Place> place_parse_label(std::string_view label) {
  if (label == "Dozovo") return Place{Place::Kind::Public, ""};
  if (label == "this computer") return Place{Place::Kind::ThisComputer, ""};
  auto named = [&](std::string_view prefix, Place::Kind kind) -> std::optional<Place> {
    if (!label.starts_with(prefix) || label.size() == prefix.size()) return std::nullopt;
    return Place{kind, std::string(label.substr(prefix.size()))};
  };
  if (auto p = named("grove ", Place::Kind::Group)) return p;
  if (auto p = named("your server ", Place::Kind::Server)) return p;
  if (auto p = named("provider ", Place::Kind::Provider)) return p;
  return std::nullopt;
}

std::string place_kind_words(const Place& place) {
  switch (place.kind) {
    case Place::Kind::Public: return "the public network";
    case Place::Kind::Group: return "private group " + place.name;
    case Place::Kind::ThisComputer: return "this computer";
    case Place::Kind::Server: {
      std::string_view name = trim_white_space(place.name);
      if (name.empty()) return place_label_of(place);
      return "your server · " + std::string(name);
    }
    case Place::Kind::Provider: return provider_words(place.name, place_label_of(place));
  }
  return "";
}

std::string place_description(const Place& place) {
  const bool network = place.kind == Place::Kind::Public || place.kind == Place::Kind::Group;
  return (network ? "in " : "on ") + place_kind_words(place);
}

std::string place_short_words(const Place& place) {
  if (place.kind == Place::Kind::Public) return "public network";
  return place_kind_words(place);
}

std::string place_line_label(const Place& place) {
  switch (place.kind) {
    case Place::Kind::Server: return "your server " + place.name;
    case Place::Kind::Provider: return provider_words(place.name, place_label_of(place));
    default: return place_short_words(place);
  }
}

bool place_kind_equal(const std::optional<Place>& first, const Place& second) {
  if (!first) return true;
  if (first->kind != second.kind) return false;
  if (first->kind == Place::Kind::Group || first->kind == Place::Kind::Server || first->kind == Place::Kind::Provider)
    return first->name == second.name;
  return true;
}

}  // namespace tovrin::app::code
