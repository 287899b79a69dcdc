// What the model reads of a project besides the files it opens: the map for a
// job text (the files most likely to matter, with their definitions, then the
// other files) and, when there is no map, the project's files paragraph.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/map/rank.hpp"

namespace tovrin::agent {

inline constexpr std::size_t kMapBudgetTokens = 400;
inline constexpr std::size_t kMapOtherFilesBytes = 1600;

/// The printed map and the paths it shows, in order.
struct MapRender {
  std::string text;
  std::vector<std::string> shown;
};

/// The largest count of the eligible ranked definitions (those outside
/// `attached`) whose print fits `budget` estimated tokens; none when none fits.
std::optional<MapRender> map_render(const RepoMap& map, const std::vector<ScoredDefinition>& ranked,
                                    const std::set<std::string>& attached, std::size_t budget);

/// One line per folder ("src/: a.rs, b.rs", "./: " for the top), each ended by a line break.
std::string folder_listing(const std::map<std::string, std::vector<std::string>>& groups);

/// The files not shown by the map, within `limit` bytes: the full listing, or
/// a count per top folder cut with " …".
std::optional<std::string> map_other_files(const std::vector<std::string>& walked, const std::vector<std::string>& shown,
                                           std::size_t limit);

/// The map for a job text, or none when the job names nothing the ranking can
/// use. `context` is the task's ordered path table (files it has in view).
/// Takes the store's lock for the map's whole cycle. Blocking.
std::optional<std::string> repo_map_for_text(const std::filesystem::path& folder,
                                             const std::optional<std::filesystem::path>& home,
                                             const std::vector<std::string>& context, std::string_view text,
                                             std::size_t budget, std::size_t other_files_limit);

/// "The project's files, so you needn't list folders to find them:" and the
/// files by folder when they fit `limit` bytes; else the count per top folder,
/// cut with " …". None when the walker lists no file. Blocking.
std::optional<std::string> prompt_project_files(const std::filesystem::path& folder, std::size_t limit);
/// The same over a listing already walked.
std::optional<std::string> project_files_paragraph(const std::vector<std::string>& files, std::size_t limit);

}  // namespace tovrin::agent
