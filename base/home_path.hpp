// A path as the person reads it, with "~" for the home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovrin {

/// The path for the person: "~" for `home` itself, "~/" and the rest for a path
/// inside it, else the path whole; bytes that aren't UTF-8 become U+FFFD. Whole
/// parts are compared after "." parts, ".." steps and trailing "/" are set aside
/// as written (no links followed), so /home/anna is not inside /home/ann and a
/// home at "/" holds every absolute path. No home, or an empty one, shows every
/// path whole.
std::string path_with_tilde(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

/// The same with HOME as it is set (unset or empty: no home folder).
std::string path_with_tilde(const std::filesystem::path& path);

}  // namespace tovrin
