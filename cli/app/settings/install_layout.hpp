// How the installer lays the program out: each release in a folder of its own
// under `versions/`, the running program at `versions/<version>/bin/tovrin`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovrin::app {

struct InstallLayout {
  std::filesystem::path root;  // the folder that holds `versions`
  std::string version;         // the running release's folder name
};

/// The layout of a program at `<root>/versions/<version>/bin/<program>`
/// (`version` valid UTF-8); none for any other path.
std::optional<InstallLayout> install_layout_of_path(const std::filesystem::path& program);
/// The running program's layout, from its canonical path; none when it runs
/// from anywhere else or its path can't be had.
std::optional<InstallLayout> install_layout();
/// `<root>/versions`.
std::filesystem::path install_versions_folder(const InstallLayout& layout);

}  // namespace tovrin::app
