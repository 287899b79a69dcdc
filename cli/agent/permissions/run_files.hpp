// Files that make something run as the person: the ones an edit must always ask
// about (agents' and editors' settings, git hooks, CI workflows, package-manager
// settings), the run files a package manager or a build runs from, and which of
// the entries a change of such a file adds or alters. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent::permissions {

/// Who runs a file, with the words that say so (`run_file_reason`).
enum class RunFileKind : std::uint8_t {
  agents = 0,
  editor = 1,
  direnv = 2,
  package_settings = 3,
  cargo_settings = 4,
  ci = 5,
  git_hook = 6,
  manifest = 7,
  build = 8,
  test = 9,
  tool_settings = 10,
  package_code = 11,
};

std::string_view run_file_reason(RunFileKind kind);

/// The kind of a file that can make agents, tools, git, a package manager or CI
/// run something, by its path relative to the project: the list of files that
/// run code, listed folders and names (ASCII case ignored) and a hooks folder set
/// for git inside the project (relative; none when git's hooks path isn't set
/// there). The edit check asks it whether a written path is a protected file.
std::optional<RunFileKind> listed_run_file_kind(std::string_view path,
                                                std::optional<std::string_view> hooks_folder = {});

/// Whether a file name is a tool's settings file that runs code: a name that
/// begins ".lintstagedrc"; a js/ts/cjs/mjs/cts/mts name whose stem holds
/// ".config" and a "."-piece "config" (vite.config.ts); a name of 7 bytes or
/// more that begins "." and ends "rc.js" or "rc.cjs". Case counts. Pure.
bool runs_later_config_name(std::string_view name);

/// Whether a path relative to the project is a run file, and of which kind:
/// the listed files first (`listed_run_file_kind`, ASCII case ignored), then,
/// outside node_modules, yarn's own code, manifests, build and test files and
/// tools' settings files that run code (case counts). Pure.
std::optional<RunFileKind> run_file_kind(std::string_view path, std::optional<std::string_view> hooks_folder = {});

/// The value at a dotted key ("scripts.install"), read as a JSON Pointer with
/// each "." a "/"; none when the document doesn't hold it.
std::optional<json::Json> json_value_at_path(const json::Json& value, std::string_view dotted);

/// The install-time keys of a package.json that differ between its text before
/// and after a change, in their fixed order: husky, simple-git-hooks, gitHooks,
/// scripts.preinstall, scripts.install, scripts.postinstall, scripts.prepare.
/// A text after that isn't JSON changes all seven; a text before that isn't
/// JSON (or none) counts as no document. Byte-order marks are skipped.
std::vector<std::string> install_keys_changed(const std::optional<std::string>& before,
                                              const std::optional<std::string>& after);

/// The entries that a package manager or git runs which the change adds, alters
/// or removes: for package.json its install-time keys; for Cargo.toml its build
/// script; for a build or test file its code ("its code"). Empty when nothing
/// that runs changed.
std::vector<std::string> changed_run_entries(std::string_view path, const std::optional<std::string>& old_text,
                                             std::string_view new_text);

}  // namespace tovrin::agent::permissions
