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

/// A text's lines, each without its line feed and the carriage returns before
/// it; a last line feed ends the last line ("" has none).
std::vector<std::string> watch_lines_split(std::string_view text);

/// The text's lines as HTML: coloured when the path names a language, else escaped.
std::vector<std::string> text_lines_html(std::string_view text, std::string_view path);

/// The record of `version`, compared with the previous version of its file
/// (none for the first): its lines as HTML and the changed lines with two of
/// context (`line_changes`), at most 400. Keys in alphabetical order.
nlohmann::json kept_version_record(const KeptVersion& version, const std::optional<KeptVersion>& previous);

}  // namespace tovrin::tui::watch
