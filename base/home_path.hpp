// A path as text: the person's form with "~" for the home folder, and the exact
// form a record keeps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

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

/// The path as text, byte for byte; fails with "path contains invalid UTF-8
/// characters" when it isn't valid UTF-8, since a record that writes a changed
/// path would name another place. Pure.
Result<std::string> path_text(const std::filesystem::path& path);

}  // namespace tovrin
