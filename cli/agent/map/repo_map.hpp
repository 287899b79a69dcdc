// A project's repository map: every source file's definitions, scopes and
// uses, kept in a cache file under the program's home folder, brought up to
// date with the files on disk at each use, and held in a process-wide store
// of the four most recently used maps. Also the project walker, which says
// which files count as the project's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/map/outline.hpp"
#include "cli/agent/tools/walk.hpp"

namespace tovrin::agent {

/// The stored record of one file: its stamp (modification time in
/// nanoseconds since 1970, size in bytes) and its outline.
struct Tags {
  std::pair<std::uint64_t, std::uint64_t> stamp{0, 0};
  FileOutline outline;
  bool operator==(const Tags&) const = default;
};

/// One project's map in memory.
struct RepoMap {
  std::filesystem::path folder;                    // canonical, or as given
  std::optional<std::filesystem::path> cache_path;  // none: lives only in memory
  std::map<std::string, Tags> files;               // by relative path, in byte order
  bool changed = false;
};

/// The cache file's root record.
struct Kept {
  std::uint64_t version = 1;
  std::string folder;
  std::map<std::string, Tags> files;
};

inline constexpr std::size_t kWalkerLimit = 20000;
inline constexpr std::uint64_t kMapLargestFile = 1048576;

/// The cache file's content of a map: one compact JSON object.
std::string kept_to_json(const RepoMap& map);
/// Reads a cache file's content; fails on a missing or repeated key, a kind
/// word outside the eleven or an element of the wrong length.
Result<Kept> kept_from_json(std::string_view text);
/// The uses as the cache file writes them: "name" or "name:count", joined by blanks.
std::string tags_uses_text(const std::vector<std::pair<std::string, std::uint32_t>>& uses);
/// The uses read back from their text.
std::vector<std::pair<std::string, std::uint32_t>> tags_uses_read(std::string_view text);

/// The map of `folder` from its cache file in `cache_folder` (none: in memory
/// only). Never fails: whatever goes wrong gives empty files. Blocking.
RepoMap repo_map_load(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& cache_folder);
/// Writes the cache file (0600, in a 0700 folder, through a unique temporary
/// file) when the map has one and changed; a failure leaves `changed` set. Blocking.
void repo_map_save(RepoMap& map);

/// Files parsed and entries removed by one refresh.
struct RefreshCounts {
  std::size_t parsed = 0;
  std::size_t removed = 0;
};
/// Brings the map up to date with the files on disk: new and changed files
/// parsed on 1 to 8 threads, vanished ones dropped. Blocking.
RefreshCounts repo_map_refresh(RepoMap& map);
/// A file's stamp from its metadata.
std::pair<std::uint64_t, std::uint64_t> file_stamp(const struct stat& st);

/// The cache folder of the program's home: `<home>/code/index`.
std::optional<std::filesystem::path> map_cache_folder(const std::optional<std::filesystem::path>& home);

/// One use of the store: under its one process-wide lock, takes out the map of
/// (folder, cache folder) or loads it, refreshes it, saves it, hands it to
/// `use`, and puts it back as the most recently used (at most 4 are kept).
/// Blocking; one map cycle runs at a time in the process.
void repo_map_use(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& cache_folder,
                  const std::function<void(RepoMap&)>& use);
/// The folders the store holds, least recently used first (for tests).
std::vector<std::filesystem::path> repo_map_store_folders();
/// Empties the store (for tests and benchmarks).
void repo_map_store_clear();

/// The project walker over one start folder, not yet walked: hidden entries
/// walked, every ignore file honoured (also outside a git repository), ".git"
/// never entered, links not followed, no depth limit.
struct ProjectWalker {
  std::filesystem::path start;
  tools::WalkOptions options;
};
ProjectWalker project_walker_builder(const std::filesystem::path& start);

/// The project's files: paths relative to `folder`, "/"-separated, in walk
/// order (a folder's entries by name, its contents right after it), hidden
/// files too, ignore files honoured, links and ".git" never followed; at most
/// `limit`; `stop`, when given, is asked before each entry and true ends the
/// walk there. Never fails. Blocking.
std::vector<std::string> project_walker_build(const std::filesystem::path& folder, std::size_t limit,
                                              const std::function<bool()>& stop = {});

}  // namespace tovrin::agent
