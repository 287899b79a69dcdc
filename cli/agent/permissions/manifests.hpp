// The dependencies a manifest names (package.json, Cargo.toml, pyproject.toml,
// Pipfile, requirements files, setup.cfg, go.mod, Gemfile), what a change
// of one added, changed or took out, and the words that warn of a dependency
// named like a much more downloaded package. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::agent::permissions {

/// A look-alike as the warning tells it.
struct LookalikeWarning {
  std::string asked;    // the name asked for
  std::string popular;  // the popular name it resembles
  std::uint8_t way = 0;      // 0 letters, 1 without its scope, 2 under another scope, 3 a prefix in front, 4 without one
  std::uint8_t letters = 0;  // letters that differ; only 1 reads "one letter"
  std::string prefix;        // ways 3 and 4
};

/// The warning as one sentence, ending " downloaded far more. Is it the one you meant?".
std::string lookalike_warning_text(const LookalikeWarning& warning);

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
