// What a `code` session hands its window once it runs: the places' models
// sheet, the settings it started with and the saved permissions' folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/session/page_facts.hpp"
#include "cli/session/worker/place_moves.hpp"
#include "cli/tui/watch/watch_server.hpp"
#include "cli/tui/watch/watch_sheets.hpp"

namespace tovrin::app::code {

/// The models sheet of a place: its models first, then every other place's,
/// numbered, the one in use marked "now"; the places that couldn't be listed
/// in "closed". Fails when the place itself can't list its models.
Task<Result<nlohmann::json>> places_sheet_json(std::shared_ptr<tui::rozadu::PlacesService> switcher,
                                                tui::PlaceLabel place, std::string model,
                                                tui::rozadu::ShortModelName short_name);

/// The window's settings: each setting the session started with, its value
/// from the session's settings rows when they hold it (those follow the
/// session), else as it started, "changed here" when that value is no longer
/// the starting one, else where it came from, and how to change it, as /config
/// shows them.
std::vector<tui::watch::SettingRow> watch_setting_rows(
    const std::vector<tui::rozadu::SettingOrigin>& origins,
    const std::vector<std::pair<std::string, std::string>>& starting,
    const std::vector<tui::rozadu::SettingRow>& now);

/// The window follows the session's settings rows: each change of them,
/// which the screen loops make, replaces the window's settings.
void watch_follow_settings(tui::watch::Watch& watch, tui::rozadu::PageFacts& pages);

/// The callable through which the models sheet asks the places the session
/// reaches which models they offer; it holds its own share of the switcher.
tui::watch::PlacesHandle places_handle_new(std::shared_ptr<tui::rozadu::PlacesService> switcher);

/// The folder the session's window watches and the home folder its home
/// sheets read: the process's current folder and `home`.
struct WatchFolderRecord {
  std::filesystem::path folder;
  std::filesystem::path home;
};

/// The session's folder record for its window; the failure to read the
/// current folder, with the system's words, when it can't be read (the
/// launcher then goes on without the window). Blocking.
Result<WatchFolderRecord> watch_folder_record(const std::filesystem::path& home);

/// The window's launch record of a session.
tui::watch::LaunchRecord watch_launch_record(std::shared_ptr<tui::rozadu::PlacesService> switcher,
                                             const tui::rozadu::PageFacts& pages, std::vector<std::string> allowed,
                                             const std::filesystem::path& home);

}  // namespace tovrin::app::code
