// tovrin tree: a project's tasks, full screen on a terminal, else in words or
// as one JSON line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/tui/tree/project_tree.hpp"

namespace tovrin::app {

/// The JSON object of one task as `tree --json` lists it, its switches and
/// troubles each by the two below. Pure.
json::Json tree_task_json(const tui::TaskTree& task);
/// {"after_step", "from_mode", "from_place", "mode", "place"}. Pure.
json::Json tree_switch_json(const tui::TreeModeSwitch& change);
/// {"step" (or null), "what"}. Pure.
json::Json tree_trouble_json(const tui::TreeNote& trouble);

/// The project's tasks in words, as `tree --plain` prints them. Pure.
std::string tree_plain_text(const tui::ProjectTree& project);

/// The project of `folder` (this one when none) with its kept tasks, read
/// with the history's sealing key; the error when the folder can't be told or,
/// with `folder_must_exist`, is no folder and holds no task. Blocking.
Result<tui::ProjectTree> tree_project_gather(const std::filesystem::path& home,
                                             const std::optional<std::string>& folder,
                                             bool folder_must_exist = true);

/// `tovrin tree [FOLDER] --html FILE`: every task of the project and what it
/// has written down as one page, written whole to FILE with mode 0600, then
/// one line saying so ({"bytes", "file", "tasks"} with `json`). Blocking.
Status tree_html_export(const std::filesystem::path& home, const std::optional<std::string>& folder,
                        const std::string& html, bool json = false);

/// `tovrin tree [FOLDER]`: the full-screen view when `screens` (colours
/// allowed, standard input and output terminals), else the words, or one JSON
/// line with `json`; with `html`, the project's page written there. On the runtime: the
/// words and the JSON line are made where the command starts, waiting for
/// nothing; the view and its gathering run on the blocking pool.
Task<Status> tree_command_run(std::filesystem::path home, std::optional<std::string> folder,
                              std::optional<std::string> html, bool json, bool screens);

}  // namespace tovrin::app
