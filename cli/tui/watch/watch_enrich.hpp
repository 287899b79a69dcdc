// Ready HTML for the page: a task's answer and the model's texts rendered from
// Markdown, and a change's lines coloured in the file's language (each line
// that is in the file now coloured as the whole file colours it).
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/agent/turn/event.hpp"

namespace tovrin::tui::watch {

/// Adds "answer_html" (a task's end with an answer that isn't blank), "html"
/// (a text) or "lang" and "highlighted" (an edit) beside "event" in an
/// {"kind":"event","event":…} message; other records are left alone. With a
/// folder, an edit's file is read (up to 512 KiB): a blocking read.
void watch_page_enrich(nlohmann::json& message, const std::optional<std::filesystem::path>& folder);

/// One changed line read back from an edit record's "lines" item; fields of
/// the wrong type read as a blank kind, no number and empty text.
agent::EditLine edit_line_from_json(const nlohmann::json& item);

}  // namespace tovrin::tui::watch
