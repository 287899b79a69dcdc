// Rules files: which of the person's and the project's files apply to a
// folder, how each is read and checked, their "@" imports, the rules folders'
// files with their front matter, and the joined text cut to 2,000 tokens.
// `rules_files_read` (declared with the turn's rules part) is the entry point.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/trust/gather.hpp"
#include "cli/agent/turn/rules_part.hpp"

namespace tovrin::agent {

/// The files of a rules folder: ".md" files (any case) up to three folders
/// down, as (path, name relative to the folder), by name bytes, at most 100.
std::vector<std::pair<std::filesystem::path, std::string>> rules_dir_list(const std::filesystem::path& folder);

/// The globs a rules file's front matter names under "paths" (none without
/// front matter or a "paths" line), and the body after the front matter.
std::pair<std::optional<std::vector<std::string>>, std::string> rules_front_matter_paths(std::string_view text);

/// A path as the rules show it: relative to `base` when under it, "../" as
/// many times as needed when under `top`, else `path_with_tilde` under HOME
/// made canonical ("~/…", or whole).
std::string relative_path_display(const std::filesystem::path& base, const std::optional<std::filesystem::path>& top,
                                  const std::filesystem::path& path);

/// Whether a path is a place of secrets: a secret file's name, a folder such
/// as .ssh or .aws on the way, inside `extra`, or a secret place of HOME.
bool rules_secret_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& extra);

/// What follows an "@" up to its first white-space character.
std::string_view import_ref_token(std::string_view after_at);
/// The "@" references of a Markdown text, in order, outside code blocks and spans.
std::vector<std::string> rules_import_refs(std::string_view text);

/// Adds `path` to `files` when it is a file: its kind, its name shown from
/// `root`, not read yet (status listed), its tokens from its size (a third of
/// its bytes, rounded up). Anything else leaves the list as it is. Blocking.
void rules_file_entry_add(std::vector<RulesFile>& files, const std::filesystem::path& root,
                          const std::filesystem::path& path, RulesFileKind kind);

/// The rules files a folder holds, listed without reading (status listed,
/// tokens from their sizes), their names shown from `base`.
std::vector<RulesFile> rules_file_names(const std::filesystem::path& folder, const std::filesystem::path& base);

}  // namespace tovrin::agent
