// The worker's current place and a place label in words.
#include "cli/session/worker/places.hpp"

#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {

void worker_place_set(WorkerPlace& record, std::string place, std::shared_ptr<agent::ModelClient> client) {
  if (!(record.current && *record.current == place)) record.rows.clear();
  if (place == "Dozovo") record.public_client = std::move(client);
  record.current = std::move(place);
}

std::string place_label_kind_words(std::string_view label) {
  const std::optional<PlaceLabel> read = place_parse_label(label);
  if (!read) return std::string(label);
  switch (read->kind) {
    case PlaceLabel::Kind::Public: return "the public network";
    case PlaceLabel::Kind::Group: return "private group " + read->name;
    default: return place_label_words(label);
  }
}

std::optional<std::string> place_label_description(std::string_view label) {
  const std::optional<PlaceLabel> read = place_parse_label(label);
  if (!read) return std::nullopt;
  const bool network = read->kind == PlaceLabel::Kind::Public || read->kind == PlaceLabel::Kind::Group;
  return (network ? "in " : "on ") + place_label_kind_words(label);
}

}  // namespace tovrin::tui::rozadu
