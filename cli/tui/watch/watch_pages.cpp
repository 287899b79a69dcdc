// The pages scan and the explanation of a page the preview doesn't serve.
#include "cli/tui/watch/watch_pages.hpp"

#include <algorithm>
#include <chrono>

namespace tovrin::tui::watch {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kScanEntriesMost = 4000;
constexpr int kScanDepthMost = 4;
constexpr std::size_t kExplainEntriesMost = 4000;
constexpr int kExplainDepthMost = 7;

std::string pages_relative(const fs::path& rel) {
  std::string text = rel.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool pages_served(const fs::path& folder, std::string_view rel) {
  return std::holds_alternative<fs::path>(preview_resolve(folder, rel));
}

std::uint64_t pages_mtime_ms(const fs::path& file) {
  std::error_code ec;
  const fs::file_time_type at = fs::last_write_time(file, ec);
  if (ec) return 0;
  const auto since = fs::file_time_type::clock::to_sys(at).time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? std::uint64_t(ms) : 0;
}

// Depth first from the folder, skipping hidden entries and package and build
// folders, at most `most` entries and four levels below it.
void pages_walk(const fs::path& folder, const fs::path& dir, int depth, std::size_t& seen,
                fs::file_time_type started, std::vector<std::string>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || seen >= kScanEntriesMost) return;
    ++seen;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') || name == "target" || name == "node_modules") continue;
    std::error_code kind_ec;
    const fs::file_status status = entry.symlink_status(kind_ec);
    if (kind_ec) continue;
    if (fs::is_directory(status)) {
      if (depth < kScanDepthMost) pages_walk(folder, entry.path(), depth + 1, seen, started, found);
      continue;
    }
    if (!fs::is_regular_file(status) || !is_web_page(name)) continue;
    std::error_code time_ec;
    const fs::file_time_type at = entry.last_write_time(time_ec);
    if (time_ec || at < started) continue;
    const std::string rel = pages_relative(entry.path().lexically_relative(folder));
    if (pages_served(folder, rel)) found.push_back(rel);
  }
}

}  // namespace

bool is_web_page(std::string_view path) {
  const std::string ext = preview_extension(path);
  return ext == "htm" || ext == "html";
}

std::optional<json> explain_unserved_page(const fs::path& folder, std::string_view page) {
  const std::size_t slash = page.rfind('/');
  const std::string name(slash == std::string_view::npos ? page : page.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
  std::size_t count = 0;
  while (!stack.empty()) {
    auto [dir, depth] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (++count > kExplainEntriesMost) return std::nullopt;
      const fs::directory_entry& entry = *it;
      const std::string entry_name = entry.path().filename().string();
      if (entry_name == ".git") continue;
      std::error_code kind_ec;
      const fs::file_status status = entry.symlink_status(kind_ec);
      if (kind_ec) continue;
      if (fs::is_regular_file(status) && entry_name == name) {
        const std::string rel = pages_relative(entry.path().lexically_relative(folder));
        if (pages_served(folder, rel)) continue;
        std::string why = "a place the preview doesn't serve";
        bool hidden = false, packages = false;
        for (const fs::path& part : fs::path(rel)) {
          const std::string p = part.string();
          hidden = hidden || p.starts_with('.');
          packages = packages || p == "node_modules" || p == "target";
        }
        if (hidden) why = "a hidden folder, which the preview doesn't serve";
        else if (packages) why = "a folder of packages or builds, which the preview doesn't serve";
        return json{{"path", std::string(page)}, {"to", rel}, {"why", why}};
      }
      if (fs::is_directory(status) && depth + 1 <= kExplainDepthMost) stack.emplace_back(entry.path(), depth + 1);
    }
  }
  return std::nullopt;
}

PageWatcher::PageWatcher(fs::path folder, std::shared_ptr<EventHub> hub, std::shared_ptr<KeptVersions> kept)
    : folder_(std::move(folder)), hub_(std::move(hub)), kept_(std::move(kept)) {
  // Pages last changed before the watch began aren't the task's.
  started_ = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  if (pages_served(folder_, "index.html")) known_.emplace_back("index.html");
}

void PageWatcher::edited(std::string_view path) {
  if (is_web_page(path) && std::ranges::find(known_, path) == known_.end()) known_.emplace_back(path);
  kept_version_offer(folder_, *kept_, *hub_, path, step_);
}

void watch_pages_scan(PageWatcher& w) {
  std::vector<std::string> found;
  std::size_t seen = 0;
  pages_walk(w.folder_, w.folder_, 0, seen, w.started_, found);
  std::ranges::sort(found);
  for (const std::string& page : found) {
    if (std::ranges::find(w.known_, page) != w.known_.end()) continue;
    kept_version_offer(w.folder_, *w.kept_, *w.hub_, page, w.step_);
    w.known_.push_back(page);
  }
  json here = json::array(), gone = json::array(), moved = json::array();
  for (const std::string& page : w.known_) {
    auto resolved = preview_resolve(w.folder_, page);
    if (const fs::path* file = std::get_if<fs::path>(&resolved))
      here.push_back(json{{"path", page}, {"at", pages_mtime_ms(*file)}});
    else
      gone.push_back(page);
  }
  for (const json& page : gone)
    if (auto explained = explain_unserved_page(w.folder_, page.get<std::string>())) moved.push_back(std::move(*explained));
  if (w.last_ ? (w.last_->first == here && w.last_->second == gone) : (here.empty() && gone.empty())) return;
  w.last_ = std::pair{here, gone};
  watch_publish(*w.hub_, json{{"kind", "pages"}, {"here", std::move(here)}, {"gone", std::move(gone)},
                            {"moved", std::move(moved)}, {"step", w.step_}});
}

}  // namespace tovrin::tui::watch
