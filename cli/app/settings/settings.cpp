// Reading and writing the person's settings in either of their two places.
#include "cli/app/settings/settings.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/private_files.hpp"

namespace tovrin::app {
namespace {

using json::Json;
using json::ObjectReader;

// A true/false field takes only a boolean: null is as wrong as any other value.
Result<bool> settings_flag(const ObjectReader& r, std::string_view key) {
  const Json* v = r.find(key);
  if (!v) return false;
  return json::read<bool>(*v, r.child_path(key));
}

}  // namespace

Result<Settings> settings_from_json(const Json& value) {
  auto reader = ObjectReader::open(value, "settings");
  if (!reader) return std::unexpected(std::move(reader).error());
  const ObjectReader& r = *reader;
  Settings s;
  s.power_watts = TOVRIN_TRY(r.optional<double>("power_watts"));
  s.power_price = TOVRIN_TRY(r.optional<double>("power_price"));
  s.power_currency = TOVRIN_TRY(r.optional<std::string>("power_currency"));
  s.notify = TOVRIN_TRY(settings_flag(r, "notify"));
  s.grove = TOVRIN_TRY(r.optional<std::string>("grove"));
  s.recovery_made_ms = TOVRIN_TRY(r.optional<std::uint64_t>("recovery_made_ms"));
  s.no_history = TOVRIN_TRY(settings_flag(r, "no_history"));
  s.view = TOVRIN_TRY(r.optional<std::string>("view"));
  s.summary_point = TOVRIN_TRY(r.optional<std::uint8_t>("summary_point"));
  s.summary_reread = TOVRIN_TRY(settings_flag(r, "summary_reread"));
  s.status_line = TOVRIN_TRY(r.optional<std::string>("status_line"));
  s.no_language_servers = TOVRIN_TRY(settings_flag(r, "no_language_servers"));
  s.no_thinking_line = TOVRIN_TRY(settings_flag(r, "no_thinking_line"));
  return s;
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (s.power_watts) o["power_watts"] = *s.power_watts;
  if (s.power_price) o["power_price"] = *s.power_price;
  if (s.power_currency) o["power_currency"] = *s.power_currency;
  o["notify"] = s.notify;
  if (s.grove) o["grove"] = *s.grove;
  if (s.recovery_made_ms) o["recovery_made_ms"] = *s.recovery_made_ms;
  if (s.no_history) o["no_history"] = true;
  if (s.view) o["view"] = *s.view;
  if (s.summary_point) o["summary_point"] = unsigned(*s.summary_point);
  if (s.summary_reread) o["summary_reread"] = true;
  if (s.status_line) o["status_line"] = *s.status_line;
  if (s.no_language_servers) o["no_language_servers"] = true;
  if (s.no_thinking_line) o["no_thinking_line"] = true;
  return o;
}

std::filesystem::path settings_json_path(const std::filesystem::path& home) {
  return home / "code" / "settings.json";
}

namespace {

// code/settings.json's text as settings, with the reader's words placed at the
// line and column they point at.
Result<Settings> settings_from_text(const std::filesystem::path& path, const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("reading " + path.string()));
  auto settings = settings_from_json(*parsed);
  if (!settings)
    return std::unexpected(json::with_position(std::move(settings).error(), text).context("reading " + path.string()));
  return settings;
}

}  // namespace

Result<std::optional<Settings>> read_settings_file(const std::filesystem::path& home) {
  const auto path = settings_json_path(home);
  auto text = files::read_state_file(path);
  if (!text) return std::unexpected(std::move(text).error().context("reading " + path.string()));
  if (!*text) return std::optional<Settings>();
  return std::optional<Settings>(TOVRIN_TRY(settings_from_text(path, **text)));
}

Settings load_settings(const std::filesystem::path& home) {
  if (config_file_exists(home)) {
    auto config = load_account_config(home);
    return config ? config->settings : Settings{};
  }
  auto settings = read_settings_file(home);
  if (!settings || !*settings) return Settings{};
  return std::move(**settings);
}

Status update_settings_file(const std::filesystem::path& home, const SettingsChange& change) {
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  TOVRIN_TRY_STATUS(files::ensure_private_dir(home / "code"));
  const auto path = settings_json_path(home);
  return files::update_state_file(path, [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    std::optional<Settings> current;
    if (text) current = TOVRIN_TRY(settings_from_text(path, *text));
    std::optional<Settings> next = TOVRIN_TRY(change(std::move(current)));
    if (!next) return std::optional<std::string>();
    return std::optional<std::string>(json::dump_pretty(settings_to_json(*next)));
  }, settings_file_mode(path));
}

}  // namespace tovrin::app
