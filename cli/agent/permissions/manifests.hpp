// The dependencies a manifest names (package.json, Cargo.toml, pyproject.toml,
// Pipfile, requirements files, setup.cfg, go.mod, Gemfile), and what a change
// of one added, changed or took out. Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::agent::permissions {

/// Name to version text, the first reading of a name kept.
using DependencyMap = std::map<std::string, std::string>;

/// One dependency added (no `was`), changed, or taken out (no `now`).
struct DependencyChange {
  std::string name;
  std::optional<std::string> was;
  std::optional<std::string> now;
  bool operator==(const DependencyChange&) const = default;
};

/// The dependencies of a manifest by its file name; none for another name or
/// a text that doesn't parse.
std::optional<DependencyMap> manifest_dependencies(std::string_view file_name, std::string_view text);

/// One requirement ("flask[async] >= 2.0"): its name and version text ("any
/// version" when it names none); none without a name.
std::optional<std::pair<std::string, std::string>> requirement_name_version(std::string_view text);

/// What a change of a manifest did to its dependencies: the new map's names in
/// order (added or changed), then the names taken out; an empty text is a
/// manifest without dependencies; empty when either text doesn't read.
std::vector<DependencyChange> dependency_changes(std::string_view file_name, std::string_view old_text,
                                                 std::string_view new_text);

}  // namespace tovrin::agent::permissions
