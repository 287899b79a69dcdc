// The person's provider keys on disk: one file per provider id in `keys/` of the
// home folder, the folder 0700 and each file 0600.
#pragma once

#include <filesystem>

#include "cli/app/places/providers.hpp"

namespace tovrin::places {

/// The key store rooted at `keys` in the home folder. Nothing is created until
/// a key is written. A write goes through a uniquely named temporary file
/// (0600) renamed over the id's file, so no half-written key is ever under the id.
class FileKeyStore final : public ProviderKeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path home);
  Result<std::optional<std::string>> read(std::string_view id) const override;
  Status write(std::string_view id, std::string_view key) const override;
  Result<bool> remove(std::string_view id) const override;
  std::string where() const override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

/// The person's provider key store for `home`: `keys` in it, made only when a
/// key is written.
FileKeyStore provider_key_store(const std::filesystem::path& home);

}  // namespace tovrin::places
