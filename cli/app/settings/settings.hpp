// The person's settings: the record, its JSON form, and where it is kept
// (inside config.json on a set-up computer, else code/settings.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tovrin::app {

/// The person's choices that outlive one command. Every field is optional;
/// the default-constructed record is "the defaults".
struct Settings {
  std::optional<double> power_watts;
  std::optional<double> power_price;
  std::optional<std::string> power_currency;
  bool notify = false;
  std::optional<std::string> grove;
  std::optional<std::uint64_t> recovery_made_ms;
  bool no_history = false;
  std::optional<std::string> view;
  std::optional<std::uint8_t> summary_point;
  bool summary_reread = false;
  std::optional<std::string> status_line;
  bool no_language_servers = false;
  bool no_thinking_line = false;

  bool operator==(const Settings&) const = default;
};

/// The settings object's keys, in record order: the only ones it reads.
inline constexpr std::string_view kSettingsKeys[] = {
    "power_watts", "power_price",    "power_currency", "notify",      "grove",
    "recovery_made_ms", "no_history", "view", "summary_point", "summary_reread",
    "status_line", "no_language_servers", "no_thinking_line"};

/// Reads the settings object: unknown keys are skipped, a repeated key or any
/// value of the wrong type makes the whole object unreadable. Pure.
Result<Settings> settings_from_json(const nlohmann::json& value);
/// The settings object in record order: absent and false fields left out,
/// `notify` always written. Returned as an ordered JSON value. Pure.
nlohmann::ordered_json settings_to_json(const Settings& settings);

/// `code/settings.json` in the home folder.
std::filesystem::path settings_json_path(const std::filesystem::path& home);

/// The settings in force: config.json's when it exists and loads, the defaults
/// when it exists but does not; else code/settings.json, or the defaults when
/// that is missing or unreadable. Never fails, never writes. Blocking.
Settings load_settings(const std::filesystem::path& home);

/// Reads code/settings.json strictly: nullopt when it does not exist, an error
/// when it exists but cannot be read or parsed. For writers that must not put
/// defaults over settings they could not read. Blocking.
Result<std::optional<Settings>> read_settings_file(const std::filesystem::path& home);

/// The settings to write given code/settings.json as it is now (nullopt when
/// there is none); nullopt leaves the file as it is.
using SettingsChange = std::function<Result<std::optional<Settings>>(std::optional<Settings> current)>;

/// Changes code/settings.json without losing another process's change made at
/// the same time: under the file's lock, reads it (an unreadable or damaged
/// file is read_settings_file's error and stays as it is), hands it to `change`
/// and writes what that returns whole. Blocking.
Status update_settings_file(const std::filesystem::path& home, const SettingsChange& change);

}  // namespace tovrin::app
