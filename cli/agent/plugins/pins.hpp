// The person's yes to a plugin, kept outside the project: a pin file in the
// home folder holding the SHA-256 of every file the plugin had at the yes.
// While the files still match it the plugin is used; any change waits for a
// new yes. Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/plugins_part.hpp"

namespace tovrin::agent::plugins {

/// `<home>/code/plugins/<folder key>.json`; none without a home or when the
/// folder's key can't be made.
std::optional<std::filesystem::path> plugin_yes_file(const std::filesystem::path& real_folder,
                                                     const std::optional<std::filesystem::path>& home);

/// One pinned file as the pin file holds it: "path", then "sha256".
json::OrderedJson file_pin_json(const FilePin& pin);
/// The pin file's text: "plugin", "folder", "files" (each "path", "sha256"),
/// indented by two spaces, no line end after the closing brace. Pure.
std::string plugin_pin_text(const Plugin& plugin);

/// Keeps the yes: writes the plugin's pin file whole (0600 in 0700 folders).
/// None, or the sentence why not.
std::optional<std::string> plugin_pin_write(const Plugin& plugin, const std::optional<std::filesystem::path>& home);

/// Where the plugin stands against its pin file: a problem (it can't be
/// pinned), new (no yes kept), changed (the files differ) or pinned.
PluginTrustState plugin_trust_state(const Plugin& plugin, const std::optional<std::filesystem::path>& home);

/// The pins the person's yes to the plugin kept (its pin file), or none.
std::optional<std::vector<FilePin>> plugin_yes_pins(const Plugin& plugin,
                                                    const std::optional<std::filesystem::path>& home);

/// The check before any code of a plugin runs: its folder read and pinned
/// again now, and compared with the pin file. True only when it is pinned.
bool plugin_still_pinned(const Plugin& plugin, const std::optional<std::filesystem::path>& home);

/// "your plugin" or "this project's plugin".
std::string plugin_whose_words(const Plugin& plugin);

/// The note of a plugin that isn't used, by its state; none when it is pinned.
std::optional<std::string> plugin_refusal_note(const Plugin& plugin, const PluginTrustState& state);

}  // namespace tovrin::agent::plugins
