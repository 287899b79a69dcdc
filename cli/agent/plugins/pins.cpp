// The pin file of a plugin: its path, its text, writing it, and comparing a
// plugin's files with it.
#include "cli/agent/plugins/pins.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent::plugins {
namespace {

namespace fs = std::filesystem;

// The pins a pin file's text holds for this plugin's name and folder; none
// when it isn't a pin file.
std::optional<std::vector<FilePin>> pin_file_pins(const std::string& text, const Plugin& plugin) {
  Result<json::Json> parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& doc = *parsed;
  if (!doc.contains("plugin") || !doc["plugin"].is_string() || !doc.contains("folder") || !doc["folder"].is_string() ||
      !doc.contains("files") || !doc["files"].is_array())
    return std::nullopt;
  if (doc["plugin"].get<std::string>() != plugin.name) return std::vector<FilePin>{{"", ""}};  // never equal
  std::vector<FilePin> pins;
  for (const json::Json& f : doc["files"]) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("sha256") ||
        !f["sha256"].is_string())
      return std::nullopt;
    pins.push_back({f["path"].get<std::string>(), f["sha256"].get<std::string>()});
  }
  return pins;
}

}  // namespace

std::optional<fs::path> plugin_yes_file(const fs::path& real_folder, const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  Result<std::string> key = folder_key_hex16(real_folder);
  if (!key) return std::nullopt;
  return *home / "code" / "plugins" / (*key + ".json");
}

json::OrderedJson file_pin_json(const FilePin& pin) {
  json::OrderedJson f = json::OrderedJson::object();
  f["path"] = pin.path;
  f["sha256"] = pin.sha256;
  return f;
}

std::string plugin_pin_text(const Plugin& plugin) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["plugin"] = plugin.name;
  doc["folder"] = plugin.real_folder.string();
  doc["files"] = json::OrderedJson::array();
  for (const FilePin& pin : plugin.files) doc["files"].push_back(file_pin_json(pin));
  return doc.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

std::optional<std::string> plugin_pin_write(const Plugin& plugin, const std::optional<fs::path>& home) {
  if (plugin.files_error) return fmt::format("the plugin {} can't be pinned: {}", plugin.name, *plugin.files_error);
  if (!home) return "there's nowhere outside the plugin to keep your yes";
  const std::optional<fs::path> file = plugin_yes_file(plugin.real_folder, home);
  if (!file) return "the plugin's folder couldn't be named";
  // The system's own words (innermost), without the "creating {path}" or
  // "writing {path}" the file helpers put before them: the sentence names the
  // plugin already.
  // Private like every other yes kept in the home folder.
  for (const fs::path& dir : {*home / "code", file->parent_path()})
    if (Status made = files::ensure_private_dir(dir); !made) return made.error().innermost();
  if (Status written = files::write_private_file(*file, plugin_pin_text(plugin)); !written)
    return written.error().innermost();
  return std::nullopt;
}

PluginTrustState plugin_trust_state(const Plugin& plugin, const std::optional<fs::path>& home) {
  if (plugin.files_error) return {PluginTrust::problem, *plugin.files_error};
  if (!home) return {PluginTrust::problem, "there's nowhere outside it to keep your yes"};
  const std::optional<fs::path> file = plugin_yes_file(plugin.real_folder, home);
  if (!file) return {PluginTrust::fresh, ""};
  Result<std::optional<std::string>> text = files::read_state_file(*file);
  if (!text || !*text) return {PluginTrust::fresh, ""};
  const std::optional<std::vector<FilePin>> pins = pin_file_pins(**text, plugin);
  if (!pins || *pins != plugin.files) return {PluginTrust::changed, ""};
  return {PluginTrust::pinned, ""};
}

std::optional<std::vector<FilePin>> plugin_yes_pins(const Plugin& plugin, const std::optional<fs::path>& home) {
  const std::optional<fs::path> file = plugin_yes_file(plugin.real_folder, home);
  if (!file) return std::nullopt;
  Result<std::optional<std::string>> text = files::read_state_file(*file);
  if (!text || !*text) return std::nullopt;
  return pin_file_pins(**text, plugin);
}

bool plugin_still_pinned(const Plugin& plugin, const std::optional<fs::path>& home) {
  Plugin now = plugin;
  Result<std::vector<FilePin>> files = plugin_files_digest(plugin.real_folder);
  if (!files) return false;
  now.files = std::move(*files);
  now.files_error.reset();
  return plugin_trust_state(now, home).trust == PluginTrust::pinned;
}

std::string plugin_whose_words(const Plugin& plugin) { return plugin.yours ? "your plugin" : "this project's plugin"; }

std::optional<std::string> plugin_refusal_note(const Plugin& plugin, const PluginTrustState& state) {
  const std::string whose = plugin_whose_words(plugin);
  switch (state.trust) {
    case PluginTrust::pinned: return std::nullopt;
    case PluginTrust::fresh:
      return fmt::format("{} {} waits for your yes on the trust screen (/trust): until then nothing of it is used",
                         whose, plugin.name);
    case PluginTrust::changed:
      return fmt::format("{} {} changed since your yes, so nothing of it is used until the trust screen's yes (/trust)",
                         whose, plugin.name);
    case PluginTrust::problem:
      return fmt::format("{} {} isn't used: {}, so it can't be pinned", whose, plugin.name, state.problem);
  }
  return std::nullopt;
}

}  // namespace tovrin::agent::plugins
