// Text forms of styled lines and drawn cells for the tests of cli/tui.
#pragma once

#include <string>
#include <vector>

#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui::testing {

/// A line as "<kind>text<kind>text…".
inline std::string dump(const SpanLine& line) {
  std::string out;
  for (const StyledSpan& s : line) out += "<" + std::to_string(colour_kind_number(s.kind)) + ">" + s.text;
  return out;
}

inline std::vector<std::string> dump(const std::vector<SpanLine>& lines) {
  std::vector<std::string> out;
  for (const SpanLine& line : lines) out.push_back(dump(line));
  return out;
}

/// The text of every line, styles dropped.
inline std::vector<std::string> texts(const std::vector<SpanLine>& lines) {
  std::vector<std::string> out;
  for (const SpanLine& line : lines) out.push_back(spans_joined_text(line));
  return out;
}

/// Each row of the buffer as its symbols, trailing blanks dropped.
inline std::vector<std::string> buffer_rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < buf.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < buf.area().width; ++x) row += buf.at(x, y)->symbol;
    row.erase(row.find_last_not_of(' ') + 1);
    out.push_back(row);
  }
  return out;
}

/// The buffer as text: for each row its symbols between bars, then a row of
/// style letters (the colour kind whose style the cell has, 0–9 and a–j; "."
/// for an untouched cell, "?" for any other style).
inline std::string dump_cells(const Buffer& buf, const Theme& theme) {
  std::vector<Style> kinds;
  for (std::uint8_t k = 0; k < kKindCount; ++k) kinds.push_back(theme_colour(theme, colour_kind_of(k)));
  const auto letter = [&](const Cell& cell) -> char {
    if (cell == Cell{} || (cell.symbol.empty() && cell.fg == Colour{} && cell.bg == Colour{})) return '.';
    for (std::uint8_t k = 0; k < kKindCount; ++k) {
      const Style& s = kinds[k];
      if (s.fg.value_or(Colour{}) == cell.fg && s.bg.value_or(Colour{}) == cell.bg && s.add == cell.modifiers)
        return static_cast<char>(k < 10 ? '0' + k : 'a' + (k - 10));
    }
    return '?';
  };
  const Rect& a = buf.area();
  std::string out;
  for (std::uint16_t y = a.y; y < a.y + a.height; ++y) {
    std::string text = "|", marks = "|";
    for (std::uint16_t x = a.x; x < a.x + a.width; ++x) {
      const Cell& cell = *buf.at(x, y);
      text += cell.symbol;
      marks += letter(cell);
    }
    out += text + "|\n" + marks + "|\n";
  }
  return out;
}

}  // namespace tovrin::tui::testing
