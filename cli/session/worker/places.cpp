// The worker's current place and a place label in words.
#include "cli/session/worker/places.hpp"

#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

enum class LabelKind { Public, Group, ThisComputer, Server, Provider };

std::optional<std::pair<LabelKind, std::string>> label_parts(std::string_view label) {
  if (label == "Dozovo") return std::pair{LabelKind::Public, std::string()};
  if (label == "this computer") return std::pair{LabelKind::ThisComputer, std::string()};
  for (auto [prefix, kind] : {std::pair{std::string_view("grove "), LabelKind::Group},
                              std::pair{std::string_view("your server "), LabelKind::Server},
                              std::pair{std::string_view("provider "), LabelKind::Provider}})
    if (label.starts_with(prefix) && label.size() > prefix.size())
      return std::pair{kind, std::string(label.substr(prefix.size()))};
  return std::nullopt;
}

}  // namespace

void worker_place_set(WorkerPlace& record, std::string place, std::shared_ptr<agent::ModelClient> client) {
  if (!(record.current && *record.current == place)) record.rows.clear();
  if (place == "Dozovo") record.public_client = std::move(client);
  record.current = std::move(place);
}

std::string place_label_kind_words(std::string_view label) {
  const auto parts = label_parts(label);
  if (!parts) return std::string(label);
  switch (parts->first) {
    case LabelKind::Public: return "the public network";
    case LabelKind::Group: return "private group " + parts->second;
    default: return place_label_words(label);
  }
}

std::optional<std::string> place_label_description(std::string_view label) {
  const auto parts = label_parts(label);
  if (!parts) return std::nullopt;
  const bool network = parts->first == LabelKind::Public || parts->first == LabelKind::Group;
  return (network ? "in " : "on ") + place_label_kind_words(label);
}

}  // namespace tovrin::tui::rozadu
