// The project's files as "@" offers them: walked on a thread of its own, never
// on the screen's, at most every 5 s and at most 20,000 files; what a key
// filters is the list the last walk kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovrin::tui::rozadu {

/// One file: its path from the project folder ("src/main.rs") and the same
/// path lower-cased, which the menu compares with.
struct ProjectFile {
  std::string path, lower;
};

inline constexpr std::size_t kProjectFilesMax = 20'000;
inline constexpr std::uint64_t kProjectFilesFreshMs = 4'999;

class ProjectFileList {
 public:
  ProjectFileList() = default;
  ProjectFileList(const ProjectFileList&) = delete;
  ProjectFileList& operator=(const ProjectFileList&) = delete;
  /// Asks a walk still running to stop, and waits for it.
  ~ProjectFileList();

  /// Starts a walk of `folder` unless one runs, or the last one started at
  /// most 4,999 ms before `now_ms`. Returns at once.
  void refresh_if_due(const std::string& folder, std::uint64_t now_ms);
  /// The files the last finished walk kept (empty before the first).
  std::shared_ptr<const std::vector<ProjectFile>> files() const;
  /// Grows by one each time a walk finishes.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  /// The list set at once, for tests and benchmarks.
  void set_files(std::vector<ProjectFile> files);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<ProjectFile>> files_ = std::make_shared<const std::vector<ProjectFile>>();
  std::thread walker_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> generation_{0};
  bool started_ = false;
  std::uint64_t started_at_ = 0;
};

/// The walk itself (blocking): the project's files as `project_walker_build`
/// lists them (regular files the ignore rules keep, links not followed), in walk
/// order, at most `limit`; a path that is not UTF-8 or holds a control character
/// is left out, since it would reach the terminal.
std::vector<ProjectFile> project_files_walk(const std::string& folder, std::size_t limit,
                                            const std::atomic<bool>* stop = nullptr);

/// A text lower-cased character by character (full Unicode, ASCII quickly).
std::string completion_lowered(std::string_view text);
/// Whether the text is UTF-8 without control characters (C0, DEL, C1).
bool completion_name_shown_safely(std::string_view text);

}  // namespace tovrin::tui::rozadu
