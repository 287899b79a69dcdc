// State files through one door: atomic writes, private modes, capped reads,
// O_APPEND lines and flock locks, with the system's errors as values.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.hpp"

namespace tovrin::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> os_error(int err, std::string context) {
  return std::unexpected(Error::from_errno(err).context(std::move(context)));
}

// Owns a descriptor; closes it when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own error, which can be the first sign of a
  // failed delayed write.
  int close_checked() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes everything, going on after short writes; returns 0 or the errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Makes a rename in `dir` durable. Some file systems cannot fsync a folder
// (EINVAL); the rename is done there all the same.
int sync_dir(const fs::path& dir) {
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd owner(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

// The temporary file of one atomic write: removed unless it was renamed.
struct TempFile {
  std::string path;
  bool renamed = false;
  ~TempFile() {
    if (!renamed) ::unlink(path.c_str());
  }
};

Result<std::string> read_whole(const fs::path& path, std::size_t max_bytes, bool nofollow) {
  const std::string ctx = fmt::format("reading {}", path.string());
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return os_error(errno, ctx);
  Fd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno, ctx);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR, ctx);
  const auto too_large = [&] {
    return std::unexpected(Error(Cause{fmt::format("larger than {} bytes", max_bytes), std::nullopt, EFBIG}).context(ctx));
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, ctx);
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  const std::string ctx = fmt::format("writing {}", path.string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return os_error(ELOOP, ctx);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

  TempFile temp{(dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string()};
  // mkostemp opens with O_EXCL and a fresh random name: no two writers share
  // a temporary file, and nothing is followed through a link.
  const int fd = ::mkostemp(temp.path.data(), O_CLOEXEC);
  if (fd < 0) {
    temp.renamed = true;  // nothing was created
    return os_error(errno, ctx);
  }
  Fd file(fd);
  if (::fchmod(fd, mode) != 0) return os_error(errno, ctx);
  if (int err = write_all(fd, bytes)) return os_error(err, ctx);
  if (::fsync(fd) != 0) return os_error(errno, ctx);
  if (int err = file.close_checked()) return os_error(err, ctx);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return os_error(errno, ctx);
  temp.renamed = true;
  if (int err = sync_dir(dir)) return os_error(err, ctx);
  return {};
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, kPrivateFileMode);
}

Status ensure_private_dir(const fs::path& dir) {
  const std::string ctx = fmt::format("creating {}", dir.string());
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return os_error(errno, ctx);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno, ctx);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR, ctx);
  if ((st.st_mode & 07777) != kPrivateDirMode && ::chmod(dir.c_str(), kPrivateDirMode) != 0)
    return os_error(errno, ctx);
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  return read_whole(path, max_bytes, false);
}

Result<std::string> read_file_nofollow(const fs::path& path, std::size_t max_bytes) {
  return read_whole(path, max_bytes, true);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, std::size_t max_bytes) {
  auto r = read_whole(path, max_bytes, true);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().os_errno() == ENOENT) return std::optional<std::string>();
  return std::unexpected(std::move(r).error());
}

Status append_line(const fs::path& path, std::string_view line, mode_t mode) {
  const std::string ctx = fmt::format("appending to {}", path.string());
  if (line.find('\n') != std::string_view::npos) return fail(Error("the line holds a line feed").context(ctx));
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return os_error(errno, ctx);
  Fd file(fd);
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  // One write: O_APPEND places it whole at the end, so lines never interleave.
  ssize_t n;
  do n = ::write(fd, whole.data(), whole.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return os_error(errno, ctx);
  if (static_cast<std::size_t>(n) != whole.size())
    return fail(Error(Cause{fmt::format("only {} of {} bytes were written", n, whole.size()), std::nullopt, EIO})
                    .context(ctx));
  if (int err = file.close_checked()) return os_error(err, ctx);
  return {};
}

Status append_jsonl(const fs::path& path, const nlohmann::json& record, mode_t mode) {
  return append_line(path, json::dump_compact(record), mode);
}

// ---- FileLock ----

namespace {

Result<int> open_lock_file(const fs::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return os_error(errno, fmt::format("locking {}", path.string()));
  return fd;
}

// flock, retried when a signal interrupts the wait; returns 0 or the errno.
int flock_retrying(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int lock_op(FileLock::Mode mode) { return mode == FileLock::Mode::Exclusive ? LOCK_EX : LOCK_SH; }

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& path, Mode mode) {
  const int fd = TOVRIN_TRY(open_lock_file(path));
  FileLock lock(fd);
  if (int err = flock_retrying(fd, lock_op(mode))) return os_error(err, fmt::format("locking {}", path.string()));
  return lock;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path, Mode mode) {
  const int fd = TOVRIN_TRY(open_lock_file(path));
  FileLock lock(fd);
  const int err = flock_retrying(fd, lock_op(mode) | LOCK_NB);
  if (err == EWOULDBLOCK) return std::optional<FileLock>();
  if (err) return os_error(err, fmt::format("locking {}", path.string()));
  return std::optional<FileLock>(std::move(lock));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  // Closing the only descriptor of the open file releases its flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tovrin::files
