// Question and permission cards drawn as transcript lines, and the small
// sentences several cards share: who asks, what /undo can't bring back, the
// never list, the files that decide what runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/turn/runs_later.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

/// What a command card says of a command that runs without the sandbox, and an
/// MCP call's card of the call: the terminal's cards and the editor's alike.
inline constexpr std::string_view kRunsAsYouHere = "It runs as you, in this folder, and can reach the network.";
inline constexpr std::string_view kMcpRunsAsYou = "It runs as you, outside the sandbox, with what its setup gives it.";

/// The asker's words read as a helper's: "\u2063helper N, KIND[: QUOTE]" gives
/// ("helper N, KIND", QUOTE); anything else nothing.
std::optional<std::pair<std::string, std::string>> helper_words_parse(std::string_view said);
/// Who asks, as one indented Muted paragraph; nothing for empty words.
void asker_line(std::string_view said, std::size_t width, std::vector<WrappedLine>& out);
/// What /undo can't bring back: nothing, one sentence, or a list of at most
/// four paths and "and {} more".
std::vector<WrappedLine> undo_loss_lines(const std::vector<std::string>& paths, std::string_view verb,
                                         std::size_t width);
/// "{} holds something on the never list: {}." or "A change holds …".
std::string never_list_note(std::string_view text);
/// The first character made its full capital (which may be more than one
/// character: "ß" gives "SS"), the rest as it is.
std::string capitalise_first(std::string_view text);
/// `capitalise_first` and a full stop unless it ends with one; "" gives ".".
std::string note_sentence(std::string_view text);
/// The files that decide what runs, changed in this task: a heading, at most
/// eight files, each with what changed in it and who runs it, and "and {} more";
/// the look-alike names among their dependencies under each.
void run_files_lines(const std::vector<agent::RunFileChange>& files, std::size_t width, std::vector<WrappedLine>& out);

}  // namespace tovrin::tui
