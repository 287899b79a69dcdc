// Place labels and the words shown for places.
#include "cli/app/code/place_words.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/places/providers.hpp"
#include "cli/app/places/records.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::code {
namespace {

std::string provider_words(const std::string& id, const std::string& label) {
  std::string_view trimmed = trim_white_space(id);
  if (trimmed.empty() || trimmed.find(' ') != std::string_view::npos) return label;
  return places::provider_display_name(trimmed);
}

}  // namespace

std::optional<Place> place_parse_label(std::string_view label) {
  std::optional<tui::PlaceLabel> read = tui::place_parse_label(label);
  if (!read) return std::nullopt;
  using K = tui::PlaceLabel::Kind;
  switch (read->kind) {
    case K::Public: return Place{Place::Kind::PublicNetwork, ""};
    case K::Group: return Place{Place::Kind::PrivateGroup, std::move(read->name)};
    case K::ThisComputer: return Place{Place::Kind::ThisComputer, ""};
    case K::Server: return Place{Place::Kind::YourServer, std::move(read->name)};
    case K::Provider: return Place{Place::Kind::ProviderApi, std::move(read->name)};
  }
  return std::nullopt;
}

// The words are the session's, read from the place's label: one spelling of them.
std::string place_kind_words(const Place& place) { return tui::rozadu::place_label_kind_words(place_label_of(place)); }

std::string place_description(const Place& place) {
  const std::string label = place_label_of(place);
  return tui::rozadu::place_label_description(label).value_or("on " + tui::rozadu::place_label_kind_words(label));
}

std::string place_line_label(const Place& place) {
  switch (place.kind) {
    case Place::Kind::YourServer: return "your server " + place.name;
    case Place::Kind::ProviderApi: return provider_words(place.name, place_label_of(place));
    default: return place_label(place);
  }
}

std::pair<std::string, std::string> place_cost_words(const Place& place, const tui::rozadu::PlaceModel& model) {
  switch (place.kind) {
    case Place::Kind::ProviderApi:
      if (model.dollar_prices)
        return {"dollars", fmt::format("{} / {} a million tokens, an estimate", dollars_per_million(model.dollar_prices->first),
                                       dollars_per_million(model.dollar_prices->second))};
      return {"dollars", "billed to your key"};
    case Place::Kind::PublicNetwork:
      if (model.credit_prices)
        return {"credits", fmt::format("{} / {} credits a million tokens", model.credit_prices->first,
                                       model.credit_prices->second)};
      return {"credits", "credits, as the public network prices it"};
    default: return {"free", "free"};
  }
}

std::vector<std::string> place_about_lines(const Place& place, const tui::rozadu::PlaceModel& model) {
  std::vector<std::string> lines;
  if (place.kind == Place::Kind::ThisComputer) {
    lines.push_back("tovrin' own engine runs it here, in its sandbox: the steps don't leave this computer, and tovrin "
                    "charges nothing for them.");
  } else if (place.kind == Place::Kind::YourServer) {
    const auto& facts = model.server_facts;
    std::string who = facts && facts->reach ? *facts->reach : std::string(places::kNoReachWords);
    if (!who.starts_with("tovrin") && !who.empty() && who[0] >= 'a' && who[0] <= 'z') who[0] = char(who[0] - 'a' + 'A');
    lines.push_back(fmt::format("{}. tovrin charges nothing there and shows no price.", who));
    if (facts && facts->window_source && model.window) {
      if (*facts->window_source == "set by you")
        lines.push_back(fmt::format("Its window, {}, is the one you set.", window_k_words(*model.window)));
      else if (*facts->window_source == "assumed")
        lines.push_back(fmt::format("Its window, {}, is assumed: the server doesn't say, and you gave no --window.",
                                    window_k_words(*model.window)));
    }
    if (facts && facts->note) lines.push_back(*facts->note + ".");
  } else if (place.kind == Place::Kind::ProviderApi) {
    const std::string p = place_kind_words(place);
    lines.push_back(fmt::format("Each step goes to {}'s API under your key, and {} reads it by its own terms. tovrin "
                                "charges nothing; {} bills your key.",
                                p, p, p));
    if (model.dollar_prices)
      lines.push_back(fmt::format("Its price, from the catalog: {} a million tokens read, {} written. The cost tovrin "
                                  "code shows is an estimate from these.",
                                  dollars_per_million(model.dollar_prices->first),
                                  dollars_per_million(model.dollar_prices->second)));
  }
  return lines;
}

bool place_kind_equal(const std::optional<Place>& first, const Place& second) {
  if (!first) return true;
  if (first->kind != second.kind) return false;
  if (first->kind == Place::Kind::PrivateGroup || first->kind == Place::Kind::YourServer || first->kind == Place::Kind::ProviderApi)
    return first->name == second.name;
  return true;
}

}  // namespace tovrin::app::code
