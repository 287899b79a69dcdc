// Small helpers of the command runner.
#include "cli/app/settings/runner_helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/device_label.hpp"
#include "cli/app/settings/home.hpp"

namespace tovrin::app {

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}
AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AppendFile> open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  return AppendFile(fd, path);
}

std::string program_path_text() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "this tovrin";
  return to_valid_utf8(path.string());
}

std::string this_computer_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "this computer";
  std::string_view name = buf;
  if (name.ends_with(".local")) name.remove_suffix(6);
  name = trim_white_space(name);
  return name.empty() ? "this computer" : to_valid_utf8(name);
}

std::string device_label_from_name(std::string_view name) {
  std::string label;
  for (const std::string& word : device_label_words(name)) {
    if (!label.empty()) label += '-';
    label += word;
  }
  if (label.size() > 32) label.resize(32);
  while (label.ends_with('-')) label.pop_back();
  return label.empty() ? "device" : label;
}

std::string short_device_label(std::string_view name) {
  std::string label = device_label_from_name(name);
  if (label.size() > 24) label.resize(24);
  while (label.ends_with('-')) label.pop_back();
  return label;
}

std::string code_device_label() { return short_device_label(this_computer_name()) + " code"; }

Task<std::pair<std::optional<std::string>, std::optional<std::string>>> git_user_name() {
  // Without HOME the user database is read (a file, or a directory service): on the blocking runner.
  auto home_of = []() -> std::optional<std::string> {
    if (const char* h = std::getenv("HOME"); h && *h) return to_valid_utf8(h);
    if (auto from_database = user_database_home()) return to_valid_utf8(*from_database);
    return std::nullopt;
  };
  std::optional<std::string> home = co_await run_blocking(home_of);
  std::vector<std::string> args = {"config", "--global", "--get", "user.name"};
  // Reading one setting is quick; a git that hangs (a locked or networked home) only costs its name.
  RunLimits limits;
  limits.timeout = std::chrono::seconds(10);
  Result<RunOutput> ran = co_await run_to_end("git", std::move(args), current_environment(), std::nullopt, limits);
  std::optional<std::string> name;
  if (ran && ran->status.success() && !ran->timed_out) {
    std::string text(trim_white_space(to_valid_utf8(ran->out.bytes)));
    if (!text.empty()) name = std::move(text);
  }
  co_return std::pair{std::move(home), std::move(name)};
}

bool groups_only_allows(const std::filesystem::path& home, const std::vector<std::string>& allowed,
                        std::string_view name) {
  auto config = load_account_config_if_present(home);
  if (!config) return false;  // a damaged file never counts as permission
  if (!*config || !(*config)->groves_only) return true;
  for (const auto& a : allowed)
    if (a == name) return true;
  return false;
}

std::string unreadable_folder_context(std::string_view folder) {
  return fmt::format("{} isn't a folder tovrin can read", folder);
}

std::string worktree_after_task_text(const TaskWorktree& w, const WorktreeOps& ops) {
  if (!ops.holds_work(w) && ops.remove(w))
    return outside_line(fmt::format("(-_-)  the worktree {} had nothing in it, so it's gone", w.name)) + "\n";
  // The branch is whatever the worktree has checked out, which a task in it may
  // have switched to any name git takes (a C1 control among them).
  const std::string folder = w.folder.string();
  return outside_line(fmt::format("(-_-)  the worktree {} stays at {}, on the branch {}: tovrin code --worktree {} goes "
                                  "back to it; git worktree remove {} removes it",
                                  w.name, folder, w.branch.value_or("its own"), w.name, folder)) +
         "\n";
}

void worktree_after_task(const TaskWorktree& worktree, const WorktreeOps& ops) {
  const std::string line = worktree_after_task_text(worktree, ops);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

const std::optional<std::string>& KeptReason::get(const std::function<std::optional<std::string>()>& check) {
  // Set once under call_once; read without a lock afterwards.
  std::call_once(once_, [&] { reason_ = check(); });
  return reason_;
}

std::optional<std::string> sandbox_missing_reason() {
  static KeptReason kept;
  return kept.get([]() -> std::optional<std::string> {
    const agent::SandboxKind& kind = agent::sandbox_kind();
    if (const auto* missing = std::get_if<agent::SandboxMissing>(&kind)) return missing->reason;
    return std::nullopt;
  });
}

}  // namespace tovrin::app
