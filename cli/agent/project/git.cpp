// git at task start, run as a child with a time limit.
#include "cli/agent/project/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

extern char** environ;

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kOutputCap = 1 << 20;

std::vector<std::string> git_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("GIT_DIR=") || v.starts_with("GIT_WORK_TREE=") || v.starts_with("GIT_INDEX_FILE=") ||
        v.starts_with("GIT_OPTIONAL_LOCKS="))
      continue;
    env.emplace_back(v);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads the child's output until it closes or the deadline passes; false on the deadline.
bool read_until(int fd, std::string* out, std::chrono::steady_clock::time_point deadline) {
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    if (out && out->size() < kOutputCap) out->append(buffer, std::min<std::size_t>(std::size_t(n), kOutputCap - out->size()));
  }
}

// Waits for the child until the deadline; kills its group past it. The status, or none when killed.
std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    ::usleep(10000);
  }
}

}  // namespace

std::optional<GitAnswer> git_run_blocking(const fs::path& folder, const std::vector<std::string>& args,
                                          bool keep_output, std::chrono::milliseconds limit) {
  std::vector<std::string> argv_text = {"git"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = git_environment();
  std::vector<char*> argv = pointers(argv_text), envp = pointers(env_text);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (keep_output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GitAnswer answer;
  const bool read_all = read_until(out[0], keep_output ? &answer.out : nullptr, deadline);
  ::close(out[0]);
  const std::optional<int> status = reap(pid, read_all ? deadline : std::chrono::steady_clock::now());
  answer.success = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return answer;
}

std::optional<std::string> git_hooks_path(const fs::path& folder) {
  auto answer = git_run_blocking(folder, {"config", "--get", "core.hooksPath"}, true);
  if (!answer || !answer->success) return std::nullopt;
  const std::string text = to_valid_utf8(answer->out);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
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

fs::path git_hooks_path_resolve(const fs::path& folder, const std::string& hooks_path) {
  fs::path path = hooks_path;
  const char* home = std::getenv("HOME");
  if (hooks_path.starts_with("~/") && home) path = fs::path(home) / hooks_path.substr(2);
  if (!path.is_absolute()) {
    fs::path base = folder;
    if (auto top = git_run_blocking(folder, {"rev-parse", "--show-toplevel"}, true); top && top->success)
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

std::optional<fs::path> git_hooks_folder(const RunFilesWatch& record, const std::optional<std::string>& now) {
  if (!now) return record.hooks_dir;
  if (record.hooks_path && *record.hooks_path == *now) return record.hooks_dir;
  return git_hooks_path_resolve(record.folder, *now);
}

std::optional<fs::path> git_hooks_folder(const RunFilesWatch& record) {
  return git_hooks_folder(record, git_hooks_path(record.folder));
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
