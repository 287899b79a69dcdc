// config.json: strict reading, the written layout, and whole-file replacement.
#include "cli/app/settings/account_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/private_files.hpp"

namespace tovrin::app {
namespace {

using json::Json;
using json::ObjectReader;

// `log_keys`, read by the server view's own reader (keys by name, an array of the
// values in order, errors named from the file's top).
Result<LogKeys> read_log_keys(const ObjectReader& top) {
  const Json* v = top.find("log_keys");
  if (!v) return fail("missing field `log_keys`");
  central::LogKeys read = TOVRIN_TRY(central::log_keys_at(*v, top.child_path("log_keys")));
  LogKeys k{std::move(read.origin), std::move(read.log_key), {}, read.threshold};
  for (auto& [name, key] : read.rangers) k.rangers.push_back(Ranger{std::move(name), std::move(key)});
  return k;
}

Result<bool> flag(const ObjectReader& r, std::string_view key) {
  const Json* v = r.find(key);
  if (!v) return false;
  return json::read<bool>(*v, r.child_path(key));
}

// The record's nine keys; every other key is passed over with its value.
constexpr std::string_view kConfigKeys[] = {"gateway",  "account",  "log_keys", "default_model", "gateway_endpoint",
                                            "country",  "settings", "device",   "groves_only"};

// The first key given twice inside `value` (at `path`), as the reader's
// refusal: "duplicate field `x`" in the object that holds it. With `read`, an
// object whose keys are a record's: only the keys it reads count there.
std::optional<Error> repeated_within(const Json& value, const std::string& path,
                                     std::span<const std::string_view> read = {}) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!read.empty() && std::ranges::find(read, std::string_view(it.key())) == read.end()) continue;
      const std::string child = path + "." + it.key();
      if (json::is_repeated_mark(it.value()))
        return Error(fmt::format("duplicate field `{}`", it.key())).context(fmt::format("in `{}`", path));
      if (auto inner = repeated_within(it.value(), child)) return inner;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto inner = repeated_within(value[i], fmt::format("{}[{}]", path, i))) return inner;
  }
  return std::nullopt;
}

}  // namespace

bool config_file_exists(const std::filesystem::path& home) {
  struct stat st {};
  return ::stat(config_path(home).c_str(), &st) == 0;
}

std::filesystem::path settings_file_path(const std::filesystem::path& home) {
  return config_file_exists(home) ? config_path(home) : settings_json_path(home);
}

Result<Config> parse_account_config(std::string_view text) {
  // A repeated key is refused only where the record reads it: a key it doesn't
  // name is passed over whatever it holds.
  Json value = TOVRIN_TRY(json::parse_strict(text, json::RepeatedKey::mark));
  if (!value.is_object()) return fail(json::invalid_type(value, "the account configuration"));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(value));
  for (std::string_view key : kConfigKeys) {
    const Json* v = r.find(key);
    if (!v) continue;
    if (json::is_repeated_mark(*v)) return std::unexpected(r.named(key).error());
    const std::span<const std::string_view> read =
        key == "settings" ? std::span<const std::string_view>(kSettingsKeys) : std::span<const std::string_view>();
    if (auto inner = repeated_within(*v, std::string(key), read)) return std::unexpected(std::move(*inner));
  }
  Config c;
  c.gateway = TOVRIN_TRY(r.required<std::string>("gateway"));
  c.account = TOVRIN_TRY(r.required<std::string>("account"));
  c.log_keys = TOVRIN_TRY(read_log_keys(r));
  c.default_model = TOVRIN_TRY(r.optional<std::string>("default_model"));
  c.gateway_endpoint = TOVRIN_TRY(r.optional<std::string>("gateway_endpoint"));
  c.country = TOVRIN_TRY(r.optional<std::string>("country"));
  if (const Json* s = r.find("settings")) c.settings = TOVRIN_TRY(settings_from_json(*s));
  c.device = TOVRIN_TRY(flag(r, "device"));
  c.groves_only = TOVRIN_TRY(flag(r, "groves_only"));
  return c;
}

std::string render_account_config(const Config& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["gateway"] = c.gateway;
  o["account"] = c.account;
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  keys["origin"] = c.log_keys.origin;
  keys["log_key"] = c.log_keys.log_key;
  nlohmann::ordered_json rangers = nlohmann::ordered_json::array();
  for (const Ranger& r : c.log_keys.rangers) rangers.push_back({r.name, r.key});
  keys["rangers"] = std::move(rangers);
  keys["threshold"] = c.log_keys.threshold;
  o["log_keys"] = std::move(keys);
  o["default_model"] = c.default_model ? nlohmann::ordered_json(*c.default_model) : nlohmann::ordered_json();
  if (c.gateway_endpoint) o["gateway_endpoint"] = *c.gateway_endpoint;
  if (c.country) o["country"] = *c.country;
  o["settings"] = settings_to_json(c.settings);
  if (c.device) o["device"] = true;
  if (c.groves_only) o["groves_only"] = true;
  return json::dump_pretty(o);
}

namespace {

// config.json's text as a record: strictly, with the reader's words placed at
// the file's line and column, after the file's path (a person who meets it at
// any command has no other way to tell which file is damaged).
Result<Config> config_from_text(const std::filesystem::path& path, const std::string& text) {
  if (to_valid_utf8(text) != text)
    return fail(Error("stream did not contain valid UTF-8").context("tovrin couldn't read " + path.string()));
  auto config = parse_account_config(text);
  if (!config) return fail(json::with_position(std::move(config).error(), text).context(path.string()));
  return config;
}

}  // namespace

Result<Config> load_account_config(const std::filesystem::path& home) {
  const auto path = config_path(home);
  auto text = files::read_state_file(path);
  if (!text) return fail(std::move(text).error().context("tovrin couldn't read " + path.string()));
  if (!*text) return fail(std::string(kNoAccountYet));
  return config_from_text(path, **text);
}

Result<std::optional<Config>> load_account_config_if_present(const std::filesystem::path& home) {
  struct stat st {};
  if (::lstat(config_path(home).c_str(), &st) != 0 && errno == ENOENT) return std::optional<Config>();
  auto config = load_account_config(home);
  if (!config) return std::unexpected(std::move(config).error());
  return std::optional<Config>(std::move(*config));
}

Status update_account_config(const std::filesystem::path& home, const ConfigChange& change) {
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  const auto path = config_path(home);
  return files::update_state_file(path, [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    std::optional<Config> current;
    if (text) current = TOVRIN_TRY(config_from_text(path, *text));
    std::optional<Config> next = TOVRIN_TRY(change(std::move(current)));
    if (!next) return std::optional<std::string>();
    return std::optional<std::string>(render_account_config(*next));
  }, settings_file_mode(path));
}

namespace {

// config.json's text as a configuration, or nothing when it doesn't read as one.
std::optional<Config> config_of_text(const std::optional<std::string>& text) {
  if (!text || to_valid_utf8(*text) != *text) return std::nullopt;
  auto read = parse_account_config(*text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

Status set_up_account_config(const std::filesystem::path& home, const ConfigSetUp& change) {
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  const auto path = config_path(home);
  struct stat st {};
  const bool regular_or_none = ::lstat(path.c_str(), &st) != 0 ||
                               (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= files::kDefaultReadCap);
  if (!regular_or_none)
    return files::update_state_file(
        path, [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
          Config next = TOVRIN_TRY(change(config_of_text(text)));
          return std::optional<std::string>(render_account_config(next));
        },
        files::kPrivateFileMode);
  // A regular file that can't be read (no permission) is replaced like one that
  // doesn't parse: its reading error is the set-up's "nothing there".
  files::FileLock lock =
      TOVRIN_TRY(files::FileLock::acquire(files::lock_path_for(path), files::FileLock::Mode::Exclusive));
  auto text = files::read_state_file(path);
  Config next = TOVRIN_TRY(change(text ? config_of_text(*text) : std::nullopt));
  return files::write_file_atomic(path, render_account_config(next), files::kPrivateFileMode);
}

}  // namespace tovrin::app
