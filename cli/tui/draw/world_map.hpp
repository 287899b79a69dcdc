// The world map of the public network's screens: the Sun's altitude, the
// cities where it is night, the land's outline kept in the program as one SVG
// path and read once into edges, and the map drawn as Braille cells, each
// marked day or night.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::tui {

/// The Sun's altitude in degrees at a place and a moment (seconds since 1970),
/// by the low-precision solar formulas. Pure.
double sun_altitude_degrees(double latitude, double longitude, std::uint64_t seconds);
/// The cities where the Sun is more than 6 degrees below the horizon, in the
/// table's order. Pure.
std::vector<std::string_view> night_cities(std::uint64_t seconds);
/// "night in Lagos and Berlin": the night cities west to east, at most three
/// (the westernmost, the middle one and the easternmost); empty when none. Pure.
std::string night_city_words(std::uint64_t seconds);

/// One straight piece of the land's outline, in the outline's units (the world
/// 1000 wide from 180° W, 500 high from 90° N).
struct MapEdge {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const MapEdge&) const = default;
};

/// The SVG document of the land's outline that the program carries.
std::string_view world_outline_svg();
/// The edges of an outline document's path: its data split into rings at each
/// "Z", each ring's numbers read as points, every point joined to the next and
/// the last back to the first; rings of fewer than 3 points give none. Pure.
std::vector<MapEdge> map_edges_from_svg(std::string_view svg);
/// The edges of the program's outline, read on first use (by any thread) and
/// shared read-only for the life of the process.
const std::vector<MapEdge>& world_map_edges();

/// One character cell of the map: a Braille pattern, or no land at all.
struct MapCell {
  std::uint8_t bits = 0;  // the Braille dot bits; 0: no land, nothing drawn
  bool night = false;     // the Sun is below the horizon at the cell's centre
  bool empty() const { return bits == 0; }
  /// The cell's character in UTF-8 (U+2800 plus the bits); empty for a cell without land.
  std::string text() const;
  bool operator==(const MapCell&) const = default;
};

/// A dot bitmap of the map: rows of dots, 0 sea and 1 land; 2 dots across and
/// 4 down per character cell.
using DotBitmap = std::vector<std::vector<std::uint8_t>>;

/// The cells [first, end) of character row `row` of a map `columns` × `rows`
/// cells read from its bitmap (dots past the bitmap's end count as sea), with
/// the night at each cell's centre at `seconds`. The map spans latitudes 90 to
/// −60 from top to bottom and every longitude from left to right. Pure.
std::vector<MapCell> world_map_row_cells(const DotBitmap& bitmap, std::size_t columns, std::size_t rows,
                                         std::size_t row, std::size_t first, std::size_t end,
                                         std::uint64_t seconds);

/// The dots of a map `columns` × `rows` cells inside `edges` by the even-odd
/// rule: for each dot row, the edges crossing the line through its dots'
/// centres (an edge counts from its lower end's y up to, not including, its
/// higher end's), sorted and taken in pairs; a dot whose centre lies in
/// [first, second), [third, fourth) … is land, and an odd last crossing is
/// ignored. The map's frame is 1000 × 416.67 units (90° N to 60° S). Pure.
DotBitmap map_bitmap_from_edges(const std::vector<MapEdge>& edges, std::size_t columns, std::size_t rows);
/// The land of the program's outline on a map `columns` × `rows` cells. Pure.
DotBitmap world_map_bitmap(std::size_t columns, std::size_t rows);
/// The whole map: `rows` rows of `columns` cells at `seconds`. Pure.
std::vector<std::vector<MapCell>> world_map_cells(std::size_t columns, std::size_t rows, std::uint64_t seconds);

}  // namespace tovrin::tui
