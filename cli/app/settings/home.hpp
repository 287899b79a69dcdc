// The home folder of every state file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tovrin::app {

/// TOVRIN_HOME as given (no check, no creation); else ".tovrin" in HOME when set
/// and not empty, else in the user database's home folder; else the error
/// "cannot find a home directory".
Result<std::filesystem::path> tovrin_home();

/// `config.json` inside the home folder.
std::filesystem::path config_path(const std::filesystem::path& home);

/// The person's home folder from the password database, or nothing.
std::optional<std::string> user_database_home();
/// The person's home folder: HOME when set and not empty, else the password
/// database's; nothing when neither gives one. The one "~" of `path_for_display`.
std::optional<std::filesystem::path> user_home_folder();
/// The same for a given value of HOME (raw bytes; nothing when unset).
std::optional<std::filesystem::path> user_home_folder(const std::optional<std::string>& home_variable);

}  // namespace tovrin::app

namespace tovrin::app {

/// The path as shown to the person: "~/" and the rest when it lies under the
/// user's home folder (HOME, else the user database), else as it is. Pure
/// apart from reading HOME.
std::string path_for_display(const std::filesystem::path& path);
/// The same against the home folder given (none: the path as it is). Pure.
std::string path_for_display(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace tovrin::app
