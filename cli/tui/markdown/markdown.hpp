// Markdown to styled screen lines: one pass over the parser's events, with
// tables laid out as a grid (or as records when too narrow), code blocks
// coloured line by line behind a two-column margin, and Mermaid blocks handed
// to the diagram hook.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// Marks the calling thread as the one running the line-mode session loop: Mermaid
/// blocks laid out on it show their source under `kDiagramSourceNote` instead of a
/// drawing. The mark is never cleared; other threads are not affected.
void mark_line_mode_thread();
bool is_line_mode_thread();

/// The sentence above a diagram's source when the drawer refused it (a
/// `mermaid::DiagramRefusal` value).
std::string_view diagram_refusal_sentence(std::uint8_t refusal);

/// A Mermaid block for a screen `width` columns wide: the drawing (line cells
/// `Muted`, boxes and words `Text`), or the sentence that introduces its source
/// (line mode, or why the drawer refused). Pure but for the thread's mark.
MermaidOutcome chat_diagram_lines(std::string_view source, std::size_t width);

/// The program's diagram hook, the one `markdown_lines` uses by default:
/// `chat_diagram_lines`.
MermaidOutcome mermaid_source_note(std::string_view source, std::size_t width);

/// The Markdown text as screen lines at `width` columns (below 8 counts as 8).
/// CommonMark with tables, strikethrough and task lists only. Invalid UTF-8
/// reads as U+FFFD. A blank text gives no lines; never fails. `mermaid` decides what a closed Mermaid block
/// shows (the program's `mermaid_source_note` when empty). Pure.
std::vector<SpanLine> markdown_lines(std::string_view text, std::size_t width, const MermaidSourceNote& mermaid = {});

/// Whether a fenced code block in `source` between the byte offsets `start`
/// and `end` was closed by a fence of its own kind, `content_end` being the end
/// of its last content (or `start` when it has none). False for bad offsets.
bool code_fence_closed(std::string_view source, std::size_t start, std::size_t end, std::size_t content_end);

/// HTML helpers of the renderer: the text without tags; whether a tag is a line
/// break (<br>, <br/>, </br>, any case and spacing); the text without Unicode
/// white space.
std::string strip_html_tags(std::string_view text);
bool is_line_break_tag(std::string_view text);
std::string remove_whitespace(std::string_view text);

}  // namespace tovrin::tui
