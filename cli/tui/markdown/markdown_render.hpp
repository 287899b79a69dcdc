// The Markdown renderer's state and operations, shared by the block, table and
// code-block parts of the renderer. Internal to cli/tui.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui::md {

enum class Align : std::uint8_t { None, Left, Centre, Right };

enum class Tag : std::uint8_t {
  Paragraph, Heading, BlockQuote, CodeBlock, HtmlBlock, List, Item,
  Table, TableHead, TableRow, TableCell, Emphasis, Strong, Strikethrough, Link, Image,
};

enum class EventType : std::uint8_t {
  Start, End, Text, Code, Html, InlineHtml, SoftBreak, HardBreak, Rule, TaskMarker,
};

/// One parser event with its byte range in the source (0, 0 when it has none).
struct Event {
  Event() = default;
  explicit Event(EventType t, Tag g = Tag::Paragraph) : type(t), tag(g) {}

  EventType type = EventType::Text;
  Tag tag = Tag::Paragraph;
  std::string_view text;                    // text, code, HTML; a link's destination; a code block's language
  std::optional<std::uint64_t> number;      // an ordered list's start number; a heading's level
  bool done = false;                        // a task marker's state
  Align align = Align::None;                // a head cell's alignment
  std::size_t start = 0;
  std::size_t end = 0;
};

struct LinePrefix {
  std::string first;
  std::string rest;
  bool first_pending = true;
  ColourKind kind = ColourKind::Text;
};

struct OpenLink {
  std::string destination;
  std::string text;
};

struct OpenCodeBlock {
  std::string language;
  std::string text;
};

using TableCell = std::vector<SpanLine>;  // hard lines
using TableRow = std::vector<TableCell>;

struct OpenTable {
  std::vector<Align> alignments;
  TableRow head;
  std::vector<TableRow> rows;
  TableRow row;
};

struct MarkdownRenderer {
  std::vector<SpanLine> lines;
  std::vector<LinePrefix> prefixes;
  std::vector<std::optional<std::uint64_t>> lists;
  std::vector<SpanLine> block{SpanLine{}};
  std::vector<OpenLink> links;
  std::optional<OpenCodeBlock> code;
  std::optional<OpenTable> table;
  std::size_t width = 8;
  unsigned strong = 0, emphasis = 0, strikethrough = 0, image = 0;
  bool in_heading = false, in_table_head = false, blank_pending = false, fence_closed = false;
  const MermaidSourceNote* mermaid = nullptr;
};

void markdown_event(MarkdownRenderer& r, const Event& e);
void start_block(MarkdownRenderer& r);
void flush_block(MarkdownRenderer& r);
void emit_line(MarkdownRenderer& r, const SpanLine& spans);
void emit_blank_line(MarkdownRenderer& r);
ColourKind current_kind(const MarkdownRenderer& r);
void block_push_span(SpanLine& line, std::string_view text, ColourKind kind);
void push_span_and_link(MarkdownRenderer& r, std::string_view text, ColourKind kind);
void new_block_line(MarkdownRenderer& r);
/// The width left inside the enclosing quotes and list items, at least 4.
std::size_t available_width(const MarkdownRenderer& r);

/// The table's lines, before prefixes.
std::vector<SpanLine> table_lines(const MarkdownRenderer& r, const OpenTable& table);
std::vector<SpanLine> table_row_lines(const TableRow& row, std::size_t columns, const std::vector<std::size_t>& widths,
                                      const std::vector<Align>& alignments);
SpanLine table_separator_line(const std::vector<std::size_t>& widths);
std::vector<SpanLine> cell_wrapped_lines(const TableCell& cell, std::size_t width);

/// Turns the open code block into lines and emits them.
void finish_code_block(MarkdownRenderer& r);

/// Runs the parser over `text` and hands every event to `markdown_event`,
/// keeping the code-block fence bookkeeping.
void parse_markdown(MarkdownRenderer& r, std::string_view text);

/// Receives the parser's events in order; `fence_closed` tells, at the End of a
/// code block, whether its closing fence is in the source.
using EventSink = std::function<void(const Event& e, bool fence_closed)>;
/// Runs the parser (CommonMark with tables, strikethrough and task lists) over
/// `text`, handing every event to `sink`. The events' texts live only for the call.
void parse_markdown_events(std::string_view text, const EventSink& sink);

}  // namespace tovrin::tui::md
