// The home screen's layout, its fitted lines and the world map's cells.
#include "cli/app/home/home_screen.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/status/public_numbers.hpp"
#include "cli/app/status/snapshot.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/draw/sprite.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/world_map.hpp"

namespace tovrin::app::home {
namespace {

using tui::Buffer;
using tui::ColourKind;
using tui::Theme;

constexpr std::string_view kSpeciesWordsHome[] = {"a Mac", "an NVIDIA computer", "another computer"};
constexpr std::string_view kMoodWordsHome[] = {"working", "done", "paused", "asleep", "stopped"};

// Screen positions are worked out in ints and may fall off the buffer; a
// negative one is moved past the right edge, where nothing is written.
std::uint16_t home_cell(int v) { return static_cast<std::uint16_t>(v < 0 ? 0xFFFF : std::min(v, 0xFFFF)); }

std::size_t home_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::uint16_t home_text(Buffer& buf, int x, int y, std::string_view text, const Theme& theme, ColourKind kind) {
  return tui::draw_text_clipped(buf, home_cell(x), home_cell(y), text, tui::theme_colour(theme, kind));
}

// `text` wrapped into at most `rows` rows of `width` from row `y`; the row after the last one drawn.
int home_wrapped(Buffer& buf, int x, int y, std::string_view text, std::size_t width, std::size_t rows,
                 const Theme& theme, ColourKind kind) {
  for (const std::string& line : tui::lay_out_rows(text, width, rows)) home_text(buf, x, y++, line, theme, kind);
  return y;
}

std::uint64_t home_saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The text column: this computer's title, kind and mood and its sentence, or
// the welcome of a computer not set up; then tonight's jobs and the pending credits.
void draw_home_text_column(Buffer& buf, const HomeSnapshot& s, int x, int y, std::size_t width, const Theme& theme) {
  int last = y;
  if (s.set_up) {
    const std::string caption = fmt::format(" · {} · {}", kSpeciesWordsHome[std::min<std::uint8_t>(s.species, 2)],
                                            kMoodWordsHome[std::min<std::uint8_t>(s.mood, 4)]);
    int next = y;
    if (text_display_width(s.title) + text_display_width(caption) <= width) {
      const std::uint16_t after = home_text(buf, x, y, s.title, theme, ColourKind::TextBold);
      home_text(buf, after, y, caption, theme, ColourKind::Muted);
      next = y + 1;
    } else {
      next = home_wrapped(buf, x, next, s.title, width, 2, theme, ColourKind::TextBold);
      next = home_wrapped(buf, x, next, std::string_view(caption).substr(4), width, 2, theme, ColourKind::Muted);
    }
    next = home_wrapped(buf, x, next, s.about, width, 2, theme, ColourKind::Text);
    last = next - 1;
  } else {
    home_text(buf, x, y, "Welcome to tovrin.", theme, ColourKind::TextBold);
    home_wrapped(buf, x, y + 2,
                 "This computer isn't set up yet. Enter sets it up: the country you live in, that you're 18 or older, "
                 "and an invite code if the alpha asks for one. It gets a key of its own, and starting credits.",
                 width, 6, theme, ColourKind::Text);
  }
  int pending_row = last + 2;
  if (s.tonight) {
    const int row = last + 2;
    home_text(buf, x, row, "tonight  ", theme, ColourKind::MutedBold);
    const std::string_view word = s.tonight->jobs == 1 ? "job" : "jobs";
    const std::size_t room = width > 9 ? width - 9 : 0;
    home_text(buf, x + 9, row,
              fit_text({fmt::format("{} {} since {}", s.tonight->jobs, word, s.tonight->since),
                        fmt::format("{} {}", s.tonight->jobs, word)},
                       room),
              theme, ColourKind::Text);
    pending_row = row + 1;
  }
  if (s.spendable && s.pending != 0) {
    home_text(buf, x, pending_row, "pending  ", theme, ColourKind::MutedBold);
    home_text(buf, x + 9, pending_row, tui::credits_short_text(s.pending) + " credits", theme, ColourKind::Amber);
  }
}

// The right panel: the title, the world map and the public network's numbers under it.
void draw_home_panel(Buffer& buf, const HomeSnapshot& s, int column, int top, std::size_t map_columns,
                     std::size_t map_rows, std::size_t width, const Theme& theme) {
  home_text(buf, column, top + 2, "THE PUBLIC NETWORK TONIGHT", theme, ColourKind::MutedBold);
  draw_world_map(buf, column, top + 3, map_columns, map_rows, s.now_s, theme);
  const int row = top + 3 + static_cast<int>(map_rows);
  if (!s.forest) {
    home_text(buf, column, row,
              fit_text({"the public network's numbers aren't in yet", "its numbers aren't in yet", "numbers not in yet"},
                       width),
              theme, ColourKind::Muted);
  } else {
    const auto& awake = s.forest->awake;
    const std::uint64_t n = home_saturating_sum(home_saturating_sum(awake.birch, awake.pine), awake.oak);
    const std::uint64_t j = s.forest->jobs_last_hour;
    const std::string computers = n == 1 ? "1 computer online" : digits_with_commas(n) + " computers online";
    const std::string short_computers = digits_with_commas(n) + " online";
    const std::string jobs = j == 1 ? " · 1 job an hour" : " · " + digits_with_commas(j) + " jobs an hour";
    const std::size_t jobs_width = text_display_width(jobs);
    if (text_display_width(computers) + jobs_width <= width) {
      home_text(buf, home_text(buf, column, row, computers, theme, ColourKind::Text), row, jobs, theme, ColourKind::Muted);
    } else if (text_display_width(short_computers) + jobs_width <= width) {
      home_text(buf, home_text(buf, column, row, short_computers, theme, ColourKind::Text), row, jobs, theme,
                ColourKind::Muted);
    } else {
      home_text(buf, column, row, computers, theme, ColourKind::Text);
    }
    const std::string kinds = status::public_network_tonight(awake.birch, awake.pine, awake.oak);
    const std::size_t last_comma = kinds.rfind(", ");
    std::vector<std::string> kinds_versions{kinds};
    if (last_comma != std::string::npos) kinds_versions.push_back(kinds.substr(0, last_comma));
    home_text(buf, column, row + 1, fit_text(kinds_versions, width), theme, ColourKind::Muted);
  }
  home_text(buf, column, row + 2, fit_text(night_in_choices(s.now_s), width), theme, ColourKind::Muted);
}

// The foot: the rules, the notice or ready line, the typing line, the cost and where questions go.
void draw_home_foot(Buffer& buf, const HomeSnapshot& s, std::string_view typed, const std::optional<std::string>& notice,
                    int width, int height, int margin, const Theme& theme) {
  tui::draw_rule_line(buf, home_cell(height - 6), theme);
  if (notice) {
    const bool alarm = notice->size() >= 8 && notice->starts_with("couldn't");
    home_text(buf, margin, height - 5, *notice, theme, alarm ? ColourKind::Alert : ColourKind::Muted);
  } else {
    home_text(buf, margin, height - 5, s.set_up ? "Ask, chat or code." : "Enter sets this computer up.", theme,
              ColourKind::Muted);
  }
  const int typing = height - 4;
  tui::fill_input_row(buf, home_cell(typing), theme);
  const auto on_input = [&](ColourKind kind) {
    tui::Style style = tui::theme_colour(theme, kind);
    style.bg = tui::selection_colour(theme);
    return style;
  };
  std::uint16_t x = tui::draw_text_clipped(buf, home_cell(margin), home_cell(typing), "› ", on_input(ColourKind::Muted));
  x = tui::draw_text_clipped(buf, x, home_cell(typing), typed, on_input(ColourKind::Text));
  tui::draw_text_clipped(buf, x, home_cell(typing), "▍", on_input(ColourKind::Bright));

  const std::string cap = format_micro_amount(s.cost_cap);
  const std::string cost = fmt::format("may cost up to {} credits", cap);
  const std::size_t inner = static_cast<std::size_t>(std::max(0, width - 2 * margin));
  home_text(buf, margin, height - 3, s.cost_note ? fit_text({cost + " · " + *s.cost_note, cost}, inner) : cost, theme,
            ColourKind::Muted);
  tui::draw_rule_line(buf, home_cell(height - 2), theme);

  const std::string model = s.model ? *s.model : "no model yet";
  const std::string place = s.place == status::kPublicPlace ? "public network" : "private group " + s.place;
  const int foot_room = width < 88 ? width - 2 * margin : width - 2 * margin - 39;
  home_text(buf, margin, height - 1,
            fit_text({fmt::format("{} · {} · up to {} credits a question", place, model, cap),
                      fmt::format("{} · {} · up to {} credits", place, model, cap), fmt::format("{} · {}", place, model),
                      place},
                     static_cast<std::size_t>(std::max(0, foot_room))),
            theme, ColourKind::Muted);
  if (width > 87) {
    constexpr std::string_view kHints = "/code /host /credits /public   ? help";
    home_text(buf, std::max(0, width - margin - static_cast<int>(text_display_width(kHints))), height - 1, kHints,
              theme, ColourKind::Muted);
  }
}

}  // namespace

std::string fit_text(const std::vector<std::string>& versions, std::size_t width) {
  if (versions.empty()) return {};
  for (const std::string& v : versions)
    if (home_char_count(v) <= width) return v;
  return first_chars(versions.back(), width);
}

std::vector<std::string> night_in_choices(std::int64_t seconds) {
  const std::string full = tui::night_city_words(static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)));
  std::vector<std::string> choices{full};
  std::string rest;
  for (std::size_t at = 0; at < full.size();) {
    if (full.compare(at, 9, "night in ") == 0) {
      at += 9;
    } else if (full.compare(at, 5, " and ") == 0) {
      rest += ", ";
      at += 5;
    } else {
      rest += full[at++];
    }
  }
  std::vector<std::string> names;
  for (std::size_t start = 0; !rest.empty();) {
    const std::size_t comma = rest.find(", ", start);
    names.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  if (names.size() >= 2) choices.push_back(fmt::format("night in {} and {}", names.front(), names.back()));
  if (!names.empty()) choices.push_back("night in " + names.front());
  return choices;
}

void draw_world_map(Buffer& buf, int column, int row, std::size_t columns, std::size_t rows, std::int64_t seconds,
                    const Theme& theme) {
  if (columns == 0 || rows == 0) return;
  const auto cells = tui::world_map_cells(columns, rows, static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)));
  const tui::Style night = tui::theme_colour(theme, ColourKind::Bright);
  const tui::Style day = tui::theme_colour(theme, ColourKind::Dim);
  for (std::size_t r = 0; r < cells.size(); ++r)
    for (std::size_t c = 0; c < cells[r].size(); ++c)
      if (!cells[r][c].empty())
        tui::draw_text_clipped(buf, home_cell(column + static_cast<int>(c)), home_cell(row + static_cast<int>(r)),
                               cells[r][c].text(), cells[r][c].night ? night : day);
}

void draw_home_screen(Buffer& buf, const HomeSnapshot& s, std::string_view typed,
                      const std::optional<std::string>& notice, const Theme& theme, std::uint64_t frame) {
  const int width = buf.area().width;
  const int height = std::max<int>(buf.area().height, 20);
  const int margin = tui::screen_margin(buf.area().width);
  tui::paint_screen(buf, theme);

  const std::uint16_t after_word = home_text(buf, margin - 1, 0, "t◎vrin", theme, ColourKind::TextBold);
  const bool public_place = s.place == status::kPublicPlace;
  tui::draw_screen_header(buf, home_cell(after_word + 2), home_cell(width - margin + 1), tui::theme_name_text(theme),
                          public_place ? std::nullopt : std::optional<std::string>(s.place),
                          s.spendable ? std::optional<std::string>(tui::credits_short_text(*s.spendable)) : std::nullopt,
                          theme);
  tui::draw_rule_line(buf, 1, theme);

  const bool wide = width >= 150 && height - 8 >= 22;
  const int sprite_width = wide ? 26 : 13, sprite_height = wide ? 14 : 7;
  const int text_x = margin + sprite_width + 4;
  const int edge = sprite_width + margin + 1;
  int map_rows = 8, map_columns = 37;
  const bool panel = width > 75;
  if (!(height - 8 < 18 || width < 120)) {
    const int c = std::min(width * 45 / 100, 120);
    map_rows = std::max(8, std::min(height - 12, c * 14176 / 65536));
    map_columns = map_rows * 37 / 8;
  }
  const int panel_x = width < edge + margin + 49 + map_columns
                          ? std::max(std::max(0, width - (map_columns + margin - 1)), edge + 36)
                          : edge + 49;
  const int drawn_columns = std::max(0, std::min(map_columns, width - (margin + panel_x - 1)));
  const int text_width = std::min(std::max(0, panel_x - (edge + 5)), 40);
  const int block = std::max(sprite_height, map_rows + 4);
  const int top = std::max(0, (height - 8 - block) / 2);

  tui::sprite_draw_small(buf, home_cell(margin + 1), home_cell(top + 3), std::min<std::uint8_t>(s.species, 2),
                         std::min<std::uint8_t>(s.mood, 4), frame, theme, wide);
  draw_home_text_column(buf, s, text_x, wide ? top + 5 : top + 3, static_cast<std::size_t>(text_width), theme);
  if (panel)
    draw_home_panel(buf, s, panel_x, top, static_cast<std::size_t>(drawn_columns), static_cast<std::size_t>(map_rows),
                    static_cast<std::size_t>(text_width), theme);
  draw_home_foot(buf, s, typed, notice, width, height, margin, theme);
}

}  // namespace tovrin::app::home
