// The web pages a task makes, as the window learns of them: a page the task
// edits is known at once; after each command and at each step's end the
// project is looked over (bounded), and the window is told which pages are
// there and which went, and where a page it can't show actually lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tui/watch/watch_hub.hpp"
#include "cli/tui/watch/watch_preview.hpp"

namespace tovrin::tui::watch {

/// Whether the path's extension (`preview_extension`), in any case, is "htm"
/// or "html"; a name whose only dot leads has none.
bool is_web_page(std::string_view path);

/// Where a file named like the page lies in the project when the preview
/// doesn't serve it, and why: {"path", "to", "why"}; none when no such file is
/// found within 4,000 entries and 7 levels, or the preview serves every one.
/// Blocking.
std::optional<nlohmann::json> explain_unserved_page(const std::filesystem::path& folder, std::string_view page);

/// One watched session's or run's pages. Used from one thread at a time; every
/// call but `step_started` reads the file system.
class PageWatcher {
 public:
  PageWatcher(std::filesystem::path folder, std::shared_ptr<EventHub> hub, std::shared_ptr<KeptVersions> kept);

  void step_started(std::uint32_t step) { step_ = step; }
  /// A file the task edited: a page becomes known; any file is offered to the
  /// kept versions.
  void edited(std::string_view path);

  const std::vector<std::string>& known() const { return known_; }

 private:
  friend void watch_pages_scan(PageWatcher& pages);
  std::filesystem::path folder_;
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<KeptVersions> kept_;
  std::vector<std::string> known_;
  std::optional<std::pair<nlohmann::json, nlohmann::json>> last_;  // here, gone
  std::filesystem::file_time_type started_;
  std::uint32_t step_ = 0;
};

/// The pages scan: publishes "pages" when what is there changed.
void watch_pages_scan(PageWatcher& pages);

}  // namespace tovrin::tui::watch
