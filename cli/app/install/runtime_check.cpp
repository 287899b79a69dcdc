// The runtime's manifest check and the linking of its identical files.
#include "cli/app/install/runtime_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/app/install/release_fetch.hpp"

namespace tovrin::install {
namespace fs = std::filesystem;
namespace {

// A manifest path that stays inside: relative, no empty part, no "..".
bool manifest_path_inside(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A file that can't be opened or read, or whose size can't be read, fails with
// the system's words alone: the manifest's own failures are the ones that name
// the runtime and the file.
Result<std::string> file_sha256_hex(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(Error::from_errno(errno));
  Sha256 sha;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), std::size_t(n)));
  }
  ::close(fd);
  return sha.hex();
}

Result<std::uint64_t> runtime_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  return std::uint64_t(st.st_size);
}

struct ManifestCheck {
  const fs::path& folder;
  std::string_view id;
  std::map<std::pair<dev_t, ino_t>, std::string> digests;  // by device and inode
  std::map<std::string, std::vector<fs::path>> groups;      // digest -> paths, in check order

  Status entry(const std::string& path, const json::Json& expected) {
    if (!manifest_path_inside(path)) return fail(fmt::format("{}'s manifest names a file outside it: {}", id, path));
    const fs::path full = folder / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0)
      return fail(Error::from_errno(errno).context(fmt::format("{} has no {}, which its manifest lists", id, path)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}'s {} isn't a plain file", id, path));
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto known = digests.find(key);
    if (known == digests.end()) {
      auto digest = file_sha256_hex(full);
      if (!digest) return std::unexpected(std::move(digest).error());
      known = digests.emplace(key, std::move(*digest)).first;
    }
    const std::string want = expected.is_string() ? expected.get<std::string>() : std::string();
    if (known->second != want)
      return fail(fmt::format("{}'s {} isn't the file its manifest names (its SHA-256 differs)", id, path));
    groups[known->second].push_back(full);
    return {};
  }
};

// Whether two paths name one file already (a hard link of each other).
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Links the group's later files to its first one; gives the bytes the group
// takes on disk.
Result<std::uint64_t> link_group(const std::vector<fs::path>& paths) {
  std::uint64_t total = TOVRIN_TRY(runtime_file_size(paths.front()));
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const fs::path& duplicate = paths[i];
    const fs::path link_name = duplicate.string() + ".tovrin-link";
    ::unlink(link_name.c_str());
    // A file linked by an earlier check (or copied as a link from another
    // release) is one copy already; renaming a link over it would do nothing
    // and leave the link name behind in the runtime.
    if (same_file(paths.front(), duplicate)) continue;
    if (::link(paths.front().c_str(), link_name.c_str()) == 0) {
      if (::rename(link_name.c_str(), duplicate.c_str()) != 0) return fail(Error::from_errno(errno));
    } else {
      total += TOVRIN_TRY(runtime_file_size(duplicate));
    }
  }
  return total;
}

}  // namespace

Result<std::uint64_t> runtime_manifest_check(const fs::path& folder, std::string_view id) {
  auto text = files::read_file(folder / "manifest.json");
  if (!text) return fail(fmt::format("Quellan's runtime {} has no manifest", id));
  auto manifest = json::parse_strict(*text);
  if (!manifest) return std::unexpected(std::move(manifest).error().context(fmt::format("reading {}'s manifest", id)));
  const json::Json* runtime = json::member_at(*manifest, "runtime");
  const json::Json* named = runtime ? json::member_at(*runtime, "id") : nullptr;
  if (!named || !named->is_string() || named->get<std::string>() != id)
    return fail(fmt::format("Quellan's runtime manifest names {}, not {}", named ? json::dump_compact(*named) : "null",
                            id));
  ManifestCheck check{folder, id, {}, {}};
  for (const char* key : {"files", "tools"}) {
    const json::Json* listed = json::member_at(*manifest, key);
    if (!listed || !listed->is_object()) continue;
    for (const auto& [path, digest] : listed->items()) TOVRIN_TRY_STATUS(check.entry(path, digest));
  }
  if (check.groups.empty()) return fail(fmt::format("{}'s manifest lists no files", id));
  std::uint64_t total = 0;
  for (const auto& [digest, paths] : check.groups) total += TOVRIN_TRY(link_group(paths));
  return total;
}

}  // namespace tovrin::install
