// The screen buffer the full-screen views draw into: one cell per position with
// a symbol, three colours and modifiers. The terminal layer turns a finished
// buffer into output; nothing here writes to a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// An area of the screen: its top-left cell and its size, in cells.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Rect&) const = default;
};

/// One cell. A character two cells wide sits in the first cell; the cell it
/// covers holds an empty symbol.
struct Cell {
  std::string symbol = " ";
  Colour fg;
  Colour bg;
  Colour underline;
  std::uint8_t modifiers = 0;

  /// Lays a style over the cell's colours and modifiers.
  void apply(const Style& style);
  /// Back to a space in the default colours with no modifiers.
  void reset();
  bool operator==(const Cell&) const = default;
};

/// The cells of an area. Positions given to its operations are absolute (the
/// area's own x and y included); what falls outside the area is not written.
class Buffer {
 public:
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  /// The cell at an absolute position, or null outside the area.
  Cell* at(std::uint16_t x, std::uint16_t y);
  const Cell* at(std::uint16_t x, std::uint16_t y) const;

  /// Writes `text` from the absolute cell (x, y) in `style`, one grapheme
  /// cluster per cell (two for a wide one), up to the area's right edge; a
  /// cluster that would pass the edge ends the write. Control characters (C0,
  /// DEL, C1, among them ESC) are never written: they are taken out of every
  /// cluster, and a cluster left empty or zero columns wide takes no cell, so no
  /// text can carry a terminal sequence into a cell. Returns the column after the
  /// last cell written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style);
  /// Lays `style` over every cell of `rect` that lies inside the area.
  void set_style(Rect rect, const Style& style);

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

/// The text of one cluster with every C0, DEL and C1 character taken out.
std::string cell_safe_symbol(std::string_view cluster);

}  // namespace tovrin::tui
