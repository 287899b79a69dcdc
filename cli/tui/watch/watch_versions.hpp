// The record of one kept version, as the window shows how a page changed: its
// lines as HTML and the rows that changed since the file's previous version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tui/watch/watch_preview.hpp"

namespace tovrin::tui::watch {

/// One row of a line diff: "+", "-" or " ", the line's number on its side
/// (none for a gap row, whose text is "…") and its text.
struct LineDiffRow {
  char kind = ' ';
  std::optional<std::uint64_t> number;
  std::string text;
  bool operator==(const LineDiffRow&) const = default;
};

/// A text's lines, each without its line feed and the carriage returns before
/// it; a text ending in a line feed ends with an empty line.
std::vector<std::string> watch_lines_split(std::string_view text);

/// The changed rows from `before` to `after` with two rows of context, gaps
/// between the shown runs; at most 400 rows (401 when the 400th is a gap).
/// Identical texts give none.
std::vector<LineDiffRow> line_diff_rows(std::string_view before, std::string_view after);

/// The text's lines as HTML: coloured when the path names a language, else escaped.
std::vector<std::string> text_lines_html(std::string_view text, std::string_view path);

/// The record of `version`, compared with the previous version of its file
/// (none for the first). Keys in alphabetical order.
nlohmann::json kept_version_record(const KeptVersion& version, const std::optional<KeptVersion>& previous);

}  // namespace tovrin::tui::watch
