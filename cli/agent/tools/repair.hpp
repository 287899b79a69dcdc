// Repair of badly written tool calls: JSON arguments made an object, other
// agents' tool names and field names made the agent's own, each change named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::tools {

/// A model's tool call: id, name and the arguments as the JSON text it wrote.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct RepairedJson {
  nlohmann::json object;
  std::vector<std::string> fixes;
};

/// The arguments text made a JSON object with the fixes named in order, or the
/// reason (for the model) why it can't be. Pure; any thread.
std::variant<RepairedJson, std::string> repair_json_arguments(std::string_view text);

/// Byte length up to the closer that brings the first bracket group back to
/// depth 0 ("{" and "[" counted alike, quotes skipped), or nothing.
std::optional<std::size_t> balanced_json_end(std::string_view text);

/// Repairs one call in place (name and arguments; never the id) and returns the
/// notes; `cut_off` leaves arguments that aren't an object untouched. Pure.
std::vector<std::string> repair_tool_call(ToolCall& call, const std::vector<std::string>& offered, bool cut_off);

/// Trimmed, unquoted, lower-cased, "-" as "_", cut at ":", common prefixes removed.
std::string normalize_tool_name(std::string_view name);

struct ResolvedName {
  std::string tool;
  bool own = false;
};
/// The agent's tool a name stands for, if any.
std::optional<ResolvedName> resolve_tool_alias(std::string_view name, const nlohmann::json* object);

/// Whether a call of `name` with `arguments` is a call of an offered tool once repaired.
bool tool_name_known_after_repair(std::string_view name, const nlohmann::json& arguments,
                                  const std::vector<std::string>& offered);

/// ASCII letters lower-cased, "-" and "_" removed.
std::string squash_field_name(std::string_view name);
/// One word in single quotes, for a POSIX shell to pass on unchanged: each
/// apostrophe becomes '\'' and every word is quoted, also a plain one.
std::string shell_quote_word(std::string_view word);
/// The word as a person reads it in a command: as it is when made only of
/// letters, digits and _ . / = : @ % + , -, else `shell_quote_word` of it.
std::string shell_word_shown(std::string_view word);
/// The words as shown and joined by single spaces.
std::string shell_words_line(const std::vector<std::string>& words);

/// The first element of a line range and its second, when there is one, each as a
/// signed 64-bit integer when it is an integer that fits one.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> range_bounds_of(const nlohmann::json& range);

/// Moves other agents' field names and shapes to the tool's own fields, in
/// place; one note per repair. `written_name` is the normalised name the model used.
std::vector<std::string> repair_tool_fields(std::string_view tool, std::string_view written_name, nlohmann::json& arguments);

/// A call read from a JSON object a model wrote as text, or nothing.
std::optional<std::pair<std::string, nlohmann::json>> tool_call_from_object(const nlohmann::json& object,
                                                                             const std::vector<std::string>& tools);

/// A tool call read back from a stored record: the same three texts as a call
/// the model just wrote, so the task's start can run it like one.
using StoredToolCall = ToolCall;

/// A tool call read back from a stored record's "call": id and name strings,
/// arguments the string given or "{}".
std::optional<StoredToolCall> tool_call_from_record(const nlohmann::json& value);

/// Makes every tool call's arguments in a chat request's messages valid JSON text.
void chat_tool_arguments_repair(nlohmann::json& request);

}  // namespace tovrin::tools
