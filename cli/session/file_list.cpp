// The "@" file list, walked off the screen's thread.
#include "cli/session/file_list.hpp"

#include <utf8proc.h>

#include <filesystem>
#include <functional>

#include "base/text.hpp"
#include "cli/agent/map/repo_map.hpp"

namespace tovrin::tui::rozadu {

std::string completion_lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++pos;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(decode_utf8_at(text, pos)))));
  }
  return out;
}

bool completion_name_shown_safely(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8_at(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::vector<ProjectFile> project_files_walk(const std::string& folder, std::size_t limit,
                                            const std::atomic<bool>* stop) {
  std::vector<ProjectFile> out;
  if (folder.empty() || limit == 0) return out;
  const std::function<bool()> stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  for (std::string& path : agent::project_walker_build(std::filesystem::path(folder), limit, stopped)) {
    if (path.empty() || !completion_name_shown_safely(path)) continue;
    // The project's list writes a name that wasn't UTF-8 with U+FFFD in its place: typed
    // back, such a name would be no file's, so it is offered only when it names one.
    std::error_code ec;
    if (path.find("\xEF\xBF\xBD") != std::string::npos &&
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(std::filesystem::path(folder) / path, ec)))
      continue;
    std::string lower = completion_lowered(path);
    out.push_back(ProjectFile{std::move(path), std::move(lower)});
  }
  return out;
}

ProjectFileList::~ProjectFileList() {
  stop_->store(true);
  if (walker_.joinable()) walker_.join();
}

void ProjectFileList::refresh_if_due(const std::string& folder, std::uint64_t now_ms) {
  if (folder.empty() || running_->load(std::memory_order_acquire)) return;
  if (started_ && now_ms >= started_at_ && now_ms - started_at_ <= kProjectFilesFreshMs) return;
  if (walker_.joinable()) walker_.join();  // finished: running_ is false
  started_ = true;
  started_at_ = now_ms;
  running_->store(true, std::memory_order_release);
  walker_ = std::thread([this, folder] {
    std::vector<ProjectFile> walked = project_files_walk(folder, kProjectFilesMax, stop_.get());
    if (!stop_->load()) {
      auto shared = std::make_shared<const std::vector<ProjectFile>>(std::move(walked));
      {
        std::lock_guard lock(mutex_);
        files_ = std::move(shared);
      }
      generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    running_->store(false, std::memory_order_release);
  });
}

std::shared_ptr<const std::vector<ProjectFile>> ProjectFileList::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void ProjectFileList::set_files(std::vector<ProjectFile> files) {
  auto shared = std::make_shared<const std::vector<ProjectFile>>(std::move(files));
  {
    std::lock_guard lock(mutex_);
    files_ = std::move(shared);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace tovrin::tui::rozadu
