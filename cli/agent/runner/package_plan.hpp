// A package manager's install turned into a plan: the download that may run
// once outside the sandbox (it runs nothing it fetches) and the steps that then
// run inside the sandbox with no internet. A plan only describes; it runs nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

namespace tovrin::agent::runner {

enum class PackageKind : std::uint8_t { npm = 0, pnpm = 1, yarn_classic = 2, yarn_berry = 3, pip = 4, cargo = 5, go = 6 };

struct PackagePlan {
  std::string command;                 // as the model wrote it
  std::vector<std::string> outside;    // run once outside the sandbox
  std::vector<std::string> sandbox_after;  // then inside, with no internet
  std::optional<std::string> cd_folder;
  bool scripts_off = false;  // the plan itself turned the install scripts off
  std::optional<PackageKind> kind;
};

/// The package manager's name in texts: "npm", "pnpm", "yarn", "pip", "cargo", "go".
std::string_view package_kind_name(PackageKind kind);

/// The plan that leaves the command as it is: the whole command outside, no kind.
PackagePlan outside_request_new(std::string_view command);

/// One word for a plan's command line: unchanged when it is not empty and holds only ASCII
/// letters, digits and % + , - . / : = @ ^ _ ~; otherwise in single quotes, each single quote
/// inside written '\''.
std::string shell_quote(std::string_view word);
/// The words each through `shell_quote`, joined by single spaces.
std::string join_quoted_words(const std::vector<std::string>& words);
/// Splits a command into words as a POSIX shell would, expanding nothing; none
/// for an open quote or a trailing backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);
/// A word equals one of the names, or begins with one followed by "=".
bool has_option(const std::vector<std::string>& words, std::initializer_list<std::string_view> names);
/// "npm rebuild", "pnpm rebuild" or "yarn rebuild" for the kind (with the package
/// quoted after it); none for the other kinds.
std::optional<std::string> package_rebuild_command(PackageKind kind, std::optional<std::string_view> package = {});
/// "cd {folder} && {text}" when the plan has a folder; the text otherwise.
std::string outside_request_line(const PackagePlan& plan, std::string_view text);

/// What yarn's own "--version" printed in a folder; none when it couldn't be run
/// or failed. Asked only when the folder's files don't tell the flavour.
using YarnVersionAsk = std::function<std::optional<std::string>(const std::filesystem::path&)>;

/// The plan of one command line in the project. Disabled, or for anything it
/// doesn't recognise as one simple install, it gives the unchanged plan.
/// Reads files of the working folder; blocking.
PackagePlan package_install_check(std::string_view command, const std::filesystem::path& project, bool enabled,
                                  const YarnVersionAsk& yarn_version);

/// The same from the turn's task: the files are read on the blocking pool, and
/// when yarn must be asked, it runs with a 10 s limit, racing `stop`.
Task<PackagePlan> package_install_check_async(std::string command, std::filesystem::path project, bool enabled,
                                              StopSignal stop);

/// The name when the project holds "pyvenv.cfg" in the folder of that name; none
/// otherwise, and for no name.
std::optional<std::string> venv_folder_named(const std::optional<std::string>& named,
                                             const std::filesystem::path& project);
/// A given name as it is; without one, the first of ".venv", "venv" and "env"
/// the project holds a "pyvenv.cfg" in; none when none does.
std::optional<std::string> venv_folder_find(const std::optional<std::string>& named,
                                            const std::filesystem::path& project);
/// The name, only when it holds no "/".
std::optional<std::string> bare_folder_name(const std::optional<std::string>& name);
/// Whether `scripts.prepare` of a parsed package.json is a string.
bool package_json_has_prepare(nlohmann::json value);
/// The whole buffer as one JSON value (white space may follow it); the reader's
/// error otherwise.
Result<nlohmann::json> json_value_from_bytes(std::string bytes);
/// The package-manager settings' defaults.
std::string default_venv_folder();
std::string default_python_program();
bool text_has_slash(std::string_view text);

}  // namespace tovrin::agent::runner
