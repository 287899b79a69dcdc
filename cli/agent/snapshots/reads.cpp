#include "cli/agent/snapshots/reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/text.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

std::vector<std::string_view> split_zero(std::string_view s) {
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

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// The deepest folder on the way to `target` that exists, made canonical.
fs::path existing_ancestor(fs::path p) {
  std::error_code ec;
  while (!p.empty() && p != p.parent_path()) {
    if (fs::exists(p, ec)) return fs::canonical(p, ec);
    p = p.parent_path();
  }
  return p;
}

std::string temp_name(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return (target.parent_path() / ("." + target.filename().string() + ".tovrin-" + std::to_string(rng() % 1000000000)))
      .string();
}

// Writes the content to a fresh temporary file beside the target and renames it over.
Status write_whole(const fs::path& target, const CheckpointTreeEntry& entry) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = temp_name(target);
    if (entry.mode == "120000") {
      if (::symlink(to_valid_utf8(entry.bytes).c_str(), temp.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return fail(Error::from_errno(errno));
      }
    } else {
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err != 0) {
        ::unlink(temp.c_str());
        return fail(Error::from_errno(err));
      }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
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
  auto pieces = split_zero(*out);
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
  auto pieces = split_zero(*out);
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
  fs::path target = s.project / path;
  // Every folder on the way that exists already must stay inside the project, so a
  // link among them can't send the write elsewhere.
  if (!lies_inside(existing_ancestor(target.parent_path()), s.project)) return fail(path + " leads out of the project");
  auto entry = checkpoint_tree_read(s, tree, path);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    return {};
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(ec.message());
  return write_whole(target, **entry);
}

}  // namespace tovrin::agent
