// The models and settings sheets, and the start's arguments and error line.
#include "cli/tui/watch/watch_sheets.hpp"

#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::watch {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json sheet_no_models(std::string why) { return json{{"models", json::array()}, {"why", std::move(why)}}; }

constexpr std::string_view kPermissionsChange =
    "In the terminal, /permissions allow, ask or deny and what it covers keeps one for this project "
    "(/permissions deny edit src/gen/**), and /permissions forget N forgets one; \"always\" on a card keeps one too.";

}  // namespace

std::string_view permission_does(std::string_view decision) {
  if (decision == "allow") return "it goes ahead without asking in ask first; a protected file still asks";
  if (decision == "ask") return "it asks every time, in every mode";
  return "it's refused in every mode";
}

Task<json> models_sheet(LaunchRecordSlot& launch, WindowLabels& labels, std::chrono::steady_clock::duration wait) {
  PlacesHandle places;
  {
    std::lock_guard lock(launch.mutex);
    places = launch.record.places;
  }
  std::string model, place;
  {
    std::lock_guard lock(labels.mutex);
    model = labels.model;
    place = labels.place;
  }
  if (!places) co_return sheet_no_models(std::string(kNoSwitcherWords));
  std::optional<PlaceLabel> parsed = place_parse_label(place);
  if (!parsed) co_return sheet_no_models("tovrin code hasn't said where its task runs yet");
  Task<Result<json>> asking = places(std::move(*parsed), std::move(model));
  Result<json> answered = co_await race_with(std::move(asking), detail::alarm_after(wait),
                                             Error("the places didn't answer within 15 seconds: try again in a moment"));
  if (!answered) co_return sheet_no_models(answered.error().text());
  co_return std::move(*answered);
}

Task<json> settings_sheet(LaunchRecordSlot& launch, fs::path project) {
  std::vector<SettingRow> rows;
  std::vector<std::string> allowed;
  std::optional<fs::path> folder;
  SavedPermissionsRead saved;
  {
    std::lock_guard lock(launch.mutex);
    rows = launch.record.settings;
    allowed = launch.record.allowed;
    folder = launch.record.permissions_folder;
    saved = launch.record.saved_permissions;
  }
  json permissions = json::array();
  json why = nullptr;
  if (folder && saved) {
    std::optional<Result<std::vector<SavedPermission>>> read;
    try {
      read = co_await run_blocking([&] { return saved(*folder, project); });
    } catch (...) {
      read.reset();
    }
    if (!read) {
      why = "your permissions couldn't be read";
    } else if (!*read) {
      why = "your permissions couldn't be read: " + read->error().text();
    } else {
      for (const SavedPermission& p : **read)
        permissions.push_back(json{{"decision", p.decision}, {"rule", p.rule}, {"does", permission_does(p.decision)}});
    }
  }
  json settings = json::array();
  for (const SettingRow& r : rows)
    settings.push_back(json{{"key", r.key}, {"value", r.value}, {"from", r.from}, {"change", r.change}});
  co_return json{{"settings", std::move(settings)},
                 {"permissions", std::move(permissions)},
                 {"permissions_why", std::move(why)},
                 {"allowed", allowed},
                 {"change", kPermissionsChange}};
}

std::variant<std::vector<std::string>, std::string> start_task_args(const ServerAddressLookup& servers,
                                                                    std::string_view task, std::string_view model,
                                                                    std::string_view place_label) {
  std::vector<std::string> args{"code", "--bg=" + std::string(task), "--json"};
  const std::optional<PlaceLabel> place = place_parse_label(place_label);
  if (!place) return std::string("tovrin code hasn't said where its task runs yet: start it in a moment");
  switch (place->kind) {
    case PlaceLabel::Kind::Public: args.emplace_back("--public"); break;
    case PlaceLabel::Kind::Group:
      args.emplace_back("--group");
      args.push_back(place->name);
      break;
    case PlaceLabel::Kind::ThisComputer: args.emplace_back("--this-computer"); break;
    case PlaceLabel::Kind::Server: {
      std::optional<std::string> address = servers ? servers(place->name) : std::nullopt;
      if (!address) return "your server " + place->name + " isn't among your servers now: /model add puts it back";
      args.emplace_back("--server");
      args.push_back(std::move(*address));
      break;
    }
    case PlaceLabel::Kind::Provider:
      args.push_back("--model=" + place->name + "/" + std::string(model));
      return args;
  }
  if (!model.empty()) args.push_back("--model=" + std::string(model));
  return args;
}

std::optional<std::string> last_stderr_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t cut = text.rfind('\n', text.size() - 1);
    std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string face_strip(std::string_view text) {
  if (!text.starts_with('(')) return std::string(text);
  // At most five characters between the "(" and its ")".
  std::size_t chars = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (++chars > 6) break;
    if (text[i] == ')') return std::string(trim_white_space(text.substr(i + 1)));
  }
  return std::string(text);
}

}  // namespace tovrin::tui::watch
