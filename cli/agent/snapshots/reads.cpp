#include "cli/agent/snapshots/reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/text.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

std::uint64_t plain_number(std::string_view s) {
  if (s.empty() || s.size() > 19) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part == ".git") return false;
    start = end + 1;
  }
  return true;
}

std::string temp_name(std::string_view name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return "." + std::string(name) + ".tovrin-" + std::to_string(rng() % 1000000000);
}

// A descriptor that closes itself.
struct HeldFd {
  int fd = -1;
  explicit HeldFd(int f) : fd(f) {}
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() {
    if (fd >= 0) ::close(fd);
  }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// The folder that holds `path`, opened beneath the project one name at a time
// without following a link, so nothing on the way can lead the write elsewhere;
// missing folders are made when `make` is set. -1 with errno ENOENT when a
// folder is missing and isn't to be made.
int open_folder_beneath(const fs::path& project, std::string_view path, bool make) {
  HeldFd at(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return -1;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    const std::string part(path.substr(start, slash - start));
    start = slash + 1;
    int next = ::openat(at.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.fd, part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
      next = ::openat(at.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Linux says "not a folder" of a link opened without following it: tell the two apart.
      struct stat st {};
      const int err = errno;
      errno = err == ENOTDIR && ::fstatat(at.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                  ? ELOOP
                  : err;
      return -1;
    }
    at.reset(next);
  }
  const int fd = at.fd;
  at.fd = -1;
  return fd;
}

// Writes the content to a fresh temporary file beside the target, in the held
// folder, and renames it over; the old file stays until the new one is whole.
Status write_whole(int folder, std::string_view name, const CheckpointTreeEntry& entry) {
  const std::string target(name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = temp_name(name);
    if (entry.mode == "120000") {
      if (::symlinkat(to_valid_utf8(entry.bytes).c_str(), folder, temp.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return fail(Error::from_errno(errno));
      }
    } else {
      int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return fail(Error::from_errno(errno));
      }
      std::size_t off = 0;
      int err = 0;
      while (off < entry.bytes.size() && err == 0) {
        ssize_t n = ::write(fd, entry.bytes.data() + off, entry.bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else off += std::size_t(n);
      }
      if (err == 0 && entry.mode == "100755" && ::fchmod(fd, 0755) != 0) err = errno;
      if (err == 0 && ::fsync(fd) != 0) err = errno;
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err != 0) {
        ::unlinkat(folder, temp.c_str(), 0);
        return fail(Error::from_errno(err));
      }
    }
    if (::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) {
      int err = errno;
      ::unlinkat(folder, temp.c_str(), 0);
      return fail(Error::from_errno(err));
    }
    return {};
  }
  return fail(Error::from_errno(EEXIST));
}

}  // namespace

Result<CheckpointCount> checkpoint_numstat(const CheckpointStore& s, const std::string& old_tree,
                                           const std::string& new_tree) {
  auto out = checkpoint_git(s, {"diff-tree", "-r", "--no-renames", "--numstat", old_tree, new_tree});
  if (!out) return std::unexpected(out.error());
  CheckpointCount c;
  std::string text = to_valid_utf8(*out);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t tab1 = line.find('\t');
    std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    c.added += plain_number(line.substr(0, tab1));
    if (tab1 != std::string_view::npos) c.removed += plain_number(line.substr(tab1 + 1, tab2 - tab1 - 1));
    c.files += 1;
  }
  return c;
}

Result<std::vector<CheckpointChangedFile>> checkpoint_changed_files(const CheckpointStore& s,
                                                                    const std::string& old_tree,
                                                                    const std::string& new_tree) {
  auto out = checkpoint_git(s, {"diff-tree", "-r", "-z", "--no-renames", "--name-status", old_tree, new_tree});
  if (!out) return std::unexpected(out.error());
  auto pieces = nul_separated_pieces(*out);
  std::vector<CheckpointChangedFile> files;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2)
    files.push_back(CheckpointChangedFile{to_valid_utf8(pieces[i + 1]), pieces[i].front()});
  return files;
}

Result<std::string> checkpoint_diff_text(const CheckpointStore& s, const std::string& old_tree,
                                         const std::string& new_tree) {
  auto out = checkpoint_git(s, {"diff-tree", "-r", "-p", "--no-renames", "--no-color", old_tree, new_tree});
  if (!out) return std::unexpected(out.error());
  return to_valid_utf8(*out);
}

Result<std::string> checkpoint_path_diff(const CheckpointStore& s, const std::string& old_tree,
                                         const std::string& new_tree, const std::string& path) {
  auto out = checkpoint_git(
      s, {"diff-tree", "-r", "-p", "--no-renames", "--no-color", old_tree, new_tree, "--", ":(literal)" + path});
  if (!out) return std::unexpected(out.error());
  return to_valid_utf8(*out);
}

Result<std::optional<CheckpointTreeEntry>> checkpoint_tree_read(const CheckpointStore& s, const std::string& tree,
                                                                const std::string& path) {
  auto out = checkpoint_git(s, {"ls-tree", "-z", tree, "--", path});
  if (!out) return std::unexpected(out.error());
  auto pieces = nul_separated_pieces(*out);
  if (pieces.empty()) return std::optional<CheckpointTreeEntry>();
  std::string line = to_valid_utf8(pieces.front());
  std::vector<std::string> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = line.find_first_of(" \t", i);
    if (j == std::string::npos) j = line.size();
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.size() < 3) return std::optional<CheckpointTreeEntry>();
  auto blob = checkpoint_git(s, {"cat-file", "blob", words[2]});
  if (!blob) return std::unexpected(blob.error());
  return std::optional<CheckpointTreeEntry>(CheckpointTreeEntry{words[0], std::move(*blob)});
}

Status checkpoint_path_restore(const CheckpointStore& s, const std::string& tree, const std::string& path) {
  if (!is_plain_relative(path)) return fail(path + " isn't a file in the project");
  // The folders on the way are looked at before the tree is read: a path that
  // leads out is refused whatever the tree holds. A link on the way is never
  // followed (git keeps no file beneath one); a folder not there yet is made
  // below when the tree has the file.
  HeldFd folder(open_folder_beneath(s.project, path, false));
  const int missing = folder.fd < 0 ? errno : 0;
  if (missing == ELOOP) return fail(path + " leads out of the project");
  if (missing != 0 && missing != ENOENT) return fail(Error::from_errno(missing));
  auto entry = checkpoint_tree_read(s, tree, path);
  if (!entry) return std::unexpected(entry.error());
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (missing == ENOENT) {
    if (!*entry) return {};  // its folder is gone, and so is the file
    folder.reset(open_folder_beneath(s.project, path, true));
    if (folder.fd < 0) {
      if (errno == ELOOP) return fail(path + " leads out of the project");
      return fail(Error::from_errno(errno));
    }
  }
  if (!*entry) {
    if (::unlinkat(folder.fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    return {};
  }
  return write_whole(folder.fd, name, **entry);
}

std::vector<std::string_view> nul_separated_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tovrin::agent
