// The public network and account screens.
#include "cli/app/home/public_screen.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/app/home/home_screen.hpp"
#include "cli/app/status/public_numbers.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/labelled_page.hpp"

namespace tovrin::app::home {
namespace {

std::uint16_t public_cell(int v) { return static_cast<std::uint16_t>(v < 0 ? 0xFFFF : std::min(v, 0xFFFF)); }

}  // namespace

void draw_public_screen(tui::Buffer& buf, const std::optional<central::ForestView>& forest, std::int64_t seconds,
                        const tui::Theme& theme, bool asked) {
  const int width = buf.area().width, height = buf.area().height;
  const int margin = tui::screen_margin(buf.area().width);
  const tui::Style muted = tui::theme_colour(theme, tui::ColourKind::Muted);
  tui::paint_screen(buf, theme);
  const std::uint16_t after =
      tui::draw_text_clipped(buf, public_cell(margin - 1), 0, "t◎vrin", tui::theme_colour(theme, tui::ColourKind::TextBold));
  tui::draw_text_clipped(buf, after, 0, " · the public network", muted);
  const std::string theme_name = tui::theme_name_text(theme);
  tui::draw_text_clipped(buf, public_cell(std::max(0, width - margin + 1 - static_cast<int>(text_display_width(theme_name)))),
                         0, theme_name, muted);
  tui::draw_rule_line(buf, 1, theme);

  const std::vector<status::PanelRow> rows = forest ? status::public_network_numbers(*forest) : std::vector<status::PanelRow>{};
  const int map_width = std::max(0, width - 2 * margin);
  const int room = std::max(0, height - (std::max<int>(static_cast<int>(rows.size()), 1) + 6));
  const int map_height = room < 4 ? 3 : room;
  draw_world_map(buf, margin, 2, static_cast<std::size_t>(map_width), static_cast<std::size_t>(map_height), seconds, theme);

  tui::draw_text_clipped(buf, public_cell(margin), public_cell(map_height + 2),
                         fit_text(night_in_choices(seconds), static_cast<std::size_t>(map_width)), muted);
  tui::draw_rule_line(buf, public_cell(map_height + 3), theme);
  int row = map_height + 4;
  if (rows.empty()) {
    if (asked)
      tui::draw_text_clipped(buf, public_cell(margin), public_cell(row),
                             "The public network's numbers aren't in yet: tovrin' server didn't answer.", muted);
    ++row;
  }
  for (const status::PanelRow& r : rows) {
    tui::draw_text_clipped(buf, public_cell(margin), public_cell(row), r.label,
                           tui::theme_colour(theme, tui::ColourKind::MutedBold));
    tui::draw_text_clipped(buf, public_cell(margin + 10), public_cell(row), r.text,
                           tui::theme_colour(theme, tui::ColourKind::Text));
    ++row;
  }
  tui::draw_rule_line(buf, public_cell(row), theme);
  tui::draw_text_clipped(buf, public_cell(margin), public_cell(row + 1), kPublicHints, muted);
}

void draw_account_screen(tui::Buffer& buf, const HomeSnapshot& snapshot, const tui::Theme& theme) {
  std::vector<tui::PageRow> rows;
  for (const auto& [label, value] : snapshot.account_rows) rows.push_back(tui::PageRow{label, value});
  tui::draw_labelled_page(buf, "account", rows, kAccountHints, theme);
}

}  // namespace tovrin::app::home
