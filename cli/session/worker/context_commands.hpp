// /context between turns: the parts the next step reads, numbered, with their
// tokens; `/context drop N` (and `/prompt drop N`) takes part N, a tool's
// result, out of what the next step reads, and the same again puts it back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/credits_words.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/context_commands.hpp"
#include "cli/agent/turn/messages.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// Why the window's shaping of what the next step reads is refused while a turn runs.
inline constexpr std::string_view kShapingWaits = "shaping what the next step reads waits for this turn to end";

/// The parts in words: "the next step reads about {} tokens: 1 {what} {tokens} · …",
/// then how to drop a result. Pure.
std::string context_parts_words(const std::vector<agent::PromptPart>& parts);

/// What the context report reads of the session's screen state.
struct ContextReportFacts {
  std::uint32_t window = 0;
  std::uint64_t next_prompt = 0;
  std::uint64_t clearing_point = 0, half_clearing = 0, summary_point = 0;
  std::uint32_t last_step = 0;
  std::uint64_t last_read = 0;
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> last_pieces;  // name, tokens
  std::optional<std::pair<std::uint64_t, bool>> rules;                            // tokens, some file cut
  std::uint32_t steps_seen = 0, steps_reused = 0;
  std::uint64_t reused_read = 0, reused = 0;
};

/// The card /context shows under the heading "CONTEXT": its title and its
/// lines (text, quiet).
struct ContextReport {
  std::string title;
  std::vector<std::pair<std::string, bool>> lines;
};

/// The card made from its facts. Pure.
ContextReport context_report(const ContextReportFacts& facts);

/// "up to {amount} credits", or "no credits where the task runs" without a budget (base). Pure.
using ::tovrin::budget_words;

/// What the task's last step read, from the newest "context" record of its
/// record file; nothing before its first step. Blocking.
std::optional<agent::events::Context> task_last_read(const agent::TurnState& task);
/// The same from a record's lines already read. Pure.
std::optional<agent::events::Context> record_last_read(const std::vector<json::Json>& lines);

/// Whether the window may have the task read the file: nothing when it may,
/// else the refusal ("… so it wasn't {verb}"); the person's ask and deny rules
/// for reading decide. Blocking (reads the project's saved rules).
std::optional<std::string> window_read_check(const agent::TurnState& task, std::string_view path, std::string_view verb);

/// The window's pin act on a key of its context map or a file: the file the
/// key names (`context_key_file`), the window's read check, then the pin.
/// Blocking.
agent::ShapedAnswer window_pin(agent::TurnState& task, std::string_view key);

/// The window's shaping act (Context `byte` 3): a result dropped or put back, a
/// file pinned, unpinned or added to the next message; the words, or the
/// refusal. Blocking.
std::expected<std::string, std::string> window_shaping_act(agent::TurnState& task, const SessionCommand& command);

/// Runs one Context command (byte 0: the numbered list of the next step's
/// parts, the screen having shown the report itself; 1: drop or put back part
/// `number`; 2: every result of step `number` out; 3: the window's act) and answers with one notice; the request is built off the async threads.
Task<void> context_parts_command_run(agent::TurnState& task, const SessionCommand& command,
                                     const QueueSender<WorkerEvent>& events);

}  // namespace tovrin::tui::rozadu
