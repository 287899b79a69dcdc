// The completion menu under the typing area: what it offers for the text
// typed so far (commands after "/", a command's argument words and numbered
// choices, a command typed inside a message, names and files after "@", or
// what the last Tab found), and the keys that move in it, fill in and run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/live/live_state.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// Whether an MCP prompt's row is offered for `typed_lowered`: its slash name
/// without the "/", lower-cased, begins with it.
bool mcp_prompt_matches(const worker_events::McpPromptRow& prompt, std::string_view typed_lowered);

/// The menu for the session as it stands, or none. Changes nothing.
std::optional<CompletionMenu> complete_slash_command(const SessionState& state);

/// The byte offset where the word at the cursor begins: just after the last
/// white-space character before the cursor.
std::size_t completion_word_start(std::string_view text, std::size_t cursor);

/// At most 50 of the project's files for the "@" word `typed` (lower-cased):
/// paths that begin with it, then paths whose last part begins with it, then
/// (from three characters on) paths that hold it; within each, shorter paths
/// first, then byte order.
std::vector<const ProjectFile*> mention_files_matching(const std::vector<ProjectFile>& files, std::string_view typed);

/// One copyable entry in a line: "answer · …", "output · COMMAND",
/// "code · rust, 3 lines · …".
std::string copy_item_summary(const Copyable& item);
/// `/copy`'s numbered choices for the argument typed so far.
std::vector<CompletionRow> copy_candidates(const SessionState& state, std::string_view typed);

/// A key while the menu shows: true when the menu took it (`result` is what
/// it asks for), false when the key goes to the typing area as usual.
bool completion_menu_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms,
                         std::optional<SessionCommand>& result);

/// After a key changed the typing text: the menu starts again at its first
/// row, open unless the key browsed the earlier inputs; with a time, a text
/// holding "@" asks for the project's files when they are due.
void completion_after_edit(SessionState& state, bool browsed_earlier_inputs, std::optional<std::uint64_t> now_ms);

/// Puts a text of the screen's own into the typing area (the menu opens on
/// it at `selected`); Esc or a typed "/" takes it away while it stands.
void typing_autofill(SessionState& state, std::string text, std::size_t selected);
/// Forgets the screen's own text, emptying the typing area when it still
/// holds exactly that text.
void typing_autofill_forget(SessionState& state);

/// With no turn running, a word being typed that names one of the session's
/// MCP servers not running yet ("@NAME:" or "/mcp__NAME__") starts it, once a
/// session: the notice says so and the command asks the worker.
std::optional<SessionCommand> mcp_start_from_typing(SessionState& state);

/// True once after a walk of the project's files has finished, so the
/// screen draws the menu again.
bool completion_files_arrived(SessionState& state);

}  // namespace tovrin::tui::rozadu
