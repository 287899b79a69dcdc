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
#include "cli/tui/watch/watch_sheets.hpp"

namespace tovrin::app::code {

/// The models sheet of a place: its models first, then every other place's,
/// numbered, the one in use marked "now"; the places that couldn't be listed
/// in "closed". Fails when the place itself can't list its models.
Task<Result<nlohmann::json>> places_models_view(std::shared_ptr<tui::rozadu::PlaceSwitcher> switcher,
                                                tui::PlaceLabel place, std::string model,
                                                tui::rozadu::ShortModelName short_name);

/// The settings rows the session started with, where each came from.
std::vector<tui::watch::SettingRow> watch_setting_rows(const tui::rozadu::PageFacts& pages);

/// The window's launch record of a session.
tui::watch::LaunchRecord watch_launch_record(std::shared_ptr<tui::rozadu::PlaceSwitcher> switcher,
                                             const tui::rozadu::PageFacts& pages, std::vector<std::string> allowed,
                                             const std::filesystem::path& home);

}  // namespace tovrin::app::code
