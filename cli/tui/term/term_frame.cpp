// The inline viewport and the cell differ behind it.
#include "cli/tui/term/term_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::tui {

namespace {

void frame_colour_sgr(std::string& params, const Colour& c, int base) {
  if (!params.empty()) params.push_back(';');
  switch (c.form) {
    case Colour::Form::Reset: params += std::to_string(base + 9); break;
    case Colour::Form::Indexed: params += fmt::format("{};5;{}", base + 8, c.value); break;
    case Colour::Form::Rgb:
      params += fmt::format("{};2;{};{};{}", base + 8, (c.value >> 16) & 0xFF, (c.value >> 8) & 0xFF, c.value & 0xFF);
      break;
  }
}

void frame_modifier_sgr(std::string& params, std::uint8_t add) {
  static constexpr std::pair<std::uint8_t, const char*> kCodes[] = {
      {kBold, "1"}, {kItalic, "3"}, {kUnderlined, "4"}, {kReversed, "7"}, {kCrossedOut, "9"}};
  for (const auto& [bit, code] : kCodes) {
    if (add & bit) {
      if (!params.empty()) params.push_back(';');
      params += code;
    }
  }
}

// A symbol's columns; one printable ASCII byte, the usual cell, is 1 without a table look-up.
std::size_t frame_symbol_width(std::string_view symbol) {
  if (symbol.size() == 1 && static_cast<unsigned char>(symbol[0]) >= 0x20 && static_cast<unsigned char>(symbol[0]) < 0x7F)
    return 1;
  return symbol.empty() ? 0 : grapheme_display_width(symbol);
}

// A cell as written: an empty symbol (covered by a wide one) writes a space.
std::string_view frame_symbol_text(const Cell& c) { return c.symbol.empty() ? std::string_view(" ") : c.symbol; }

const Cell kPlainCell{};

// The symbol a cell shows: a wide character whose second cell holds another
// symbol (or lies past the edge) can't show, so it shows a space.
std::string_view frame_shown_symbol(const Buffer& buf, std::uint16_t x, std::uint16_t y) {
  const Rect a = buf.area();
  const Cell& c = *buf.at(static_cast<std::uint16_t>(a.x + x), static_cast<std::uint16_t>(a.y + y));
  if (c.symbol.empty()) {
    // The second cell of a wide character shows nothing of its own; without one
    // before it, it is a blank.
    if (x == 0) return " ";
    const std::string_view before = frame_shown_symbol(buf, static_cast<std::uint16_t>(x - 1), y);
    return frame_symbol_width(before) >= 2 ? std::string_view() : std::string_view(" ");
  }
  const std::size_t w = frame_symbol_width(c.symbol);
  if (w < 2) return c.symbol;
  for (std::size_t i = 1; i < w; ++i) {
    if (x + i >= a.width) return " ";
    if (!buf.at(static_cast<std::uint16_t>(a.x + x + i), static_cast<std::uint16_t>(a.y + y))->symbol.empty()) return " ";
  }
  return c.symbol;
}

bool frame_same_look(const Cell& a, const Cell& b) {
  return a.fg == b.fg && a.bg == b.bg && a.underline == b.underline && a.modifiers == b.modifiers;
}

}  // namespace

std::string cursor_to(std::uint16_t row, std::uint16_t column) {
  return fmt::format("\x1b[{};{}H", row + 1, column + 1);
}

std::string sgr_change(const Cell& from, const Cell& to) {
  std::string params;
  Cell base = from;
  if ((base.modifiers & ~to.modifiers) != 0) {
    params = "0";
    base = kPlainCell;
  }
  frame_modifier_sgr(params, static_cast<std::uint8_t>(to.modifiers & ~base.modifiers));
  if (!(base.fg == to.fg)) frame_colour_sgr(params, to.fg, 30);
  if (!(base.bg == to.bg)) frame_colour_sgr(params, to.bg, 40);
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

std::string buffer_diff(const Buffer* prev, const Buffer& next, std::uint16_t top) {
  const Rect a = next.area();
  const bool same_area = prev != nullptr && prev->area() == a;
  std::string out;
  Cell look = kPlainCell;  // every frame ends with the look reset
  std::optional<TermPos> at;
  for (std::uint16_t y = 0; y < a.height; ++y) {
    std::size_t to_skip = 0, invalidated = 0;
    for (std::uint16_t x = 0; x < a.width; ++x) {
      const Cell& cur = *next.at(static_cast<std::uint16_t>(a.x + x), static_cast<std::uint16_t>(a.y + y));
      const std::string_view shown = frame_shown_symbol(next, x, y);
      const Cell* old = same_area ? prev->at(static_cast<std::uint16_t>(a.x + x), static_cast<std::uint16_t>(a.y + y))
                                  : nullptr;
      const std::string_view old_shown = old ? frame_shown_symbol(*prev, x, y) : std::string_view();
      const bool changed = old == nullptr || old_shown != shown || !frame_same_look(*old, cur) || invalidated > 0;
      const std::size_t w = frame_symbol_width(shown);
      if (changed && to_skip == 0 && !shown.empty()) {
        const TermPos here{static_cast<std::uint16_t>(top + y), x};
        if (!at || !(*at == here)) out += cursor_to(here.row, here.column);
        out += sgr_change(look, cur);
        look = cur;
        out += shown;
        at = TermPos{here.row, static_cast<std::uint16_t>(x + std::max<std::size_t>(1, w))};
        if (at->column >= a.width) at.reset();  // the terminal's wrap state is not ours to guess
      }
      to_skip = to_skip > 0 ? to_skip - 1 : (w > 0 ? w - 1 : 0);
      const std::size_t old_w = frame_symbol_width(old_shown);
      invalidated = std::max(std::max(w, old_w), invalidated);
      invalidated = invalidated > 0 ? invalidated - 1 : 0;
    }
  }
  if (!(look == kPlainCell) && !out.empty()) out += "\x1b[0m";
  return out;
}

namespace {

// One run of cells in one look: a span's text, or the blank cells between the
// left and right words.
struct FrameRun {
  const Cell* look;
  std::optional<ColourKind> kind;  // none for the plain blanks
  std::string_view text;
};

bool frame_printable_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

// A painted line whose every span is printable ASCII (one byte, one cell, one
// cluster each) and whose right words don't reach into its left ones: the
// bytes `painted_line_bytes_by_cells` gives, made from the spans directly
// instead of a buffer of cells. None for any other line.
std::optional<std::string> frame_ascii_line_bytes(const WrappedLine& line, std::uint16_t width, LineLooks& looks) {
  std::vector<FrameRun> runs;
  runs.reserve(line.left.size() + line.right.size() + 2);
  std::size_t x = 0, right_width = 0;
  for (const StyledSpan& span : line.right) {
    if (!frame_printable_ascii(span.text)) return std::nullopt;
    right_width += span.text.size();
  }
  for (const StyledSpan& span : line.left) {
    if (!frame_printable_ascii(span.text)) return std::nullopt;
    if (x >= width) continue;
    const std::string_view text = std::string_view(span.text).substr(0, width - x);
    runs.push_back({&looks.look(span.kind), span.kind, text});
    x += text.size();
  }
  if (right_width > 0 && right_width <= width) {
    const std::size_t rx = width - right_width;
    if (rx < x) return std::nullopt;
    static constexpr std::string_view kBlanks =
        "                                                                                                    ";
    for (std::size_t gap = rx - x; gap > 0;) {
      const std::size_t n = std::min(gap, kBlanks.size());
      runs.push_back({&kPlainCell, std::nullopt, kBlanks.substr(0, n)});
      gap -= n;
    }
    for (const StyledSpan& span : line.right) runs.push_back({&looks.look(span.kind), span.kind, span.text});
  }
  // The blank cells in the plain look at the end are left out.
  while (!runs.empty()) {
    FrameRun& last = runs.back();
    Cell blank = *last.look;
    blank.symbol = " ";
    if (!(blank == kPlainCell)) break;
    const std::size_t kept = last.text.find_last_not_of(' ');
    if (kept != std::string_view::npos) {
      last.text = last.text.substr(0, kept + 1);
      break;
    }
    runs.pop_back();
  }
  std::string out;
  std::size_t bytes = 0;
  for (const FrameRun& run : runs) bytes += run.text.size() + 24;
  out.reserve(bytes + 4);
  const Cell* look = &kPlainCell;
  for (const FrameRun& run : runs) {
    if (run.text.empty()) continue;
    if (run.kind && *look == kPlainCell) out += looks.from_plain(*run.kind);
    else if (!(*look == *run.look)) out += sgr_change(*look, *run.look);
    look = run.look;
    out += run.text;
  }
  if (!out.empty()) out += "\x1b[0m";
  return out;
}

}  // namespace

LineLooks::Found& LineLooks::found(ColourKind kind) {
  Found& f = kinds_[colour_kind_number(colour_kind_of(colour_kind_number(kind)))];
  if (!f.made) {
    f.look.apply(theme_colour(theme_, kind));
    f.from_plain = sgr_change(kPlainCell, f.look);
    f.made = true;
  }
  return f;
}

const Cell& LineLooks::look(ColourKind kind) { return found(kind).look; }

const std::string& LineLooks::from_plain(ColourKind kind) { return found(kind).from_plain; }

std::string painted_line_bytes(const WrappedLine& line, std::uint16_t width, const Theme& theme) {
  LineLooks looks(theme);
  return painted_line_bytes(line, width, looks);
}

std::string painted_line_bytes(const WrappedLine& line, std::uint16_t width, LineLooks& looks) {
  if (width == 0) return {};
  if (std::optional<std::string> ascii = frame_ascii_line_bytes(line, width, looks)) return std::move(*ascii);
  return painted_line_bytes_by_cells(line, width, looks.theme());
}

std::string painted_line_bytes_by_cells(const WrappedLine& line, std::uint16_t width, const Theme& theme) {
  if (width == 0) return {};
  Buffer buf(Rect{0, 0, width, 1});
  std::uint16_t x = 0;
  for (const StyledSpan& span : line.left) x = buf.set_string(x, 0, span.text, theme_colour(theme, span.kind));
  std::size_t right_width = 0;
  for (const StyledSpan& span : line.right) right_width += text_display_width(span.text);
  if (right_width > 0 && right_width <= width) {
    std::uint16_t rx = static_cast<std::uint16_t>(width - right_width);
    for (const StyledSpan& span : line.right) rx = buf.set_string(rx, 0, span.text, theme_colour(theme, span.kind));
  }
  std::uint16_t end = width;
  while (end > 0 && *buf.at(static_cast<std::uint16_t>(end - 1), 0) == kPlainCell) --end;
  std::string out;
  Cell look = kPlainCell;
  std::size_t skip = 0;
  for (std::uint16_t i = 0; i < end; ++i) {
    const Cell& c = *buf.at(i, 0);
    if (skip > 0) {
      --skip;
      continue;
    }
    out += sgr_change(look, c);
    look = c;
    out += frame_symbol_text(c);
    const std::size_t w = frame_symbol_width(c.symbol);
    skip = w > 1 ? w - 1 : 0;
  }
  if (!(look == kPlainCell)) out += "\x1b[0m";
  return out;
}

InlineTerminal::InlineTerminal(TerminalBackend& io, TermSize size, std::uint16_t top, std::uint16_t height)
    : io_(&io), size_(size), top_(top), height_(height) {}

InlineTerminal::InlineTerminal(InlineTerminal&& other) noexcept
    : io_(other.io_),
      size_(other.size_),
      top_(other.top_),
      height_(other.height_),
      last_(std::move(other.last_)),
      cursor_(other.cursor_),
      cursor_hidden_(other.cursor_hidden_) {
  other.cursor_hidden_ = false;
}

InlineTerminal& InlineTerminal::operator=(InlineTerminal&& other) noexcept {
  if (this != &other) {
    io_ = other.io_;
    size_ = other.size_;
    top_ = other.top_;
    height_ = other.height_;
    last_ = std::move(other.last_);
    cursor_ = other.cursor_;
    cursor_hidden_ = other.cursor_hidden_;
    other.cursor_hidden_ = false;
  }
  return *this;
}

InlineTerminal::~InlineTerminal() {
  if (cursor_hidden_ && io_ != nullptr) {
    io_->write("\x1b[?25h");
    (void)io_->flush();
  }
}

Result<InlineTerminal> InlineTerminal::create(TerminalBackend& io, std::uint16_t height) {
  const TermSize size = TOVRIN_TRY(io.size());
  const TermPos cursor = TOVRIN_TRY(io.cursor_position());
  const std::uint16_t h = std::min(height, size.rows);
  std::uint16_t row = std::min<std::uint16_t>(cursor.row, size.rows > 0 ? size.rows - 1 : 0);
  if (row + h > size.rows) {
    // Scroll the screen up so the viewport fits below what is there.
    io.write(cursor_to(static_cast<std::uint16_t>(size.rows - 1), 0));
    io.write(std::string(static_cast<std::size_t>(row + h - size.rows), '\n'));
    row = static_cast<std::uint16_t>(size.rows - h);
  }
  TOVRIN_TRY_STATUS(io.flush());
  InlineTerminal term(io, size, row, h);
  return term;
}

Status InlineTerminal::autoresize() {
  const TermSize now = TOVRIN_TRY(io_->size());
  if (now == size_) return {};
  size_ = now;
  height_ = std::min(height_, size_.rows);
  top_ = std::min<std::uint16_t>(top_, static_cast<std::uint16_t>(size_.rows - height_));
  last_.reset();
  return {};
}

Status InlineTerminal::draw(const std::function<void(Buffer&)>& draw) {
  TOVRIN_TRY_STATUS(autoresize());
  Buffer next(area());
  draw(next);
  std::string bytes;
  if (!cursor_hidden_) {
    bytes += "\x1b[?25l";
    cursor_hidden_ = true;
  }
  bytes += buffer_diff(last_ ? &*last_ : nullptr, next, top_);
  last_ = std::move(next);
  io_->write(bytes);
  set_cursor(TermPos{top_, 0});
  return io_->flush();
}

Status InlineTerminal::insert_before(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  const std::uint16_t rows = size_.rows;
  std::string out = cursor_to(top_, 0) + "\x1b[J";
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  std::size_t row = std::min<std::size_t>(static_cast<std::size_t>(top_) + lines.size(), rows > 0 ? rows - 1u : 0u);
  if (row + height_ > rows) {
    out += cursor_to(static_cast<std::uint16_t>(rows - 1), 0);
    out.append(row + height_ - rows, '\n');
    row = rows - height_;
  }
  top_ = static_cast<std::uint16_t>(row);
  io_->write(out);
  last_.reset();
  set_cursor(TermPos{top_, 0});
  return {};
}

void InlineTerminal::clear() {
  io_->write(cursor_to(top_, 0) + "\x1b[J");
  cursor_ = TermPos{top_, 0};
  last_.reset();
}

void InlineTerminal::set_cursor(TermPos pos) {
  io_->write(cursor_to(pos.row, pos.column));
  cursor_ = pos;
}

void InlineTerminal::show_cursor() {
  if (!cursor_hidden_) return;
  io_->write("\x1b[?25h");
  cursor_hidden_ = false;
}

Status live_area_clear_in_place(InlineTerminal& term) {
  const TermPos pos = TOVRIN_TRY(term.io().cursor_position());
  term.clear();
  term.set_cursor(pos);
  return term.io().flush();
}

Status live_area_recreate(InlineTerminal& term, std::uint16_t height) {
  TerminalBackend& io = term.io();
  const TermPos pos = TOVRIN_TRY(io.cursor_position());
  io.write(cursor_to(pos.row, 0) + "\x1b[J");
  TOVRIN_TRY_STATUS(io.flush());
  InlineTerminal fresh = TOVRIN_TRY(InlineTerminal::create(io, height));
  term = std::move(fresh);
  return {};
}

void live_area_leave(InlineTerminal& term) {
  if (Result<TermPos> pos = term.io().cursor_position()) {
    term.clear();
    term.set_cursor(*pos);
    (void)term.io().flush();
  }
  term.set_cursor(TermPos{term.top(), 0});
  term.show_cursor();
  (void)term.io().flush();
}

}  // namespace tovrin::tui
