// The styled word-wrapper, list wrapping and the plain hanging wrapper.
#include "cli/tui/draw/text.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/draw/whole_words.hpp"

namespace tovrin::tui {

namespace {

struct Piece {
  std::string_view text;
  ColourKind kind;
  bool ascii = false;  // printable ASCII only: set where the word's width is taken
};

// A run of spaces (one piece) or a word (pieces of possibly different kinds).
struct Token {
  bool space = false;
  std::vector<Piece> pieces;
};

// The spans' tokens in order, one at a time into one token whose pieces are reused:
// a long paragraph is wrapped without a vector of all its words. A run of spaces
// within a span is a token of its own; a word's runs in consecutive spans are one.
class TokenWalk {
 public:
  explicit TokenWalk(const SpanLine& spans) : spans_(spans) {}

  // The next token into `token`; false after the last.
  bool next(Token& token) {
    token.pieces.clear();
    token.space = false;
    for (;;) {
      if (span_ == spans_.size()) return !token.pieces.empty();
      const std::string_view text = spans_[span_].text;
      if (at_ == text.size()) {
        ++span_;
        at_ = 0;
        continue;
      }
      const bool space = text[at_] == ' ';
      if (!token.pieces.empty() && (space || token.space)) return true;
      std::size_t end = at_;
      if (space) {
        while (end < text.size() && text[end] == ' ') ++end;
      } else {
        end = std::min(text.find(' ', at_), text.size());
      }
      token.pieces.push_back({text.substr(at_, end - at_), spans_[span_].kind});
      token.space = space;
      at_ = end;
    }
  }

 private:
  const SpanLine& spans_;
  std::size_t span_ = 0;
  std::size_t at_ = 0;
};

// Printable ASCII: one byte, one cluster, one column each.
bool printable_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

struct Wrapper {
  std::vector<SpanLine> lines{SpanLine{}};
  std::size_t used = 0;
  std::size_t limit = 1;
  std::size_t full = 1;
  std::size_t indent = 0;
  // What the line takes next, not yet in it: pieces that follow one another in
  // one span's text and are of one kind are put in with one append, so a line
  // of plain prose is one string made once instead of one grown word by word.
  std::string_view run;
  ColourKind run_kind = ColourKind::Text;

  void push(std::string_view text, ColourKind kind) {
    if (text.empty()) return;
    if (!run.empty() && kind == run_kind && run.data() + run.size() == text.data()) {
      run = std::string_view(run.data(), run.size() + text.size());
      return;
    }
    flush();
    run = text;
    run_kind = kind;
  }

  void flush() {
    if (run.empty()) return;
    line_push_span(lines.back(), run, run_kind);
    run = {};
  }

  // Ends the current line (its trailing spaces trimmed) and starts the next:
  // the indent as spaces of kind 0, used at the indent, the limit at the full width.
  void wrap_new_line() {
    flush();
    line_trim_end(lines.back());
    lines.emplace_back();
    if (indent > 0) line_push_span(lines.back(), std::string(indent, ' '), ColourKind::Text);
    used = indent;
    limit = full;
  }

  // Places a piece: whole when it fits, else split between grapheme clusters
  // as often as needed. One walk per line, so a long word costs linear time.
  void place_piece(Piece piece) {
    std::string_view rest = piece.text;
    const bool ascii = piece.ascii;
    while (!rest.empty()) {
      const std::size_t fit = used < limit ? limit - used : 0;
      const std::size_t room = used < limit ? limit - used : 1;
      std::size_t pos = 0, width = 0, cut = 0;
      bool fits = true;
      if (ascii) {
        // The same cut as the walk below, where every cluster is one column.
        width = rest.size();
        fits = width <= fit;
        cut = std::max<std::size_t>(1, std::min(room, rest.size()));
        pos = rest.size();
      }
      while (pos < rest.size()) {
        const std::size_t next = next_grapheme_end(rest, pos);
        const std::size_t cw = grapheme_display_width(rest.substr(pos, next - pos));
        if (width + cw <= room || pos == 0) cut = next;
        width += cw;
        pos = next;
        if (width > fit) {
          fits = false;
          if (width > room) break;
        }
      }
      if (fits) {
        push(rest, piece.kind);
        used += width;
        return;
      }
      push(rest.substr(0, cut), piece.kind);
      wrap_new_line();
      rest.remove_prefix(cut);
    }
  }
};

std::size_t chars_width(std::string_view text) { return text_display_width(text); }

thread_local bool t_whole_addresses = false;

// Under a WholeAddressesScope, a word too wide for what is left of its line
// that is an address or a path: such a word is laid whole, never split. Both
// hold a "/" ("http://…", "/home/…", "src/…"); no word of prose that wide does.
bool keeps_whole(const Token& word, std::size_t used, std::size_t word_width, std::size_t limit) {
  if (!t_whole_addresses || used + word_width <= limit) return false;
  for (const Piece& p : word.pieces)
    if (p.text.find('/') != std::string_view::npos) return true;
  return false;
}

}  // namespace

WholeAddressesScope::WholeAddressesScope() : was_(t_whole_addresses) { t_whole_addresses = true; }
WholeAddressesScope::~WholeAddressesScope() { t_whole_addresses = was_; }

void line_push_span(SpanLine& line, std::string_view text, ColourKind kind) {
  if (text.empty()) return;
  if (!line.empty() && line.back().kind == kind) line.back().text.append(text);
  else line.push_back({std::string(text), kind});
}

void line_trim_end(SpanLine& line) {
  while (!line.empty()) {
    std::string& text = line.back().text;
    const std::size_t end = text.find_last_not_of(' ');
    if (end != std::string::npos) {
      text.erase(end + 1);
      return;
    }
    line.pop_back();
  }
}

std::vector<SpanLine> wrap_text(const SpanLine& spans, std::size_t first, std::size_t width, std::size_t indent) {
  Wrapper w;
  w.indent = indent;
  w.full = std::max(width, indent + 1);
  w.limit = first >= 1 ? std::min(first, w.full) : 1;
  bool just_wrapped = false;
  TokenWalk walk(spans);
  Token token;
  while (walk.next(token)) {
    if (token.space) {
      if (just_wrapped) continue;
      const std::size_t sw = token.pieces[0].text.size();
      if (w.used + sw > w.limit) {
        w.wrap_new_line();
        just_wrapped = true;
      } else {
        w.push(token.pieces[0].text, token.pieces[0].kind);
        w.used += sw;
      }
      continue;
    }
    std::size_t word_width = 0;
    for (Piece& p : token.pieces) {
      p.ascii = printable_ascii(p.text);
      word_width += p.ascii ? p.text.size() : text_display_width(p.text);
    }
    const bool whole = keeps_whole(token, w.used, word_width, w.limit);
    if (w.used + word_width > w.limit && w.used > 0 && !just_wrapped) w.wrap_new_line();
    for (const Piece& p : token.pieces) {
      if (!whole) {
        w.place_piece(p);
        continue;
      }
      w.push(p.text, p.kind);
      w.used += p.ascii ? p.text.size() : text_display_width(p.text);
    }
    just_wrapped = false;
  }
  w.flush();
  line_trim_end(w.lines.back());
  return std::move(w.lines);
}

std::vector<SpanLine> wrap_list_items(const SpanLine& spans, std::size_t width, std::size_t indent) {
  struct Char {
    std::string text;
    ColourKind kind;
  };
  std::vector<Char> chars;
  for (const StyledSpan& span : spans) {
    std::size_t pos = 0;
    while (pos < span.text.size()) {
      const std::size_t start = pos;
      decode_utf8_at(span.text, pos);
      chars.push_back({span.text.substr(start, pos - start), span.kind});
    }
  }
  const auto is_separator = [&](std::size_t i) {
    return i + 2 < chars.size() && chars[i].text == " " && chars[i + 1].text == "\u00B7" && chars[i + 2].text == " ";
  };
  const std::size_t item_room = width > indent ? std::max<std::size_t>(width - indent, 1) : 1;
  std::size_t item_start = 0;
  const auto glue_item = [&](std::size_t end) {
    std::size_t sum = 0;
    for (std::size_t i = item_start; i < end; ++i) sum += chars_width(chars[i].text);
    if (sum <= item_room)
      for (std::size_t i = item_start; i < end; ++i)
        if (chars[i].text == " ") chars[i].text = kNoBreakSpace;
  };
  for (std::size_t i = 0; i < chars.size();) {
    if (!is_separator(i)) {
      ++i;
      continue;
    }
    glue_item(i);
    chars[i].text = kNoBreakSpace;
    i += 3;
    item_start = i;
  }
  glue_item(chars.size());
  SpanLine rebuilt;
  for (const Char& c : chars) line_push_span(rebuilt, c.text, c.kind);
  std::vector<SpanLine> lines = wrap_text(rebuilt, width, width, indent);
  for (SpanLine& line : lines) line = spans_plain_spaces(std::move(line));
  return lines;
}

std::size_t line_display_width(const SpanLine& line) {
  std::size_t w = 0;
  for (const StyledSpan& s : line) w += text_display_width(s.text);
  return w;
}

SpanLine spans_plain_spaces(SpanLine line) {
  for (StyledSpan& span : line) {
    std::size_t at = span.text.find(kNoBreakSpace);
    if (at == std::string::npos) continue;
    std::string spaced;
    spaced.reserve(span.text.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = span.text.find(kNoBreakSpace, from)) {
      spaced.append(span.text, from, at - from);
      spaced.push_back(' ');
      from = at + kNoBreakSpace.size();
    }
    spaced.append(span.text, from, std::string::npos);
    span.text = std::move(spaced);
  }
  return line;
}

std::string take_chars_within(std::string_view text, std::size_t& budget) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t next = next_grapheme_end(text, pos);
    const std::size_t w = grapheme_display_width(text.substr(pos, next - pos));
    if (w > budget) break;
    budget -= w;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::string text_cut_to_width(std::string_view text, std::size_t width) {
  if (text_display_width(text) <= width) return std::string(text);
  std::size_t budget = width > 0 ? width - 1 : 0;
  return take_chars_within(text, budget) + "\u2026";
}

std::string spans_joined_text(const SpanLine& line) {
  std::string out;
  for (const StyledSpan& span : line) out += span.text;
  return out;
}

}  // namespace tovrin::tui
