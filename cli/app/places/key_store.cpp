// Provider key files: read trimmed, written through a ".{id}.new" file, removed.
#include "cli/app/places/key_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/home.hpp"

namespace tovrin::places {
namespace {

// The key must not be a path: ids come from the provider table, but the store
// is an interface anyone may call.
bool plain_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Error errno_error(int err, const std::filesystem::path& path, std::string_view doing) {
  return Error::from_errno(err).context(fmt::format("{} {}", doing, path.string()));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

FileKeyStore::FileKeyStore(std::filesystem::path home) : folder_(std::move(home) / "keys") {}

std::optional<std::string> FileKeyStore::read(std::string_view id) const {
  if (!plain_id(id)) return std::nullopt;
  auto text = files::read_file(folder_ / std::string(id), 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status FileKeyStore::write(std::string_view id, std::string_view key) const {
  if (!plain_id(id)) return fail(fmt::format("{} can't name a key file", id));
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(errno_error(ec.value(), folder_, "creating"));
  ::chmod(folder_.c_str(), 0700);  // a folder we may not change keeps its mode
  const auto fresh = folder_ / fmt::format(".{}.new", id);
  const auto target = folder_ / std::string(id);
  ::unlink(fresh.c_str());
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno, fresh, "writing"));
  Status wrote = write_all(fd, key);
  if (wrote && ::fsync(fd) != 0) wrote = std::unexpected(Error::from_errno(errno));
  ::close(fd);
  if (!wrote) return std::unexpected(std::move(wrote).error().context(fmt::format("writing {}", fresh.string())));
  if (::rename(fresh.c_str(), target.c_str()) != 0) return std::unexpected(errno_error(errno, target, "writing"));
  return {};
}

Result<bool> FileKeyStore::remove(std::string_view id) const {
  if (!plain_id(id)) return false;
  const auto target = folder_ / std::string(id);
  if (::unlink(target.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errno_error(errno, target, "removing"));
}

std::string FileKeyStore::where() const { return app::path_for_display(folder_); }

}  // namespace tovrin::places
