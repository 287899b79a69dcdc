// Provider key files: read trimmed, written whole (0600 in a 0700 folder), removed.
#include "cli/app/places/key_store.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/settings/home.hpp"

namespace tovrin::places {
namespace {

// The key must not be a path: ids come from the provider table, but the store
// is an interface anyone may call.
bool plain_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

FileKeyStore::FileKeyStore(std::filesystem::path home) : folder_(std::move(home) / "keys") {}

FileKeyStore provider_key_store(const std::filesystem::path& home) { return FileKeyStore(home); }

Result<std::optional<std::string>> FileKeyStore::read(std::string_view id) const {
  if (!plain_id(id)) return std::optional<std::string>();
  const auto path = folder_ / std::string(id);
  auto text = files::read_state_file(path, 64 * 1024);
  if (!text)
    return fail(std::move(text).error().context(fmt::format("tovrin couldn't read {}", app::path_for_display(path))));
  if (!*text) return std::optional<std::string>();
  std::string_view trimmed = trim_white_space(**text);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

Status FileKeyStore::write(std::string_view id, std::string_view key) const {
  if (!plain_id(id)) return fail(fmt::format("{} can't name a key file", id));
  TOVRIN_TRY_STATUS(files::ensure_private_dir(folder_));
  return files::write_private_file(folder_ / std::string(id), key);
}

Result<bool> FileKeyStore::remove(std::string_view id) const {
  if (!plain_id(id)) return false;
  // Crashed writes' temporary copies of keys go with it.
  return files::remove_state_file(folder_ / std::string(id));
}

std::string FileKeyStore::where() const { return app::path_for_display(folder_); }

}  // namespace tovrin::places
