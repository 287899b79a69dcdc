// "/export": which form the person asked for, and the task written out as one
// self-contained HTML page in a file of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

#include "cli/agent/snapshots/store.hpp"
#include "cli/agent/turn/record.hpp"

namespace tovrin::tui::rozadu {

struct ExportChoice {
  bool html = false;
  std::optional<std::string> path;  // as typed, trimmed; none: the default file
};

/// What the text after "/export" asks for: nothing, Markdown to the default
/// file; "html" alone or followed by white space, HTML (the rest is the path);
/// a path ending in ".html" or ".htm" (in any case), HTML there; else
/// Markdown to that path. Pure.
ExportChoice export_choice(std::string_view text);

/// The path an export goes to: the given one joined onto the project folder
/// (an absolute one stands as it is), else the default file there. Pure.
std::filesystem::path export_path(const std::filesystem::path& folder, std::string_view task_id, const ExportChoice& choice);

struct ExportAnswer {
  std::string text;
  bool failure = false;
};

/// What both exports need of the task.
struct ExportTask {
  std::optional<std::filesystem::path> record;  // none: the task keeps no session
  const agent::LineSealing* sealing = nullptr;
  std::filesystem::path folder;
  std::string task_id;
  std::optional<agent::CheckpointStore> store;
  std::function<std::string(std::string_view)> model_words;
  /// The task's record lines as Markdown; none: this build writes no Markdown.
  std::function<std::string(const std::vector<json::Json>&)> markdown;
};

/// The task's record as Markdown; none when the task keeps no record, it
/// can't be read, or this build writes no Markdown. Blocking.
std::optional<std::string> task_markdown_of_record(const ExportTask& task);

/// Writes `text` whole to `path`, made or replaced, mode 0600 (an export holds
/// the person's code and prompts). Blocking.
Status text_file_write(const std::filesystem::path& path, std::string_view text);

/// The task's records as Markdown, written whole, mode 0600. Blocking.
ExportAnswer task_markdown_write(const ExportTask& task, const ExportChoice& choice);

/// The task's page: its record's lines and its tree of steps read from the
/// record file, under the task's title; none when the task keeps no record or
/// either can't be read. Blocking.
std::optional<std::string> task_html_page(const ExportTask& task, std::uint64_t now_ms);

/// Builds the task's page and writes it whole, mode 0600, replacing a file
/// already there; the answer says where it went or what went wrong. Blocking.
ExportAnswer task_html_export(const ExportTask& task, const ExportChoice& choice, std::uint64_t now_ms);

}  // namespace tovrin::tui::rozadu
