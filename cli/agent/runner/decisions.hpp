// Small decisions of the gate about calls: the change lines shown for a patch
// of one file, the count of a patch's marked lines, and a valid package name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/agent/tools/context.hpp"

namespace tovrin::agent::runner {

/// Lines of the text (split at LF, a CR before it dropped, no line after a final
/// LF) that are not empty, begin with `mark` and do not begin with "***".
std::size_t count_lines_starting_with(std::string_view text, char mark);

/// Not empty; ASCII letters, digits, "-", "." and "_" only; the first a letter, a digit or "_".
bool package_name_valid(std::string_view name);

/// The change lines of a patch that updates exactly one file in one hunk without
/// moving it, computed against the file as it is, when their counts agree with
/// the patch's own "+" and "-" lines; nothing otherwise. Reads the file.
std::optional<std::vector<tools::PreviewLine>> one_file_patch_diff(const std::filesystem::path& project,
                                                                   std::string_view patch);

}  // namespace tovrin::agent::runner
