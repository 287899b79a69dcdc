// Bringing a map up to date with the files on disk, and the project walker.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <tree_sitter/api.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/map/repo_map.hpp"
#include "cli/agent/search/parallel_walk.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/walk.hpp"

namespace tovrin::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRefreshNulProbe = 8192;
constexpr std::uint64_t kRefreshLongestLine = 400;
constexpr std::size_t kRefreshMostThreads = 8;

struct RefreshCandidate {
  std::string rel;
  fs::path full;
  std::pair<std::uint64_t, std::uint64_t> stamp;
};

// The path relative to the folder as text, or none outside it.
std::optional<std::string> refresh_relative(const fs::path& folder, const fs::path& path) {
  const std::string& f = folder.native();
  const std::string& p = path.native();
  if (p.size() <= f.size() || !p.starts_with(f)) return std::nullopt;
  std::size_t skip = f.size();
  if (!f.ends_with('/')) {
    if (p[skip] != '/') return std::nullopt;
    ++skip;
  }
  return to_valid_utf8(std::string_view(p).substr(skip));
}

FileOutline refresh_outline(TSParser* parser, const RefreshCandidate& c) {
  const std::optional<MapLanguage> language = map_language_of(c.rel);
  if (!language) return {};
  // A file that grew past the largest since the walk reads as unreadable: it
  // is never parsed, and the next refresh sees its new stamp and drops it.
  const Result<std::string> bytes = files::read_file_nofollow(c.full, kMapLargestFile);
  if (!bytes) return {};
  if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), kRefreshNulProbe))) return {};
  const std::uint64_t lines = 1 + static_cast<std::uint64_t>(std::count(bytes->begin(), bytes->end(), '\n'));
  if (bytes->size() / lines > kRefreshLongestLine) return {};
  return file_outline(parser, *language, to_valid_utf8(*bytes));
}

std::size_t refresh_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> file_stamp(const struct stat& st) {
  std::uint64_t ns = 0;
  if (st.st_mtim.tv_sec >= 0)
    ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return {ns, static_cast<std::uint64_t>(st.st_size)};
}

namespace {

// One entry the walk met: the candidate it makes, or none when it doesn't
// enter the map (not a regular file, outside the folder, no map language, a
// secret file's name, no metadata, over 1 MiB). Never stops the walk.
std::optional<RefreshCandidate> map_walk_visit(const fs::path& folder, const search::WalkedFile& file) {
  if (!file.regular) return std::nullopt;
  const fs::path path = file.path();
  std::optional<std::string> rel = refresh_relative(folder, path);
  if (!rel || !map_language_of(*rel) || tools::secret_file_name(path)) return std::nullopt;
  struct stat st {};
  if (::fstatat(file.folder_fd, file.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMapLargestFile) return std::nullopt;
  return RefreshCandidate{std::move(*rel), path, file_stamp(st)};
}

// One parsing thread: its own parser, files taken by the shared counter, its
// results appended to the shared list under its lock when the counter is used up.
void map_parse_worker(const std::vector<const RefreshCandidate*>& to_parse, std::atomic<std::size_t>& next,
                      std::mutex& results_lock, std::vector<std::pair<std::string, Tags>>& results) {
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  std::vector<std::pair<std::string, Tags>> mine;
  for (std::size_t i = next++; i < to_parse.size(); i = next++) {
    const RefreshCandidate& c = *to_parse[i];
    mine.emplace_back(c.rel, Tags{c.stamp, refresh_outline(parser.get(), c)});
  }
  const std::lock_guard guard(results_lock);
  for (auto& r : mine) results.push_back(std::move(r));
}

}  // namespace

RefreshCounts repo_map_refresh(RepoMap& map) {
  RefreshCounts counts;
  // The walk, on its own threads; each keeps its own candidates, joined after.
  const std::size_t walkers = std::min(refresh_processors(), kRefreshMostThreads);
  std::vector<std::vector<RefreshCandidate>> found(walkers);
  const ProjectWalker walker = project_walker_builder(map.folder);
  search::ParallelWalkOptions options;
  options.global_excludes = walker.options.global_excludes;
  options.threads = walkers;
  std::error_code ec;
  if (fs::is_directory(walker.start, ec))
    search::parallel_walk(walker.start, options, [&](std::size_t worker, const search::WalkedFile& file) {
      if (std::optional<RefreshCandidate> c = map_walk_visit(map.folder, file)) found[worker].push_back(std::move(*c));
    });
  std::vector<RefreshCandidate> candidates;
  for (auto& list : found)
    for (auto& c : list) candidates.push_back(std::move(c));

  std::unordered_set<std::string> present;
  for (const RefreshCandidate& c : candidates) present.insert(c.rel);
  for (auto it = map.files.begin(); it != map.files.end();) {
    if (present.contains(it->first)) {
      ++it;
    } else {
      it = map.files.erase(it);
      ++counts.removed;
    }
  }
  std::vector<const RefreshCandidate*> to_parse;
  for (const RefreshCandidate& c : candidates) {
    auto it = map.files.find(c.rel);
    if (it == map.files.end() || it->second.stamp != c.stamp) to_parse.push_back(&c);
  }
  if (!to_parse.empty()) {
    const std::size_t threads =
        std::clamp<std::size_t>(std::min(refresh_processors(), (to_parse.size() + 3) / 4), 1, kRefreshMostThreads);
    std::atomic<std::size_t> next{0};
    std::mutex results_lock;
    std::vector<std::pair<std::string, Tags>> results;
    auto worker = [&] { map_parse_worker(to_parse, next, results_lock, results); };
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    for (auto& [rel, tags] : results) map.files.insert_or_assign(std::move(rel), std::move(tags));
    counts.parsed = results.size();
  }
  if (counts.parsed > 0 || counts.removed > 0) map.changed = true;
  return counts;
}

ProjectWalker project_walker_builder(const fs::path& start) {
  ProjectWalker walker{start, {}};
  walker.options.max_depth = SIZE_MAX;
  walker.options.include_hidden = true;
  walker.options.read_dot_ignore = true;
  walker.options.read_parent_ignores = true;
  walker.options.read_repo_exclude = true;
  return walker;
}

std::vector<std::string> project_walker_build(const fs::path& given, std::size_t limit,
                                              const std::function<bool()>& stop) {
  std::vector<std::string> out;
  std::error_code ec;
  if (limit == 0 || !fs::is_directory(given, ec)) return out;
  fs::path folder = fs::weakly_canonical(given, ec);
  if (ec) folder = given;
  ProjectWalker walker = project_walker_builder(folder);
  walker.options.stop = [&] { return out.size() >= limit || (stop && stop()); };
  tools::walk(walker.start, walker.options, [&](const tools::WalkEntry& entry) {
    if (out.size() >= limit || entry.is_dir || entry.is_symlink) return;
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (auto rel = refresh_relative(folder, entry.path)) out.push_back(std::move(*rel));
  });
  return out;
}

}  // namespace tovrin::agent
