// The world map, which the home and public-network screens redraw on every
// 250 ms tick: the land filled from the outline's edges at the map's dot
// centres, then each row turned into Braille cells with the night at each
// cell. At 87 × 19 cells (the home screen's map on a 200 × 50 window) and at
// 200 × 50 it should stay under 5 ms (Release). The outline's first reading,
// once per process, is measured apart.
#include <benchmark/benchmark.h>

#include "cli/tui/draw/braille.hpp"
#include "cli/tui/draw/world_map.hpp"

namespace {

using namespace tovrin::tui;

constexpr std::uint64_t kBenchNight = 1'774'008'000;  // 20 Mar 2026 12:00 UTC

void BM_WorldMap(benchmark::State& state) {
  const auto columns = static_cast<std::size_t>(state.range(0));
  const auto rows = static_cast<std::size_t>(state.range(1));
  benchmark::DoNotOptimize(world_map_edges());  // read once, as the program does before its first frame
  for (auto _ : state) benchmark::DoNotOptimize(world_map_cells(columns, rows, kBenchNight));
  state.SetLabel(std::to_string(columns) + " x " + std::to_string(rows) + " cells, goal 5 ms");
}
BENCHMARK(BM_WorldMap)->Args({87, 19})->Args({200, 50})->Unit(benchmark::kMillisecond);

void BM_WorldOutlineRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(map_edges_from_svg(world_outline_svg()));
  state.SetLabel(std::to_string(world_map_edges().size()) + " edges, once per process");
}
BENCHMARK(BM_WorldOutlineRead)->Unit(benchmark::kMillisecond);

// A picture of the size of a tree view's: lines and scattered leaves on a
// canvas of 60 × 20 cells, then every row as text.
void BM_DotCanvasPicture(benchmark::State& state) {
  for (auto _ : state) {
    DotCanvas canvas = dot_canvas_new(60, 20);
    for (int i = 0; i < 40; ++i)
      dot_canvas_line(canvas, 6, 1, 60, 80, 3.0 * i, 0, 1 + i % 3);
    for (std::uint64_t i = 0; i < 20; ++i)
      dot_canvas_scatter(canvas, 40, i, 10, 2, 6.0 * static_cast<double>(i), 20, 8, 6);
    std::size_t bytes = 0;
    for (std::size_t r = 0; r < canvas.height; ++r) bytes += braille_row_text(canvas.dots, canvas.width, r, 0, canvas.width).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel("60 x 20 cells");
}
BENCHMARK(BM_DotCanvasPicture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
