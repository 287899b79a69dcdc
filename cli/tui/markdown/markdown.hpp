// Markdown to styled screen lines: one pass over the parser's events, with
// tables laid out as a grid (or as records when too narrow), code blocks
// coloured line by line behind a two-column margin, and Mermaid blocks handed
// to the diagram hook.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

/// What a closed Mermaid block becomes: the diagram drawn in characters (kinds
/// 0 and 4, fitting the width), or a note shown in kind 4 above its source.
struct MermaidOutcome {
  std::optional<std::vector<SpanLine>> diagram;
  std::string note;
};
/// The diagram hook: the block's source and the width it may take.
using MermaidSourceNote = std::function<MermaidOutcome(std::string_view source, std::size_t width)>;

/// The sentence shown above a diagram's source.
inline constexpr std::string_view kDiagramSourceNote = "A diagram, in its Mermaid source:";

/// The program's diagram hook. Diagrams are not drawn in characters in this
/// build, so every closed Mermaid block is shown as its source under the
/// sentence that says so, whatever the diagram holds and whether or not the
/// person asked for sources. Pure.
MermaidOutcome mermaid_source_note(std::string_view source, std::size_t width);

/// The Markdown text as screen lines at `width` columns (below 8 counts as 8).
/// CommonMark with tables, strikethrough and task lists only. Invalid UTF-8
/// reads as U+FFFD. A blank text gives no lines; never fails. `mermaid` decides what a closed Mermaid block
/// shows (the program's `mermaid_source_note` when empty). Pure.
std::vector<SpanLine> markdown_lines(std::string_view text, std::size_t width, const MermaidSourceNote& mermaid = {});

/// Whether a fenced code block in `source` between the byte offsets `start`
/// and `end` was closed by a fence of its own kind, `content_end` being the end
/// of its last content (or `start` when it has none). False for bad offsets.
bool fence_closed(std::string_view source, std::size_t start, std::size_t end, std::size_t content_end);

/// HTML helpers of the renderer: the text without tags; whether a tag is a line
/// break (<br>, <br/>, </br>, any case and spacing); the text without Unicode
/// white space.
std::string strip_html_tags(std::string_view text);
bool is_line_break_tag(std::string_view text);
std::string remove_whitespace(std::string_view text);

}  // namespace tovrin::tui
