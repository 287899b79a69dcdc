// The session's own pages and small commands that the screen answers from its
// state: /config (what the session goes by, where each setting came from),
// /sandbox (what the task's commands may write, read and reach), /privacy
// (where the task runs and who reads what leaves) and /colours; and the
// screen side of /permissions and /add-dir, which read the line and hand the
// worker its command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui::rozadu {

/// Where a setting came from, in words: "tovrin' default", "from the command
/// line, {}", "from your settings (tovrin config)", "from the environment, {}",
/// "where this task last ran". Pure.
std::string config_origin_words(const SettingOrigin& origin);
/// The setting's value now, for the keys the screen follows ("mode", "model",
/// "budget", "colours", "thinking", "where it runs"); none for any other. Pure.
std::optional<std::string> config_current_value(const SessionState& state, std::string_view key);
/// The settings rows anew: "mode", "where it runs", "model", "budget",
/// "thinking" and "colours", in this order, each with its value now, those
/// without a value (or with an empty one, not known yet) left out. The page facts' `settings_changed` hears of a
/// list that differs from the one before.
void settings_rows_refresh(SessionState& state);
/// One setting as /config and the window show it: the value now (the value
/// it started with when `now` knows no value for its key), "changed here" when
/// that differs from its starting value, else where it came from, and how to
/// change it.
struct SettingShown {
  std::string key, value, origin, how;
};
/// Each of `origins` shown, in their order; `now` gives a key's value now, or
/// none when the session doesn't follow that setting. Pure.
std::vector<SettingShown> settings_shown(const std::vector<SettingOrigin>& origins,
                                         const std::vector<std::pair<std::string, std::string>>& starting,
                                         const std::function<std::optional<std::string>(std::string_view)>& now);
/// The /config page: each setting's value now, "changed here" or where it came
/// from, and how to change it. Pure.
InfoSheet config_origins_text(const SessionState& state);

/// The place of a settings row "where it runs", in words: a server or a
/// provider with who reads the steps there, the other places by their kind,
/// and a text that names no place as it is. Pure.
std::string config_place_words(std::string_view place_label, const std::optional<std::string>& reach);

/// The same words for the place the session is in, with the reach the worker
/// told for it. Pure.
std::string session_place_words(const SessionState& state);

/// The words of a colours setting: "night", "day", "terminal", and "clock"
/// for none. Pure.
std::string_view colours_setting_word(std::optional<ThemeMode> colours);
/// The notice of a colours change, the session's /colours and the home's alike:
/// "colours: {word} from now on; tovrin config set colours {word} keeps them".
std::string colours_set_notice(std::optional<ThemeMode> colours);
/// The notice of a colours word that names none.
inline constexpr std::string_view kColoursAre = "the colours are night, day, terminal or clock";
/// `/colours [NAME]`: the words of the setting in force (`colours_theme_words`),
/// or the process-wide setting changed for the rest of the session and the
/// screen loop's SetColours, its byte the theme, to draw it.
std::optional<SessionCommand> colours_command(SessionState& state, std::string_view args);

/// The /sandbox page, from the state and the task's record file (read here;
/// an unreadable file counts as empty). Blocking (reads the file).
InfoSheet sandbox_facts(const SessionState& state);
/// The /privacy page: where the task runs, what leaves, who reads it, the
/// scrubber, what tovrin' server and this computer keep. Pure.
InfoSheet privacy_text(const SessionState& state);

/// What a Permissions command asks of the worker, in its byte: the listing,
/// forgetting rule `number`, or keeping the rule in `text` as allow, ask or deny.
enum class PermissionsAsk : std::uint8_t { List = 0, Forget = 1, Allow = 2, Ask = 3, Deny = 4 };

/// `/permissions …` (the whole line): the worker's command, or a usage notice.
std::optional<SessionCommand> permissions_slash(SessionState& state, std::string_view line);
/// `/add-dir DIR` (the whole line): the worker's command, or a notice (no
/// folder, or a turn at work).
std::optional<SessionCommand> add_dir_slash(SessionState& state, std::string_view line);

/// The session's task's record file read as records (opened when sealed);
/// nothing without a task or a regular file.
std::vector<json::Json> session_task_records(const SessionState& state);

}  // namespace tovrin::tui::rozadu
