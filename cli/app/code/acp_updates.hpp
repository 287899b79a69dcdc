// What an editor sees of a turn: each event of the turn as the session updates
// of the editor protocol, the tool calls' records that let later events add to
// a call, and the short line a tool call is shown by.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/tools/call_title.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::app::code {

using json::Json;

/// What a call sent so far, so each update of the call carries its whole content.
struct ToolCallRecord {
  std::string id;
  std::vector<Json> content;  // the protocol's ToolCallContent pieces: text blocks and diffs
};

/// A finished change's call waiting to close: the editor sees the call close
/// with the change's diffs first, so its completed update waits for the
/// change's own events, which come after the call's result.
struct ClosingCall {
  std::string id;
  Json text;    // the result's text piece
  std::vector<Json> diffs;
  Json locations = Json::array();
};

/// One editor session's view of its tool calls.
struct EditorUpdateState {
  std::filesystem::path folder;
  std::vector<ToolCallRecord> records;  // at most kEditorCallRecords, oldest first
  std::optional<std::string> current_call;
  // A step's helper calls, started together and answered once their helpers
  // ran: each waits for its own result, the later ones beside it.
  std::vector<std::string> helper_calls;
  std::optional<ClosingCall> closing;
  std::optional<std::string> tests_call;
  std::map<std::string, std::string> background_calls;  // command id -> editor call id
  std::map<std::string, std::string> model_calls;       // model call id -> editor call id
  std::optional<std::string> last_error;
  std::uint32_t call_counter = 0;
  std::uint32_t tests_counter = 0;
  std::uint32_t card_counter = 0;
  bool last_was_text = false;
};

inline constexpr std::size_t kEditorCallRecords = 200;

/// A call's title, as the helpers' steps give it too.
using ::tovrin::tools::tool_call_title;

/// A text content block.
Json text_block(std::string_view text);
/// A tool call's content piece of one text (the text block wrapped as "content").
Json call_text(std::string_view text);
/// An agent_message_chunk or agent_thought_chunk update of one text.
Json message_chunk(std::string_view text, bool thought = false);

/// The record of `id`, made (dropping the oldest past the bound) when missing.
ToolCallRecord& tool_call_record(EditorUpdateState& state, const std::string& id);
/// Adds `piece` to the call and gives its tool_call_update with the whole content.
Json tool_call_content_add(EditorUpdateState& state, const std::string& id, Json piece);

/// A diff content piece: the old text (null for a new file) and the new text;
/// a new file's new text is `whole_text` when given (the Edit event's `text`:
/// the file as it stands, read before the event was told), else the diff's own
/// lines. Reads nothing.
Json edit_diff_content(const std::filesystem::path& folder, const std::string& path,
                       const std::vector<agent::EditLine>& lines, bool new_file,
                       const std::optional<std::string>& whole_text = std::nullopt);
/// The last 20 lines of a command's output in a fenced block, with how many came before.
std::string output_tail_block(const std::vector<std::string>& lines, std::uint64_t more);

/// The updates one event makes, in order; changes `state`.
std::vector<Json> editor_updates_for_event(EditorUpdateState& state, const agent::Event& event);

/// The failed updates of the calls still open, when there are any: a call the
/// runner refused before its tool (a tool its mode doesn't have, arguments that
/// aren't JSON or don't fit) gets no result, so it closes when the next call
/// starts (a step's next helper call excepted: its helper calls are all open
/// until their helpers report) or the turn is over. The helper calls first, in
/// the order they started. Nothing is open afterwards.
std::vector<Json> acp_close_unanswered_call(EditorUpdateState& state);

/// What the session still holds back, taken out in sending order: the completed
/// update of a change's call still waiting to close, when there is one (the turn
/// is over: nothing more of it comes). Nothing is held back afterwards.
std::vector<Json> acp_take_held_updates(EditorUpdateState& state);

}  // namespace tovrin::app::code
