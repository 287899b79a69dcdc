#include "cli/tui/draw/braille.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrin::tui {
namespace {

// The canvas's set dots as a picture: one text row per dot row, '#' set, '.' clear.
std::vector<std::string> dot_picture(const DotCanvas& canvas) {
  static constexpr std::uint8_t kDotBits[2][4] = {{1, 2, 4, 64}, {8, 16, 32, 128}};
  std::vector<std::string> rows(4 * canvas.height, std::string(2 * canvas.width, '.'));
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < 2 * canvas.width; ++c) {
      const std::uint8_t bits = canvas.dots[(r / 4) * canvas.width + c / 2];
      if (bits & kDotBits[c % 2][r % 4]) rows[r][c] = '#';
    }
  return rows;
}

std::size_t dots_set(const DotCanvas& canvas) {
  std::size_t n = 0;
  for (const std::uint8_t bits : canvas.dots) n += static_cast<std::size_t>(__builtin_popcount(bits));
  return n;
}

TEST(DotCanvas, EachDotIsItsBrailleBit) {
  // Dot (c, r) of cell (0, 0): the left column's rows are the bits 1, 2, 4 and
  // 64, the right column's 8, 16, 32 and 128.
  const std::uint8_t expected[2][4] = {{1, 2, 4, 64}, {8, 16, 32, 128}};
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 4; ++r) {
      DotCanvas canvas = dot_canvas_new(3, 2);
      dot_canvas_set(canvas, c + 2, r + 4, 7, 1);  // the same dot of cell (1, 1)
      EXPECT_EQ(canvas.dots[1 * 3 + 1], expected[c][r]) << c << "," << r;
      EXPECT_EQ(dots_set(canvas), 1u);
    }
  DotCanvas all = dot_canvas_new(1, 1);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 4; ++r) dot_canvas_set(all, c, r, 0, 0);
  EXPECT_EQ(all.dots[0], 0xFF);
  EXPECT_EQ(braille_row_text(all.dots, 1, 0, 0, 1), "\u28FF");
}

TEST(DotCanvas, CharactersAreU2800PlusTheBits) {
  EXPECT_EQ(braille_cell_text(0), "\u2800");
  EXPECT_EQ(braille_cell_text(1), "\u2801");
  EXPECT_EQ(braille_cell_text(0x3F), "\u283F");
  EXPECT_EQ(braille_cell_text(0x40), "\u2840");
  EXPECT_EQ(braille_cell_text(0xC5), "\u28C5");
  // A row's text is its cells from the range's start to its end.
  const std::vector<std::uint8_t> dots = {1, 2, 3, 4, 5, 6};  // 3 cells a row, 2 rows
  EXPECT_EQ(braille_row_text(dots, 3, 1, 0, 3), "\u2804\u2805\u2806");
  EXPECT_EQ(braille_row_text(dots, 3, 0, 1, 3), "\u2802\u2803");
  EXPECT_EQ(braille_row_text(dots, 3, 0, 2, 2), "");
}

TEST(DotCanvas, ColourByPriorityThenLatest) {
  DotCanvas canvas = dot_canvas_new(2, 1);
  EXPECT_EQ(canvas.cell_colours[0].second, kNoDotColour);
  // Priority 0 still colours an uncoloured cell.
  dot_canvas_set(canvas, 0, 0, 3, 0);
  EXPECT_EQ(canvas.cell_colours[0], (std::pair<std::uint8_t, std::uint8_t>{0, 3}));
  dot_canvas_set(canvas, 1, 0, 9, 5);
  dot_canvas_set(canvas, 0, 1, 4, 2);  // lower: the dot is set, the colour stays
  EXPECT_EQ(canvas.cell_colours[0], (std::pair<std::uint8_t, std::uint8_t>{5, 9}));
  dot_canvas_set(canvas, 1, 1, 10, 5);  // equal: the later one wins
  EXPECT_EQ(canvas.cell_colours[0], (std::pair<std::uint8_t, std::uint8_t>{5, 10}));
  EXPECT_EQ(canvas.dots[0], 1 | 8 | 2 | 16);
  EXPECT_EQ(canvas.cell_colours[1].second, kNoDotColour);  // the other cell untouched
}

TEST(DotCanvasLine, StepsAndRounding) {
  struct Case {
    const char* what;
    double x0, y0, x1, y1, thickness;
    std::vector<std::string> picture;  // 3 × 1 cells: 6 dots across, 4 down
  } cases[] = {
      {"a point sets its one dot", 2, 1, 2, 1, 1, {"......", "..#...", "......", "......"}},
      {"across row 0, halves rounding away from zero", 0, 0, 3, 0, 1, {"####..", "......", "......", "......"}},
      {"a diagonal", 0, 0, 3, 3, 1, {"#.....", ".#....", "..#...", "...#.."}},
      {"a steep line keeps its x", 4.4, 0, 4.4, 3, 1, {"....#.", "....#.", "....#.", "....#."}},
      {"thickness 2 is the offsets ±0.5", 2, 1, 2, 1, 2, {"......", "..##..", "......", "......"}},
      {"thickness 3 is −1, 0 and 1", 2, 2, 2, 2, 3, {"......", "......", ".###..", "......"}},
      {"thickness 7 is −3 to 3, cut at the edges", 2, 3, 2, 3, 7, {"......", "......", "......", "######"}},
      {"below 0.99 nothing", 0, 0, 5, 3, 0.5, {"......", "......", "......", "......"}},
      {"off the canvas to the left and above", -3, -2, 1, 2, 1, {"......", "#.....", ".#....", "......"}},
      {"off to the right and below", 4, 2, 9, 7, 1, {"......", "......", "....#.", ".....#"}},
  };
  for (const auto& c : cases) {
    DotCanvas canvas = dot_canvas_new(3, 1);
    dot_canvas_line(canvas, 1, 1, c.x0, c.y0, c.x1, c.y1, c.thickness);
    EXPECT_EQ(dot_picture(canvas), c.picture) << c.what;
  }
}

TEST(DotCanvasLine, CrossingLinesUniteTheirDots) {
  DotCanvas canvas = dot_canvas_new(1, 1);
  dot_canvas_line(canvas, 4, 2, 0, 0, 1, 3, 1);
  dot_canvas_line(canvas, 9, 2, 1, 0, 0, 3, 1);
  dot_canvas_line(canvas, 6, 1, 0, 0, 0, 3, 1);  // lower priority: dots only
  EXPECT_EQ(dot_picture(canvas), (std::vector<std::string>{"##", "##", "##", "##"}));
  EXPECT_EQ(canvas.cell_colours[0], (std::pair<std::uint8_t, std::uint8_t>{2, 9}));
}

TEST(DotCanvasLine, EndlessOrHugeLines) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DotCanvas canvas = dot_canvas_new(4, 2);
  dot_canvas_line(canvas, 1, 1, 0, 0, inf, 0, 1);
  dot_canvas_line(canvas, 1, 1, nan, 0, 3, 5, 1);
  dot_canvas_line(canvas, 1, 1, 1, 1, 2, 2, inf);
  EXPECT_EQ(dots_set(canvas), 0u);
  // A line far longer or thicker than the canvas still draws its dots on it.
  dot_canvas_line(canvas, 1, 1, -1e9, 2, 1e9, 2, 1);
  EXPECT_EQ(dot_picture(canvas)[2], "########");
  DotCanvas thick = dot_canvas_new(4, 2);
  dot_canvas_line(thick, 1, 1, 3, 1, 3, 1, 1e12 + 1);  // offsets ±5e11: whole numbers
  EXPECT_EQ(dot_picture(thick)[1], "########");
  dot_canvas_line(thick, 1, 1, 3, 5, 3, 5, 1e12);  // ±(5e11 − 0.5): halves, rounded up
  EXPECT_EQ(dot_picture(thick)[5], ".#######");
  EXPECT_EQ(dots_set(thick), 15u);
  dot_canvas_line(thick, 1, 1, 3, 5, 3, 5, 1e300);  // past whole numbers' precision: no hang
  DotCanvas empty = dot_canvas_new(0, 0);
  dot_canvas_line(empty, 1, 1, 0, 0, 10, 10, 3);
  EXPECT_TRUE(empty.dots.empty());
}

TEST(DotCanvasScatter, SeededInsideTheEllipse) {
  DotCanvas a = dot_canvas_new(20, 10), b = dot_canvas_new(20, 10), c = dot_canvas_new(20, 10);
  dot_canvas_scatter(a, 30, 42, 3, 1, 20, 20, 8, 4);
  dot_canvas_scatter(b, 30, 42, 3, 1, 20, 20, 8, 4);
  dot_canvas_scatter(c, 30, 43, 3, 1, 20, 20, 8, 4);
  EXPECT_EQ(a.dots, b.dots);
  EXPECT_NE(a.dots, c.dots);
  EXPECT_GT(dots_set(a), 15u);
  EXPECT_LE(dots_set(a), 30u);
  const auto picture = dot_picture(a);
  for (std::size_t r = 0; r < picture.size(); ++r)
    for (std::size_t col = 0; col < picture[r].size(); ++col)
      if (picture[r][col] == '#') {
        // Rounded points of the ellipse: within half a dot of it.
        const double u = (std::abs(static_cast<double>(col) - 20) - 0.5) / 8;
        const double v = (std::abs(static_cast<double>(r) - 20) - 0.5) / 4;
        EXPECT_LE(std::max(u, 0.0) * std::max(u, 0.0) + std::max(v, 0.0) * std::max(v, 0.0), 1.0) << col << "," << r;
      }
}

TEST(DotCanvasScatter, CountsAndGivesUp) {
  DotCanvas canvas = dot_canvas_new(10, 10);
  dot_canvas_scatter(canvas, 0, 1, 3, 1, 10, 10, 5, 5);
  EXPECT_EQ(dots_set(canvas), 0u);
  // One point: the first draw of the generator inside the unit disc.
  dot_canvas_scatter(canvas, 1, 7, 3, 1, 10, 10, 5, 5);
  EXPECT_EQ(dots_set(canvas), 1u);
  // An ellipse wholly off the canvas places its points but sets no dot.
  DotCanvas off = dot_canvas_new(4, 4);
  dot_canvas_scatter(off, 50, 7, 3, 1, -100, 5, 3, 3);
  dot_canvas_scatter(off, 50, 7, 3, 1, 5, 500, 3, 3);
  EXPECT_EQ(dots_set(off), 0u);
  // A zero-size ellipse puts every point on its centre.
  DotCanvas centre = dot_canvas_new(4, 4);
  dot_canvas_scatter(centre, 10, 9, 3, 1, 3, 6, 0, 0);
  EXPECT_EQ(dot_picture(centre)[6], "...#....");
  EXPECT_EQ(dots_set(centre), 1u);
}

}  // namespace
}  // namespace tovrin::tui
