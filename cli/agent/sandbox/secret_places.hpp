// The places in a home folder where secrets usually live.
#pragma once

#include <filesystem>
#include <vector>

namespace tovrin::agent {

struct SecretPlaces {
  std::vector<std::filesystem::path> folders;  // covered with everything beneath them
  std::vector<std::filesystem::path> files;
};

/// The fixed list joined onto `home`, for Linux (`linux_kind`) or macOS. Nothing is
/// looked up on disk and nothing is resolved.
SecretPlaces secret_home_folders(const std::filesystem::path& home, bool linux_kind);

}  // namespace tovrin::agent
