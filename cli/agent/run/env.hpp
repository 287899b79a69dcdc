// The environment of every command the agent starts: this process's variables without
// secret-looking and program-owned names, the fixed quiet settings, and the proxy variables.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace tovrin::agent {

/// The words a variable's name may not hold, in any case.
inline constexpr std::string_view kForbiddenEnvWords[] = {"KEY",    "TOKEN",      "SECRET",    "PASSWORD",
                                                          "PASSWD", "CREDENTIAL", "PASSPHRASE"};
/// The names that are never passed on as they are.
inline constexpr std::string_view kForbiddenEnvNames[] = {"CARGO_TARGET_DIR", "CARGO_BUILD_TARGET_DIR"};

/// True when the variable `name` may reach a child: it does not begin with TOVRIN or
/// OPENCODE, holds none of `words` and equals none of `names` (all compared upper-cased).
bool env_name_allowed(std::string_view name, std::span<const std::string_view> words,
                      std::span<const std::string_view> names);
/// `env_name_allowed` with the program's own lists: the one filter every child passes.
bool env_name_allowed(std::string_view name);

/// What a child's environment is built from.
struct ChildEnvSettings {
  std::filesystem::path temporary;                     // the task's own temporary folder
  std::optional<std::filesystem::path> package_cache;  // a shared cache for package managers
};

/// The seven package managers' cache variables under `cache`, in order.
std::vector<std::pair<std::string, std::string>> package_cache_env(const std::filesystem::path& cache);

/// Takes every pair named `name` out of `pairs`.
void env_remove_name(std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name);
/// Sets `name`: every earlier pair of that name goes, and the new one is added last.
void env_set(std::vector<std::pair<std::string, std::string>>& pairs, std::string name, std::string value);

/// The whole environment of a child, in order: `from` filtered by `env_name_allowed`,
/// then the quiet settings and caches under the temporary folder, then (with a package
/// cache, created when missing) the package managers' caches under it; each set with
/// `env_set`, so every name occurs once and the last setting wins.
std::vector<std::pair<std::string, std::string>> child_env_list(const Environment& from,
                                                                const ChildEnvSettings& settings);

/// The eleven variables that send a command's web traffic through the task's proxy.
std::vector<std::pair<std::string, std::string>> proxy_env_vars(std::string_view proxy_url);

/// A list of pairs as an Environment, a later pair replacing an earlier one of the same name.
Environment environment_of(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tovrin::agent
