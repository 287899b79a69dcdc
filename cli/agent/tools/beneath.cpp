// Reads and writes below the project folder without following links.
#include "cli/agent/tools/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tovrin::tools {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::unexpected<Error> os_error(int err) {
  Cause c{std::strerror(err), {}, err};
  return std::unexpected(Error(std::move(c)));
}

struct Parent {
  Fd dir;
  std::string name;
};

// Opens the folder holding `resolved`, one component at a time from the root
// that holds it, refusing links at every step.
Result<Parent> open_parent(const ToolContext& ctx, const fs::path& resolved, bool make_folders) {
  auto root = root_holding(ctx, resolved);
  if (!root) return os_error(EACCES);
  fs::path rel = resolved.lexically_relative(*root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return os_error(EISDIR);
  Fd dir(::open(root->c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!dir.ok()) return os_error(errno);
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(c.string());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make_folders) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
      fd = ::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return os_error(errno);
    dir = Fd(fd);
  }
  return Parent{std::move(dir), parts.back()};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_beneath(const ToolContext& ctx, const fs::path& resolved) {
  auto parent = open_parent(ctx, resolved, false);
  if (!parent) return std::unexpected(parent.error());
  Fd fd(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_beneath(const ToolContext& ctx, const fs::path& resolved, std::string_view bytes, bool make_folders) {
  auto parent = open_parent(ctx, resolved, make_folders);
  if (!parent) return std::unexpected(parent.error());
  int dir = parent->dir.get();
  struct stat st {};
  mode_t mode = 0666;
  bool exists = ::fstatat(dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    mode = st.st_mode & 07777;
  }
  std::random_device rd;
  std::string tmp = fmt::format(".{}.tovrin-{:08x}", parent->name, rd());
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return os_error(errno);
  auto written = write_all(fd.get(), bytes);
  if (written && exists) ::fchmod(fd.get(), mode);
  if (!written) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return written;
  }
  if (::renameat(dir, tmp.c_str(), dir, parent->name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return os_error(err);
  }
  return {};
}

Status remove_beneath(const ToolContext& ctx, const fs::path& resolved) {
  auto parent = open_parent(ctx, resolved, false);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return os_error(errno);
  return {};
}

}  // namespace tovrin::tools
