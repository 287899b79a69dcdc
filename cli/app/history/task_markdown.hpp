// A task of tovrin code written out as one Markdown document, from its record
// lines alone: what the person asked, each step's cost and answer, the tools
// that ran and the turning points.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"

namespace tovrin::app {

/// The task's record lines (JSON values in file order) as Markdown. Never
/// fails: an empty list gives the title and the credits line. Pure.
std::string task_markdown_export(const std::vector<json::Json>& records);

}  // namespace tovrin::app
