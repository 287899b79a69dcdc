// The projects overview's rows for a folder's tasks that run in the background.
#pragma once

#include <vector>

#include "base/json.hpp"
#include "cli/app/code/task_entry.hpp"

namespace tovrin::app::code {

/// One row for each record that is starting or working, in the records' order:
/// an object with "background" (true), "doing", "folder", "id", "path", "since"
/// and "task", keys in ascending order. A starting task is "waiting to start";
/// "since" is when it started, else when it was made. Pure apart from reading
/// HOME for the displayed path.
std::vector<json::Json> woods_task_rows(const std::vector<Entry>& records);

}  // namespace tovrin::app::code
