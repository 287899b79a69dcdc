// The Markdown renderer: blocks, inline styles, links, HTML and line emission.
#include "cli/tui/markdown/markdown.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "cli/tui/markdown/markdown_render.hpp"

namespace tovrin::tui {

namespace md {

namespace {

bool all_white_space(const SpanLine& line) {
  return std::all_of(line.begin(), line.end(), [](const StyledSpan& s) { return trim_white_space(s.text).empty(); });
}

void push_prefix(MarkdownRenderer& r, std::string first, std::string rest, ColourKind kind) {
  r.prefixes.push_back({std::move(first), std::move(rest), true, kind});
}

void start_item(MarkdownRenderer& r) {
  flush_block(r);
  if (r.blank_pending) {
    emit_blank_line(r);
    r.blank_pending = false;
  }
  std::string marker = "• ";
  if (!r.lists.empty() && r.lists.back()) {
    marker = std::to_string(*r.lists.back()) + ". ";
    *r.lists.back() += 1;
  }
  std::string rest(text_display_width(marker), ' ');
  push_prefix(r, std::move(marker), std::move(rest), ColourKind::Muted);
}

void end_link(MarkdownRenderer& r) {
  if (r.links.empty()) return;
  const OpenLink link = std::move(r.links.back());
  r.links.pop_back();
  std::string_view bare = link.destination;
  while (bare.starts_with("mailto:")) bare.remove_prefix(7);
  if (!link.destination.empty() && !link.destination.starts_with('#') && trim_white_space(link.text) != bare)
    push_span_and_link(r, " (" + link.destination + ")", ColourKind::Muted);
}

void html_line(MarkdownRenderer& r, std::string_view line) {
  if (is_line_break_tag(line)) {
    new_block_line(r);
    return;
  }
  const std::string stripped = strip_html_tags(line);
  if (!trim_white_space(stripped).empty()) push_span_and_link(r, trim_white_space_end(stripped), current_kind(r));
  if (line.ends_with('\n')) new_block_line(r);
}

void start_tag(MarkdownRenderer& r, const Event& e) {
  switch (e.tag) {
    case Tag::Paragraph:
    case Tag::HtmlBlock: start_block(r); break;
    case Tag::Heading:
      start_block(r);
      r.in_heading = true;
      break;
    case Tag::BlockQuote:
      start_block(r);
      push_prefix(r, "│ ", "│ ", ColourKind::Rule);
      break;
    case Tag::CodeBlock: {
      start_block(r);
      const std::vector<std::string_view> words = split_white_space(e.text);
      r.code = OpenCodeBlock{words.empty() ? "" : std::string(words[0]), {}};
      break;
    }
    case Tag::List:
      if (r.lists.empty()) start_block(r);
      else flush_block(r);
      r.lists.push_back(e.number);
      break;
    case Tag::Item: start_item(r); break;
    case Tag::Table:
      start_block(r);
      r.table = OpenTable{};
      break;
    case Tag::TableHead: r.in_table_head = true; break;
    case Tag::TableRow: break;
    case Tag::TableCell:
      r.block.assign(1, SpanLine{});
      if (r.in_table_head && r.table) r.table->alignments.push_back(e.align);
      break;
    case Tag::Emphasis: ++r.emphasis; break;
    case Tag::Strong: ++r.strong; break;
    case Tag::Strikethrough: ++r.strikethrough; break;
    case Tag::Link: r.links.push_back({std::string(e.text), {}}); break;
    case Tag::Image:
      ++r.image;
      push_span_and_link(r, "[image: ", ColourKind::Muted);
      break;
  }
}

void end_table(MarkdownRenderer& r) {
  if (!r.table) return;
  const OpenTable table = std::move(*r.table);
  r.table.reset();
  for (const SpanLine& line : table_lines(r, table)) emit_line(r, line);
  r.blank_pending = true;
}

void end_tag(MarkdownRenderer& r, const Event& e) {
  const auto less = [](unsigned& depth) { depth = depth > 0 ? depth - 1 : 0; };
  switch (e.tag) {
    case Tag::Paragraph:
    case Tag::HtmlBlock:
      flush_block(r);
      r.blank_pending = true;
      break;
    case Tag::Heading:
      flush_block(r);
      r.in_heading = false;
      r.blank_pending = true;
      break;
    case Tag::BlockQuote:
      flush_block(r);
      if (!r.prefixes.empty()) r.prefixes.pop_back();
      r.blank_pending = true;
      break;
    case Tag::CodeBlock: finish_code_block(r); break;
    case Tag::List:
      flush_block(r);
      if (!r.lists.empty()) r.lists.pop_back();
      if (r.lists.empty()) r.blank_pending = true;
      break;
    case Tag::Item:
      flush_block(r);
      if (!r.prefixes.empty()) r.prefixes.pop_back();
      break;
    case Tag::Table: end_table(r); break;
    case Tag::TableHead:
      r.in_table_head = false;
      if (r.table && !r.table->row.empty()) r.table->head = std::exchange(r.table->row, {});
      break;
    case Tag::TableRow:
      if (!r.table) break;
      if (r.in_table_head) r.table->head = std::exchange(r.table->row, {});
      else r.table->rows.push_back(std::exchange(r.table->row, {}));
      break;
    case Tag::TableCell: {
      TableCell cell = std::exchange(r.block, std::vector<SpanLine>{SpanLine{}});
      if (r.table) r.table->row.push_back(std::move(cell));
      break;
    }
    case Tag::Emphasis: less(r.emphasis); break;
    case Tag::Strong: less(r.strong); break;
    case Tag::Strikethrough: less(r.strikethrough); break;
    case Tag::Link: end_link(r); break;
    case Tag::Image:
      if (!r.links.empty()) r.links.back().text += "]";
      block_push_span(r.block.back(), "]", ColourKind::Muted);
      less(r.image);
      break;
  }
}

}  // namespace

std::size_t available_width(const MarkdownRenderer& r) {
  std::size_t taken = 0;
  for (const LinePrefix& p : r.prefixes) taken += text_display_width(p.rest);
  return std::max<std::size_t>(taken > r.width ? 0 : r.width - taken, 4);
}

void block_push_span(SpanLine& line, std::string_view text, ColourKind kind) { line_push_span(line, text, kind); }

void push_span_and_link(MarkdownRenderer& r, std::string_view text, ColourKind kind) {
  if (!r.links.empty()) r.links.back().text.append(text);
  block_push_span(r.block.back(), text, kind);
}

void new_block_line(MarkdownRenderer& r) { r.block.emplace_back(); }

ColourKind current_kind(const MarkdownRenderer& r) {
  if (r.strikethrough > 0) return ColourKind::MutedStruck;
  if (r.strong > 0 || r.in_heading || r.in_table_head) return ColourKind::TextBold;
  if (r.image > 0) return ColourKind::Muted;
  if (!r.links.empty()) return ColourKind::TextUnderlined;
  if (r.emphasis > 0) return ColourKind::TextItalic;
  return ColourKind::Text;
}

void start_block(MarkdownRenderer& r) {
  flush_block(r);
  if (r.blank_pending && !r.lines.empty()) emit_blank_line(r);
  r.blank_pending = false;
}

void flush_block(MarkdownRenderer& r) {
  std::vector<SpanLine> block = std::exchange(r.block, std::vector<SpanLine>{SpanLine{}});
  if (std::all_of(block.begin(), block.end(), all_white_space)) return;
  while (!block.empty() && all_white_space(block.back())) block.pop_back();
  const std::size_t avail = available_width(r);
  for (SpanLine& hard : block) {
    if (!hard.empty()) {
      std::string& first = hard.front().text;
      first.erase(0, first.size() - trim_white_space_start(first).size());
    }
    for (const SpanLine& line : wrap_text(hard, avail, avail, 0)) emit_line(r, line);
  }
}

void emit_line(MarkdownRenderer& r, const SpanLine& spans) {
  SpanLine line;
  for (LinePrefix& p : r.prefixes) {
    block_push_span(line, p.first_pending ? p.first : p.rest, p.kind);
    p.first_pending = false;
  }
  for (const StyledSpan& s : spans) block_push_span(line, s.text, s.kind);
  r.lines.push_back(std::move(line));
}

void emit_blank_line(MarkdownRenderer& r) {
  SpanLine line;
  for (const LinePrefix& p : r.prefixes) block_push_span(line, p.rest, p.kind);
  while (!line.empty() && trim_white_space(line.back().text).empty()) line.pop_back();
  if (!line.empty()) {
    std::string& last = line.back().text;
    last.erase(trim_white_space_end(last).size());
  }
  r.lines.push_back(std::move(line));
}

void markdown_event(MarkdownRenderer& r, const Event& e) {
  if (r.code) {
    if (e.type == EventType::Text) r.code->text.append(e.text);
    else if (e.type == EventType::End && e.tag == Tag::CodeBlock) finish_code_block(r);
    return;
  }
  switch (e.type) {
    case EventType::Start: start_tag(r, e); break;
    case EventType::End: end_tag(r, e); break;
    case EventType::Text: push_span_and_link(r, e.text, current_kind(r)); break;
    case EventType::Code: push_span_and_link(r, e.text, ColourKind::Bright); break;
    case EventType::Html: html_line(r, e.text); break;
    case EventType::InlineHtml:
      if (is_line_break_tag(e.text)) new_block_line(r);
      break;
    case EventType::SoftBreak: push_span_and_link(r, " ", current_kind(r)); break;
    case EventType::HardBreak: new_block_line(r); break;
    case EventType::Rule: {
      start_block(r);
      std::string rule;
      for (std::size_t i = 0, n = std::min<std::size_t>(available_width(r), 24); i < n; ++i) rule += "─";
      emit_line(r, {{rule, ColourKind::Rule}});
      r.blank_pending = true;
      break;
    }
    case EventType::TaskMarker: push_span_and_link(r, e.done ? "[x] " : "[ ] ", ColourKind::Muted); break;
  }
}

}  // namespace md

std::vector<SpanLine> markdown_lines(std::string_view text, std::size_t width, const MermaidSourceNote& mermaid) {
  md::MarkdownRenderer r;
  r.width = std::max<std::size_t>(width, 8);
  const MermaidSourceNote fallback = [](std::string_view source, std::size_t w) { return mermaid_source_note(source, w); };
  r.mermaid = mermaid ? &mermaid : &fallback;
  // Spans are UTF-8 text: a broken sequence becomes U+FFFD before parsing, so
  // byte offsets refer to the repaired text.
  const std::string source = to_valid_utf8(text);
  md::parse_markdown(r, source);
  if (r.code) md::finish_code_block(r);
  md::flush_block(r);
  return std::move(r.lines);
}

std::string strip_html_tags(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('>', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string remove_whitespace(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_white_space(decode_utf8_at(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

bool is_line_break_tag(std::string_view text) {
  const std::string t = ascii_lower(remove_whitespace(text));
  return t == "<br>" || t == "<br/>" || t == "</br>";
}

}  // namespace tovrin::tui
