// Pictures in Braille dots: every character cell holds a 2 × 4 grid of dots,
// so a canvas of w × h cells has 2w × 4h dots. The canvas keeps each cell's
// dot bits and the colour kind of the most important thing drawn there;
// turning cells into characters on a screen is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovrin::tui {

/// The colour byte of a cell that no dot has coloured yet.
inline constexpr std::uint8_t kNoDotColour = 255;

/// A picture of Braille dots. Dot (c, r) lies in cell (c / 2, r / 4); in the
/// left column of a cell rows 0 to 3 are the bits 1, 2, 4 and 64, in the right
/// column 8, 16, 32 and 128 (the Unicode Braille dot numbering).
struct DotCanvas {
  std::vector<std::uint8_t> dots;  // the dot bits of each cell, row by row
  /// (priority, colour kind number) of the highest-priority dot of each cell,
  /// row by row; a kind of `kNoDotColour` means the cell has no colour yet.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> cell_colours;
  std::size_t width = 0;   // cells
  std::size_t height = 0;  // cells
};

/// A canvas of w × h cells with no dots and no colours.
DotCanvas dot_canvas_new(std::size_t width, std::size_t height);

/// Sets dot (c, r) in colour kind `kind` at `priority`: the cell takes the
/// colour when it has none or the priority is at least the one it holds, so a
/// later drawing of equal priority wins. A dot outside the canvas is ignored.
void dot_canvas_set(DotCanvas& canvas, std::size_t column, std::size_t row, std::uint8_t kind,
                    std::uint8_t priority);

/// Draws a line from (x0, y0) to (x1, y1) in dot coordinates, `thickness`
/// dots wide across (a horizontal run centred on the line at each step; below
/// 0.99 nothing is drawn). Dots off the canvas are skipped.
void dot_canvas_line(DotCanvas& canvas, std::uint8_t kind, std::uint8_t priority, double x0, double y0, double x1,
                     double y1, double thickness);

/// Sets up to `count` dots at pseudo-random places inside the ellipse of
/// centre (cx, cy) and radii (rx, ry), in dot coordinates; the same seed gives
/// the same dots. Gives up after 8 × count draws.
void dot_canvas_scatter(DotCanvas& canvas, std::size_t count, std::uint64_t seed, std::uint8_t kind,
                        std::uint8_t priority, double cx, double cy, double rx, double ry);

/// The Braille character of a cell's dot bits (U+2800 plus the bits), in UTF-8.
std::string braille_cell_text(std::uint8_t bits);

/// The characters of cells [first, end) of one row of `dots` (a canvas's bits,
/// `width` cells a row). The caller keeps every index inside the canvas.
std::string braille_row_text(const std::vector<std::uint8_t>& dots, std::size_t width, std::size_t row,
                             std::size_t first, std::size_t end);

}  // namespace tovrin::tui
