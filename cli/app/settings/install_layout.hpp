// How the installer lays the program out: each release in a folder of its own
// under `versions/`, the running program at `versions/<version>/bin/tovrin`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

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

/// The folder that holds the running program, from its canonical path: the
/// system's error when the path can't be had, "this tovrin has no folder" when
/// it has no parent.
Result<std::filesystem::path> tovrin_exe_folder();
/// The path this program should be started again from (the background
/// service's unit): `<root>/bin/tovrin` inside the installer's layout when that
/// path exists, else the running program's path as the system records it (not
/// made canonical); the system's error when that can't be had.
Result<std::filesystem::path> stable_program_path();

}  // namespace tovrin::app
