// The bubblewrap layout and argument list of one run, and the probe.
#include "cli/agent/sandbox/bubblewrap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "cli/agent/sandbox/helper_check.hpp"
#include "cli/agent/sandbox/secret_places.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// Whether `inner` is `outer` or lies beneath it, compared by whole components.
bool inside_or_same(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

template <class T>
void push_unique(std::vector<T>& v, const T& x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

// The path named by the first "gitdir:" line of a `.git` file, joined onto `base`, resolved.
std::optional<fs::path> gitdir_of(const fs::path& git_file, const fs::path& base) {
  std::ifstream in(git_file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (!line.starts_with("gitdir:")) continue;
    std::string rest(trim_white_space(std::string_view(line).substr(7)));
    return resolved(base / rest);
  }
  return std::nullopt;
}

std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

std::size_t components(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

}  // namespace

Result<SandboxLayout> sandbox_layout_new(const fs::path& project, const fs::path& temporary,
                                         const std::optional<fs::path>& program_home,
                                         const std::optional<fs::path>& home, const fs::path& helper) {
  SandboxLayout l;
  l.project = project;
  l.temporary = temporary;
  l.helper = helper;
  fs::path git = project / ".git";
  struct stat st {};
  if (::lstat(git.c_str(), &st) != 0) {
    l.missing_git = git;
  } else if (S_ISLNK(st.st_mode)) {
    return fail("this project's .git is a link, which the sandbox can't keep read-only");
  } else {
    l.read_only.push_back(git);
    if (S_ISREG(st.st_mode)) {
      if (auto dir = gitdir_of(git, project)) {
        bool inside = inside_or_same(*dir, project) || inside_or_same(*dir, temporary);
        if (inside && *dir != project && *dir != temporary) push_unique(l.read_only, *dir);
      }
    }
  }
  std::vector<fs::path> hide;
  if (home) {
    SecretPlaces places = secret_home_folders(*home, true);
    hide = places.folders;
    hide.insert(hide.end(), places.files.begin(), places.files.end());
  }
  if (program_home) hide.push_back(*program_home);
  for (const fs::path& place : hide) {
    auto r = resolved(place);
    if (!r || inside_or_same(project, *r) || inside_or_same(temporary, *r)) continue;
    if (fs::is_directory(*r))
      push_unique(l.hidden_folders, *r);
    else
      push_unique(l.hidden_files, *r);
  }
  for (const char* t : {"/tmp", "/run"}) {
    fs::path p(t);
    if (fs::is_directory(p) && !inside_or_same(p, project) && !inside_or_same(p, temporary))
      l.fresh_tmpfs.push_back(p);
  }
  return l;
}

void sandbox_layout_add_folders(SandboxLayout& layout, const std::vector<fs::path>& folders) {
  for (const fs::path& f : folders) {
    if (std::find(layout.added.begin(), layout.added.end(), f) != layout.added.end()) continue;
    layout.added.push_back(f);
    for (const fs::path& g : git_dirs_to_protect(f)) push_unique(layout.read_only, g);
  }
}

SandboxLayout sandbox_layout_finish(SandboxLayout layout, std::optional<fs::path> cache,
                                    std::optional<std::pair<fs::path, std::uint16_t>> proxy) {
  layout.cache = std::move(cache);
  layout.proxy = std::move(proxy);
  return layout;
}

bool layout_has_tmp(const std::vector<fs::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), [](const fs::path& p) { return p.lexically_normal() == "/tmp"; });
}

std::vector<fs::path> helper_write_list(const SandboxLayout& l) {
  std::vector<fs::path> out{l.project, l.temporary};
  out.insert(out.end(), l.added.begin(), l.added.end());
  if (l.cache) out.push_back(*l.cache);
  if (layout_has_tmp(l.fresh_tmpfs)) out.emplace_back("/tmp");
  out.emplace_back("/dev");
  return out;
}

std::vector<std::string> bubblewrap_args(const SandboxLayout& l, std::string_view command) {
  std::vector<std::string> a{"--new-session", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev"};
  for (const fs::path& f : l.fresh_tmpfs) a.insert(a.end(), {"--tmpfs", f.string()});
  std::string helper = l.helper.string();
  if (layout_has_tmp(l.fresh_tmpfs)) {
    a.insert(a.end(), {"--ro-bind", helper, std::string(kHelperMountPoint)});
    helper = kHelperMountPoint;
  }
  std::vector<fs::path> writable{l.project, l.temporary};
  writable.insert(writable.end(), l.added.begin(), l.added.end());
  if (l.cache) writable.push_back(*l.cache);
  std::stable_sort(writable.begin(), writable.end(),
                   [](const fs::path& x, const fs::path& y) { return components(x) < components(y); });
  for (const fs::path& w : writable) a.insert(a.end(), {"--bind", w.string(), w.string()});
  for (const fs::path& r : l.read_only) a.insert(a.end(), {"--ro-bind", r.string(), r.string()});
  std::vector<fs::path> covered;
  if (l.missing_git) covered.push_back(*l.missing_git);
  covered.insert(covered.end(), l.hidden_folders.begin(), l.hidden_folders.end());
  for (const fs::path& d : covered) a.insert(a.end(), {"--tmpfs", d.string(), "--remount-ro", d.string()});
  for (const fs::path& f : l.hidden_files) a.insert(a.end(), {"--ro-bind", "/dev/null", f.string()});
  a.insert(a.end(), {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-net", "--proc", "/proc",
                     "--chdir", l.project.string(), "--cap-drop", "ALL", "--", helper, kSandboxHelperWord});
  for (const fs::path& w : helper_write_list(l)) a.insert(a.end(), {"--write", w.string()});
  if (l.proxy) a.insert(a.end(), {"--proxy", l.proxy->first.string(), std::to_string(l.proxy->second)});
  a.insert(a.end(), {"--", "/bin/bash", "-c", std::string(command)});
  return a;
}

void remove_left_git_mount(const SandboxLayout& layout) {
  if (!layout.missing_git) return;
  ::rmdir(layout.missing_git->c_str());
}

std::vector<fs::path> git_dirs_to_protect(const fs::path& folder) {
  fs::path git = folder / ".git";
  struct stat st {};
  if (::lstat(git.c_str(), &st) != 0) return {};
  std::vector<fs::path> out{git};
  if (S_ISREG(st.st_mode))
    if (auto dir = gitdir_of(git, folder); dir && inside_or_same(*dir, folder) && *dir != folder)
      out.push_back(*dir);
  return out;
}

std::optional<fs::path> find_bubblewrap() {
  auto self = resolved("/proc/self/exe");
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (std::string_view entry : split_on(path, ':')) {
    if (!entry.starts_with('/')) continue;
    auto candidate = resolved(fs::path(entry) / "bwrap");
    if (!candidate || (self && *candidate == *self)) continue;
    struct stat st {};
    if (::stat(candidate->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_sandbox_helper() {
  if (!is_program_proper()) return std::nullopt;
  return resolved("/proc/self/exe");
}

std::string sandbox_status_note() {
  if (const auto* missing = std::get_if<SandboxMissing>(&sandbox_kind()))
      return fmt::format("go mode needs a sandbox for commands, and there's none here: {}. Every command asks first "
                         "instead.",
                         missing->reason);
  return "go mode needs a sandbox for commands, and it's off. Every command asks first instead.";
}

}  // namespace tovrin::agent
