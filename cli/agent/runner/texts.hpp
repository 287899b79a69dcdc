// Small texts of the tool-call runner: a command's output or "(no output yet)",
// a file tool's reply that only explains, and lines indented into a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/tools/context.hpp"

namespace tovrin::agent::runner {

/// The output as it is, or "(no output yet)\n" when it is empty or blank; the
/// tools' own, which the background start uses too.
using tools::output_or_no_output_yet;

/// The reply of a file tool that changed nothing and says why: the text, its
/// first line (without its line end) in the person's words, no changes, not ok.
tools::ToolReply tool_reply_from_text(std::string text);
/// The same reply for a text the caller keeps: the text is copied.
tools::ToolReply tool_reply_from_str(std::string_view text);

/// Appends each line of `lines` (split at LF, a CR before it dropped, no empty
/// line after a final LF) to `out` as two spaces, the line and "\n".
void indent_lines_into(std::string_view lines, std::string& out);

/// A call result's line for the person: the text up to its first LF, a CR that
/// ends that line dropped (also when no LF follows it).
std::string first_line_of(std::string_view text);

}  // namespace tovrin::agent::runner
