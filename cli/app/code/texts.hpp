// A task's summary and gist from its record lines (rows laid out to a width
// are tui::lay_out_rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app/code/task_entry.hpp"

namespace tovrin::app::code {

/// The last meaningful line of a reply, bullets and backticks removed, at most
/// 200 characters; nothing when there is none.
std::optional<std::string> reply_gist_line(std::string_view text);

struct TaskRecordSummary {
  std::string words;
  std::optional<std::string> waiting_what;
  std::optional<std::string> outcome;
  std::uint64_t side_cost_micro_credits = 0;
  std::uint32_t last_step = 0;
  bool finished = false;
  TaskState state = TaskState::went_wrong;  // needs_you, done or went_wrong, never starting or working
};
/// How a task stands from its record lines, without running it.
TaskRecordSummary task_record_summary(const std::vector<nlohmann::json>& lines);

}  // namespace tovrin::app::code
