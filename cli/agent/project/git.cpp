// git at task start, run as a child with a time limit.
#include "cli/agent/project/git.hpp"

#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "cli/agent/tools/git_run.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kOutputCap = 1 << 20;

}  // namespace

std::optional<GitAnswer> git_run_blocking(const fs::path& folder, const std::vector<std::string>& args,
                                          bool keep_output, std::chrono::milliseconds limit,
                                          const std::function<bool()>& stopped) {
  // The shared runner: the tether, the child's own group, the time limit and the stop.
  errno = 0;
  std::optional<tools::GitRun> run = tools::run_git(folder, args, tools::ChildLimits{limit, stopped});
  if (!run) {
    // Killed for the time limit or the stop: it ran, and failed.
    if (errno == ETIMEDOUT || errno == ECANCELED) return GitAnswer{};
    return std::nullopt;
  }
  GitAnswer answer;
  answer.success = !run->by_signal && run->status == 0;
  if (!run->by_signal) answer.status = run->status;
  if (keep_output) {
    if (run->out.size() > kOutputCap) run->out.resize(kOutputCap);
    answer.out = std::move(run->out);
  }
  return answer;
}

std::optional<std::optional<std::string>> git_hooks_path_known(const fs::path& folder,
                                                               const std::function<bool()>& stopped) {
  auto answer = git_run_blocking(folder, {"config", "--get", "core.hooksPath"}, true, kProjectGitLimit, stopped);
  using Known = std::optional<std::optional<std::string>>;
  const Known unset{std::in_place, std::nullopt};
  if (!answer) return Known();
  // git config --get ends with 1 when the name isn't set.
  if (!answer->success) return answer->status == 1 ? unset : Known();
  const std::string text = to_valid_utf8(answer->out);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return unset;
  return Known(std::in_place, std::string(trimmed));
}

std::optional<std::string> git_hooks_path(const fs::path& folder, const std::function<bool()>& stopped) {
  std::optional<std::optional<std::string>> known = git_hooks_path_known(folder, stopped);
  return known ? *known : std::nullopt;
}

namespace {

// The longest existing leading part made canonical, the rest appended again.
fs::path canonical_existing_part(const fs::path& path) {
  std::vector<fs::path> names;
  fs::path at = path;
  std::error_code ec;
  for (;;) {
    if (fs::exists(fs::symlink_status(at, ec))) {
      fs::path made = fs::canonical(at, ec);
      if (ec) made = at;
      for (auto it = names.rbegin(); it != names.rend(); ++it) made /= *it;
      return made;
    }
    if (!at.has_relative_path()) return path;
    // A trailing "/" leaves an empty last part, which names nothing: the walk goes on from its folder.
    if (!at.filename().empty()) names.push_back(at.filename());
    at = at.parent_path();
  }
}

bool git_lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

}  // namespace

fs::path git_hooks_path_resolve(const fs::path& folder, const std::string& hooks_path,
                                 const std::function<bool()>& stopped) {
  fs::path path = hooks_path;
  const char* home = std::getenv("HOME");
  if (hooks_path.starts_with("~/") && home) path = fs::path(home) / hooks_path.substr(2);
  if (!path.is_absolute()) {
    fs::path base = folder;
    if (auto top = git_run_blocking(folder, {"rev-parse", "--show-toplevel"}, true, kProjectGitLimit, stopped);
        top && top->success)
      base = std::string(trim_white_space(to_valid_utf8(top->out)));
    path = base / path;
  }
  path = canonical_existing_part(path);
  std::error_code ec;
  fs::path repository = fs::canonical(folder, ec);
  if (ec) repository = folder;
  if (git_lies_inside(path, repository)) return path.lexically_relative(repository);
  return path;
}

std::optional<fs::path> git_hooks_folder(const RunFilesWatch& record, const std::optional<std::string>& now,
                                         const std::function<bool()>& stopped) {
  if (!now) return record.hooks_dir;
  if (record.hooks_path && *record.hooks_path == *now) return record.hooks_dir;
  return git_hooks_path_resolve(record.folder, *now, stopped);
}

std::optional<fs::path> git_hooks_folder(const RunFilesWatch& record) {
  return git_hooks_folder(record, git_hooks_path(record.folder), {});
}

RunFilesWatch run_files_watch_new(const fs::path& folder) {
  RunFilesWatch watch;
  std::error_code ec;
  watch.folder = fs::canonical(folder, ec);
  if (ec) watch.folder = folder;
  watch.hooks_path = git_hooks_path(watch.folder);
  if (watch.hooks_path) watch.hooks_dir = git_hooks_path_resolve(watch.folder, *watch.hooks_path);
  return watch;
}

}  // namespace tovrin::agent
