// Small texts of the tool-call runner.
#include "cli/agent/runner/texts.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent::runner {

std::string first_line_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// One rule for every plain reply: the tools' own.
tools::ToolReply tool_reply_from_text(std::string text) { return tools::first_line_reply(std::move(text)); }

tools::ToolReply tool_reply_from_str(std::string_view text) { return tool_reply_from_text(std::string(text)); }

void indent_lines_into(std::string_view lines, std::string& out) {
  const std::vector<std::string_view> pieces = tools::split_text_lines(lines);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view line = pieces[i];
    // Only the CR of a CR LF goes: a last line with no LF after it keeps its CR.
    const bool ended = i + 1 < pieces.size() || lines.ends_with('\n');
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    out += "  ";
    out += line;
    out += '\n';
  }
}


}  // namespace tovrin::agent::runner
