// The lines the installer adds to the person's shell start-up files, each
// marked with a comment, and taking them out again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::install {

/// Whether a line carries the installer's mark, "# added by tovrin' installer",
/// anywhere in it.
bool has_installer_mark(std::string_view line);

/// The text's lines that don't carry the mark, each without its line end (a
/// "\r" before the "\n" dropped too). A last line without a line end counts;
/// the empty text has no lines.
std::vector<std::string> lines_without_installer_mark(std::string_view text);

/// The text without the marked lines, the kept lines joined by "\n" and one
/// "\n" at the end when the text ended with one; nothing when no line is marked.
std::optional<std::string> strip_installer_lines(std::string_view text);

}  // namespace tovrin::install
