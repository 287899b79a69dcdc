// The settings a code session starts with and where each came from, built once
// by the launcher for /config, with the other facts the session's own pages
// read (the colours in force, the scrubber, memories, the record file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/app/code/start.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/session/page_facts.hpp"

namespace tovrin::app::code {

/// What the launcher knows of the session's start: the session's opening
/// settings record.
struct OpeningSettingsInput {
  Settings settings;                        // the person's, as read at the start
  std::string mode = "ask";                 // as given to --mode
  std::optional<std::string> place_option;  // "--server lab", "--public", … as given
  std::optional<std::string> model_option;  // --model's text
  double budget = 5, daily_limit = 50;      // credits
  std::optional<std::string> think;         // --think's text
  std::optional<std::string> helpers;       // --helpers's text
  bool memory = false;
  std::uint32_t max_steps = 60;
  std::size_t added_folders = 0;
  std::size_t allow_rules = 0;
  bool scrub = true;
  bool picked_up = false;
  // The launcher's words for the place, the model and thinking.
  std::string place_words, model_words, thinking_words;
  std::optional<tui::ThemeMode> colours;  // the colours in force
};

/// The place option as the person gave it: "--this-computer", "--server {}",
/// "--public", "--group {}", or none. A group that is only the settings'
/// default group wasn't given. Pure.
std::optional<std::string> place_option_typed(bool this_computer, const std::optional<std::string>& server,
                                              bool is_public, const std::optional<std::string>& group,
                                              const std::optional<std::string>& default_group);

/// The session's opening settings record: the person's settings read from the
/// home folder (unreadable ones read as none) with the `code` command's
/// options; the place option as typed is the first of --this-computer,
/// --server, --public and --group that was given. The launcher's words, the
/// added folders' count and whether a task was picked up are the launcher's
/// to fill. Blocking (reads the settings).
OpeningSettingsInput session_settings_load(const std::filesystem::path& home, const CodeStartArgs& args);

/// The session's settings rows, in their fixed order. Pure given `env`.
std::vector<tui::rozadu::SettingOrigin> session_settings_origins(const OpeningSettingsInput& input,
                                                                 const Settings& settings, const EnvReader& env);

/// The rows as (key, value) pairs: the values the screen compares with now.
std::vector<std::pair<std::string, std::string>> settings_starting_values(
    const std::vector<tui::rozadu::SettingOrigin>& rows);

}  // namespace tovrin::app::code
