// The screen buffer's cells and its string writer.
#include "cli/tui/draw/buffer.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tovrin::tui {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void Cell::apply(const Style& style) {
  if (style.fg) fg = *style.fg;
  if (style.bg) bg = *style.bg;
  if (style.underline) underline = *style.underline;
  modifiers = static_cast<std::uint8_t>((modifiers | style.add) & ~style.sub);
}

void Cell::reset() { *this = Cell{}; }

Buffer::Buffer(Rect area) : area_(area), cells_(static_cast<std::size_t>(area.width) * area.height) {}

Cell* Buffer::at(std::uint16_t x, std::uint16_t y) {
  return const_cast<Cell*>(static_cast<const Buffer*>(this)->at(x, y));
}

const Cell* Buffer::at(std::uint16_t x, std::uint16_t y) const {
  if (x < area_.x || y < area_.y) return nullptr;
  const std::size_t col = x - area_.x, row = y - area_.y;
  if (col >= area_.width || row >= area_.height) return nullptr;
  return &cells_[row * area_.width + col];
}

std::string cell_safe_symbol(std::string_view cluster) {
  std::string out;
  std::size_t pos = 0;
  while (pos < cluster.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(cluster, pos);
    if (is_control(c)) continue;
    if (c == 0xFFFD) append_utf8(out, c);
    else out.append(cluster.substr(start, pos - start));
  }
  return out;
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style) {
  const std::size_t right = static_cast<std::size_t>(area_.x) + area_.width;
  if (y < area_.y || y - area_.y >= area_.height || x < area_.x) return x;
  std::size_t col = x;
  std::size_t pos = 0;
  while (pos < text.size() && col < right) {
    const std::size_t end = next_grapheme_end(text, pos);
    const std::string symbol = cell_safe_symbol(text.substr(pos, end - pos));
    pos = end;
    if (symbol.empty()) continue;
    const std::size_t width = grapheme_display_width(symbol);
    if (width == 0) continue;
    if (col + width > right) break;
    Cell* cell = at(static_cast<std::uint16_t>(col), y);
    cell->symbol = symbol;
    cell->apply(style);
    for (std::size_t i = 1; i < width; ++i) {
      Cell* covered = at(static_cast<std::uint16_t>(col + i), y);
      covered->reset();
      covered->symbol.clear();
      covered->apply(style);
    }
    col += width;
  }
  return static_cast<std::uint16_t>(col);
}

void Buffer::set_style(Rect rect, const Style& style) {
  const int x0 = std::max<int>(rect.x, area_.x), y0 = std::max<int>(rect.y, area_.y);
  const int x1 = std::min<int>(rect.x + rect.width, area_.x + area_.width);
  const int y1 = std::min<int>(rect.y + rect.height, area_.y + area_.height);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y))->apply(style);
}

}  // namespace tovrin::tui
