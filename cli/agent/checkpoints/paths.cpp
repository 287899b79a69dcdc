// Laying the change between two checkpoints over the project's files, unless the
// files moved on since.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/agent/checkpoints/task.hpp"

namespace tovrin::agent {
namespace {

// The project's file as a tree would hold it: a link's target, else its bytes;
// nothing when there is no file. One that is there but can't be read (or is no
// plain file, such as a folder) holds no bytes.
std::optional<CheckpointTreeEntry> on_disk(const CheckpointStore& store, const std::string& path) {
  const std::filesystem::path p = store.project / path;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::string target(std::size_t(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    target.resize(n < 0 ? 0 : std::size_t(n));
    return CheckpointTreeEntry{"120000", std::move(target)};
  }
  CheckpointTreeEntry file{"100644", {}};
  if (!S_ISREG(st.st_mode)) return file;
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return file;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) file.bytes.clear();
    if (n <= 0) break;
    file.bytes.append(buf, std::size_t(n));
  }
  ::close(fd);
  return file;
}

// Whether the disk still holds what the tree says. A link where the tree has a
// file (or a file where it has a link) has changed, whatever the bytes: putting
// the tree back over it would lose the person's link without asking.
bool same(const std::optional<CheckpointTreeEntry>& disk, const std::optional<CheckpointTreeEntry>& kept) {
  if (!disk || !kept) return !disk && !kept;
  const bool disk_link = disk->mode == "120000", kept_link = kept->mode == "120000";
  return disk_link == kept_link && disk->bytes == kept->bytes;
}

}  // namespace

Result<PathsPutBack> checkpoint_changed_paths(const CheckpointStore& store, const std::string& target,
                                              const std::string& current, bool force) {
  auto files = checkpoint_changed_files(store, target, current);
  if (!files) return std::unexpected(files.error());
  PathsPutBack out;
  for (const CheckpointChangedFile& f : *files) {
    auto kept = checkpoint_tree_read(store, current, f.path);
    if (!kept) return std::unexpected(kept.error());
    if (!same(on_disk(store, f.path), *kept)) out.changed.push_back(f.path);
  }
  if (!force && !out.changed.empty()) return out;
  for (const CheckpointChangedFile& f : *files) {
    // A path the target lacks is deleted when it can be; a delete that fails
    // is passed over, and the other paths still go back.
    const bool target_lacks = f.status == 'A';
    if (Status s = checkpoint_path_restore(store, target, f.path); !s && !target_lacks)
      return std::unexpected(s.error().context("putting back " + f.path));
    out.written.push_back(f.path);
  }
  return out;
}

}  // namespace tovrin::agent
