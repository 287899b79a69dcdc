// State files through one door: atomic writes, private modes, capped reads,
// O_APPEND lines and flock locks, with the system's errors as values.
#include "base/files.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>
#include <algorithm>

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
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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


Error too_large(std::size_t max_bytes) {
  return Error(Cause{fmt::format("larger than {} bytes", max_bytes),
                     std::nullopt, EFBIG});
}

}  // namespace

// Why a thing that is not a plain file can't be used as one; errno names the
// kind where the system has a number for it.
Error not_regular_file_error(mode_t mode) {
  if (S_ISDIR(mode)) return Error::from_errno(EISDIR);
  if (S_ISLNK(mode))
    return Error(Cause{"a symbolic link is in its place, and tovrin follows no links to its own files", std::nullopt,
                       ELOOP});
  std::string_view what = "something other than a file";
  if (S_ISFIFO(mode)) what = "a named pipe";
  else if (S_ISSOCK(mode)) what = "a socket";
  else if (S_ISCHR(mode) || S_ISBLK(mode)) what = "a device";
  return Error(Cause{fmt::format("{} is in its place, not a regular file", what), std::nullopt, 0});
}

Result<int> open_regular(const fs::path& path, std::size_t max_bytes, bool nofollow) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer. It changes
  // nothing for a regular file, the only kind read past the fstat.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // A socket refuses open (ENXIO), a link refuses O_NOFOLLOW (ELOOP): say what is there.
    const int looked = nofollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked == 0 && !S_ISREG(st.st_mode)) return fail(not_regular_file_error(st.st_mode));
    return fail(Error::from_errno(err));
  }
  Fd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));
  return owner.release();
}

Result<std::optional<std::string>> read_state_file(const fs::path& path, std::size_t max_bytes) {
  auto fd = open_regular(path, max_bytes, true);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::move(fd).error());
  }
  Fd owner(*fd);
  struct stat st {};
  ::fstat(*fd, &st);
  auto text = read_descriptor(*fd, max_bytes, static_cast<std::size_t>(st.st_size));
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> read_descriptor(int fd, std::size_t max_bytes, std::size_t size_hint) {
  std::string out;
  out.reserve(std::min(size_hint, max_bytes));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(too_large(max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

Result<std::string> read_whole(const fs::path& path, std::size_t max_bytes, bool nofollow) {
  auto fd = open_regular(path, max_bytes, nofollow);
  if (!fd) return std::unexpected(std::move(fd).error().context(fmt::format("reading {}", path.string())));
  Fd owner(*fd);
  struct stat st {};
  ::fstat(*fd, &st);
  auto text = read_descriptor(*fd, max_bytes, static_cast<std::size_t>(st.st_size));
  if (!text) return std::unexpected(std::move(text).error().context(fmt::format("reading {}", path.string())));
  return text;
}

}  // namespace

// ---- writing through temporary files ----

namespace {

constexpr std::string_view kTempMark = ".tmp-";
// A temporary file of an older build (no writer's pid in its name) counts as
// left behind once it is this old.
constexpr time_t kOldTemporarySeconds = 60;

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) break;
  }
  if (got < sizeof raw) {  // no random source: the clock still varies between tries
    const auto t = static_cast<std::uint64_t>(::time(nullptr)) ^ (reinterpret_cast<std::uintptr_t>(&got) >> 4);
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(kChars[c % (sizeof kChars - 1)]);
  return out;
}

std::string temp_name(const fs::path& target) {
  return fmt::format(".{}{}{}-{}", target.filename().string(), kTempMark, ::getpid(), random_suffix());
}

bool all_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether `name` is a temporary file this program left behind: ".{target}.tmp-"
// then the writer's pid and six characters, the writer no longer running; or
// an older build's ".{target}.tmp-" and six characters, old enough that no
// write can still be using it.
bool left_behind(std::string_view name, int dir_fd, time_t now) {
  if (!name.starts_with('.')) return false;
  const auto mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark < 2) return false;
  const std::string_view tail = name.substr(mark + kTempMark.size());
  const auto dash = tail.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view pid_text = tail.substr(0, dash);
    if (pid_text.empty() || pid_text.size() > 10 || tail.size() - dash - 1 != 6 || !all_alnum(tail.substr(dash + 1)) ||
        !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const long pid = std::strtol(std::string(pid_text).c_str(), nullptr, 10);
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  if (tail.size() != 6 || !all_alnum(tail)) return false;
  struct stat st {};
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return now - st.st_mtime >= kOldTemporarySeconds;
}

// Links the unnamed file `fd` into the folder under `name`.
int link_unnamed(int fd, const std::string& name) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // Without /proc, the same through the descriptor (needs CAP_DAC_READ_SEARCH).
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// Writes, sets the mode and syncs; returns 0 or the errno.
int fill(int fd, std::string_view bytes, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return errno;
  if (int err = write_all(fd, bytes)) return err;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// The bytes written, synced and given a name in `dir` that nobody else uses,
// returned as that name. The bytes are first written to an unnamed file
// (O_TMPFILE), so a crash while writing leaves nothing behind; where the file
// system has no unnamed files, to a named one from the start.
Result<std::string> staged_copy(const fs::path& dir, const fs::path& target, std::string_view bytes, mode_t mode) {
  const int unnamed = open_retrying(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (unnamed >= 0) {
    Fd file(unnamed);
    if (int err = fill(unnamed, bytes, mode)) return fail(Error::from_errno(err));
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string name = (dir / temp_name(target)).string();
      const int err = link_unnamed(unnamed, name);
      if (err == 0) {
        if (int c = file.close_checked()) {
          ::unlink(name.c_str());
          return fail(Error::from_errno(c));
        }
        return name;
      }
      if (err != EEXIST) break;  // fall back to a named temporary file
    }
  }
  for (int attempt = 0;; ++attempt) {
    TempFile temp{(dir / temp_name(target)).string()};
    const int fd = open_retrying(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      temp.renamed = true;  // nothing was created
      if (errno == EEXIST && attempt < 16) continue;
      return fail(Error::from_errno(errno));
    }
    Fd file(fd);
    if (int err = fill(fd, bytes, mode)) return fail(Error::from_errno(err));
    if (int err = file.close_checked()) return fail(Error::from_errno(err));
    temp.renamed = true;
    return std::move(temp.path);
  }
}

// Refuses to write over anything but a regular file (or nothing), and over a
// file larger than any state file: what stands there is not one of ours.
Status writable_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > kDefaultReadCap) return fail(too_large(kDefaultReadCap));
  return {};
}

}  // namespace

void remove_left_behind_temporaries(const fs::path& dir) {
  const int dir_fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (!listing) {
    ::close(dir_fd);
    return;
  }
  const time_t now = ::time(nullptr);
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(listing)) {
    if (left_behind(e->d_name, dir_fd, now)) doomed.emplace_back(e->d_name);
  }
  for (const auto& name : doomed) ::unlinkat(dir_fd, name.c_str(), 0);
  ::closedir(listing);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  const std::string ctx = fmt::format("writing {}", path.string());
  if (auto ok = writable_target(path); !ok) return fail(std::move(ok).error().context(ctx));
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  remove_left_behind_temporaries(dir);
  auto staged = staged_copy(dir, path, bytes, mode);
  if (!staged) return fail(std::move(staged).error().context(ctx));
  TempFile temp{std::move(*staged)};
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return os_error(errno, ctx);
  temp.renamed = true;
  if (int err = sync_dir(dir)) return os_error(err, ctx);
  return {};
}

Status create_file_whole(const fs::path& path, std::string_view bytes, mode_t mode) {
  const std::string ctx = fmt::format("writing {}", path.string());
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  remove_left_behind_temporaries(dir);
  auto staged = staged_copy(dir, path, bytes, mode);
  if (!staged) return fail(std::move(staged).error().context(ctx));
  // link(2) fails when the name is taken: the file appears whole or not at all.
  TempFile temp{std::move(*staged)};
  if (::link(temp.path.c_str(), path.c_str()) != 0) return os_error(errno, ctx);
  if (int err = sync_dir(dir)) return os_error(err, ctx);
  return {};
}

Result<Created> create_once(const fs::path& path, std::string_view bytes, mode_t mode, std::size_t max_bytes) {
  const auto read_context = [&] { return fmt::format("reading {}", path.string()); };
  // The winner's file can vanish between a lost link and the read (a removal
  // racing both): then the name is free again and another try makes it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto there = read_state_file(path, max_bytes);
    if (!there) return fail(std::move(there).error().context(read_context()));
    if (*there) return Created{std::move(**there), false};
    Status made = create_file_whole(path, bytes, mode);
    if (made) return Created{std::string(bytes), true};
    if (made.error().os_errno() != EEXIST) return std::unexpected(std::move(made).error());
  }
  return os_error(ENOENT, read_context());
}

fs::path lock_path_for(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

Status update_state_file(const fs::path& path, const StateChange& change, mode_t mode, std::size_t max_bytes) {
  // What is not one of ours is refused before the lock file is made beside it.
  if (auto ours = writable_target(path); !ours)
    return fail(std::move(ours).error().context(fmt::format("reading {}", path.string())));
  FileLock lock = TOVRIN_TRY(FileLock::acquire(lock_path_for(path), FileLock::Mode::Exclusive));
  auto current = read_state_file(path, max_bytes);
  if (!current) return fail(std::move(current).error().context(fmt::format("reading {}", path.string())));
  auto next = change(*current);
  if (!next) return std::unexpected(std::move(next).error());
  if (!*next) return {};
  return write_file_atomic(path, **next, mode);
}

Status replace_state_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto ours = writable_target(path); !ours)
    return fail(std::move(ours).error().context(fmt::format("writing {}", path.string())));
  FileLock lock = TOVRIN_TRY(FileLock::acquire(lock_path_for(path), FileLock::Mode::Exclusive));
  return write_file_atomic(path, bytes, mode);
}

Result<bool> remove_state_file(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  remove_left_behind_temporaries(dir);
  if (auto ok = writable_target(path); !ok) return fail(std::move(ok).error().context(fmt::format("removing {}", path.string())));
  if (::unlink(path.c_str()) == 0) {
    sync_dir(dir);
    return true;
  }
  if (errno == ENOENT) return false;
  return os_error(errno, fmt::format("removing {}", path.string()));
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

namespace {

// One appended line: `open_ctx` over a failure to open the file, `write_ctx`
// (when not empty) over a failure to write it.
Status append_line_with(const fs::path& path, std::string_view line, mode_t mode, const std::string& open_ctx,
                        const std::string& write_ctx) {
  auto failed = [&](Error e) { return fail(write_ctx.empty() ? std::move(e) : std::move(e).context(write_ctx)); };
  if (line.find('\n') != std::string_view::npos) return failed(Error("the line holds a line feed"));
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return os_error(errno, open_ctx);
  Fd file(fd);
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  // One write: O_APPEND places it whole at the end, so lines never interleave.
  ssize_t n;
  do n = ::write(fd, whole.data(), whole.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return failed(Error::from_errno(errno));
  if (static_cast<std::size_t>(n) != whole.size())
    return failed(Error(Cause{fmt::format("only {} of {} bytes were written", n, whole.size()), std::nullopt, EIO}));
  if (int err = file.close_checked()) return failed(Error::from_errno(err));
  return {};
}

}  // namespace

Status append_line(const fs::path& path, std::string_view line, mode_t mode) {
  const std::string ctx = fmt::format("appending to {}", path.string());
  return append_line_with(path, line, mode, ctx, ctx);
}

Status append_line_opening(const fs::path& path, std::string_view line, mode_t mode) {
  return append_line_with(path, line, mode, fmt::format("opening {}", path.string()), std::string());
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

Result<std::optional<FileLock>> FileLock::try_acquire_folder(const fs::path& folder, Mode mode) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno, fmt::format("opening {}", folder.string()));
  FileLock lock(fd);
  const int err = flock_retrying(fd, lock_op(mode) | LOCK_NB);
  if (err == EWOULDBLOCK) return std::optional<FileLock>();
  if (err) return os_error(err, fmt::format("locking {}", folder.string()));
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

std::optional<fs::path> path_search(std::optional<std::string_view> path_value, std::string_view name) {
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const fs::path folder(std::string(rest.substr(0, colon)));
    // An empty or relative entry would mean a folder of wherever the command runs.
    const fs::path candidate = folder / std::string(name);
    struct stat st {};
    if (folder.is_absolute() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0111) != 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace tovrin::files
