// What one question or conversation runs with, and the question helpers the
// runner calls between parsing and asking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/secrets/sealing_key.hpp"

namespace tovrin::app {

/// Where questions go. `name` is set for a group, a server and a provider.
struct Place {
  enum class Kind { PublicNetwork, PrivateGroup, ThisComputer, YourServer, ProviderApi };
  Kind kind = Kind::PublicNetwork;
  std::string name;
  bool operator==(const Place&) const = default;
};

/// The label a place is kept and shown under: "Dozovo", "grove {}", "this
/// computer", "your server {}" or "provider {}". Pure.
std::string place_label_of(const Place& place);

/// Which relays the peer-to-peer endpoint uses.
enum class RelayMode { Tovrin, N0, Off };

/// The endpoint's relay word (net::net_relays_option_parse) in this program's terms.
Result<RelayMode> net_relays_option_parse(std::string_view text);

struct TalkSettings {
  Place place;
  std::optional<std::string> model_name;  // filled by the question commands
  std::optional<std::string> second;      // likewise, left empty here
  std::optional<std::string> model;
  std::uint64_t budget_micros = 0;
  bool scrub = true;
  ThinkLevel think = ThinkLevel::Low;
  RelayMode relays = RelayMode::Tovrin;
};

/// TalkSettings from completed question options (the group choice already
/// filled from the settings). Fails only on a bad relay word. Pure.
Result<TalkSettings> talk_settings_from_options(const TalkArgs& args);

/// "public network", "private group {}", "this computer", or the name. Pure.
std::string place_label(const Place& place);
/// The words that name a model to the person, on every screen (cli/agent/profile).
using agent::model_label;

/// The line shown above an answer (two leading spaces, no line end); the
/// model in `model_label`'s words. Pure.
std::string talk_header_line(const TalkSettings& settings, std::string_view model,
                             const std::optional<std::string>& family);

/// One line per pair, in order: the key in lower case (full Unicode lower
/// casing) with its first character made upper case when it is an ASCII
/// letter, ": ", the value and a line feed; an empty list gives "". Pure.
std::string key_value_lines(const std::vector<std::pair<std::string, std::string>>& pairs);

/// The choice with the settings' default group filled in when it names neither
/// a group nor the public network. Reads the settings only then. Blocking.
GroveChoice choice_from_settings(GroveChoice choice, const std::filesystem::path& home);

/// Reads or makes `history.key` in the home folder (32 bytes, 0600), after
/// moving one that an earlier build kept in `history/` beside it. Blocking.
Result<SealingKey> history_key_make(const std::filesystem::path& home);
/// Reads or makes the history key (`history_key_make`) and sets the process
/// sealing key from it, unless it is set already; on failure writes the
/// "your history isn't sealed this time" line to standard error, once, and
/// the process stays unsealed for the rest of its life. Blocking.
void history_seal_key(const std::filesystem::path& home);
/// The same, saying nothing when the key can't be had: for a full-screen view,
/// where a line on standard error would land over the screen. Blocking.
void history_seal_key_quietly(const std::filesystem::path& home);

/// The history folder, or nothing when the settings turn history off (then
/// the sealing key is not touched). Blocking.
std::optional<std::filesystem::path> open_history_unless_off(const std::filesystem::path& home);

}  // namespace tovrin::app
