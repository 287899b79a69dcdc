// Code blocks inside Markdown: a two-column margin, lines coloured by the
// block's language and wrapped, and Mermaid blocks handed to the diagram hook.
#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "cli/tui/markdown/code.hpp"
#include "cli/tui/markdown/markdown_render.hpp"

namespace tovrin::tui::md {

namespace {

void emit_with_margin(MarkdownRenderer& r, const SpanLine& spans) {
  SpanLine line{{"  ", ColourKind::Text}};
  for (const StyledSpan& s : spans) line_push_span(line, s.text, s.kind);
  emit_line(r, line);
}

void emit_note(MarkdownRenderer& r, std::string_view text, std::size_t code_width) {
  for (const SpanLine& line : wrap_text({{std::string(text), ColourKind::Muted}}, code_width, code_width, 0)) emit_with_margin(r, line);
}

}  // namespace

void finish_code_block(MarkdownRenderer& r) {
  if (!r.code) return;
  const OpenCodeBlock block = std::move(*r.code);
  r.code.reset();
  const std::size_t avail = available_width(r);
  const std::size_t code_width = std::max<std::size_t>(avail > 2 ? avail - 2 : 0, 4);
  const bool closed = std::exchange(r.fence_closed, false);
  if (closed && ascii_lower(block.language) == "mermaid" && r.mermaid && *r.mermaid) {
    const MermaidOutcome outcome = (*r.mermaid)(block.text, code_width);
    if (outcome.diagram) {
      for (const SpanLine& line : *outcome.diagram) emit_with_margin(r, line);
      emit_note(r, "a diagram drawn from its Mermaid source · ctrl+o shows the source", code_width);
      r.blank_pending = true;
      return;
    }
    emit_note(r, outcome.note, code_width);
  }
  std::string_view text = block.text;
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const SpanLine spans = code_block_lines(text.substr(start, end - start), block.language);
    for (const SpanLine& line : wrap_text(spans, code_width, code_width, 2)) emit_with_margin(r, line);
    start = end + 1;
  }
  r.blank_pending = true;
}

}  // namespace tovrin::tui::md
