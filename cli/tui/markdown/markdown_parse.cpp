// The Markdown parser's side: md4c's callbacks turned into the renderer's
// events, each with its byte range in the source, and the fence bookkeeping
// that tells a closed code block from one the end of the text cut off.
#include <md4c.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/text.hpp"
#include "cli/tui/markdown/markdown_render.hpp"

namespace tovrin::tui::md {

namespace {

constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

struct NamedEntity {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<NamedEntity, 40> kEntities{{
    {"amp", "&"},      {"lt", "<"},       {"gt", ">"},       {"quot", "\""},    {"apos", "'"},
    {"nbsp", "\u00A0"}, {"copy", "©"},    {"reg", "®"},      {"trade", "™"},    {"hellip", "…"},
    {"mdash", "—"},    {"ndash", "–"},    {"lsquo", "‘"},    {"rsquo", "’"},    {"ldquo", "“"},
    {"rdquo", "”"},    {"bull", "•"},     {"middot", "·"},   {"times", "×"},    {"divide", "÷"},
    {"deg", "°"},      {"plusmn", "±"},   {"para", "¶"},     {"sect", "§"},     {"laquo", "«"},
    {"raquo", "»"},    {"larr", "←"},     {"rarr", "→"},     {"uarr", "↑"},     {"darr", "↓"},
    {"harr", "↔"},     {"le", "≤"},       {"ge", "≥"},       {"ne", "≠"},       {"euro", "€"},
    {"pound", "£"},    {"yen", "¥"},      {"cent", "¢"},     {"shy", "\u00AD"}, {"zwj", "\u200D"},
}};

// An entity as md4c hands it over ("&amp;", "&#65;", "&#x41;") decoded; an
// unknown name stays as written.
std::string decode_entity(std::string_view entity) {
  if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return std::string(entity);
  const std::string_view body = entity.substr(1, entity.size() - 2);
  if (body.starts_with('#')) {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF))
      value = 0xFFFD;
    std::string out;
    append_utf8(out, value);
    return out;
  }
  for (const NamedEntity& e : kEntities)
    if (e.name == body) return std::string(e.text);
  return std::string(entity);
}

std::string attribute_text(const MD_ATTRIBUTE& attr) {
  std::string out;
  if (attr.text == nullptr || attr.size == 0) return out;
  for (std::size_t i = 0; attr.substr_offsets[i] < attr.size; ++i) {
    const std::string_view piece(attr.text + attr.substr_offsets[i], attr.substr_offsets[i + 1] - attr.substr_offsets[i]);
    if (attr.substr_types[i] == MD_TEXT_ENTITY) out += decode_entity(piece);
    else if (attr.substr_types[i] == MD_TEXT_NULLCHAR) out += "\uFFFD";
    else out.append(piece);
  }
  return out;
}

Align align_of(MD_ALIGN a) {
  switch (a) {
    case MD_ALIGN_LEFT: return Align::Left;
    case MD_ALIGN_CENTER: return Align::Centre;
    case MD_ALIGN_RIGHT: return Align::Right;
    default: return Align::None;
  }
}

struct Parser {
  Parser(const EventSink& events, std::string_view text) : sink(events), doc(text) {}

  const EventSink& sink;
  std::string_view doc;
  bool in_code_block = false;
  bool closed_fence = false;
  std::optional<bool> pending_task;  // a task item's mark, until its first inline content
  bool in_html_block = false;
  std::string html_line;
  std::size_t html_start = kNoOffset;
  bool in_code_span = false;
  std::string code_span;
  // The open code block's fence bookkeeping.
  char fence_char = 0;
  std::size_t block_start = kNoOffset;
  std::size_t content_end = kNoOffset;

  std::size_t offset_of(const char* p) const {
    if (p < doc.data() || p >= doc.data() + doc.size()) return kNoOffset;
    return static_cast<std::size_t>(p - doc.data());
  }

  void send(Event e) { sink(e, closed_fence); }
  void send(EventType type, Tag tag = Tag::Paragraph) { send(Event{type, tag}); }

  void before_inline() {
    if (!pending_task) return;
    Event e{EventType::TaskMarker};
    e.done = *pending_task;
    pending_task.reset();
    send(e);
  }

  void open_code_block(const MD_BLOCK_CODE_DETAIL& d);
  void close_code_block();
  void flush_html_line(bool line_feed);
  void text(MD_TEXTTYPE type, std::string_view t);
};

void Parser::open_code_block(const MD_BLOCK_CODE_DETAIL& d) {
  const std::string info = attribute_text(d.info);
  fence_char = d.fence_char;
  block_start = kNoOffset;
  // The opening run sits just before the info text (and the blanks before it).
  if (fence_char != 0 && d.info.size > 0 && offset_of(d.info.text) != kNoOffset) {
    std::size_t p = offset_of(d.info.text);
    while (p > 0 && (doc[p - 1] == ' ' || doc[p - 1] == '\t')) --p;
    while (p > 0 && doc[p - 1] == fence_char) --p;
    block_start = p;
  }
  content_end = block_start;
  in_code_block = true;
  Event e{EventType::Start, Tag::CodeBlock};
  e.text = info;
  e.start = block_start == kNoOffset ? 0 : block_start;
  send(e);
}

void Parser::close_code_block() {
  bool closed = false;
  std::size_t end = content_end;
  if (fence_char != 0 && block_start != kNoOffset) {
    // The closing fence, when there is one, is the first line after the content
    // (or after the opening line) that isn't blank: container marks and blanks,
    // then the run. Blank lines come as no text of the source, so the content
    // ends before them though they are the block's own.
    std::size_t line = doc.find('\n', content_end);
    line = line == std::string_view::npos ? doc.size() : line + 1;
    std::size_t p = line;
    for (;;) {
      while (p < doc.size() && (doc[p] == ' ' || doc[p] == '\t' || doc[p] == '>')) ++p;
      std::size_t blank_end = p;
      if (blank_end < doc.size() && doc[blank_end] == '\r') ++blank_end;
      if (blank_end >= doc.size() || doc[blank_end] != '\n') break;
      p = blank_end + 1;
    }
    std::size_t q = p;
    while (q < doc.size() && doc[q] == fence_char) ++q;
    std::size_t after = q;
    while (after < doc.size() && (doc[after] == ' ' || doc[after] == '\t' || doc[after] == '\r')) ++after;
    if (q > p && (after == doc.size() || doc[after] == '\n')) end = q;
    closed = code_fence_closed(doc, block_start, end, content_end);
  }
  in_code_block = false;
  Event e{EventType::End, Tag::CodeBlock};
  e.start = block_start == kNoOffset ? 0 : block_start;
  e.end = end == kNoOffset ? 0 : end;
  closed_fence = closed;
  send(e);
  closed_fence = false;
  fence_char = 0;
  block_start = content_end = kNoOffset;
}

void Parser::flush_html_line(bool line_feed) {
  if (html_line.empty() && !line_feed) return;
  if (line_feed) html_line.push_back('\n');
  Event e{EventType::Html};
  e.text = html_line;
  e.start = html_start == kNoOffset ? 0 : html_start;
  e.end = e.start + html_line.size();
  send(e);
  html_line.clear();
  html_start = kNoOffset;
}

void Parser::text(MD_TEXTTYPE type, std::string_view t) {
  const std::size_t off = offset_of(t.data());
  if (in_code_block) {
    if (off != kNoOffset && t.size() > 0) content_end = off + t.size();
    Event e{EventType::Text};
    e.text = type == MD_TEXT_NULLCHAR ? std::string_view("\uFFFD") : t;
    send(e);
    return;
  }
  if (in_html_block) {
    if (t == "\n" && off == kNoOffset) return flush_html_line(true);
    if (html_start == kNoOffset) html_start = off;
    html_line.append(t);
    return;
  }
  if (in_code_span) {
    code_span += type == MD_TEXT_NULLCHAR ? std::string_view("\uFFFD") : t;
    return;
  }
  before_inline();
  Event e{EventType::Text};
  e.start = off == kNoOffset ? 0 : off;
  e.end = off == kNoOffset ? 0 : off + t.size();
  std::string decoded;
  switch (type) {
    case MD_TEXT_BR: e.type = EventType::HardBreak; break;
    case MD_TEXT_SOFTBR: e.type = EventType::SoftBreak; break;
    case MD_TEXT_HTML: e.type = EventType::InlineHtml, e.text = t; break;
    case MD_TEXT_NULLCHAR: e.text = "\uFFFD"; break;
    case MD_TEXT_ENTITY:
      decoded = decode_entity(t);
      e.text = decoded;
      break;
    default: e.text = t; break;
  }
  send(e);
}

Parser& self(void* user) { return *static_cast<Parser*>(user); }

std::optional<Tag> block_tag(MD_BLOCKTYPE type) {
  switch (type) {
    case MD_BLOCK_QUOTE: return Tag::BlockQuote;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL: return Tag::List;
    case MD_BLOCK_LI: return Tag::Item;
    case MD_BLOCK_H: return Tag::Heading;
    case MD_BLOCK_HTML: return Tag::HtmlBlock;
    case MD_BLOCK_P: return Tag::Paragraph;
    case MD_BLOCK_TABLE: return Tag::Table;
    case MD_BLOCK_THEAD: return Tag::TableHead;
    case MD_BLOCK_TR: return Tag::TableRow;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: return Tag::TableCell;
    default: return std::nullopt;
  }
}

int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  Parser& p = self(user);
  if (type == MD_BLOCK_CODE) {
    p.pending_task.reset();
    p.open_code_block(*static_cast<MD_BLOCK_CODE_DETAIL*>(detail));
    return 0;
  }
  if (type == MD_BLOCK_HR) {
    p.pending_task.reset();
    p.send(EventType::Rule);
    return 0;
  }
  const std::optional<Tag> tag = block_tag(type);
  if (!tag) return 0;
  Event e{EventType::Start, *tag};
  if (type == MD_BLOCK_OL) e.number = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
  if (type == MD_BLOCK_H) e.number = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
  if (type == MD_BLOCK_TH || type == MD_BLOCK_TD) e.align = align_of(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
  if (type != MD_BLOCK_P) p.pending_task.reset();
  p.send(e);
  if (type == MD_BLOCK_LI) {
    const auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
    if (li->is_task) p.pending_task = li->task_mark != ' ';
  }
  if (type == MD_BLOCK_HTML) p.in_html_block = true;
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
  Parser& p = self(user);
  if (type == MD_BLOCK_CODE) {
    p.close_code_block();
    return 0;
  }
  if (type == MD_BLOCK_HTML) {
    p.flush_html_line(false);
    p.in_html_block = false;
  }
  if (type == MD_BLOCK_LI) p.pending_task.reset();
  if (const std::optional<Tag> tag = block_tag(type)) p.send(EventType::End, *tag);
  return 0;
}

std::optional<Tag> span_tag(MD_SPANTYPE type) {
  switch (type) {
    case MD_SPAN_EM: return Tag::Emphasis;
    case MD_SPAN_STRONG: return Tag::Strong;
    case MD_SPAN_A: return Tag::Link;
    case MD_SPAN_IMG: return Tag::Image;
    case MD_SPAN_DEL: return Tag::Strikethrough;
    default: return std::nullopt;
  }
}

int enter_span(MD_SPANTYPE type, void* detail, void* user) {
  Parser& p = self(user);
  p.before_inline();
  if (type == MD_SPAN_CODE) {
    p.in_code_span = true;
    p.code_span.clear();
    return 0;
  }
  const std::optional<Tag> tag = span_tag(type);
  if (!tag) return 0;
  Event e{EventType::Start, *tag};
  std::string destination;
  if (type == MD_SPAN_A) destination = attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
  e.text = destination;
  p.send(e);
  return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* user) {
  Parser& p = self(user);
  if (type == MD_SPAN_CODE) {
    p.in_code_span = false;
    Event e{EventType::Code};
    e.text = p.code_span;
    p.send(e);
    return 0;
  }
  if (const std::optional<Tag> tag = span_tag(type)) p.send(EventType::End, *tag);
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  self(user).text(type, std::string_view(text, size));
  return 0;
}

}  // namespace

void parse_markdown(MarkdownRenderer& r, std::string_view text) {
  parse_markdown_events(text, [&r](const Event& e, bool fence_closed) {
    if (e.type == EventType::End && e.tag == Tag::CodeBlock) r.fence_closed = fence_closed;
    markdown_event(r, e);
  });
}

void parse_markdown_events(std::string_view text, const EventSink& sink) {
  Parser p{sink, text};
  MD_PARSER parser{};
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = enter_span;
  parser.leave_span = leave_span;
  parser.text = on_text;
  md_parse(text.data(), static_cast<MD_SIZE>(std::min<std::size_t>(text.size(), 0xFFFFFFFFu)), &parser, &p);
}

}  // namespace tovrin::tui::md

namespace tovrin::tui {

bool code_fence_closed(std::string_view source, std::size_t start, std::size_t end, std::size_t content_end) {
  const auto boundary = [&](std::size_t i) {
    return i == source.size() || (static_cast<unsigned char>(source[i]) & 0xC0) != 0x80;
  };
  if (!(start <= content_end && content_end <= end && end <= source.size()) || start == end) return false;
  if (!boundary(start) || !boundary(end) || !boundary(content_end)) return false;
  const char fence = source[start];
  if (fence != '`' && fence != '~') return false;
  std::size_t n = 0;
  while (start + n < end && source[start + n] == fence) ++n;
  // Only spaces, tabs and line ends are skipped back to the content end: a
  // closing fence may be followed by nothing else, so any other character
  // (a form feed, a Unicode space) after the run ends the search like text.
  std::size_t i = end;
  while (i > content_end && (source[i - 1] == ' ' || source[i - 1] == '\t' || source[i - 1] == '\r' || source[i - 1] == '\n'))
    --i;
  if (i == content_end) return false;
  std::size_t run = 0;
  while (i > content_end && source[i - 1] == fence) --i, ++run;
  return run >= n;
}

}  // namespace tovrin::tui
