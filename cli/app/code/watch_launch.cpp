// The window's models sheet and launch record of a `code` session.
#include "cli/app/code/watch_launch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/app/code/place_words.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/session/worker/status_report.hpp"

namespace tovrin::app::code {

namespace rz = tui::rozadu;
using nlohmann::json;

namespace {

Place watch_place_of(const tui::PlaceLabel& label) {
  Place place;
  place.kind = static_cast<Place::Kind>(label.kind);
  place.name = label.name;
  return place;
}

// Row `n` of the models sheet: the model, its place and the words for both,
// its facts and price, and "now" when it is the model in use at the place in use.
json places_sheet_row(std::size_t n, const rz::PickerRow& row, const std::optional<std::string>& heading,
                      const Place& in_use, const std::string& model, const rz::ShortModelName& short_name) {
  const std::string current = place_label_of(in_use);
  const bool now = row.place == current && row.model.name == model;
  const rz::ModelRowView view = rz::picker_row_facts(row.model, now, heading, short_name);
  const std::optional<Place> place = place_parse_label(row.place);
  const Place row_place = place.value_or(in_use);
  auto [money, price] = place_cost_words(row_place, row.model);
  return json{{"n", n},
              {"id", row.model.name},
              {"name", view.title},
              {"place", place_label_of(row_place)},
              {"where", place_kind_words(row_place)},
              {"heading", heading ? json(*heading) : json(nullptr)},
              {"window", row.model.window ? json(*row.model.window) : json(nullptr)},
              {"window_words", view.window_apart && row.model.window ? json(window_k_words(*row.model.window))
                                                                     : json(nullptr)},
              {"money", money},
              {"price", price},
              {"facts", view.facts},
              {"now", now}};
}

}  // namespace

Task<Result<json>> places_sheet_json(std::shared_ptr<rz::PlacesService> switcher, tui::PlaceLabel label,
                                      std::string model, rz::ShortModelName short_name) {
  const Place in_use = watch_place_of(label);
  const std::string current = place_label_of(in_use);
  Result<std::vector<rz::PlaceModel>> listed = co_await switcher->place_models(current);
  if (!listed)
    co_return fail(Error(fmt::format("couldn't list the models {}: {}", place_description(in_use), listed.error().text())));
  const rz::PickerRows gathered = co_await rz::picker_rows_gather(current, std::move(*listed), *switcher);
  json rows = json::array();
  for (std::size_t i = 0; i < gathered.rows.size(); ++i) {
    const std::optional<std::string>& heading = i < gathered.headings.size() ? gathered.headings[i] : std::nullopt;
    rows.push_back(places_sheet_row(i + 1, gathered.rows[i], heading, in_use, model, short_name));
  }
  co_return json{{"place", current},
                 {"where", place_kind_words(in_use)},
                 {"model", model},
                 {"models", std::move(rows)},
                 {"closed", gathered.closed}};
}

std::vector<tui::watch::SettingRow> watch_setting_rows(const std::vector<rz::SettingOrigin>& origins,
                                                       const std::vector<std::pair<std::string, std::string>>& starting,
                                                       const std::vector<rz::SettingRow>& now) {
  const auto value_now = [&now](std::string_view key) -> std::optional<std::string> {
    const auto it = std::find_if(now.begin(), now.end(), [&](const rz::SettingRow& r) { return r.name == key; });
    if (it == now.end()) return std::nullopt;
    return it->value;
  };
  std::vector<tui::watch::SettingRow> rows;
  for (rz::SettingShown& s : rz::settings_shown(origins, starting, value_now))
    rows.push_back({std::move(s.key), std::move(s.value), std::move(s.origin), std::move(s.how)});
  return rows;
}

void watch_follow_settings(tui::watch::Watch& watch, rz::PageFacts& pages) {
  pages.settings_changed = [&watch, origins = pages.settings_origins,
                            starting = pages.starting_values](const std::vector<rz::SettingRow>& now) {
    std::vector<tui::watch::SettingRow> rows = watch_setting_rows(origins, starting, now);
    std::lock_guard lock(watch.launch().mutex);
    watch.launch().record.settings = std::move(rows);
  };
}

tui::watch::PlacesHandle places_handle_new(std::shared_ptr<rz::PlacesService> switcher) {
  return [switcher = std::move(switcher)](tui::PlaceLabel place, std::string model) {
    return places_sheet_json(switcher, std::move(place), std::move(model),
                              [](std::string_view id) { return short_model_name(id); });
  };
}

Result<WatchFolderRecord> watch_folder_record(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("reading the current folder"));
  return WatchFolderRecord{std::move(folder), home};
}

tui::watch::LaunchRecord watch_launch_record(std::shared_ptr<rz::PlacesService> switcher, const rz::PageFacts& pages,
                                             std::vector<std::string> allowed, const std::filesystem::path& home) {
  tui::watch::LaunchRecord record;
  record.settings = watch_setting_rows(pages.settings_origins, pages.starting_values, {});
  record.allowed = std::move(allowed);
  record.permissions_folder = home / "code" / "permissions";
  record.saved_permissions = [](const std::filesystem::path& folder, const std::filesystem::path& project) {
    return rz::saved_permissions_read(folder, project);
  };
  if (switcher) record.places = places_handle_new(std::move(switcher));
  return record;
}

}  // namespace tovrin::app::code
