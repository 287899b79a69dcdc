// The words of the live line while a turn works, and the small words several
// parts of the session share: a call's label and live words, the words for the
// computer that answered a step, the retry delay read out of a note, the words
// while the model still writes a call, and a server's MCP activity line.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/arriving/arriving.hpp"

namespace tovrin::tui::rozadu {

/// a + b, the largest value when the sum would not fit.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

/// The label of a tool call: a run's command ("stop {}" for a stop), a read's
/// paths, a search's text in curly quotes, a patch's files, an MCP call's
/// server and tool, a fetch's address, a helper's job; empty for other tools.
std::string call_label(std::string_view tool, const json::Json& arguments);

/// The live words of a call: "running {}", "reading {}", "editing {}", …
std::string call_live_word(std::string_view tool, std::string_view label);

/// What stands in for the words on who reads a place's steps: one text for a
/// provider's place, one for a place of the person's server; each optional.
struct PlacePrivacy {
  std::optional<std::string> provider;
  std::optional<std::string> server;
  bool operator==(const PlacePrivacy&) const = default;
};
/// The privacy of a place's own who-reads words (`reach`, as the place told
/// them): they stand in for a provider's words when the label is a
/// provider's, for the server's when it is one of the person's servers;
/// nothing without words or for any other place. Pure.
std::optional<PlacePrivacy> place_privacy_for(std::string_view place_label, const std::optional<std::string>& reach);

/// Who answered a step: "a Mac", "an NVIDIA computer", "another computer", "a
/// computer" for a machine kind; without one, the place's privacy words.
std::string machine_words(const std::optional<std::string>& kind, std::string_view place_label,
                          const std::optional<PlacePrivacy>& privacy);

/// Who answered a step in short words, for the report's column: the machine
/// kind's words when there is one; else the place's short words: "this
/// computer", "public network", "private group NAME", the server's name or the
/// provider's name, and any other label as it is. Pure.
std::string step_who_words(const std::optional<std::string>& kind, std::string_view place_label);

/// "{} · {}" of a place's words and who reads the steps there, for a provider
/// and one of the person's servers (each kind's own text of `privacy` when
/// given, else its standard words); the place's words alone elsewhere.
std::string place_privacy_words(std::string_view place_label, const std::optional<PlacePrivacy>& privacy);

/// The delay a note's "trying again in N s" (or "N ms") gives, with whether
/// the trouble was a rate limit; nothing when the note names no delay.
std::optional<std::pair<std::uint64_t, bool>> retry_delay_parse(std::string_view text);
/// The note's text before "trying again in ", when it has those words.
std::optional<std::string> note_retry_key(std::string_view text);

/// A tool call the model is still writing, as the screen keeps it.
struct CallDraft {
  std::string tool;
  agent::ArrivingArgs args;  // the arguments read as they arrive
  std::uint64_t chars = 0;
};
/// A draft of `tool` with `arguments` fed in one piece.
CallDraft call_draft_of(std::string tool, std::string_view arguments);
/// The live words while the model writes the call: "writing a tool call",
/// "writing {path} · 12 lines", "adding to {path}", "editing a file", …
std::string tool_call_progress_words(const CallDraft& draft);
/// A call draft's arguments so far as one JSON object: the values that have
/// come and the head of the one being written; an empty object before any.
json::Json tool_call_arguments_object(const CallDraft& draft);

/// "{server} · its tools listed 2 times, then 3 calls: create_issue 1, search 2".
std::string mcp_activity_line(std::string_view server, std::uint64_t listed,
                              const std::vector<std::pair<std::string, std::uint64_t>>& calls);

/// The server and prompt of "/mcp__SERVER__PROMPT", or nothing.
std::optional<std::pair<std::string, std::string>> mcp_prompt_command_parse(std::string_view text);

/// "step {n}: {what}" for every "reply" record: the calls it made ("a helper",
/// "an MCP tool", else the tool's name) and "an answer"; "nothing readable".
std::vector<std::string> reply_step_words(const std::vector<json::Json>& records);

/// A tool call the task knows: its id, the words it is shown with, the step
/// it ran in and its flag.
struct KnownCall {
  std::string id, text;
  std::uint32_t step = 0;
  bool flag = false;
};
/// One tool result of a conversation.
struct ToolResultEntry {
  std::size_t index = 0;  // the message's place in the conversation
  std::string tool, call_id, text;
  std::uint32_t step = 0;
  std::optional<bool> flag;  // unset for a call the task doesn't know
  bool operator==(const ToolResultEntry&) const = default;
};
/// One entry for each message whose "role" is "tool", in order: its name and
/// call id, then the known call's text, step and flag when the task knows the
/// id; else the first line of its "content", the step before `step` (0 at the
/// least) and no flag. Pure.
std::vector<ToolResultEntry> tool_result_entries(const std::vector<json::Json>& messages,
                                                 const std::vector<KnownCall>& known, std::uint32_t step);

/// A ledger entry as a list shows it: its kind ("hold", "settle", "release",
/// others), the hold it names and its words.
struct LedgerEntryRow {
  std::string kind;
  std::optional<std::string> hold;
  std::string text;
  bool operator==(const LedgerEntryRow&) const = default;
};
/// The entries to show, each with what its hold set aside: a hold already
/// settled is left out; a settle or release of a hold in `held` comes with
/// that amount, every other entry with 0. Pure.
std::vector<std::pair<LedgerEntryRow, std::uint64_t>> ledger_entries_with_holds(
    const std::vector<LedgerEntryRow>& entries, const std::set<std::string>& settled,
    const std::map<std::string, std::uint64_t>& held);

/// The pairs with every no-break space made an ordinary space.
std::vector<std::pair<std::string, std::uint8_t>> plain_spaces(std::vector<std::pair<std::string, std::uint8_t>> pairs);

}  // namespace tovrin::tui::rozadu
