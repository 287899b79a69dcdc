// Mermaid blocks as screen lines: the drawing in the screen's colours, or the
// sentence that says why the block's source is shown instead.
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui {

namespace {

thread_local bool t_line_mode = false;

}  // namespace

void mark_line_mode_thread() { t_line_mode = true; }

bool is_line_mode_thread() { return t_line_mode; }

std::string_view diagram_refusal_sentence(std::uint8_t refusal) {
  switch (static_cast<mermaid::DiagramRefusal>(refusal)) {
    case mermaid::DiagramRefusal::too_large: return "This diagram is larger than tovrin draws as text. Its source:";
    case mermaid::DiagramRefusal::too_wide:
      return "This diagram is too wide for this window: a wider one draws it. Its source:";
    default: return "This diagram uses Mermaid that tovrin doesn't draw as text. Its source:";
  }
}

MermaidOutcome chat_diagram_lines(std::string_view source, std::size_t width) {
  if (is_line_mode_thread()) return {std::nullopt, std::string(kDiagramSourceNote)};
  auto drawn = mermaid::draw_mermaid(source, width);
  if (!drawn) return {std::nullopt, std::string(diagram_refusal_sentence(static_cast<std::uint8_t>(drawn.error())))};
  std::vector<SpanLine> lines;
  lines.reserve(drawn->size());
  for (const mermaid::DiagramLine& line : *drawn) {
    SpanLine spans;
    for (const mermaid::DiagramRun& run : line)
      spans.push_back({run.text, run.kind == mermaid::CellKind::line ? ColourKind::Muted : ColourKind::Text});
    lines.push_back(std::move(spans));
  }
  return {std::move(lines), {}};
}

MermaidOutcome mermaid_source_note(std::string_view source, std::size_t width) { return chat_diagram_lines(source, width); }

}  // namespace tovrin::tui
