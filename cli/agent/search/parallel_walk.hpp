// The search's walk: the same entries as the gitignore-aware walker (tools::walk with
// its default options), found by several threads that take folders from each other's
// queues, each handing the files it finds to the caller's visitor at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tovrin::search {

/// A file the walk keeps: every entry that is neither a folder nor a link.
struct WalkedFile {
  int folder_fd = -1;                            // the folder holding it, open during the visit
  const char* name = nullptr;                    // its name in that folder
  const std::filesystem::path* folder = nullptr;  // the folder's whole path
  bool regular = false;                          // the folder listing says a regular file
  /// The whole path, as tools::walk gives it: made on asking, since most visits of a
  /// search need only the name.
  std::filesystem::path path() const { return *folder / name; }
};

struct ParallelWalkOptions {
  /// The global excludes file; nothing: the person's git settings decide.
  std::optional<std::filesystem::path> global_excludes;
  /// Walking threads, the calling thread among them; at least 1.
  std::size_t threads = 1;
  /// Called once on each walking thread, with its number, before it takes any work:
  /// where a visitor sets up what its thread needs (memory mapped then rather than
  /// while the other threads read files).
  std::function<void(std::size_t worker)> on_start;
};

/// Walks the folder `root` and calls `visit(worker, file)` for each file kept, on the
/// walking thread numbered `worker` (0 is the calling thread, up to threads - 1), so a
/// visitor keeps per-worker state without locks. Files come in no set order; the set
/// is exactly the one tools::walk gives. Blocks until every thread is joined.
void parallel_walk(const std::filesystem::path& root, const ParallelWalkOptions& options,
                   const std::function<void(std::size_t worker, const WalkedFile& file)>& visit);

}  // namespace tovrin::search
