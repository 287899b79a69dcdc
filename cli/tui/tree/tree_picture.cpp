// The picture of the project as a tree under the list: ground, roots for its
// languages, a trunk that grows with its tasks, a crown as dense as what it
// has written down and remembered, and a branch with leaves for each task.
// Its randomness comes from the project's and the tasks' own texts, so the
// same state draws the same picture on every frame.
#include <algorithm>
#include <cmath>
#include <limits>

#include "cli/tui/draw/braille.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/tree/tree_view.hpp"

namespace tovrin::tui {
namespace {

using PcK = ColourKind;

constexpr std::size_t kPictureFewestRows = 8;
constexpr std::size_t kPictureMostBranches = 14;

std::uint8_t pc_kind(PcK kind) { return colour_kind_number(kind); }

std::size_t pc_whole(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// The task a chosen row belongs to, when it is a task's row.
std::optional<std::size_t> pc_chosen_task(const TreeView& v) {
  const std::vector<TreeRow> rows = tree_view_rows(v);
  if (v.selected >= rows.size()) return std::nullopt;
  const TreeRow& r = rows[v.selected];
  if (r.kind > TreeRowKind::Aside) return std::nullopt;
  return r.task;
}

struct PictureFrame {
  double wd, hd, ground, cx, top, length;
};

void pc_ground_and_roots(DotCanvas& c, const PictureFrame& f, std::size_t languages) {
  dot_canvas_line(c, pc_kind(PcK::Rule), 1, f.cx - 0.32 * f.wd, f.ground, f.cx + 0.32 * f.wd, f.ground, 1);
  const std::size_t k = std::clamp<std::size_t>(languages, 1, 5);
  for (std::size_t j = 0; j < k; ++j) {
    const double s = 0.1 + 0.07 * static_cast<double>(j / 2);
    const double end_x = j % 2 == 0 ? f.cx + s * f.wd : f.cx - s * f.wd;
    dot_canvas_line(c, pc_kind(PcK::Dim), 1, f.cx, f.ground, end_x, f.hd - 1, 1);
  }
}

void pc_trunk(DotCanvas& c, const PictureFrame& f) {
  const std::size_t steps = pc_whole(f.length);
  for (std::size_t i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / std::max(f.length, 1.0);
    const double thickness = t < 0.06 ? 7 : t < 0.4 ? 4 : t < 0.75 ? 3 : 2;
    const double y = f.ground - static_cast<double>(i);
    dot_canvas_line(c, pc_kind(PcK::Muted), 2, f.cx, y, f.cx, y, thickness);
  }
}

void pc_crown(DotCanvas& c, const PictureFrame& f, const ProjectTree& p) {
  std::uint64_t lines = 0;
  for (const RulesFile& r : p.rules) lines += r.lines;
  const double richness = 3.0 * static_cast<double>(p.skills.size() + p.decisions.size()) + (1.0 + static_cast<double>(lines)) +
                          2.0 * static_cast<double>(p.memories_confirmed) + static_cast<double>(p.memories_new);
  const double g = std::min(std::log(richness) / 4.0943445622221, 1.0);
  dot_canvas_scatter(c, pc_whole(140 * g + 20), tree_picture_hash(p.folder_name), pc_kind(PcK::Muted), 3, f.cx, f.top,
                     (0.07 + 0.08 * g) * f.wd, (0.05 + 0.05 * g) * f.hd);
}

void pc_branch(DotCanvas& c, const PictureFrame& f, const TreeView& v, std::size_t task, std::size_t k, std::size_t b,
               bool chosen) {
  const TaskTree& t = v.project.tasks[task];
  const double h = 0.28 + 0.62 * static_cast<double>(k + 1) / static_cast<double>(b + 1);
  const double steps = static_cast<double>(t.steps.size());
  const double size = std::min(std::log(steps + 1) / 3.4011973816621555, 1.0);
  const double jitter = t.id.empty() ? 3 : static_cast<double>(tree_picture_hash(t.id) % 100);
  const double lb = std::min(0.16 * f.wd + 0.2 * f.wd * size, 0.4 * f.wd);
  const double dx = k % 2 == 0 ? -lb : lb;
  const double mx = (0.04 + 0.05 * size) * f.wd, my = (0.035 + 0.04 * size) * f.hd;
  const double y0 = f.ground - h * f.length;
  const double x1 = std::max(mx + 1, std::min(f.cx + dx, f.wd - mx - 2));
  const double y1 = std::max(y0 - lb * (0.4 + 0.25 * jitter / 100), my + 1);
  const std::uint8_t role = pc_kind(chosen ? PcK::TextBold : PcK::Muted);
  const std::uint8_t priority = chosen ? 6 : 3;
  dot_canvas_line(c, role, priority, f.cx, y0, x1, y1, chosen ? 3 : 2);
  const double twigs[] = {0.53, 0.71, 0.89};
  for (std::size_t i = 0; i < 3 && t.messages.size() >= i + 2; ++i) {
    const double px = f.cx + (x1 - f.cx) * twigs[i], py = y0 + (y1 - y0) * twigs[i];
    dot_canvas_line(c, role, priority, px, py, px + 0.12 * dx, py - 0.22 * lb, 1);
  }
  PcK leaf = tree_task_face(v, task).second;
  if (leaf == PcK::TextBold) leaf = PcK::Bright;
  const std::size_t count = std::min<std::size_t>(4 * t.steps.size() + 12 * t.changed.size() + 30, 160);
  dot_canvas_scatter(c, count, tree_picture_hash(t.id), pc_kind(leaf), chosen ? 7 : 4, x1, y1, mx, my);
}

}  // namespace

std::uint64_t tree_picture_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char ch : text) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  return h;
}

DotCanvas tree_picture_canvas(const TreeView& v, std::size_t width, std::size_t height) {
  DotCanvas canvas = dot_canvas_new(width, height);
  PictureFrame f{};
  f.wd = 2.0 * static_cast<double>(width);
  f.hd = 4.0 * static_cast<double>(height);
  f.ground = std::floor(0.84 * f.hd);
  f.cx = std::floor(0.5 * f.wd);
  const std::size_t b = std::min(v.project.tasks.size(), kPictureMostBranches);
  const double grown = std::min(static_cast<double>(b) / static_cast<double>(kPictureMostBranches), 1.0);
  f.top = f.ground - (f.ground - 0.14 * f.hd) * (0.42 + 0.4 * grown);
  f.length = f.ground - f.top;
  pc_ground_and_roots(canvas, f, v.project.languages.size());
  pc_trunk(canvas, f);
  pc_crown(canvas, f, v.project);
  const std::optional<std::size_t> chosen = pc_chosen_task(v);
  for (std::size_t k = 0; k < b; ++k) {
    const std::size_t task = b - 1 - k;
    pc_branch(canvas, f, v, task, k, b, chosen == task);
  }
  return canvas;
}

void tree_picture_draw(const TreeView& v, Buffer& buf, const Theme& theme, std::uint16_t x, std::uint16_t y,
                       std::uint16_t width, std::uint16_t height, std::uint16_t drawn) {
  const std::size_t used = static_cast<std::size_t>(drawn) + 1;
  if (height < used || height - used < kPictureFewestRows) return;
  const std::size_t rows = height - used;
  const std::size_t cells = width > x + 1u ? width - (x + 1u) : 0;
  const DotCanvas canvas = tree_picture_canvas(v, cells, rows);
  for (std::size_t r = 0; r < canvas.height; ++r)
    for (std::size_t c = 0; c < canvas.width; ++c) {
      const std::size_t at = r * canvas.width + c;
      if (canvas.dots[at] == 0) continue;
      const std::uint8_t kind = canvas.cell_colours[at].second;
      const PcK role = kind == kNoDotColour ? PcK::Muted : colour_kind_of(kind);
      draw_text_clipped(buf, static_cast<std::uint16_t>(x + c), static_cast<std::uint16_t>(y + drawn + 1 + r),
                        braille_cell_text(canvas.dots[at]), theme_colour(theme, role));
    }
}

}  // namespace tovrin::tui
