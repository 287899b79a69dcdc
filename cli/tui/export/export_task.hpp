// A task of the export: its entry in the page's navigation and its section,
// every step with its answer, calls, helpers and what the model read, what each
// message changed and how the task ended. Pure over the tree and the records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/tui/export/export_html.hpp"
#include "cli/tui/tree/project_tree.hpp"
#include "cli/tui/tree/step_texts.hpp"
#include "cli/tui/tree/task_tree.hpp"

namespace tovrin::tui::exporting {

/// What the caller lends the export from higher up: a model's short name, and
/// the diff between two checkpoint trees of the task's folder (none when no
/// store holds them). Either may be left empty: names stay whole, and changes
/// read as not kept.
struct ExportTaskHelp {
  std::function<std::string(std::string_view)> model_words;
  std::function<std::optional<std::string>(std::string_view folder, std::string_view before, std::string_view after)>
      checkpoint_diff;
};

/// How a part of what the model read stands against the reading of the step
/// before: the same (a part of that name, label, step and digest was there),
/// gone (a cleared result that reading still held), or new. Every part is the
/// same when there is no earlier reading. Pure.
enum class PartStatus : std::uint8_t { New = 0, Gone = 1, Same = 2 };
PartStatus part_status(const TreePart& part, const std::optional<TreeStepContext>& previous);
/// A call's arguments written as indented JSON, two blanks a level; none when
/// they can't be written. Pure.
std::optional<std::string> call_arguments_text(const json::Json& arguments);

/// The calls' arguments and results of one task's records, by call id.
struct ExportSessionMaps {
  std::map<std::string, json::Json, std::less<>> calls;
  std::map<std::string, std::string, std::less<>> results;
  /// The records looked through once for the texts of what each step read;
  /// null: each step looks through them itself.
  std::shared_ptr<const agent::PastRecords> past;
};
/// The maps of a task's records; `past` refers to `records`, which must outlive the maps.
ExportSessionMaps export_session_maps(const std::vector<json::Json>& records);

/// One step as an `article`: its heading, facts, thinking, answer, calls, what
/// tovrin code did, its helpers and what the model read (compared with
/// `previous`, the reading of the step before).
std::string export_html_step(ExportCollector& collector, std::uint32_t task, const TaskTree& tree, const TreeStep& step,
                             const std::optional<TreeStepContext>& previous, const ExportSessionMaps& maps,
                             const std::vector<json::Json>& records, const ExportTaskHelp& help);

/// One task: its navigation entry appended to `nav`, its section to `main`.
void export_html_steps(ExportCollector& collector, std::uint32_t task, const TaskTree& tree,
                       const std::vector<json::Json>& records, const ExportTaskHelp& help);

/// The whole page of one task, titled by the task's title.
std::string task_html_page(const TaskTree& tree, const std::vector<json::Json>& records, const ExportTaskHelp& help,
                           std::uint64_t now_ms);

/// A task's record values for the export, read from its record file (empty
/// when it can't be read: the task is then shown from its tree alone).
using ExportRecordsOf = std::function<std::vector<json::Json>(const TaskTree&)>;

/// The project's part of the page: its instruction files in full, decision
/// records, skills, memories, and its code (files, languages, git, commits).
std::string export_project_section(const ProjectTree& project);

/// Every task of the project in its order, numbered from 1, and the project's
/// section, as one page titled by the project's name. Never fails.
std::string export_html_tasks(const ProjectTree& project, const ExportRecordsOf& records_of, const ExportTaskHelp& help,
                              std::uint64_t now_ms);

}  // namespace tovrin::tui::exporting
