// Small pure pieces beside the file tools: the project tree's words for context
// commands and its helper notes, whose-words and listing rows, list conversions,
// environment-name and output-line tests, and the room pictures take in one request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::tools {

/// The tree's line for a context command record, or nothing.
std::optional<std::string> context_command_words(const nlohmann::json& record);

struct TreeNote {
  std::string text;
  std::optional<std::uint32_t> step;
};
struct HelperNote {
  std::string text;
  std::optional<std::uint32_t> step;
};
struct HelperJob {
  std::uint32_t number = 0;
  std::uint32_t task_step = 0;
  std::uint64_t micro_credits = 0, read = 0, written = 0;
  std::vector<HelperNote> notes;
};
struct TaskTreeTotals {
  std::uint64_t micro_credits = 0, read = 0, written = 0;
  std::vector<TreeNote> notes;
  std::vector<HelperJob> helpers;
};
/// Adds each job's usage to the totals and its notes to the tree's notes; the
/// jobs become the tree's helpers.
void helper_notes_into_tree(TaskTreeTotals& tree, const std::vector<HelperJob>& jobs);

struct HookEntry {
  std::string event;
  std::optional<std::string> matcher;
  std::string command;
  bool yours = false;
};
/// "{event}{ (matcher)}: {command}, {whose}", whose "yours" or "the project's".
std::string hook_line(const HookEntry& hook);
/// The same line with another whose-word (a plugin's hook names its plugin).
std::string hook_line(const HookEntry& hook, std::string_view whose);
/// "the plugin {name}'s", "yours" or "this project's" for a task-start entry.
std::string whose_word(const std::optional<std::string>& plugin, bool yours);
/// "tovrin code's own" without a source, else "this project's".
std::string whose_word(const std::optional<std::string>& source);
/// An MCP prompt argument in a command's hint: NAME, or [NAME] when optional.
std::string prompt_argument_shown(std::string_view name, bool required);

/// Copies of the messages without the agent's private keys (and thinking text
/// unless it is replayed after `keep_after`).
std::vector<nlohmann::json> helper_request_messages(const std::vector<nlohmann::json>& messages, std::size_t first_index,
                                                    std::optional<std::size_t> keep_after, bool replay_thinking);
struct Mark {
  std::string text;
  std::optional<std::string> files;
  std::uint64_t at = 0;
  std::uint64_t yours = 0;
};
std::vector<Mark> marks_from_json(const std::vector<nlohmann::json>& values);
/// Each call as its name, a line feed and its arguments indented by two spaces.
std::vector<std::string> tool_call_texts(const std::vector<nlohmann::json>& calls);
/// Each path trimmed and without its leading "./" pieces.
std::vector<std::string> strip_dot_slash(const std::vector<std::string>& paths);

/// The key and the text when `value` is a JSON string; otherwise nothing. The
/// settings readers keep the string entries of maps ("env", headers) with it.
std::optional<std::pair<std::string, std::string>> json_string_entry(std::string_view key, const nlohmann::json& value);

/// Whether a line of output counts for the output's tail (not blank, not a ruler).
bool line_has_content(std::string_view line);

struct PictureBudget {
  std::uint64_t left = 3145728;
};
/// Takes a picture of `media_type` and `bytes` into one message's request when
/// its data URL fits, else notes why it was left out. True when taken.
bool picture_fits_request(PictureBudget& budget, std::vector<std::string>& person_notes, std::string& message_text,
                          std::string_view name, std::string_view media_type, std::uint64_t bytes);

}  // namespace tovrin::tools
