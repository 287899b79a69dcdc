// Reading the words of a hook's or MCP server's command without running it:
// "~", variables and the two command substitutions whose value is known
// beforehand ($(pwd) and $(git rev-parse --show-toplevel)). A word that only
// running something could tell does not resolve.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent/tools/shell.hpp"

namespace tovrin::tools {

/// A non-empty run of ASCII letters, digits and "_" that doesn't begin with a digit.
bool is_variable_name(std::string_view text);

/// What a variable stands for: PWD, CLAUDE_PROJECT_DIR and TOVRIN_PROJECT_DIR
/// the task's folder; any other name this process's environment (none when
/// unset or not UTF-8).
std::optional<std::string> variable_value(std::string_view name, const std::filesystem::path& folder);

/// "pwd" gives the folder, "git rev-parse --show-toplevel" the top folder
/// (words split at white space); nothing else is known.
std::optional<std::string> known_substitution(std::string_view command, const std::filesystem::path& folder,
                                              const std::filesystem::path& top);

/// The text with its variables and known substitutions expanded; none when a
/// part can't be known without running something ($1, $@, an unknown $(…) or
/// backquote, an unmatched "${", "$(" or backquote), or at depth 4.
std::optional<std::string> expand_word(std::string_view text, const std::filesystem::path& folder,
                                       const std::filesystem::path& top, int depth);

/// A shell word's text after "~" and expansion: an unquoted "~" or "~/…" reads
/// HOME (none when unset; "~user" never resolves); a word without an
/// expansion is taken as it stands, so a quoted "$" stays a "$".
std::optional<std::string> resolve_script_word(const ShellWord& word, const std::filesystem::path& folder,
                                               const std::filesystem::path& top);

/// The host part of an address: after "://", before "/", "?" or "#", after the last "@".
std::string url_host(std::string_view address);

}  // namespace tovrin::tools
