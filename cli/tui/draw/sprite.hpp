// The mascot: art files of named frames (a grid of characters and a grid of
// role letters that say how each cell is coloured), their parser, the two
// built-in files, and drawing a frame, a face swap, a frame drawn twice as
// large, and the tovri of a species in a state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui {

/// One cell of a frame: the character drawn and its role letter (' ' for none).
struct ArtCell {
  char32_t glyph = U' ';
  char32_t role = U' ';
  bool operator==(const ArtCell&) const = default;
};

/// One drawing: its name and rows of equally many cells.
struct ArtFrame {
  std::string name;
  std::vector<std::vector<ArtCell>> rows;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const ArtFrame&) const = default;
};

/// The species and state words, in their index order.
inline constexpr std::string_view kSpeciesWords[] = {"birch", "pine", "oak"};
inline constexpr std::string_view kStateWords[] = {"working", "done", "resting", "dormant", "stopped"};

/// The frames of one art file, in file order, or the first fault as
/// "line {}: …". Pure.
Result<std::vector<ArtFrame>> art_parse(std::string_view text);

/// The text of the built-in art files, as built into the program.
std::string_view builtin_tovrin_art_text();
std::string_view builtin_rozadu_art_text();

/// The frames of the built-in files, parsed once per process at first use
/// (any thread) and kept. A built-in file that doesn't parse stops the program.
const std::vector<ArtFrame>& tovrin_art_frames();
const std::vector<ArtFrame>& rozadu_art_frames();
/// The first frame of the list with that exact name, or null.
const ArtFrame* art_frame_find(const std::vector<ArtFrame>& frames, std::string_view name);
/// The frame of a built-in file by name; a missing one stops the program with
/// "art/tovrin.txt has no frame {}" (or rozadu.txt), which only a wrong
/// built-in file can cause.
const ArtFrame& tovrin_art_frame(std::string_view name);
const ArtFrame& rozadu_art_frame(std::string_view name);

/// The text kind of a cell, or nothing for a transparent one (no role). `lit`
/// says the cell is the lit root.
std::optional<ColourKind> art_cell_kind(const ArtCell& cell, bool lit = false);
/// The frame as lines of spans, one per row, each cell in its kind; a
/// transparent cell is a space in Text, a bark block keeps its "█" in Bark
/// (the same look, and still seen where lines are printed without colours),
/// and a painted cell is a space.
std::vector<SpanLine> art_frame_lines(const ArtFrame& frame);

/// Draws the frame with its top-left cell at (column, row) of the buffer's
/// area; cells outside the area and transparent cells are not touched. With
/// `lit`, the lit-th root cell of each row is drawn Bright.
void art_draw(Buffer& buf, std::uint16_t column, std::uint16_t row, const ArtFrame& frame, const Theme& theme,
              std::optional<unsigned> lit);
/// A copy of the frame with the first run of cells spelling `face` in each row
/// re-spelled as `replacement` (as many characters).
ArtFrame art_frame_with_face(const ArtFrame& frame, std::string_view face, std::string_view replacement);
/// The frame doubled: twice as wide and high, named "{}-twice".
ArtFrame art_frame_twice(const ArtFrame& frame);
/// The tovrin.txt frame "{name}-plate" when there is one, else the frame of
/// that name doubled.
ArtFrame art_frame_at_plate_size(std::string_view name);

/// Draws the tovri of a species (0 birch, 1 pine, 2 oak) in a state (0
/// working … 4 stopped) in its box at (column, row): 13 by 7, or 26 by 14 when
/// `twice`. At work the roots light in turn with `tick`, and a seed shows
/// while the last root is lit.
void sprite_draw_small(Buffer& buf, std::uint16_t column, std::uint16_t row, std::uint8_t species,
                       std::uint8_t state, std::uint64_t tick, const Theme& theme, bool twice);
/// Draws the smiling tovri of a species in the 13 by 7 box.
void sprite_face(Buffer& buf, std::uint16_t column, std::uint16_t row, std::uint8_t species, const Theme& theme);

}  // namespace tovrin::tui
