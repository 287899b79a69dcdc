// Reopening a kept task from its record file: the facts read back before the
// project opens (model, place, family, budget, mode, added folders), and the
// replay of every record onto a new task state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

// ---- records read back on resume ----

/// The record that says which model the task uses: the last "switch" of the
/// whole list, else the first "task"; nothing without a "task" record. Pure.
const json::Json* records_find_task_or_switch(const std::vector<json::Json>& records);

/// The model and, when recorded, the place in force.
struct RecordedModelPlace {
  std::string model;
  std::optional<std::string> place;
};
/// From `records_find_task_or_switch`'s record; nothing when it has no model text. Pure.
std::optional<RecordedModelPlace> record_model_place(const std::vector<json::Json>& records);
/// Appends each "add_dir" record's folder to `folders` unless that exact text is there. Pure.
void records_added_folders(const std::vector<json::Json>& records, std::vector<std::string>& folders);
/// Path to the "now" text of the files the records mark reviewed. Pure.
std::map<std::string, std::string> records_reviewed_files(const std::vector<json::Json>& records);
/// Applies one "checkpoint" or "reviewed" record to the put-back and reviewed tables. Pure.
void turn_put_back_record(const json::Json& record, std::map<std::string, std::string>& put_backs,
                          std::map<std::string, std::string>& reviewed);

// ---- reopening ----

/// "{path} isn't a tovrin code session".
Error task_not_a_session_error(const std::filesystem::path& path);
/// The kept text of a side question: "(Earlier, on the side, the person asked:
/// "QUESTION" The answer was:)", a line break and the answer.
std::string aside_kept_text(const PendingAside& aside);

/// Rebuilds a kept task's state from its records (already read, in file
/// order): the project opened again in the recorded folder, then the replay.
/// With a records folder in `options`, the file is opened again for appending
/// and a "resumed" record is written; without one nothing is written.
/// Blocking (the project opening).
Result<TurnState> turn_reopen_records(const std::filesystem::path& record_path, const std::vector<json::Json>& records,
                                      TaskOptions options, EventSink sink);
/// `turn_reopen_records` over the file read with the options' sealing. Blocking.
Result<TurnState> turn_reopen(const std::filesystem::path& record_path, TaskOptions options, EventSink sink);

}  // namespace tovrin::agent
