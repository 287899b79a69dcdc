// A looking helper's tool calls: read, search and commands that only read, under the
// person's permission rules, asking the person where a rule, a secret-looking place
// or a missing sandbox calls for it, never in the background or outside the sandbox.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "cli/agent/run/card_question.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/search/search.hpp"
#include "cli/agent/tools/arguments.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent {

/// What a permission rule decides.
enum class PermissionDecision { Allow, Ask, Deny };
struct PermissionVerdict {
  PermissionDecision decision = PermissionDecision::Allow;
  std::string rule;  // the deciding rule's text
};
/// A request the person's rules are asked about: a command, or a read of paths
/// (shown relative to the project).
struct PermissionRequest {
  std::optional<std::string> command;
  std::vector<std::string> read_paths;  // a read's paths as a rule reads them (`tools::rule_paths_of`)
  std::vector<std::string> added_folder_paths;  // those inside an added folder, within it
};
/// The person's permission rules; nothing when no rule speaks.
using PermissionRules = std::function<std::optional<PermissionVerdict>(const PermissionRequest&)>;

/// The person's answer to a card, eight kinds in this order (the order is each
/// kind's value): the task's cards and its looking helpers' questions alike.
struct CardAnswer {
  enum class Kind : std::uint8_t { Yes, EveryEdit, Always, No, Stop, Raise, Words, Outside };
  Kind kind = Kind::Yes;
  std::string words;        // No and Words
  std::uint64_t raise = 0;  // Raise
};
/// The text an "answer" (or "helper_answer") record keeps: the kind's name, with
/// its value in parentheses for No, Raise and Words, texts quoted as JSON strings:
/// `Yes`, `No("not now")`, `Raise(5)`.
std::string card_answer_text(const CardAnswer& answer);

/// What the model reads of a No to a card or a helper's question: "not run: the
/// person said no", or "not run: the person said no: {words}" with the person's
/// words (already trimmed).
std::string person_said_no_text(std::string_view words);
/// What the model reads of a Stop.
inline constexpr std::string_view kPersonStoppedText = "not run: the person stopped the task";

/// Shows a question and waits for the person's answer.
using PersonAsker = std::function<Task<CardAnswer>(CardQuestion)>;

/// The task's side of a helper's calls.
struct SproutHost {
  PermissionRules rules;  // empty: no rules
  PersonAsker asker;      // empty: no one can answer
  // The files the helper's search leaves out and counts; empty: none.
  std::function<bool(const std::filesystem::path&)> kept_from_search;
};

/// A helper's tools' workspace: the file tools' context (its `yes_for_call` is the
/// yes for this one call, its `kept_outputs` the commands' outputs by step), the
/// command context (whose sandbox switch decides the wrapper) and the search's task.
struct ToolsWorkspace {
  tools::ToolContext tools;
  CommandContext commands;
  search::SearchTask search;  // its `tools` is pointed at `tools` for each call
};

/// Takes a record kind and its fields; the helper's number is added by the sink.
using RecordSink = std::function<void(std::string_view kind, nlohmann::json fields)>;

/// What one call gives back to the helper's job.
struct SproutCallOutcome {
  std::string text;
  std::string summary;
  bool ok = false;
  std::vector<std::string> read_paths;
};
/// A refusal: its first line (without its line end) is the summary; not ok.
SproutCallOutcome sprout_result_from_text(std::string text);

/// Everything one call works with; borrowed for the length of the call. `workspace`,
/// `repeats` and `repeat_count` are required; without a host no rule speaks and no one
/// can answer; without a sink records are dropped.
struct SproutCallInputs {
  RecordSink record;
  // Writes the call's own line and syncs it to the disk, so that it is there
  // before the call runs. Blocking: the call runs it on the blocking pool.
  // Unset (a test's inputs), `record` writes the line.
  std::function<Status(std::string_view kind, nlohmann::json fields)> record_on_disk;
  ToolsWorkspace* workspace = nullptr;
  tools::ToolCall call;
  std::map<std::string, std::uint32_t>* repeats = nullptr;  // call label → step
  std::uint32_t* repeat_count = nullptr;
  StopSignal stop;
  const SproutHost* host = nullptr;
  std::uint32_t helper = 0;
  std::uint32_t step = 0;
};

/// Runs one call of a looking helper. Never fails: every refusal is a result. Waits
/// for the person's answer (without a time limit) and for a running command (its
/// time limit and the step's stop race it). Runs on the helper job's task.
Task<SproutCallOutcome> run_sprout_tool_call(SproutCallInputs in);

/// The first word of a command line (or a path) that names a place that usually holds
/// secrets, or a place outside the project and its folders in the home folder, with
/// the reason in words; nothing otherwise. `home` is the home folder (resolved).
struct SecretPlace {
  std::string path;
  std::string reason;
};
std::optional<SecretPlace> secret_place_reason(std::string_view text, const std::vector<std::filesystem::path>& folders,
                                               const std::optional<std::string>& home);
/// `secret_place_reason` over the task's folders: its project first, then the
/// folders added to it.
std::optional<SecretPlace> task_secret_place_reason(const tools::ToolContext& task, std::string_view text,
                                                    const std::optional<std::string>& home);

// The hints for calls that can't be used are the tools' own.
using tools::parse_tool_arguments;
using tools::tool_arguments_example;
using tools::tool_arguments_hint;

}  // namespace tovrin::agent
