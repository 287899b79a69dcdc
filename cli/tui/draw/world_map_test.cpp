#include "cli/tui/draw/world_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "cli/tui/draw/braille.hpp"

namespace tovrin::tui {
namespace {

constexpr std::uint64_t kEquinoxNoon = 1'774'008'000;  // 20 Mar 2026 12:00 UTC

std::vector<std::string> bitmap_picture(const DotBitmap& bitmap) {
  std::vector<std::string> rows;
  for (const auto& row : bitmap) {
    std::string text;
    for (const std::uint8_t dot : row) text += dot ? '#' : '.';
    rows.push_back(text);
  }
  return rows;
}

TEST(MapEdges, RingsOfAnOutlineDocument) {
  const std::string_view svg =
      "<svg viewBox=\"0 0 1000 500\"><!-- a test --><path id=\"land\" "
      "d=\"M10 20L30 20L30 40L10 20ZM1.5 2.25 L3 4L5 6ZM7 8L9 10ZM100 100L200 100L150 150 999\"/></svg>";
  EXPECT_EQ(map_edges_from_svg(svg), (std::vector<MapEdge>{
                                         // Each point to the next, the last back to the first
                                         // (here the repeated first point: no length).
                                         {10, 20, 30, 20},
                                         {30, 20, 30, 40},
                                         {30, 40, 10, 20},
                                         {10, 20, 10, 20},
                                         {1.5, 2.25, 3, 4},
                                         {3, 4, 5, 6},
                                         {5, 6, 1.5, 2.25},
                                         // "M7 8L9 10": two points, no edges. The last ring needs no
                                         // "Z", and its odd trailing number is dropped.
                                         {100, 100, 200, 100},
                                         {200, 100, 150, 150},
                                         {150, 150, 100, 100},
                                     }));
  // Without the attribute the path data runs from the document's start to its
  // first double quote (its end when there is none); without the attribute's
  // closing quote, to the end of the document.
  EXPECT_EQ(map_edges_from_svg("M0 0L4 0L4 4Z").size(), 3u);
  EXPECT_EQ(map_edges_from_svg("M0 0L4 0L4 4Z\"M9 9L8 8L7 7L6 6Z").size(), 3u);
  EXPECT_EQ(map_edges_from_svg("<path d=\"M0 0L4 0L4 4L0 4").size(), 4u);
  EXPECT_TRUE(map_edges_from_svg("").empty());
  EXPECT_TRUE(map_edges_from_svg("<path d=\"\"/>").empty());
}

TEST(MapEdges, TheProgramsOutline) {
  const std::string_view svg = world_outline_svg();
  EXPECT_TRUE(svg.starts_with("<svg"));
  EXPECT_NE(svg.find("viewBox=\"0 0 1000 500\""), std::string_view::npos);
  EXPECT_NE(svg.find("<path id=\"land\" d=\"M"), std::string_view::npos);
  EXPECT_NE(svg.find("Natural Earth"), std::string_view::npos);
  // Read once, shared by every caller and thread.
  const std::vector<MapEdge>* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &world_map_edges(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, &world_map_edges());
  const auto& edges = world_map_edges();
  ASSERT_GT(edges.size(), 1000u);
  for (const MapEdge& e : edges) {
    for (const double x : {e.x0, e.x1}) ASSERT_TRUE(x >= 0 && x <= 1000) << x;
    for (const double y : {e.y0, e.y1}) ASSERT_TRUE(y >= 0 && y <= 500) << y;
    // No edge leaps across the world: rings that cross the 180th meridian are
    // cut there, or the even-odd fill would paint a band around the globe.
    // (Antarctica's ring is closed along the frame's bottom, which no scan
    // line crosses.)
    if (e.y0 != e.y1) {
      ASSERT_LT(std::abs(e.x1 - e.x0), 500) << e.x0 << "," << e.y0 << " → " << e.x1 << "," << e.y1;
    }
  }
}

TEST(MapFill, EvenOddAtTheDotCentres) {
  // A map 4 × 2 cells: dot centres at x = 62.5, 187.5 … 937.5 and at y = 26.0,
  // 78.1, 130.2, 182.3, 234.4, 286.5, 338.5, 390.6.
  const std::vector<MapEdge> square_with_hole =
      map_edges_from_svg("M250 0L750 0L750 416.7L250 416.7L250 0ZM375 100L625 100L625 300L375 300L375 100Z");
  EXPECT_EQ(bitmap_picture(map_bitmap_from_edges(square_with_hole, 4, 2)),
            (std::vector<std::string>{"..####..", "..####..", "..#..#..", "..#..#..", "..#..#..", "..#..#..",
                                      "..####..", "..####.."}));
  // A crossing on a dot's centre: the dot is in from the left edge, out at the right.
  const std::vector<MapEdge> on_centres = map_edges_from_svg("M187.5 0L812.5 0L812.5 100L187.5 100Z");
  EXPECT_EQ(bitmap_picture(map_bitmap_from_edges(on_centres, 4, 2))[0], ".#####..");
  EXPECT_EQ(bitmap_picture(map_bitmap_from_edges(on_centres, 4, 2))[2], "........");
  // An odd last crossing is ignored rather than filling to the edge.
  const std::vector<MapEdge> lone = {{500, 0, 500, 416}};
  EXPECT_EQ(bitmap_picture(map_bitmap_from_edges(lone, 4, 2))[3], "........");
  const std::vector<MapEdge> three = {{100, 0, 100, 416}, {300, 0, 300, 416}, {500, 0, 500, 416}};
  EXPECT_EQ(bitmap_picture(map_bitmap_from_edges(three, 4, 2))[3], ".#......");
  EXPECT_TRUE(map_bitmap_from_edges(lone, 0, 0).empty());
}

TEST(MapCells, DotsBecomeBrailleBits) {
  // Each dot of one cell gives its bit: rows 0-2 of the left column bits 0-2,
  // of the right column bits 3-5; row 3 bits 6 (left) and 7 (right).
  const std::uint8_t expected[4][2] = {{1, 8}, {2, 16}, {4, 32}, {64, 128}};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 2; ++c) {
      DotBitmap bitmap(8, std::vector<std::uint8_t>(4, 0));  // a map 2 × 2 cells
      bitmap[4 + r][2 + c] = 1;                              // in cell (1, 1)
      const auto cells = world_map_row_cells(bitmap, 2, 2, 1, 0, 2, kEquinoxNoon);
      ASSERT_EQ(cells.size(), 2u);
      EXPECT_TRUE(cells[0].empty());
      EXPECT_EQ(cells[1].bits, expected[r][c]);
      EXPECT_EQ(cells[1].text(), braille_cell_text(expected[r][c]));
    }
  // A range of columns; dots past the bitmap's end are sea.
  DotBitmap bitmap(4, std::vector<std::uint8_t>(6, 1));
  const auto cells = world_map_row_cells(bitmap, 5, 1, 0, 1, 5, kEquinoxNoon);
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].text(), "\u28FF");
  EXPECT_EQ(cells[1].bits, 0xFF);
  EXPECT_TRUE(cells[2].empty());
  EXPECT_EQ(cells[2].text(), "");
  EXPECT_TRUE(world_map_row_cells(bitmap, 5, 1, 3, 0, 5, kEquinoxNoon)[0].empty());
}

TEST(MapCells, NightAtTheCellsCentre) {
  // All land, 36 × 15 cells of 10 degrees, at the equinox's noon in Greenwich.
  const DotBitmap land(60, std::vector<std::uint8_t>(72, 1));
  const auto at = [&](std::size_t row, std::size_t column, std::uint64_t t) {
    return world_map_row_cells(land, 36, 15, row, column, column + 1, t)[0];
  };
  // Row 8's centre is 90 − 150 × 8.5 / 15 = 5° N; column 17's is 5° W, column
  // 18's 5° E, column 0's 175° W and column 35's 175° E.
  EXPECT_FALSE(at(8, 17, kEquinoxNoon).night);
  EXPECT_FALSE(at(8, 18, kEquinoxNoon).night);
  EXPECT_TRUE(at(8, 0, kEquinoxNoon).night);
  EXPECT_TRUE(at(8, 35, kEquinoxNoon).night);
  EXPECT_FALSE(at(8, 0, kEquinoxNoon + 12 * 3600).night);  // midnight in Greenwich
  EXPECT_TRUE(at(8, 17, kEquinoxNoon + 12 * 3600).night);
  // A sea cell is empty and never night.
  const DotBitmap sea(60, std::vector<std::uint8_t>(72, 0));
  const auto dark = world_map_row_cells(sea, 36, 15, 8, 0, 36, kEquinoxNoon + 12 * 3600);
  for (const MapCell& cell : dark) EXPECT_EQ(cell, MapCell{});
}

TEST(MapCells, CellsUseTheHorizonCitiesCivilTwilight) {
  // A moment when the Sun is 1 to 5 degrees below London's horizon: the map
  // shows night there, the city doesn't count as in night yet.
  const struct {
    double latitude, longitude;
  } london{51.51, -0.13};
  std::uint64_t t = kEquinoxNoon;
  while (!(sun_altitude_degrees(london.latitude, london.longitude, t) < -1 &&
           sun_altitude_degrees(london.latitude, london.longitude, t) > -5))
    t += 60;
  ASSERT_LT(t, kEquinoxNoon + 86400);
  // A map of 0.1° cells: the cell holding London.
  const std::size_t columns = 3600, rows = 1500;
  const auto column = static_cast<std::size_t>((london.longitude + 180) * 10);
  const auto row = static_cast<std::size_t>((90 - london.latitude) * 10);
  DotBitmap bitmap(4 * row + 4);
  bitmap[4 * row].assign(2 * column + 1, 0);
  bitmap[4 * row][2 * column] = 1;
  const MapCell cell = world_map_row_cells(bitmap, columns, rows, row, column, column + 1, t)[0];
  EXPECT_EQ(cell.bits, 1);
  EXPECT_TRUE(cell.night);
  const auto night = night_cities(t);
  EXPECT_EQ(std::find(night.begin(), night.end(), "London"), night.end());
}

TEST(WorldMap, LandAndSeaWhereTheyAre) {
  // A map of 1° cells: cell (row, column) is centred on 89.5 − row degrees
  // north and column − 179.5 degrees east.
  const auto map = world_map_cells(360, 150, kEquinoxNoon);
  ASSERT_EQ(map.size(), 150u);
  for (const auto& row : map) ASSERT_EQ(row.size(), 360u);
  const auto cell = [&](double latitude, double longitude) {
    return map[static_cast<std::size_t>(90 - latitude)][static_cast<std::size_t>(longitude + 180)];
  };
  struct Place {
    const char* name;
    double latitude, longitude;
    bool land;
  } places[] = {
      {"the Sahara", 23.5, 10.5, true},         {"Siberia", 62.5, 100.5, true},
      {"inland Australia", -24.5, 134.5, true}, {"the Amazon", -9.5, -55.5, true},
      {"Canada", 58.5, -100.5, true},           {"Greenland", 74.5, -40.5, true},
      {"Alaska", 64.5, -152.5, true},           {"Chukotka", 66.5, 172.5, true},
      {"Sweden", 64.5, 16.5, true},             {"the Pacific", 0.5, -150.5, false},
      {"the South Pacific", -40.5, -120.5, false}, {"the North Pacific", 30.5, 170.5, false},
      {"the Atlantic", 30.5, -40.5, false},     {"the South Atlantic", -30.5, -15.5, false},
      {"the Indian Ocean", -20.5, 80.5, false}, {"the Norwegian Sea", 68.5, 0.5, false},
      {"the Bering Sea", 57.5, -177.5, false},  {"the Arctic Ocean", 86.5, 0.5, false},
      {"the Southern Ocean", -55.5, 0.5, false},
  };
  for (const auto& p : places) {
    const MapCell c = cell(p.latitude, p.longitude);
    EXPECT_EQ(c.bits == 0xFF, p.land) << p.name;
    if (!p.land) {
      EXPECT_TRUE(c.empty()) << p.name;
    }
  }
  // At the equinox's noon in Greenwich, Africa is in day and Asia's east in night.
  EXPECT_FALSE(cell(23.5, 10.5).night);
  EXPECT_TRUE(cell(-24.5, 134.5).night);
  // The same map at two sizes holds land on the same share of cells, roughly.
  const auto share = [](const std::vector<std::vector<MapCell>>& m) {
    std::size_t land = 0, all = 0;
    for (const auto& row : m)
      for (const MapCell& c : row) land += c.empty() ? 0 : 1, ++all;
    return static_cast<double>(land) / static_cast<double>(all);
  };
  const double wide = share(world_map_cells(200, 50, kEquinoxNoon));
  const double small = share(world_map_cells(87, 19, kEquinoxNoon));
  EXPECT_GT(wide, 0.25);
  EXPECT_LT(wide, 0.55);
  EXPECT_NEAR(small, wide, 0.1);
  EXPECT_TRUE(world_map_cells(0, 0, kEquinoxNoon).empty());
}

}  // namespace
}  // namespace tovrin::tui
