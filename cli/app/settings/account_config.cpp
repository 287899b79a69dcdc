// config.json: strict reading, the written layout, and whole-file replacement.
#include "cli/app/settings/account_config.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/private_files.hpp"

namespace tovrin::app {
namespace {

using json::Json;
using json::ObjectReader;

Result<LogKeys> read_log_keys(const ObjectReader& top) {
  const Json* v = top.find("log_keys");
  if (!v) return fail("missing field `log_keys`");
  auto reader = ObjectReader::open(*v, "log_keys");
  if (!reader) return std::unexpected(std::move(reader).error());
  LogKeys k;
  k.origin = TOVRIN_TRY(reader->required<std::string>("origin"));
  k.log_key = TOVRIN_TRY(reader->required<std::string>("log_key"));
  k.rangers = TOVRIN_TRY(reader->required<std::vector<std::string>>("rangers"));
  k.threshold = TOVRIN_TRY(reader->required<std::uint32_t>("threshold"));
  return k;
}

Result<bool> flag(const ObjectReader& r, std::string_view key) {
  const Json* v = r.find(key);
  if (!v) return false;
  return json::read<bool>(*v, r.child_path(key));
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
  Json value = TOVRIN_TRY(json::parse_strict(text));
  if (!value.is_object()) return fail(json::invalid_type(value, "the account configuration"));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(value));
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
  keys["rangers"] = c.log_keys.rangers;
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

Result<Config> load_account_config(const std::filesystem::path& home) {
  const auto path = config_path(home);
  auto text = files::read_file(path);
  if (!text) {
    int err = text.error().os_errno();
    if (err == ENOENT) return fail(std::string(kNoAccountYet));
    Error e = err ? Error::from_errno(err) : Error(text.error().message());
    return fail(std::move(e).context("tovrin couldn't read " + path.string()));
  }
  if (to_valid_utf8(*text) != *text)
    return fail(Error("stream did not contain valid UTF-8").context("tovrin couldn't read " + path.string()));
  return parse_account_config(*text);
}

Result<std::optional<Config>> load_account_config_if_present(const std::filesystem::path& home) {
  struct stat st {};
  if (::lstat(config_path(home).c_str(), &st) != 0 && errno == ENOENT) return std::optional<Config>();
  auto config = load_account_config(home);
  if (!config) return std::unexpected(std::move(config).error());
  return std::optional<Config>(std::move(*config));
}

Status save_account_config(const std::filesystem::path& home, const Config& config) {
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  return write_private_file(config_path(home), render_account_config(config), false);
}

}  // namespace tovrin::app
