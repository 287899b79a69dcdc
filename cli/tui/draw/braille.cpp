// The Braille dot canvas: dots, lines, scattered dots and rows as text.
#include "cli/tui/draw/braille.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovrin::tui {
namespace {

// A line near the canvas is never stepped more often than this (a line
// thousands of times the canvas's size along it).
constexpr std::uint64_t kMostBrailleSteps = std::uint64_t{1} << 24;

// A float as an unsigned count: 0 below 0 (and for NaN), the largest value above it.
std::uint64_t braille_to_unsigned(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Rounds to the nearest whole number, halves away from zero, then as above.
std::uint64_t braille_round(double value) { return braille_to_unsigned(std::round(value)); }

}  // namespace

DotCanvas dot_canvas_new(std::size_t width, std::size_t height) {
  DotCanvas canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.dots.assign(width * height, 0);
  canvas.cell_colours.assign(width * height, {0, kNoDotColour});
  return canvas;
}

void dot_canvas_set(DotCanvas& canvas, std::size_t column, std::size_t row, std::uint8_t kind,
                    std::uint8_t priority) {
  const std::size_t cx = column / 2, cy = row / 4;
  if (cx >= canvas.width || cy >= canvas.height) return;
  // One table indexed twice, not a choice between two tables: g++ 12 with UBSan's
  // arithmetic checks computes `(c ? left : right)[row % 4]` from an unset index.
  static constexpr std::uint8_t kDotBits[2][4] = {{1, 2, 4, 64}, {8, 16, 32, 128}};
  const std::size_t at = cy * canvas.width + cx;
  canvas.dots[at] |= kDotBits[column % 2][row % 4];
  auto& colour = canvas.cell_colours[at];
  if (colour.second == kNoDotColour || priority >= colour.first) colour = {priority, kind};
}

void dot_canvas_line(DotCanvas& canvas, std::uint8_t kind, std::uint8_t priority, double x0, double y0, double x1,
                     double y1, double thickness) {
  // A line with an end at infinity, or not a number, has no dots to draw.
  for (const double v : {x0, y0, x1, y1, thickness})
    if (!std::isfinite(v)) return;
  const double dx = x1 - x0, dy = y1 - y0;
  const std::uint64_t steps = std::max<std::uint64_t>(
      braille_to_unsigned(std::ceil(2 * std::max(std::abs(dx), std::abs(dy)))), 1);
  // The offsets across are −half + k for k from 0 to the last one at most half + 0.01.
  const double half = (thickness - 1) / 2;
  const auto within = [half](double k) { return -half + k <= half + 0.01; };
  if (!within(0)) return;
  double last = std::floor(2 * half + 0.01);
  for (int n = 0; n < 2 && within(last + 1); ++n) ++last;
  for (int n = 0; n < 2 && last > 0 && !within(last); ++n) --last;
  const double across = 2.0 * static_cast<double>(canvas.width);
  const double down = 4.0 * static_cast<double>(canvas.height);

  // Only the steps near the canvas can set a dot: narrow t to where y and the
  // run across lie within a dot of it, so a line far longer than the canvas
  // costs no more than one across it.
  double t_low = 0, t_high = 1;
  const auto keep = [&](double start, double delta, double low, double high) {
    if (delta == 0) {
      if (start < low || start > high) t_high = -1;
      return;
    }
    double a = (low - start) / delta, b = (high - start) / delta;
    if (a > b) std::swap(a, b);
    t_low = std::max(t_low, a);
    t_high = std::min(t_high, b);
  };
  keep(y0, dy, -1, down + 1);
  keep(x0, dx, -std::abs(half) - 2, across + std::abs(half) + 2);
  if (!(t_low <= t_high)) return;
  const double n_steps = static_cast<double>(steps);
  const std::uint64_t i_first = braille_to_unsigned(std::floor(t_low * n_steps) - 1);
  const std::uint64_t i_last = std::min(steps, braille_to_unsigned(std::ceil(t_high * n_steps) + 1));

  for (std::uint64_t i = i_first, done = 0; i <= i_last && done < kMostBrailleSteps; ++i, ++done) {
    const double t = static_cast<double>(i) / n_steps;
    const double y = y0 + dy * t;
    if (!(y >= 0)) continue;
    const std::uint64_t r = braille_round(y);
    if (r / 4 >= canvas.height) continue;
    const double base = x0 + dx * t;
    // Only the offsets that can land on the canvas (a dot of margin each side).
    const double first = std::max(0.0, std::floor(half - base - 1));
    const double end = std::min(last, std::ceil(half + across + 1 - base));
    const std::uint64_t most = static_cast<std::uint64_t>(across) + 4;
    for (std::uint64_t n = 0; n < most; ++n) {
      const double k = first + static_cast<double>(n);
      if (k > end) break;
      const double x = base + (-half + k);
      if (!(x >= 0)) continue;
      const std::uint64_t c = braille_round(x);
      if (c / 2 < canvas.width) dot_canvas_set(canvas, c, r, kind, priority);
    }
  }
}

void dot_canvas_scatter(DotCanvas& canvas, std::size_t count, std::uint64_t seed, std::uint8_t kind,
                        std::uint8_t priority, double cx, double cy, double rx, double ry) {
  if (count == 0) return;
  const std::uint64_t draws =
      count > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max() : 8 * count;
  std::uint64_t state = seed;
  std::size_t placed = 0;
  for (std::uint64_t n = 0; n < draws; ++n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>((state >> 33) % 1000) / 500.0 - 1;
    const double v = static_cast<double>((state >> 43) % 1000) / 500.0 - 1;
    if (u * u + v * v > 1) continue;
    const double px = cx + u * rx, py = cy + v * ry;
    if (px >= 0 && py >= 0) {
      const std::uint64_t c = braille_round(px), r = braille_round(py);
      if (c / 2 < canvas.width && r / 4 < canvas.height) dot_canvas_set(canvas, c, r, kind, priority);
    }
    if (++placed == count) return;
  }
}

std::string braille_cell_text(std::uint8_t bits) {
  // U+2800 + bits in UTF-8: E2, then A0 plus the top two bits, then 80 plus the low six.
  return {static_cast<char>(0xE2), static_cast<char>(0xA0 + (bits >> 6)), static_cast<char>(0x80 + (bits & 0x3F))};
}

std::string braille_row_text(const std::vector<std::uint8_t>& dots, std::size_t width, std::size_t row,
                             std::size_t first, std::size_t end) {
  std::string out;
  out.reserve(end > first ? 3 * (end - first) : 0);
  for (std::size_t x = first; x < end; ++x) out += braille_cell_text(dots[row * width + x]);
  return out;
}

}  // namespace tovrin::tui
