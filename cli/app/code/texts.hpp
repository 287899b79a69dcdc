// Short texts for credits, rows laid out to a width, and a
// task's summary from its record lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::app::code {

/// Millionths of a credit as a short decimal: two significant digits below
/// 0.01, hundredths above, halves up, no trailing zeros or point.
std::string credits_short_text(std::uint64_t micros);
/// The text wrapped into at most `rows` lines of `width` characters (0 counts
/// as 1), words broken after their last "-" when too long; "…" ends a cut text.
std::vector<std::string> lay_out_rows(std::string_view text, std::size_t width, std::size_t rows);

/// The last meaningful line of a reply, bullets and backticks removed, at most
/// 200 characters; nothing when there is none.
std::optional<std::string> reply_gist_line(std::string_view text);
/// The cost of "reply", "summary", "helper_reply" and "learn" records.
std::uint64_t attempts_sum_side_costs(const std::vector<nlohmann::json>& lines);

struct TaskRecordSummary {
  std::string words;
  std::optional<std::string> waiting_what;
  std::optional<std::string> outcome;
  std::uint64_t side_cost_micro_credits = 0;
  std::uint32_t last_step = 0;
  bool finished = false;
  std::string state;  // "needs_you", "done" or "went_wrong"
};
/// How a task stands from its record lines, without running it.
TaskRecordSummary task_record_summary(const std::vector<nlohmann::json>& lines);

}  // namespace tovrin::app::code
