// The Sun, the night cities, the land's outline and the map in Braille cells.
#include "cli/tui/draw/world_map.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "cli/tui/draw/braille.hpp"

namespace tovrin::tui {
namespace {

// A well-known city on the map (degrees; north and east positive).
struct MapCity {
  std::string_view name;
  double latitude = 0;
  double longitude = 0;
};

// The thirteen cities whose night the screens name, in their fixed order.
constexpr std::array<MapCity, 13> kMapCities{{
    {"Delhi", 28.61, 77.21},
    {"Mumbai", 19.08, 72.88},
    {"Bengaluru", 12.97, 77.59},
    {"Singapore", 1.35, 103.82},
    {"Tokyo", 35.68, 139.69},
    {"Sydney", -33.87, 151.21},
    {"Nairobi", -1.29, 36.82},
    {"Lagos", 6.52, 3.38},
    {"Berlin", 52.52, 13.4},
    {"London", 51.51, -0.13},
    {"São Paulo", -23.55, -46.63},
    {"New York", 40.71, -74.01},
    {"San Francisco", 37.77, -122.42},
}};

constexpr double kMapRadian = 0.017453292519943295;
// The map's frame: 1000 units for 360° across; 90° N to 60° S is 150° of the
// outline's 500 units for 180°.
constexpr double kMapWidth = 1000.0;
constexpr double kMapHeight = 416.6666666666667;

double sun_positive_mod(double value, double m) {
  const double r = std::fmod(value, m);
  return r < 0 ? r + m : r;
}

// Where the Sun stands at a moment: its declination (radians) and the angle h
// (degrees) that, taken from a longitude, gives the hour angle there.
struct SunAt {
  double declination = 0;
  double h = 0;
};

SunAt sun_at(std::uint64_t seconds) {
  const double d = static_cast<double>(seconds) / 86400.0 + 2440587.5 - 2451545.0;
  const double mean_longitude = sun_positive_mod(280.46 + 0.9856474 * d, 360.0);
  const double g = sun_positive_mod(357.528 + 0.9856003 * d, 360.0) * kMapRadian;
  const double lambda = (mean_longitude + 1.915 * std::sin(g) + 0.020 * std::sin(2 * g)) * kMapRadian;
  const double epsilon = (23.439 - 0.0000004 * d) * kMapRadian;
  const double declination = std::asin(std::sin(epsilon) * std::sin(lambda));
  const double right_ascension = std::atan2(std::cos(epsilon) * std::sin(lambda), std::cos(lambda)) / kMapRadian;
  const double sidereal = 15.0 * sun_positive_mod(18.697374558 + 24.06570982441908 * d, 24.0);
  return {declination, sun_positive_mod(right_ascension - sidereal + 180.0, 360.0) - 180.0};
}

double sun_altitude_from(const SunAt& sun, double latitude, double longitude) {
  const double hour_angle = (longitude - sun.h) * kMapRadian;
  const double phi = latitude * kMapRadian;
  return std::asin(std::sin(phi) * std::sin(sun.declination) +
                   std::cos(phi) * std::cos(sun.declination) * std::cos(hour_angle)) /
         kMapRadian;
}

bool map_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The ring's numbers: its longest runs of digits, "-" and ".", each read as a
// decimal number (as much of the run as reads; 0 when none of it does).
std::vector<double> map_ring_numbers(std::string_view ring) {
  std::vector<double> numbers;
  std::size_t at = 0;
  while (at < ring.size()) {
    if (!map_number_char(ring[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < ring.size() && map_number_char(ring[end])) ++end;
    double value = 0;
    std::from_chars(ring.data() + at, ring.data() + end, value);
    numbers.push_back(value);
    at = end;
  }
  return numbers;
}

}  // namespace

double sun_altitude_degrees(double latitude, double longitude, std::uint64_t seconds) {
  return sun_altitude_from(sun_at(seconds), latitude, longitude);
}

std::vector<std::string_view> night_cities(std::uint64_t seconds) {
  const SunAt sun = sun_at(seconds);
  std::vector<std::string_view> out;
  for (const auto& c : kMapCities)
    if (sun_altitude_from(sun, c.latitude, c.longitude) < -6.0) out.push_back(c.name);
  return out;
}

std::string night_city_words(std::uint64_t seconds) {
  // night_cities keeps the table's order, so one walk over the table finds each city.
  const std::vector<std::string_view> names = night_cities(seconds);
  std::vector<const MapCity*> night;
  for (const auto& c : kMapCities)
    if (night.size() < names.size() && c.name == names[night.size()]) night.push_back(&c);
  std::stable_sort(night.begin(), night.end(), [](const MapCity* a, const MapCity* b) {
    return std::strong_order(a->longitude, b->longitude) < 0;
  });
  if (night.size() >= 4) night = {night.front(), night[night.size() / 2], night.back()};
  if (night.empty()) return {};
  std::vector<std::string> shown;
  for (const MapCity* c : night) shown.emplace_back(c->name);
  return "night in " + join_words(shown);
}

std::vector<MapEdge> map_edges_from_svg(std::string_view svg) {
  // From after the opening ` d="` (the document's start without one) to the
  // next double quote (the document's end without one).
  std::string_view data = svg;
  if (const std::size_t open = svg.find(" d=\""); open != std::string_view::npos) data = svg.substr(open + 4);
  if (const std::size_t close = data.find('"'); close != std::string_view::npos) data = data.substr(0, close);
  std::vector<MapEdge> edges;
  std::size_t at = 0;
  while (at <= data.size()) {
    std::size_t end = data.find('Z', at);
    if (end == std::string_view::npos) end = data.size();
    const std::vector<double> numbers = map_ring_numbers(data.substr(at, end - at));
    const std::size_t points = numbers.size() / 2;
    if (points >= 3)
      for (std::size_t i = 0; i < points; ++i) {
        const std::size_t j = (i + 1) % points;
        edges.push_back({numbers[2 * i], numbers[2 * i + 1], numbers[2 * j], numbers[2 * j + 1]});
      }
    at = end + 1;
  }
  return edges;
}

const std::vector<MapEdge>& world_map_edges() {
  static const std::vector<MapEdge> edges = map_edges_from_svg(world_outline_svg());
  return edges;
}

std::string MapCell::text() const { return bits == 0 ? std::string() : braille_cell_text(bits); }

std::vector<MapCell> world_map_row_cells(const DotBitmap& bitmap, std::size_t columns, std::size_t rows,
                                         std::size_t row, std::size_t first, std::size_t end,
                                         std::uint64_t seconds) {
  auto land = [&](std::size_t y, std::size_t x) {
    return y < bitmap.size() && x < bitmap[y].size() && bitmap[y][x] != 0;
  };
  // Braille dots 1 to 8: the left column top to bottom is bits 0, 1, 2 and 6,
  // the right column bits 3, 4, 5 and 7.
  static constexpr std::uint8_t kLeftBits[4] = {1, 2, 4, 64};
  static constexpr std::uint8_t kRightBits[4] = {8, 16, 32, 128};
  const SunAt sun = sun_at(seconds);
  const double latitude = 90.0 - 150.0 * (static_cast<double>(row) + 0.5) / static_cast<double>(rows);
  std::vector<MapCell> cells;
  cells.reserve(end > first ? end - first : 0);
  for (std::size_t c = first; c < end; ++c) {
    MapCell cell;
    for (std::size_t k = 0; k < 4; ++k) {
      if (land(4 * row + k, 2 * c)) cell.bits |= kLeftBits[k];
      if (land(4 * row + k, 2 * c + 1)) cell.bits |= kRightBits[k];
    }
    if (cell.bits != 0) {
      const double longitude = 360.0 * (static_cast<double>(c) + 0.5) / static_cast<double>(columns) - 180.0;
      cell.night = sun_altitude_from(sun, latitude, longitude) < 0.0;
    }
    cells.push_back(cell);
  }
  return cells;
}

DotBitmap map_bitmap_from_edges(const std::vector<MapEdge>& edges, std::size_t columns, std::size_t rows) {
  const std::size_t across = 2 * columns, down = 4 * rows;
  DotBitmap bitmap(down, std::vector<std::uint8_t>(across, 0));
  std::vector<double> crossings;
  for (std::size_t k = 0; k < down; ++k) {
    const double y = (static_cast<double>(k) + 0.5) / static_cast<double>(down) * kMapHeight;
    crossings.clear();
    for (const MapEdge& e : edges)
      if ((e.y0 <= y && y < e.y1) || (e.y1 <= y && y < e.y0))
        crossings.push_back(e.x0 + (e.x1 - e.x0) * (y - e.y0) / (e.y1 - e.y0));
    std::sort(crossings.begin(), crossings.end());
    // A dot is land when it lies in [first, second), [third, fourth) …; an odd
    // last crossing is ignored.
    const std::size_t used = crossings.size() / 2 * 2;
    std::size_t passed = 0;
    for (std::size_t i = 0; i < across; ++i) {
      const double x = (static_cast<double>(i) + 0.5) / static_cast<double>(across) * kMapWidth;
      while (passed < used && crossings[passed] <= x) ++passed;
      bitmap[k][i] = static_cast<std::uint8_t>(passed % 2);
    }
  }
  return bitmap;
}

DotBitmap world_map_bitmap(std::size_t columns, std::size_t rows) {
  return map_bitmap_from_edges(world_map_edges(), columns, rows);
}

std::vector<std::vector<MapCell>> world_map_cells(std::size_t columns, std::size_t rows, std::uint64_t seconds) {
  const DotBitmap bitmap = world_map_bitmap(columns, rows);
  std::vector<std::vector<MapCell>> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) out.push_back(world_map_row_cells(bitmap, columns, rows, r, 0, columns, seconds));
  return out;
}

}  // namespace tovrin::tui
