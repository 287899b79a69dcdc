// Reads and writes below the project folder without following links.
#include "cli/agent/tools/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/sha256.hpp"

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
  // Folders that can't be made are named by the file's folder, not the file.
  const auto folder_error = [&](int err) -> std::unexpected<Error> {
    if (!make_folders) return os_error(err);
    Cause c{std::strerror(err), {}, err};
    return std::unexpected(Error(std::move(c)).context(path_shown_in_project(ctx, resolved.parent_path())));
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make_folders) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return folder_error(errno);
      fd = ::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return folder_error(errno);
    dir = Fd(fd);
  }
  return Parent{std::move(dir), parts.back()};
}

// Writes the pieces in order, several to a system call.
Status write_all(int fd, std::vector<std::string_view> pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    iovec parts[64];
    int count = 0;
    for (std::size_t i = first; i < pieces.size() && count < 64; ++i)
      if (!pieces[i].empty()) parts[count++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    if (count == 0) break;
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].size()) left -= pieces[first++].size();
    if (first < pieces.size()) pieces[first].remove_prefix(left);
  }
  return {};
}

// Files from this size on are hashed by a second thread while they are read or written.
constexpr std::size_t kHashBesideBytes = 4u << 20;
constexpr std::size_t kHashStepBytes = 1u << 20;
// A large file is read in pieces of this size, so that the hasher has bytes to
// follow while the rest is read (one read of it all would leave it waiting).
constexpr std::size_t kReadStepBytes = 2u << 20;

// Hashes bytes on a thread of its own as they become ready: the reader raises
// `ready`, the hasher follows it to `total`.
class HashBeside {
 public:
  HashBeside(const char* data, std::size_t total) : data_(data), total_(total) {
    thread_ = std::thread([this] { run(); });
  }
  ~HashBeside() { stop(); }
  HashBeside(const HashBeside&) = delete;
  HashBeside& operator=(const HashBeside&) = delete;
  void advance(std::size_t ready) {
    ready_.store(ready, std::memory_order_release);
    ready_.notify_one();
  }
  // Ends early (the read failed or the file changed size) and waits for the
  // thread, so the buffer may change after it; the digest is then not used.
  void stop() {
    stopped_.store(true, std::memory_order_release);
    advance(total_);
    if (thread_.joinable()) thread_.join();
  }
  Digest digest() {
    thread_.join();
    return digest_;
  }

 private:
  void run() {
    Sha256Stream stream;
    std::size_t done = 0;
    while (done < total_ && !stopped_.load(std::memory_order_acquire)) {
      std::size_t ready = ready_.load(std::memory_order_acquire);
      if (ready == done) {
        ready_.wait(done, std::memory_order_acquire);
        continue;
      }
      // In steps, so that a slow read and the hashing go on side by side.
      const std::size_t end = std::min(ready, done + kHashStepBytes);
      stream.update(std::string_view(data_ + done, end - done));
      done = end;
    }
    digest_ = stream.finish();
  }

  const char* data_;
  std::size_t total_;
  std::atomic<std::size_t> ready_{0};
  std::atomic<bool> stopped_{false};
  Digest digest_{};
  std::thread thread_;
};

// Reads what is left of the open file onto the end of `out` (a file that grew
// since fstat, or one whose size fstat doesn't know).
Status read_rest(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return {};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Status write_pieces(const ToolContext& ctx, const fs::path& resolved, std::vector<std::string_view> pieces,
                    bool make_folders);

Result<Fd> open_for_reading(const ToolContext& ctx, const fs::path& resolved, std::size_t& size) {
  auto parent = open_parent(ctx, resolved, false);
  if (!parent) return std::unexpected(parent.error());
  // O_NONBLOCK: a named pipe at the path must not hold the tool waiting for a
  // writer. It changes nothing for a regular file, the only kind read.
  Fd fd(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    const int err = errno;
    // A socket refuses the open (ENXIO): say what stands there.
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode))
      return std::unexpected(files::not_regular_file_error(st.st_mode));
    return os_error(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(files::not_regular_file_error(st.st_mode));
  size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return fd;
}

}  // namespace

Result<std::string> read_beneath(const ToolContext& ctx, const fs::path& resolved) {
  std::size_t size = 0;
  auto fd = open_for_reading(ctx, resolved, size);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  std::size_t got = 0;
  int failed = 0;
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t n) {
    while (got < n) {
      const ssize_t r = ::read(fd->get(), buffer + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failed = errno;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (failed != 0) return os_error(failed);
  TOVRIN_TRY_STATUS(read_rest(fd->get(), out));
  return out;
}

Result<FingerprintedBytes> read_beneath_fingerprinted(const ToolContext& ctx, const fs::path& resolved) {
  std::size_t size = 0;
  auto fd = open_for_reading(ctx, resolved, size);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  std::size_t got = 0;
  int failed = 0;
  std::optional<Digest> digest;
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t n) {
    // A large file is hashed by a second thread that follows the reading through the buffer.
    std::optional<HashBeside> hasher;
    if (n >= kHashBesideBytes) hasher.emplace(buffer, n);
    while (got < n) {
      const std::size_t want = hasher ? std::min(n - got, kReadStepBytes) : n - got;
      const ssize_t r = ::read(fd->get(), buffer + got, want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failed = errno;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
      if (hasher) hasher->advance(got);
    }
    if (hasher) {
      if (got == n) digest = hasher->digest();
      else hasher->stop();
    }
    return got;
  });
  if (failed != 0) return os_error(failed);
  // The size fstat gave is what was hashed; a file that changed size meanwhile is
  // read to its end and hashed again whole.
  char more = 0;
  ssize_t extra = -1;
  do extra = ::read(fd->get(), &more, 1);
  while (extra < 0 && errno == EINTR);
  if (extra < 0) return os_error(errno);
  if (extra > 0 || got < size) {
    digest.reset();
    if (extra > 0) out.push_back(more);
    TOVRIN_TRY_STATUS(read_rest(fd->get(), out));
  }
  if (!digest) digest = sha256(out);
  return FingerprintedBytes{std::move(out), *digest};
}

std::string write_failure_text(std::string_view path, const Error& error) {
  // Only a folder that couldn't be made leads an error of these writes with a line of its own.
  if (error.causes().size() == 2 && error.causes()[1].os_errno != 0) return error.text();
  return std::string(path) + ": " + error.message();
}

Status write_beneath(const ToolContext& ctx, const fs::path& resolved, std::string_view bytes, bool make_folders) {
  return write_pieces(ctx, resolved, {bytes}, make_folders);
}

Result<Digest> write_beneath_fingerprinted(const ToolContext& ctx, const fs::path& resolved,
                                           const std::vector<std::string_view>& pieces, bool make_folders) {
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  const auto digest_of = [&] {
    Sha256Stream stream;
    for (std::string_view p : pieces) stream.update(p);
    return stream.finish();
  };
  if (total < kHashBesideBytes) {
    TOVRIN_TRY_STATUS(write_pieces(ctx, resolved, pieces, make_folders));
    return digest_of();
  }
  Digest digest{};
  std::thread hashing([&] { digest = digest_of(); });
  Status written = write_pieces(ctx, resolved, pieces, make_folders);
  hashing.join();
  if (!written) return std::unexpected(written.error());
  return digest;
}

namespace {

Status write_pieces(const ToolContext& ctx, const fs::path& resolved, std::vector<std::string_view> pieces,
                    bool make_folders) {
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
  auto written = write_all(fd.get(), std::move(pieces));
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

}  // namespace

Status remove_beneath(const ToolContext& ctx, const fs::path& resolved) {
  auto parent = open_parent(ctx, resolved, false);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return os_error(errno);
  return {};
}

}  // namespace tovrin::tools
