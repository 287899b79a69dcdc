// A folder's own name, as lists of projects and tasks show it.
#pragma once

#include <filesystem>
#include <string>

namespace tovrin::app {

/// The path's last component ("." parts and trailing "/" passed over), invalid
/// UTF-8 repaired; a path with none (a root, "..", empty) gives the whole path
/// as `path_for_display` shows it.
/// Pure.
std::string path_folder_name(const std::filesystem::path& path);

}  // namespace tovrin::app
